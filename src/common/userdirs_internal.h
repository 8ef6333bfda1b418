// Test support of the packaged flag: the flag is process-wide by nature, so
// tests that need the other answer set it and clear it again.
#pragma once

namespace sonara {

void set_packaged_for_testing(bool packaged);
// Back to the build setting.
void clear_packaged_override_for_testing();

}  // namespace sonara
