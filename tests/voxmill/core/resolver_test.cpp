/*
 * Tests how one distribution of a model is chosen from an optional id, engine, provider and
 * platform. A shared manifest offers three distributions with overlapping support, and a table
 * pairs selections with the expected id. The filters narrow the candidates first; then the model's
 * default wins if it is still among them, and otherwise the first in manifest order. A selection
 * that leaves nothing must raise an error that spells out what was asked for.
 */
#include "voxmill/core/resolver.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace voxmill {
namespace {

using sonara::Json;

// The order matters, as "ct2" is first when no default applies. "onnx" declares no "supports" at
// all and therefore passes every platform and provider filter.
ModelManifest two_engine_model(bool with_default) {
  Json m = Json::parse(R"({
    "model_id": "whisper-small", "kind": "asr",
    "distributions": [
      {"id": "ct2", "engine": "faster-whisper", "artifact": {"kind": "snapshot"},
       "runtime": {"entry_relpath": "payload"},
       "supports": {"platforms": ["linux", "windows"], "providers": ["cpu", "cuda"]}},
      {"id": "ggml", "engine": "pywhispercpp", "artifact": {"kind": "file"},
       "runtime": {"entry_relpath": "m.bin"},
       "supports": {"platforms": ["linux", "macos", "windows"], "providers": ["cpu", "metal"]}},
      {"id": "onnx", "engine": "sherpa-onnx", "artifact": {"kind": "snapshot"},
       "runtime": {"entry_relpath": "payload"}}
    ]})");
  if (with_default) m["default_distribution"] = "ggml";
  return ModelManifest::from_dict(m);
}

TEST(ResolverTest, ProviderHintTable) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
  };
  // Blanks are trimmed and case is folded before comparison, so " AUTO " means no preference, just
  // as "" does. An unfamiliar name such as "tpu" passes through and is not rejected here.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},      {"auto", std::nullopt}, {" AUTO ", std::nullopt},
      {"cpu", "cpu"},               {" CUDA\t", "cuda"},     {"CoreML", "coreml"},   {"tpu", "tpu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(normalize_provider_hint(c.in), c.want);
  }
}

// Builds options by position; std::nullopt leaves a criterion open.
ResolveOptions sel(std::optional<std::string> distribution, std::optional<std::string> engine = std::nullopt,
                   std::optional<std::string> provider = std::nullopt,
                   std::optional<sonara::Platform> platform = std::nullopt) {
  ResolveOptions o;
  o.distribution = std::move(distribution);
  o.engine = std::move(engine);
  o.provider = std::move(provider);
  o.platform = std::move(platform);
  return o;
}

TEST(ResolverTest, ChoiceTable) {
  struct Case {
    const char* name;
    bool with_default;
    ResolveOptions opts;
    std::string want_id;  // "" = value error
  };
  // With "cuda" on Windows the default "ggml" drops out; "ct2" and "onnx" remain, and "ct2" comes
  // first. On macOS "ct2" drops out, so "ggml" precedes "onnx". For "coreml" only "onnx" is left,
  // since the other two list their providers. An explicit id does not override the engine filter:
  // both must match.
  const std::vector<Case> cases = {
      {"first when no default", false, sel(std::nullopt), "ct2"},
      {"default wins", true, sel(std::nullopt), "ggml"},
      {"engine filter", true, sel(std::nullopt, "sherpa-onnx"), "onnx"},
      {"explicit id", true, sel("ct2"), "ct2"},
      {"explicit id with matching engine", true, sel("ct2", "faster-whisper"), "ct2"},
      {"explicit id with other engine", true, sel("ct2", "pywhispercpp"), ""},
      {"unknown id", true, sel("nope"), ""},
      {"unknown engine", true, sel(std::nullopt, "nope"), ""},
      {"platform filter skips the default", true, sel(std::nullopt, std::nullopt, "cuda", sonara::Platform::kWindows), "ct2"},
      {"macos leaves ggml and onnx", false, sel(std::nullopt, std::nullopt, std::nullopt, sonara::Platform::kMacos), "ggml"},
      {"provider filter", false, sel(std::nullopt, std::nullopt, "metal"), "ggml"},
      {"unlisted providers accept all", false, sel(std::nullopt, std::nullopt, "coreml"), "onnx"},
      {"auto is no filter", true, sel(std::nullopt, std::nullopt, "auto"), "ggml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelManifest m = two_engine_model(c.with_default);
    if (c.want_id.empty()) {
      EXPECT_THROW(resolve_distribution(m, c.opts), sonara::ValueError);
    } else {
      EXPECT_EQ(resolve_distribution(m, c.opts).distribution.id, c.want_id);
    }
  }
}

TEST(ResolverTest, ResultCarriesManifestAndNormalisedProvider) {
  ModelManifest m = two_engine_model(true);
  ResolvedDistribution r = resolve_distribution(m, sel(std::nullopt, std::nullopt, " CPU "));
  EXPECT_EQ(r.manifest, m);
  // The result carries the cleaned form of " CPU ", not the caller's spelling.
  EXPECT_EQ(r.provider, "cpu");
  EXPECT_FALSE(resolve_distribution(m, {}).provider.has_value());
}

TEST(ResolverTest, FailureNamesTheSelection) {
  ModelManifest m = two_engine_model(true);
  try {
    resolve_distribution(m, sel("nope"));
    FAIL();
  } catch (const sonara::ValueError& e) {
    // Criteria that were not given are printed as None.
    EXPECT_STREQ(e.what(), "模型 `whisper-small` 没有符合条件的分发: distribution=nope, engine=None, provider=None");
    EXPECT_TRUE(e.cause()) << "the failed look-up is kept";
  }
}

}  // namespace
}  // namespace voxmill
