// The whole desktop application with every part real over a test's own
// folders, for the tests that drive the main window: the engine's recogniser
// is the real one with capped decodes (random weights decode slowly) and a
// numbered label leading each result, so the hallucination filter keeps every
// utterance and a test can tell which run produced a text.
//
//   RealAppParts parts{dir, models_root, &settings, &secrets, &models};
//   SonaraApp app(true, real_app_seams(parts));
//
// Header-only; the program links the interface, the engine and voxmill.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sonara_engine/core.h"
#include "sonara_gui/app.h"
#include "sonara_gui/backend.h"
#include "sonara_gui/core/captionstyles.h"
#include "sonara_gui/core/glossdesk.h"
#include "sonara_gui/core/jobroster.h"
#include "sonara_gui/core/patchwatch.h"
#include "sonara_gui/core/presetshelf.h"
#include "sonara_gui/core/weightdesk.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/keyvault.h"
#include "support/modelfixtures.h"
#include "voxmill/factory.h"

namespace sonara::gui {

// The recogniser `o` names, decodes capped; its n-th result is led by
// `prefix` + n + "段 ".
inline std::unique_ptr<voxmill::ASREngine> capped_labelled_engine(const voxmill::LoadModelOptions& o,
                                                                  const std::string& prefix) {
  voxmill::LoadModelOptions capped = o;
  capped.engine_options["max_tokens"] = 6;
  capped.engine_options["temperature_inc"] = 0.0;
  capped.engine_options["n_threads"] = 2;
  return std::make_unique<sonara::testing::LabelledEngine>(
      voxmill::load_model(capped), [prefix](int n) { return prefix + std::to_string(n) + "段 "; });
}

struct RealAppParts {
  std::filesystem::path dir;          // tasks/, tasks.db and the update ignore list go here
  std::filesystem::path models_root;  // where the live run and the re-transcription find models
  TomlConfigManager* settings = nullptr;
  SecretSettings* secrets = nullptr;
  weightkit::ModelManagement* models = nullptr;
  // Re-transcription: none keeps the task list's own engine.
  RetranscribeFunction retranscribe;
};

// Live results are led by "第N段 ".
inline SonaraAppSeams real_app_seams(const RealAppParts& p) {
  using namespace std::chrono_literals;
  SonaraAppSeams s;
  s.make_backend = [p] {
    BackendSeams b;
    b.make_engine = [p] {
      EngineSeams e;
      e.load_model = [](const voxmill::LoadModelOptions& o) { return capped_labelled_engine(o, "第"); };
      EngineTuning t;
      t.recognizer_stop_bound = std::chrono::seconds(120);
      return std::make_unique<SonaraEngine>(p.dir / "tasks", e, t);
    };
    b.template_entry = [p](const std::string& id) { return TemplateManager(*p.settings).template_entry(id); };
    b.translator_kwargs = [](const std::string&) { return Json::object(); };
    b.proxy_url = [] { return std::optional<std::string>(); };
    b.models_root = p.models_root.string();
    b.watch_interval = 50ms;
    b.join_bound = std::chrono::seconds(120);
    return std::make_unique<Backend>(b);
  };
  s.make_template_manager = [p] { return std::make_unique<TemplateManager>(*p.settings); };
  s.make_translator_manager = [p] {
    TranslatorManagerOptions o;
    o.secrets = p.secrets;
    return std::make_unique<TranslatorManager>(std::move(o));
  };
  s.make_model_manager = [p] {
    return std::make_unique<ModelManager>(ModelManagerOptions{p.models, nullptr, std::chrono::seconds(10)});
  };
  s.make_task_list_manager = [p] {
    TaskListSeams t;
    t.template_lookup = [p](const std::string& id) { return TemplateManager(*p.settings).template_entry(id); };
    t.translator_kwargs = [](const std::string&) { return Json::object(); };
    t.proxy_url = [] { return std::optional<std::string>(); };
    t.open_path = [](const std::string&) {};
    t.retranscribe = p.retranscribe;
    return std::make_unique<TaskListManager>(p.dir / "tasks", p.dir / "tasks.db", t);
  };
  s.make_update_manager = [p] {
    UpdateManagerOptions o;
    o.channel = "dev";
    o.config_path = p.dir / "update_config.json";
    return std::make_unique<UpdateManager>(std::move(o));
  };
  s.make_subtitle_theme_manager = [p] { return std::make_unique<SubtitleThemeManager>(*p.settings); };
  s.update_check_delay.reset();
  s.get_qml_path = [](const QString& name) { return "qrc:/" + name; };
  return s;
}

}  // namespace sonara::gui
