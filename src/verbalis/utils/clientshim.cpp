/*
 * Swaps the process-wide step that prepares chat request URLs. enable_patch saves the current step
 * before installing _no_append_prepare_url, which passes unmarked clients on to the saved one;
 * disable_patch reinstalls it.
 */
#include "verbalis/utils/clientshim.h"

#include <atomic>
#include <mutex>

namespace verbalis::clientshim {

namespace {

std::mutex g_mu;  // serialises enable/disable; requests read the atomics only
std::atomic<bool> _patch_enabled{false};
std::atomic<PrepareUrlStep> _original_prepare_url{nullptr};

}  // namespace

void enable_patch() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (_patch_enabled.load()) return;
  // Saved before the install, since a request on another thread may run the new step at once and
  // read this value.
  _original_prepare_url.store(current_prepare_url_step());
  install_prepare_url_step(&_no_append_prepare_url);
  _patch_enabled.store(true);
}

void disable_patch() {
  std::lock_guard<std::mutex> lock(g_mu);
  PrepareUrlStep saved = _original_prepare_url.load();
  if (!_patch_enabled.load() || saved == nullptr) return;
  install_prepare_url_step(saved);
  _patch_enabled.store(false);
}

bool patch_enabled() { return _patch_enabled.load(); }

std::string _no_append_prepare_url(const OpenAIChatClient& client, const std::string& url) {
  if (client._no_append_mode) {
    std::string base = client.base_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  PrepareUrlStep saved = _original_prepare_url.load();
  // The fallback covers a direct call before anything was saved.
  return (saved ? saved : &standard_prepare_url)(client, url);
}

void load() {
  static std::once_flag once;
  // Runs once per process, so load() does not undo a later disable_patch.
  std::call_once(once, [] { enable_patch(); });
}

}  // namespace verbalis::clientshim
