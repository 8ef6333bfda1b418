/*
 * Decides frame by frame which audio is passed on, with a two-state gate over the engine's raw
 * verdicts. Each frame is copied into a ring, then judged; opening the gate sends out the whole
 * ring, and single frames follow while it stays open. Answers view out_, which the next call
 * overwrites.
 */
#include "voxmill/vad/smoothing.h"

#include <algorithm>

namespace voxmill {

SmoothedVad::SmoothedVad(IVadEngine& engine, SmoothingConfig config) : engine_(engine), config_(config) {
  // One slot beyond the prefill, because the current frame is stored before it is judged: prefill
  // 15 gives 16 slots.
  _frame_buffer.resize(static_cast<size_t>(std::max(config_.prefill_frames, 0)) + 1);
}

void SmoothedVad::push_copy(std::span<const float> frame) {
  const size_t cap = _frame_buffer.size();
  size_t slot;
  if (ring_size_ < cap) {
    slot = (ring_head_ + ring_size_) % cap;
    ++ring_size_;
  } else {
    slot = ring_head_;  // full: the oldest frame is dropped
    ring_head_ = (ring_head_ + 1) % cap;
  }
  _frame_buffer[slot].assign(frame.begin(), frame.end());
}

VadFrameResult SmoothedVad::process_frame(std::span<const float> frame) {
  push_copy(frame);
  const bool voiced = engine_.is_speech(frame);
  out_.clear();
  bool emitted = false;
  const int hangover = std::max(config_.hangover_frames, 0);

  if (!_in_speech) {
    if (voiced) {
      ++_onset_counter;
      // With onset 2 the first voiced frame emits nothing and the second opens the gate; 1 or less
      // opens at the first.
      if (_onset_counter >= config_.onset_frames) {
        _in_speech = true;
        _hangover_counter = hangover;
        _onset_counter = 0;
        const size_t cap = _frame_buffer.size();
        for (size_t i = 0; i < ring_size_; ++i) {
          const auto& f = _frame_buffer[(ring_head_ + i) % cap];
          out_.insert(out_.end(), f.begin(), f.end());
        }
        emitted = true;
      }
    } else {
      _onset_counter = 0;
    }
  } else if (voiced) {
    // Every voiced frame refills the count: with hangover 15, fifteen unvoiced frames in a row
    // still go out and the sixteenth closes the gate.
    _hangover_counter = hangover;
    out_.insert(out_.end(), frame.begin(), frame.end());
    emitted = true;
  } else if (_hangover_counter > 0) {
    --_hangover_counter;
    out_.insert(out_.end(), frame.begin(), frame.end());
    emitted = true;
  } else {
    _in_speech = false;
  }
  return VadFrameResult{emitted, std::span<const float>(out_.data(), out_.size())};
}

void SmoothedVad::reset() {
  ring_head_ = 0;
  ring_size_ = 0;
  _onset_counter = 0;
  _hangover_counter = 0;
  _in_speech = false;
  out_.clear();
  engine_.reset();
}

std::string SmoothedVad::to_string() const {
  return "SmoothedVad(onset=" + std::to_string(config_.onset_frames) +
         ", hangover=" + std::to_string(config_.hangover_frames) +
         ", prefill=" + std::to_string(config_.prefill_frames) + ")";
}

}  // namespace voxmill
