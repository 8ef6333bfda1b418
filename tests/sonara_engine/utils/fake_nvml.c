/* A stand-in for libnvidia-ml.so.1 with the few entry points the GPU probe
 * calls. Behaviour comes from the environment:
 *   FAKE_NVML_COUNT    number of devices (default 1)
 *   FAKE_NVML_TOTAL<i> total memory of device i in bytes
 *   FAKE_NVML_NAME<i>  name of device i
 *   FAKE_NVML_FAIL     name of the one entry point that fails
 *   FAKE_NVML_LOG      file to which every call is appended, one per line */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int nvmlReturn_t;
typedef struct { unsigned long long total, free, used; } nvmlMemory_t;

static void note(const char* what, long arg) {
  const char* path = getenv("FAKE_NVML_LOG");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  if (arg >= 0) fprintf(f, "%s %ld\n", what, arg); else fprintf(f, "%s\n", what);
  fclose(f);
}

static int fails(const char* fn) {
  const char* f = getenv("FAKE_NVML_FAIL");
  return f && strcmp(f, fn) == 0;
}

static long device_index(void* dev) { return (long)(size_t)dev - 1; }

nvmlReturn_t nvmlInit_v2(void) { note("init", -1); return fails("init") ? 9 : 0; }
nvmlReturn_t nvmlShutdown(void) { note("shutdown", -1); return 0; }
const char* nvmlErrorString(nvmlReturn_t r) { return r == 9 ? "Driver Not Loaded" : "Unknown Error"; }

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* count) {
  note("count", -1);
  if (fails("count")) return 999;
  const char* c = getenv("FAKE_NVML_COUNT");
  *count = c ? (unsigned)atoi(c) : 1;
  return 0;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** dev) {
  note("handle", index);
  if (fails("handle")) return 999;
  *dev = (void*)(size_t)(index + 1);
  return 0;
}

nvmlReturn_t nvmlDeviceGetName(void* dev, char* name, unsigned int len) {
  note("name", device_index(dev));
  if (fails("name")) return 999;
  char key[32];
  snprintf(key, sizeof key, "FAKE_NVML_NAME%ld", device_index(dev));
  const char* n = getenv(key);
  snprintf(name, len, "%s", n ? n : "NVIDIA Fake");
  return 0;
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(void* dev, nvmlMemory_t* mem) {
  note("memory", device_index(dev));
  if (fails("memory")) return 999;
  char key[32];
  snprintf(key, sizeof key, "FAKE_NVML_TOTAL%ld", device_index(dev));
  const char* t = getenv(key);
  mem->total = t ? strtoull(t, NULL, 10) : 8ULL << 30;
  mem->free = mem->total;
  mem->used = 0;
  return 0;
}

nvmlReturn_t nvmlSystemGetDriverVersion(char* v, unsigned int len) {
  note("driver", -1);
  if (fails("driver")) return 999;
  snprintf(v, len, "%s", "550.54.14");
  return 0;
}

nvmlReturn_t nvmlSystemGetCudaDriverVersion_v2(int* v) {
  note("cuda", -1);
  if (fails("cuda")) return 999;
  *v = 12040;
  return 0;
}
