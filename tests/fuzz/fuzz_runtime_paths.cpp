// The desktop's runtime folder comes from its host probe, which needs Qt; the
// fuzz build links no Qt. The task index asks for it only when it is given no
// database path, which no fuzz target does: reaching it here is a fault of the
// target, so it stops the run.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonara::gui {

std::filesystem::path get_runtime_file(const std::string& filename) {
  throw std::logic_error("fuzz targets name their task database; asked for the runtime file " + filename);
}

}  // namespace sonara::gui
