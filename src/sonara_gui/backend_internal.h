// The rules behind Backend::startTask, without Qt: turning the options the
// live view sends (and the template they name) into the engine's settings.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/jsonio.h"
#include "sonara_engine/core.h"
#include "sonara_engine/translator.h"
#include "sonara_gui/constants.h"

namespace sonara::gui {

// The default of each option the view and the template leave out.
inline constexpr const char* LIVE_DEFAULT_AUDIO_SOURCE = DEFAULT_AUDIO_SOURCE;
inline constexpr const char* LIVE_DEFAULT_TRANSLATOR = "microsoft";
inline constexpr double LIVE_DEFAULT_CUTOFF = 5.0;
// The message of a start while a task is already under way.
inline constexpr const char* LIVE_TASK_BUSY = "已有实时任务在进行中";
// The message when the engine ended a running task by itself.
inline constexpr const char* LIVE_TASK_ENDED = "实时任务已意外结束（音频源已停止）";

struct LivePlanSources {
  std::function<Json(const std::string& template_id)> template_entry;      // {} when none
  std::function<Json(const std::string& translator_type)> translator_kwargs;
  // Why an LLM translator type has no key to send (llm_key_refusal).
  std::function<std::string(const std::string& translator_type)> llm_key_refusal;
  std::function<std::optional<std::string>()> proxy_url;
  std::optional<std::string> models_root;
};

struct LivePlan {
  StartOptions start;
  std::optional<TranslatorOptions> translator;  // none: no translation
  std::string translator_type;                  // as chosen ("llm:<id>" kept), "" without translation
};

// Builds the plan from `options` (an object): the template's fields first,
// then every key `options` gives. Text options must be text, flags booleans,
// device_index a whole number (-1 or absent: the default device), cutoff and
// start_buffer numbers. Throws ValueError with the message to show for a
// template id that names no template, an option of the wrong kind, an LLM
// translator without a key. Reads the template and the translator settings
// through `sources` only when they are needed.
LivePlan plan_live_task(const Json& options, const LivePlanSources& sources);

}  // namespace sonara::gui
