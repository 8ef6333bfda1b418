/*
 * Runs a recurrent speech model frame by frame and turns its probability into a yes or no.
 * Construction checks the version and the sample rate, picks the execution providers, then opens
 * the session and binds tensors to buffers held in Impl. Each frame passes through _prepare_input,
 * which settles its scale, and then run, which reads one set of state buffers and writes the
 * other. Because the tensors point straight into those buffers, the buffers must keep their
 * address and size for the detector's whole life.
 */
#include "voxmill/vad/gatenet.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "common/errors.h"
#include "common/textform.h"
#include "voxmill/vad/gatenet_internal.h"
#include "voxmill/vad/ortenv.h"

namespace voxmill {

const std::vector<std::pair<std::string, VadModelConfig>> VAD_VERSION_CONFIGS = {
    {"v4", VadModelConfig{{2, 1, 64}, {8000, 16000}}},
    {"v5", VadModelConfig{{2, 1, 128}, {8000, 16000}}},
    {"v6", VadModelConfig{{2, 1, 128}, {8000, 16000}}},
};

std::vector<std::string> get_default_providers(std::string_view system_name) {
  if (system_name == "Darwin") return {"CoreMLExecutionProvider", CPU_PROVIDER};
  if (system_name == "Windows") return {"DmlExecutionProvider", CPU_PROVIDER};
  return {"CUDAExecutionProvider", CPU_PROVIDER};
}

std::vector<std::string> get_default_providers() {
  struct utsname u {};
  // A failed uname gives an empty name, which ends in the CUDA and CPU default.
  std::string name = ::uname(&u) == 0 ? u.sysname : "";
  return get_default_providers(name);
}

std::vector<std::string> select_providers(const std::optional<std::vector<std::string>>& requested,
                                          const std::vector<std::string>& available, std::string_view system_name) {
  std::vector<std::string> wanted = requested ? *requested : get_default_providers(system_name);
  std::vector<std::string> kept;
  for (const auto& name : wanted) {
    if (std::find(available.begin(), available.end(), name) != available.end()) kept.push_back(name);
  }
  // The result is never empty, which the constructor relies on when it takes front(). For example,
  // a default of CoreML and CPU with just CPU available gives CPU alone.
  if (kept.empty()) kept.push_back(CPU_PROVIDER);
  return kept;
}

namespace {

std::string this_system_name() {
  struct utsname u {};
  return ::uname(&u) == 0 ? u.sysname : "";
}

// The runtime first (its absence is the first failure), then the version.
VadModelConfig load_runtime_and_config(const std::string& version) {
  // Called for its exception; the returned environment is not needed here.
  ort_env();
  for (const auto& [name, cfg] : VAD_VERSION_CONFIGS) {
    if (name == version) return cfg;
  }
  std::string names = "[";
  for (size_t i = 0; i < VAD_VERSION_CONFIGS.size(); ++i) {
    if (i) names += ", ";
    names += "'" + VAD_VERSION_CONFIGS[i].first + "'";
  }
  names += "]";
  throw sonara::ValueError("Unsupported version: " + version + ". Supported: " + names);
}

void append_provider(Ort::SessionOptions& opts, const std::string& name) {
  // The runtime falls back to the CPU when a provider cannot be set up; the
  // detector still reports the provider it asked for.
  try {
    // A name that matches no branch, CPU_PROVIDER among them, appends nothing.
    if (name == "CUDAExecutionProvider") {
      OrtCUDAProviderOptions cuda{};
      opts.AppendExecutionProvider_CUDA(cuda);
    } else if (name == "CoreMLExecutionProvider") {
      opts.AppendExecutionProvider("CoreML", {});
    } else if (name == "DmlExecutionProvider") {
      opts.AppendExecutionProvider("DML", {});
    }
  } catch (const Ort::Exception&) {
  }
}

// Product of the dimensions: {2, 1, 64} gives 128 floats, and an empty shape gives 1, as for a
// scalar.
size_t shape_elements(const std::vector<int64_t>& shape) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  return n;
}

}  // namespace

Ort::SessionOptions silero_session_options(const std::vector<std::string>& providers) {
  Ort::SessionOptions opts = make_session_options(SILERO_SESSION_SETTINGS);
  for (const auto& name : providers) append_provider(opts, name);
  return opts;
}

// Owns the session and all memory its tensors view. It stays at one heap address behind impl_,
// since sr_val and prob_val point at members of the object itself.
struct SileroVadOnnx::Impl {
  Impl(const std::filesystem::path& path, const Ort::SessionOptions& opts, const std::vector<int64_t>& state_shape,
       int rate)
      : session(ort_env(), path.c_str(), opts),
        mem(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU)),
        state_shape(state_shape),
        sr_value(rate) {
    const size_t n = shape_elements(state_shape);
    Ort::AllocatorWithDefaultOptions alloc;
    for (size_t i = 0; i < session.GetOutputCount(); ++i) {
      output_names.push_back(session.GetOutputNameAllocated(i, alloc).get());
    }
    // Pointers are taken after the last push_back, because growth of output_names can move the
    // strings and leave earlier c_str() results dangling.
    for (const auto& s : output_names) output_name_ptrs.push_back(s.c_str());
    for (int k = 0; k < 2; ++k) {
      h[k].assign(n, 0.0f);
      c[k].assign(n, 0.0f);
      // CreateTensor wraps the vector's memory without copying it, so h and c must not be resized
      // from here on.
      h_val[k] = Ort::Value::CreateTensor<float>(mem, h[k].data(), n, state_shape.data(), state_shape.size());
      c_val[k] = Ort::Value::CreateTensor<float>(mem, c[k].data(), n, state_shape.data(), state_shape.size());
    }
    // A null shape of rank 0 makes the rate a scalar tensor.
    sr_val = Ort::Value::CreateTensor<int64_t>(mem, &sr_value, 1, nullptr, 0);
    prob_val = Ort::Value::CreateTensor<float>(mem, prob.data(), prob.size(), prob_shape.data(), prob_shape.size());
  }

  Ort::Session session;
  Ort::MemoryInfo mem;
  std::vector<int64_t> state_shape;
  int64_t sr_value;
  std::vector<std::string> output_names;
  std::vector<const char*> output_name_ptrs;
  // Two sets of state buffers: a run reads one and writes the other, and the
  // roles swap only when the run succeeded, so nothing is copied or allocated
  // per frame and a failed run leaves the state as it was.
  std::array<std::vector<float>, 2> h, c;
  std::array<Ort::Value, 2> h_val{Ort::Value(nullptr), Ort::Value(nullptr)};
  std::array<Ort::Value, 2> c_val{Ort::Value(nullptr), Ort::Value(nullptr)};
  // Index of the buffer set that holds the current state; 1 - cur is the set the next run writes.
  int cur = 0;
  Ort::Value sr_val{nullptr};
  std::array<float, 1> prob{};
  std::array<int64_t, 2> prob_shape{1, 1};
  Ort::Value prob_val{nullptr};
  std::vector<float> scratch;  // scaled or converted frames
  Ort::RunOptions run_options;
};

// The version is checked in the initialiser list because config is const. A bad version or rate
// therefore throws before the model file is opened.
SileroVadOnnx::SileroVadOnnx(std::filesystem::path model_path_in, std::optional<std::vector<std::string>> providers,
                             double threshold_in, int sample_rate_in, const std::string& version)
    : model_path(std::move(model_path_in)),
      threshold(threshold_in),
      sample_rate(sample_rate_in),
      config(load_runtime_and_config(version)) {
  const auto& rates = config.supported_sample_rates;
  if (std::find(rates.begin(), rates.end(), sample_rate) == rates.end()) {
    std::string list = "(";
    for (size_t i = 0; i < rates.size(); ++i) list += (i ? ", " : "") + std::to_string(rates[i]);
    list += ")";
    throw sonara::ValueError("Unsupported sample rate: " + std::to_string(sample_rate) + ". Supported: " + list);
  }
  _providers = select_providers(providers, Ort::GetAvailableProviders(), this_system_name());
  // The first of the providers asked for, even if append_provider could not set it up.
  _actual_provider = _providers.front();

  impl_ = std::make_unique<Impl>(model_path, silero_session_options(_providers), config.state_shape, sample_rate);
  reset();
}

SileroVadOnnx::~SileroVadOnnx() = default;

PreparedFrame SileroVadOnnx::_prepare_input(std::span<const float> frame) {
  if (frame.empty()) throw sonara::ValueError("Silero VAD 帧不能为空");
  float peak = 0.0f;
  for (float v : frame) peak = std::max(peak, std::fabs(v));
  std::span<const float> samples = frame;
  // The peak decides for the whole frame: a peak of 0.5 passes the caller's memory through
  // uncopied, while a peak of 16384 has every sample divided, giving 0.5 in scratch. The uncopied
  // case needs the caller's samples to stay alive until run returns.
  if (peak > 1.0f) {
    auto& s = impl_->scratch;
    s.resize(frame.size());
    for (size_t i = 0; i < frame.size(); ++i) s[i] = frame[i] / 32768.0f;
    samples = std::span<const float>(s.data(), s.size());
  }
  return PreparedFrame{samples, {1, static_cast<int64_t>(samples.size())}};
}

PreparedFrame SileroVadOnnx::_prepare_input(std::span<const int16_t> frame) {
  if (frame.empty()) throw sonara::ValueError("Silero VAD 帧不能为空");
  auto& s = impl_->scratch;
  s.resize(frame.size());
  int peak = 0;
  for (size_t i = 0; i < frame.size(); ++i) {
    s[i] = static_cast<float>(frame[i]);
    peak = std::max(peak, std::abs(static_cast<int>(frame[i])));
  }
  // Same rule as for float frames: samples of just -1, 0 and 1 stay unscaled. The integer peak is
  // taken after widening to int, so -32768 has a magnitude that fits.
  if (peak > 1) {
    for (float& v : s) v /= 32768.0f;
  }
  return PreparedFrame{std::span<const float>(s.data(), s.size()), {1, static_cast<int64_t>(s.size())}};
}

float SileroVadOnnx::run(const PreparedFrame& input) {
  Impl& m = *impl_;
  // The outputs array below has exactly three slots, filled in the order probability, h, c, and
  // the names follow the model's own output order. A different count is refused before any state
  // is touched.
  if (m.output_names.size() != 3) {
    throw sonara::ValueError("Silero 模型应返回 3 个输出，实际为 " + std::to_string(m.output_names.size()));
  }
  const int next = 1 - m.cur;
  // The API wants a non-const pointer even for an input, hence the const_cast; this tensor is used
  // just as an input.
  Ort::Value frame_val = Ort::Value::CreateTensor<float>(m.mem, const_cast<float*>(input.samples.data()),
                                                         input.samples.size(), input.shape.data(), input.shape.size());
  static const char* const kInputNames[] = {"input", "h", "c", "sr"};
  const OrtValue* inputs[] = {frame_val, m.h_val[m.cur], m.c_val[m.cur], m.sr_val};
  // Non-null entries make the runtime write into these existing tensors instead of allocating new
  // ones.
  OrtValue* outputs[] = {m.prob_val, m.h_val[next], m.c_val[next]};
  Ort::ThrowOnError(Ort::GetApi().Run(m.session, m.run_options, kInputNames, inputs, 4, m.output_name_ptrs.data(),
                                      3, outputs));
  // Reached just when Run succeeded. After a failure cur still names the old state, and whatever
  // was written to the other set is overwritten by the next run.
  m.cur = next;
  return m.prob[0];
}

float SileroVadOnnx::get_prob(std::span<const float> frame) { return run(_prepare_input(frame)); }

float SileroVadOnnx::get_prob(std::span<const int16_t> frame) { return run(_prepare_input(frame)); }

// The comparison is strict, so a probability equal to the threshold is not speech.
bool SileroVadOnnx::is_speech(std::span<const float> frame) { return get_prob(frame) > threshold; }

bool SileroVadOnnx::is_speech(std::span<const int16_t> frame) { return get_prob(frame) > threshold; }

// Zeros are filled in place, because replacing the vectors would leave the tensors pointing at old
// memory.
void SileroVadOnnx::reset() {
  for (int k = 0; k < 2; ++k) {
    std::fill(impl_->h[k].begin(), impl_->h[k].end(), 0.0f);
    std::fill(impl_->c[k].begin(), impl_->c[k].end(), 0.0f);
  }
  impl_->cur = 0;
}

std::string SileroVadOnnx::to_string() const {
  return "SileroVadOnnx(model=" + model_path.filename().string() + ", provider=" + _actual_provider +
         ", threshold=" + sonara::py_float_repr(threshold) + ")";
}

}  // namespace voxmill
