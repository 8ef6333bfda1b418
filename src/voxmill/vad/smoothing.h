// Frame smoothing: turns a detector's raw per-frame speech decision into stable
// speech regions with onset, hangover and prefill.
//
//   voxmill::SmoothedVad vad(detector);            // SmoothingConfig defaults
//   auto r = vad.process_frame(frame);             // r.audio valid until the next call
//   if (r.emitted) pass_on(r.audio);
//
// Not thread-safe; one object serves one audio stream from one thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace voxmill {

// What the smoother needs of a voice-activity detector.
class IVadEngine {
 public:
  virtual ~IVadEngine() = default;
  // Whether this frame (mono float samples) is speech; may advance internal state.
  virtual bool is_speech(std::span<const float> frame) = 0;
  // Forgets whatever the engine carries over from earlier frames.
  virtual void reset() = 0;
};

struct SmoothingConfig {
  int onset_frames = 2;      // consecutive voiced frames needed to enter speech
  int hangover_frames = 15;  // unvoiced frames still passed on after the last voiced one
  int prefill_frames = 15;   // earlier frames passed on when speech is entered
};

// One answer of the smoother. `audio` views memory owned by the smoother and
// stays valid until its next process_frame or reset; it is empty when nothing
// was passed on.
struct VadFrameResult {
  bool emitted = false;
  std::span<const float> audio;
};

class SmoothedVad {
 public:
  // Keeps a reference to `engine`, which must outlive this object. Negative
  // counts in `config` act as 0.
  explicit SmoothedVad(IVadEngine& engine, SmoothingConfig config = {});

  // Buffers a copy of `frame`, asks the engine about it and answers with the
  // frames passed on, oldest first. An engine error passes through with the
  // copy already buffered and counters unchanged.
  VadFrameResult process_frame(std::span<const float> frame);

  bool in_speech() const { return _in_speech; }
  const SmoothingConfig& config() const { return config_; }

  // Back to silence with an empty buffer; then resets the engine.
  void reset();

  // "SmoothedVad(onset=2, hangover=15, prefill=15)"
  std::string to_string() const;

 private:
  void push_copy(std::span<const float> frame);

  IVadEngine& engine_;
  SmoothingConfig config_;
  // Ring of the most recent frames, capacity prefill + 1; slots keep their
  // capacity so a steady stream copies without allocating.
  std::vector<std::vector<float>> _frame_buffer;
  size_t ring_head_ = 0;   // slot of the oldest frame
  size_t ring_size_ = 0;   // frames held
  int _onset_counter = 0;
  int _hangover_counter = 0;
  bool _in_speech = false;
  std::vector<float> out_;  // audio of the last answer
};

}  // namespace voxmill
