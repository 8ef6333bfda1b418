// Model selection: a logical model choice (model id, distribution, engine,
// provider preference, models root, or a legacy model-size alias) resolved to
// one distribution of the built-in catalog, and legacy task settings upgraded
// to such a choice. Part of model management (weightkit.h is its face).
#pragma once

#include <optional>
#include <string>

#include "common/jsonio.h"
#include "sonara_engine/utils/weightkit.h"

namespace sonara::weightkit {

struct SelectionArgs {
  std::optional<std::string> model_id = std::nullopt;
  std::optional<std::string> distribution = std::nullopt;
  std::optional<std::string> engine = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> models_root = std::nullopt;
  std::optional<std::string> kind = std::nullopt;
  std::optional<std::string> legacy_model = std::nullopt;
  // False for a query that only reads: the root is named, not created.
  bool create_root = true;
};

// Any kind unless `kind` is given; creates the models root (unless told not
// to). Errors of the manifest lookup and the distribution choice pass unchanged.
ResolvedModel _resolve_model_selection(ModelContext& ctx, const SelectionArgs& args);
// The same choice of a query for `model_id`.
ResolvedModel _resolve_query(ModelContext& ctx, const std::string& model_id, const ModelQuery& query);

ResolvedModel resolve_asr_model(ModelContext& ctx, const AsrChoice& choice);
ResolvedModel get_default_model(ModelContext& ctx, const std::optional<std::string>& models_root);
ResolvedModel resolve_legacy_model(ModelContext& ctx, const std::string& model_size,
                                   const std::optional<std::string>& provider,
                                   const std::optional<std::string>& models_root);
Json upgrade_legacy_task_config(ModelContext& ctx, const Json& config);
Json task_config_for_display(ModelContext& ctx, const Json& config);

}  // namespace sonara::weightkit
