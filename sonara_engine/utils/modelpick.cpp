/*
 * Turns a loosely given model choice into one concrete catalog distribution with its engine,
 * provider and models root. The public resolvers differ only in how they fill the selection
 * arguments; one shared function then applies the alias table and the defaults, looks up the
 * manifest, asks the library for a distribution and settles the root last. Old task settings are
 * read into the same kind of choice, go down the same path and come back as a copy with the
 * resolved fields written over it. No mutable state is held here: the library and the locations
 * come from the context passed in.
 */
#include "sonara_engine/utils/modelpick.h"

#include "sonara_engine/utils/common.h"
#include "sonara_engine/utils/modelstate_internal.h"
#include "sonara_engine/utils/weightkit_internal.h"

namespace sonara::weightkit {

namespace {

// The pointers refer to string literals, which live as long as the process, so the table can be
// constexpr and needs no clean-up.
struct LegacyAlias {
  const char* alias;
  const char* model_id;
  const char* distribution;
};
// Legacy model-size alias -> (model id, distribution).
constexpr LegacyAlias kLegacyWhisperModelMap[] = {{"small", "whisper-small", "pywhispercpp-ggml"}};

}  // namespace

// An alias replaces the model id and distribution given beside it but keeps an engine the caller
// named: "small" gives whisper-small with pywhispercpp-ggml. The root is settled after the
// lookups, so a refused choice creates no directory.
ResolvedModel _resolve_model_selection(ModelContext& ctx, const SelectionArgs& args) {
  std::optional<std::string> model_id = args.model_id;
  std::optional<std::string> distribution = args.distribution;
  std::optional<std::string> engine = args.engine;
  if (args.legacy_model) {
    const LegacyAlias* found = nullptr;
    for (const auto& a : kLegacyWhisperModelMap) {
      // The match is exact and case-sensitive; "Small" or an empty alias finds nothing and ends in
      // the ValueError below.
      if (*args.legacy_model == a.alias) found = &a;
    }
    if (!found) throw ValueError("旧模型别名 `" + *args.legacy_model + "` 已不再支持。");
    model_id = found->model_id;
    distribution = found->distribution;
    if (!engine) engine = DEFAULT_ENGINE;
  }
  // Only an absent id is replaced. The VAD default applies when the kind "vad" was asked for; with
  // another kind, or none, the general default is used.
  if (!model_id) model_id = (args.kind && *args.kind == "vad") ? DEFAULT_VAD_MODEL_ID : DEFAULT_MODEL;

  const SpeechLibraryApi api = ctx.library.require_runtime_api();
  const voxmill::ModelManifest manifest = api.get_model_manifest(*model_id);
  // Checked against the manifest, not the request, so a VAD id handed to the speech resolver is
  // refused before a distribution is looked for.
  if (args.kind && manifest.kind != *args.kind) {
    throw ValueError("模型 `" + *model_id + "` 不是 `" + *args.kind + "` 类型。");
  }
  // Normalized before the query so that the store and the returned record carry the same word.
  const std::string provider = _normalize_provider_preference(args.provider);
  const voxmill::ResolvedDistribution chosen =
      api.resolve_distribution(*model_id, StoreQuery{distribution, engine, provider, std::nullopt});
  const std::string root = (args.create_root ? ctx.locations.resolve_models_root(args.models_root)
                                             : ctx.locations.models_root_path(args.models_root))
                               .string();
  // The engine comes from the chosen distribution, so it is filled in even when the caller left it
  // open.
  return ResolvedModel{manifest.model_id,      manifest.kind, manifest.family, chosen.distribution.engine,
                       chosen.distribution.id, provider,      root,            manifest.display_name,
                       manifest.description};
}

// Passes no kind, so speech and VAD models are both accepted; the root is created, since
// `create_root` keeps its default.
ResolvedModel _resolve_query(ModelContext& ctx, const std::string& model_id, const ModelQuery& q) {
  return _resolve_model_selection(ctx, SelectionArgs{model_id, q.distribution, q.engine, q.provider, q.models_root});
}

ResolvedModel resolve_asr_model(ModelContext& ctx, const AsrChoice& c) {
  return _resolve_model_selection(
      ctx, SelectionArgs{c.model_id, c.distribution, c.engine, c.provider, c.models_root, "asr", c.legacy_model});
}

// Names the engine but no distribution, which leaves that choice to the library.
ResolvedModel get_default_model(ModelContext& ctx, const std::optional<std::string>& models_root) {
  return resolve_asr_model(ctx, AsrChoice{DEFAULT_MODEL, std::nullopt, DEFAULT_ENGINE, std::nullopt, models_root});
}

ResolvedModel resolve_legacy_model(ModelContext& ctx, const std::string& model_size,
                                   const std::optional<std::string>& provider,
                                   const std::optional<std::string>& models_root) {
  AsrChoice c;
  c.legacy_model = model_size;
  c.provider = provider;
  c.models_root = models_root;
  return resolve_asr_model(ctx, c);
}

// Works on a copy, so members not written at the end survive, the old `model` and `model_size`
// among them. The result holds both a model id and a distribution, so upgrading it again takes the
// first branch and ignores the alias.
Json upgrade_legacy_task_config(ModelContext& ctx, const Json& config) {
  if (!config.is_object()) throw TypeError("config 必须是字典。");
  Json upgraded = config;
  // Absent and null both give no value, but an empty string is returned as text, which is why the
  // callers test for emptiness themselves.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    Json v = _member_or(upgraded, key, Json());
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw TypeError(std::string("`") + key + "` 必须是文本或 None。");
    return v.get<std::string>();
  };
  // All five are read before the branch, so a member of the wrong type is reported even where its
  // value would not be used.
  const auto model_id = text_of("model_id");
  const auto distribution = text_of("distribution");
  const auto engine = text_of("engine");
  const auto models_root = text_of("models_root");
  const std::string provider = _normalize_provider_preference(text_of("provider"));

  ResolvedModel r;
  // Both must be present: settings with a model id but no distribution, and "small" as `model`,
  // resolve to whisper-small, not to the stored id.
  if (model_id && !model_id->empty() && distribution && !distribution->empty()) {
    r = resolve_asr_model(ctx, AsrChoice{model_id, distribution, engine, provider, models_root});
  } else {
    // Older settings: only the model-size alias counts; without one the
    // default model is chosen.
    std::optional<std::string> legacy = text_of("model");
    // `model` wins; `model_size` is looked at, and its type checked, only when `model` gives
    // nothing.
    if (!legacy || legacy->empty()) legacy = text_of("model_size");
    AsrChoice c;
    c.legacy_model = legacy;
    c.provider = provider;
    c.models_root = models_root;
    r = resolve_asr_model(ctx, c);
  }
  upgraded["model_id"] = r.model_id;
  upgraded["family"] = r.family;
  upgraded["engine"] = r.engine;
  upgraded["distribution"] = r.distribution;
  upgraded["provider"] = r.provider;
  upgraded["models_root"] = r.models_root;
  return upgraded;
}

Json task_config_for_display(ModelContext& ctx, const Json& config) {
  try {
    return upgrade_legacy_task_config(ctx, config);
  } catch (const Error& e) {
    // A model the catalog no longer holds (KeyError), or a distribution or
    // legacy name it no longer offers (ValueError): the task is still shown,
    // with the model it was made with. Settings of the wrong kind (TypeError)
    // are the caller's to report.
    if (e.kind() != ErrorKind::kKey && e.kind() != ErrorKind::kValue) throw;
  }
  Json stored = config;
  const Json model_id = _member_or(stored, "model_id", Json());
  if (!model_id.is_string() || model_id.get_ref<const std::string&>().empty()) {
    // Same order as in the upgrade, but a value that is not text is skipped instead of raising.
    // With `model` set to "large", which the alias table lacks, the task is shown with model id
    // "large".
    for (const char* legacy : {"model", "model_size"}) {
      const Json name = _member_or(stored, legacy, Json());
      if (name.is_string() && !name.get_ref<const std::string&>().empty()) {
        stored["model_id"] = name;
        break;
      }
    }
  }
  return stored;
}

}  // namespace sonara::weightkit
