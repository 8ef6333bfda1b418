// Test support of the engine logger: the logger is process-wide by nature, so
// its tests reset it between cases.
#pragma once

namespace sonara {

// Whether the colour console facility can be loaded (the real answer until a
// test says otherwise).
void _set_colour_console_available_for_testing(bool available);
// Forgets the one-time set-up and its handlers so each case starts fresh.
void _reset_logging_for_testing();
// Whether setup_logging has configured the logger.
bool _logging_initialized();

}  // namespace sonara
