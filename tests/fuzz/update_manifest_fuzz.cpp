// The update manifest reader and what a finished check makes of it: any reply
// body gives a manifest or the check's own refusal, and every manifest leads
// to one outcome with a well-formed record, never a crash.
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "fuzz_support.h"
#include "sonara_gui/core/updatecheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(sonara::fuzz::as_text(data, size));
  sonara::Json manifest;
  try {
    manifest = sonara::gui::parse_manifest_body(body, 1 << 20);
  } catch (const sonara::gui::UpdateCheckError&) {
    return 0;
  }
  if (!manifest.is_object()) sonara::fuzz::broken("a manifest that is not an object was accepted");
  for (const char* channel : {"dev", "macos_dmg", "windows_exe", "windows_msix"}) {
    for (bool silent : {true, false}) {
      sonara::gui::CheckContext context;
      context.channel = channel;
      context.channel_text = channel;
      context.current_version = "1.2.0";
      context.action_text = "前往下载";
      context.is_ignored = [](const std::string& v) { return v == "9.9"; };
      sonara::gui::CheckOutcome out = sonara::gui::decide_check_result(true, silent, "", manifest, context);
      if (!out.info_changed) sonara::fuzz::broken("a successful check left the stored record alone");
      if (!out.info.empty()) {
        if (out.info.size() != 7 || out.info["version"].get<std::string>().empty() ||
            out.info["url"].get<std::string>().empty()) {
          sonara::fuzz::broken("an incomplete update record: " + out.info.dump());
        }
      }
      if (!silent && out.report == sonara::gui::CheckOutcome::Report::kNone) {
        sonara::fuzz::broken("an interactive check ended without an answer");
      }
    }
  }
  return 0;
}
