/*
 * Holds the library's single logger, built on the first call.
 */
#include "verbalis/utils/log.h"

namespace verbalis {

sonara::Logger& logger() {
  static sonara::Logger instance("verbalis");
  return instance;
}

}  // namespace verbalis
