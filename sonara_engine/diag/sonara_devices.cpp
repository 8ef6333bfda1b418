// Lists the audio devices Sonara can capture from: microphones (PortAudio
// input devices) and loopback devices, and says what system-audio capture
// needs when this machine cannot do it.
#include <iostream>

#include "common/errors.h"
#include "sonara_engine/echograb.h"
#include "sonara_engine/micfeed.h"
#include "sonara_engine/osbits.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_engine/utils/log.h"

int main() {
  sonara::set_basedir_from_executable();
  sonara::setup_logging(true, std::string("info"));
  try {
    sonara::print_microphone_diagnostic(std::cout);
    std::cout << "\n" << std::flush;  // the check below may log to standard error
    bool supported = sonara::is_loopback_supported();
    sonara::print_loopback_diagnostic(std::cout, {}, supported);
    if (!supported) std::cout << "\n" << sonara::get_loopback_requirements() << "\n";
  } catch (const std::exception& e) {
    std::cout << "致命错误: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
