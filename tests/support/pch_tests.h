// Precompiled for every test program (sonara_add_gtest): GoogleTest and the
// standard headers most tests include. Only headers whose meaning does not
// depend on a program's own definitions belong here (no Qt, no project
// headers): every test program shares the one compiled copy.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
