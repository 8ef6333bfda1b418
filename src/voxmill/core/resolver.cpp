/*
 * Picks one distribution of a manifest, either directly by id or by filtering the manifest's list
 * and then preferring its default. An explicit id is checked against the engine alone; platform
 * and provider filter the other path. Both paths share one failure, which spells out the request.
 * The result holds its own copies, so it may outlive the manifest passed in.
 */
#include "voxmill/core/resolver.h"

#include <algorithm>

#include "common/errors.h"

namespace voxmill {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool contains(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string describe(const std::optional<std::string>& v) { return v ? *v : "None"; }

}  // namespace

std::optional<std::string> normalize_provider_hint(const std::optional<std::string>& hint) {
  if (!hint) return std::nullopt;
  size_t b = 0;
  size_t e = hint->size();
  while (b < e && is_space((*hint)[b])) ++b;
  while (e > b && is_space((*hint)[e - 1])) --e;
  // " CUDA " has b = 1 and e = 5 here, giving "CUDA"; all blanks give b == e and an empty word.
  std::string word = hint->substr(b, e - b);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word.empty() || word == "auto") return std::nullopt;
  return word;
}

ResolvedDistribution resolve_distribution(const ModelManifest& manifest, const ResolveOptions& options) {
  const std::optional<std::string> provider = normalize_provider_hint(options.provider);
  const std::string platform = sonara::platform_word(options.platform.value_or(sonara::build_platform()));
  // Always throws; the declared return type just lets callers write `return fail()`. The provider
  // is reported as normalised, so "auto" shows as "None".
  auto fail = [&](std::exception_ptr cause = nullptr) -> ResolvedDistribution {
    throw sonara::ValueError("模型 `" + manifest.model_id + "` 没有符合条件的分发: distribution=" +
                                 describe(options.distribution) + ", engine=" + describe(options.engine) +
                                 ", provider=" + describe(provider),
                             cause);
  };

  if (options.distribution && !options.distribution->empty()) {
    const DistributionManifest* chosen = nullptr;
    try {
      chosen = &manifest.get_distribution(*options.distribution);
    } catch (const sonara::KeyError&) {
      return fail(std::current_exception());
    }
    if (options.engine && !options.engine->empty() && chosen->engine != *options.engine) return fail();
    return ResolvedDistribution{manifest, *chosen, provider};
  }

  // Points into `manifest.distributions`, which stays unchanged during the call.
  std::vector<const DistributionManifest*> candidates;
  for (const auto& d : manifest.distributions) {
    if (options.engine && !options.engine->empty() && d.engine != *options.engine) continue;
    if (!d.supports.platforms.empty() && !contains(d.supports.platforms, platform)) continue;
    if (provider && !d.supports.providers.empty() && !contains(d.supports.providers, *provider)) continue;
    candidates.push_back(&d);
  }
  if (candidates.empty()) return fail();
  const DistributionManifest* chosen = candidates.front();
  // The default is sought among the candidates, so one that failed a filter cannot come back here.
  if (manifest.default_distribution) {
    for (const auto* d : candidates) {
      if (d->id == *manifest.default_distribution) chosen = d;
    }
  }
  return ResolvedDistribution{manifest, *chosen, provider};
}

}  // namespace voxmill
