/*
 * The first NVIDIA GPU is described by loading NVML at run time and querying it through looked-up
 * symbols. A probe opens the library, initialises it, reads the device's details and fills the
 * JSON result only once all queries have succeeded. Failures travel as exceptions to the probe
 * function, which logs them at debug level and returns the disabled result. Nothing is cached, so
 * each GPU check repeats the whole sequence.
 */
#include "sonara_engine/utils/hwprobe.h"

#include <dlfcn.h>

#include <memory>
#include <stdexcept>

#include "common/textform.h"
#include "sonara_engine/utils/log.h"

namespace sonara {

namespace {

constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

// The few NVML types used; layouts as NVML documents them.
using nvmlReturn_t = int;
using nvmlDevice_t = void*;
// NVML writes through a pointer to this struct, so the order and width of the fields must not
// change.
struct nvmlMemory_t {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

class NvmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An opened NVML; shuts NVML down (when it was initialised) and closes the
// library on destruction, so repeated probes do not pile up NVML references.
class Nvml {
 public:
  explicit Nvml(const std::string& library) {
    handle_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Throwing from the constructor means the destructor does not run, so dlclose never receives a
    // null handle.
    if (!handle_) {
      const char* why = ::dlerror();
      throw NvmlError(why ? why : "NVML Shared Library Not Found");
    }
    // Optional: without this symbol, errors are reported by number instead of text.
    error_string_ = reinterpret_cast<const char* (*)(nvmlReturn_t)>(find("nvmlErrorString", false));
  }
  ~Nvml() {
    // Shutdown is called only after a successful init, and must precede dlclose, which may unload
    // the code it points to.
    if (initialised_) {
      if (auto shutdown = reinterpret_cast<nvmlReturn_t (*)()>(find("nvmlShutdown", false))) shutdown();
    }
    ::dlclose(handle_);
  }
  // A copy would shut down NVML and close the same handle a second time.
  Nvml(const Nvml&) = delete;
  Nvml& operator=(const Nvml&) = delete;

  void init() {
    auto fn = reinterpret_cast<nvmlReturn_t (*)()>(find_versioned("nvmlInit"));
    check(fn());
    initialised_ = true;
  }
  unsigned int device_count() {
    unsigned int count = 0;
    auto fn = reinterpret_cast<nvmlReturn_t (*)(unsigned int*)>(find_versioned("nvmlDeviceGetCount"));
    check(fn(&count));
    return count;
  }
  nvmlDevice_t device(unsigned int index) {
    nvmlDevice_t dev = nullptr;
    auto fn = reinterpret_cast<nvmlReturn_t (*)(unsigned int, nvmlDevice_t*)>(
        find_versioned("nvmlDeviceGetHandleByIndex"));
    check(fn(index, &dev));
    return dev;
  }
  std::string name(nvmlDevice_t dev) {
    char buf[256] = {0};
    auto fn = reinterpret_cast<nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned int)>(find("nvmlDeviceGetName"));
    // The length passed is 255 of 256 bytes, so the last byte stays zero and the text is
    // terminated in any case.
    check(fn(dev, buf, sizeof buf - 1));
    return buf;
  }
  unsigned long long total_memory(nvmlDevice_t dev) {
    nvmlMemory_t mem{};
    auto fn = reinterpret_cast<nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_t*)>(find("nvmlDeviceGetMemoryInfo"));
    check(fn(dev, &mem));
    return mem.total;
  }
  std::string driver_version() {
    char buf[96] = {0};
    auto fn = reinterpret_cast<nvmlReturn_t (*)(char*, unsigned int)>(find("nvmlSystemGetDriverVersion"));
    check(fn(buf, sizeof buf - 1));
    return buf;
  }
  int cuda_driver_version() {
    int v = 0;
    auto fn = reinterpret_cast<nvmlReturn_t (*)(int*)>(find_versioned("nvmlSystemGetCudaDriverVersion"));
    check(fn(&v));
    return v;
  }

 private:
  void* find(const char* symbol, bool required = true) {
    void* p = ::dlsym(handle_, symbol);
    if (!p && required) throw NvmlError(std::string("Function Not Found: ") + symbol);
    return p;
  }
  // Prefers the "_v2" entry point where NVML has one.
  void* find_versioned(const char* symbol) {
    // For "nvmlInit" this tries "nvmlInit_v2" first, then "nvmlInit", and throws if neither
    // exists.
    std::string v2 = std::string(symbol) + "_v2";
    if (void* p = ::dlsym(handle_, v2.c_str())) return p;
    return find(symbol);
  }
  void check(nvmlReturn_t rc) {
    if (rc == 0) return;
    if (error_string_) {
      if (const char* text = error_string_(rc)) throw NvmlError(text);
    }
    throw NvmlError("NVML error " + std::to_string(rc));
  }

  void* handle_ = nullptr;
  bool initialised_ = false;
  const char* (*error_string_)(nvmlReturn_t) = nullptr;
};

}  // namespace

double byte_to_gb(int64_t size_bytes) {
  // For example, 8589934592 bytes give 8.0.
  return round2(static_cast<double>(size_bytes) / 1073741824.0);
}

Json get_nvidia_info() { return get_nvidia_info(kNvmlLibrary); }

Json get_nvidia_info(const std::string& library) {
  Json info = Json::object();
  // Set first, so each early return or failure below already has a complete answer.
  info["enabled"] = false;
  try {
    Nvml nvml(library);
    nvml.init();
    if (nvml.device_count() <= 0) return info;
    nvmlDevice_t dev = nvml.device(0);
    std::string name = nvml.name(dev);
    unsigned long long total = nvml.total_memory(dev);
    std::string driver = nvml.driver_version();
    int cuda = nvml.cuda_driver_version();

    // Results are stored only from here on, so a query that fails halfway leaves no partial GPU
    // description beside "enabled": false.
    double total_gb = byte_to_gb(static_cast<int64_t>(total));
    info["product_name"] = name;
    info["total_memory"] = total_gb;
    info["driver_version"] = driver;
    // The integer is kept undivided as text: 12020 becomes "12020".
    info["cuda_version"] = std::to_string(cuda);
    // Compares the rounded figure, and strictly: 3225000000 bytes are about 3.0035 GB, round to
    // 3.0 and do not qualify.
    info["enabled"] = total_gb > MINIMUM_GPU_MEMORY;
    logger().info("Detected GPU: %s, Memory: %sGB, Enabled: %s", name, total_gb, info["enabled"].get<bool>());
  } catch (const std::exception& e) {
    logger().debug("GPU detection failed or no GPU found: %s", e.what());
  } catch (...) {
    logger().debug("GPU detection failed or no GPU found: %s", "unknown error");
  }
  return info;
}

bool check_gpu() {
  Json info = get_nvidia_info();
  return info.contains("enabled") && info["enabled"].is_boolean() && info["enabled"].get<bool>();
}

}  // namespace sonara
