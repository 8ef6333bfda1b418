#include "sonara_engine/core.h"

#include <mutex>

#include "common/errors.h"
#include "sonara_engine/utils/log.h"

namespace sonara {

struct SonaraEngine::Impl {
  std::optional<std::filesystem::path> task_root;
  EngineSeams seams;
  EngineTuning tuning;
  std::unique_ptr<TaskManager> jobbook;
  SubtitleCallback callback;
  std::optional<TranslatorOptions> translator;
  std::vector<UtteranceLatency> marks;

  TaskManager& book() {
    if (!jobbook) jobbook = std::make_unique<TaskManager>(task_root);
    return *jobbook;
  }
};

SonaraEngine::SonaraEngine() : SonaraEngine(std::nullopt, EngineSeams{}) {}
SonaraEngine::SonaraEngine(const std::filesystem::path& task_root) : SonaraEngine(task_root, EngineSeams{}) {}
SonaraEngine::SonaraEngine(std::optional<std::filesystem::path> task_root, EngineSeams seams, EngineTuning tuning)
    : impl_(std::make_unique<Impl>()) {
  impl_->task_root = std::move(task_root);
  impl_->seams = std::move(seams);
  impl_->tuning = std::move(tuning);
}
SonaraEngine::~SonaraEngine() { stop(); }

void SonaraEngine::set_callback(SubtitleCallback callback) { impl_->callback = std::move(callback); }
void SonaraEngine::set_translator(TranslatorOptions options) { impl_->translator = std::move(options); }

void SonaraEngine::start(const StartOptions&) { throw RuntimeError("实时引擎尚未可用"); }
std::optional<Json> SonaraEngine::stop() { return std::nullopt; }

std::shared_ptr<TaskSession> SonaraEngine::current_session() const { return nullptr; }
std::optional<double> SonaraEngine::task_start_time() const { return std::nullopt; }
bool SonaraEngine::is_running() const { return false; }

TaskManager& SonaraEngine::jobbook() { return impl_->book(); }
std::vector<TaskSummary> SonaraEngine::list_tasks() { return impl_->book().list_tasks(); }
std::vector<AudioDeviceInfo> SonaraEngine::get_devices() {
  if (impl_->seams.list_devices) return impl_->seams.list_devices();
  AudioCapture cap("microphone");
  return call_then_close(cap, [&] { return cap.list_devices(); });
}
std::vector<AudioDeviceInfo> SonaraEngine::list_loopback_devices() {
  if (impl_->seams.list_loopback_devices) return impl_->seams.list_loopback_devices();
  AudioCapture cap("loopback");
  return call_then_close(cap, [&] { return cap.list_loopback_devices(); });
}

RetranscribeResult SonaraEngine::retranscribe(const std::string& task_id, const RetranscribeOptions&) {
  impl_->book().load_task(task_id);
  throw RuntimeError("重新转写尚未可用");
}
RetranscribeResult SonaraEngine::retranscribe(const RetranscribeOptions& options) {
  return retranscribe(options.task_id, options);
}

std::vector<UtteranceLatency> SonaraEngine::latency_marks() const { return impl_->marks; }

}  // namespace sonara
