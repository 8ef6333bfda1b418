// What tests read and drive inside SubtitleOverlay.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "sonara_gui/core/captionpane.h"

namespace sonara::gui {

// Forwards each call to one member of the SubtitleOverlay it is given and keeps no state of its
// own. Widgets and timers come back as plain pointers that the window still owns, and the text
// settings as references, so none of them may be used after the window is gone. A reference also
// shows later changes, so copy the string to compare before and after. The last group runs the
// window's own sizing steps directly, without a key press or wheel turn.
struct SubtitleOverlayProbe {
  static QLabel* label(SubtitleOverlay& w) { return w._label; }
  static QLabel* tips(SubtitleOverlay& w) { return w.tips_; }
  static QComboBox* mode_combo(SubtitleOverlay& w) { return w._mode_combo; }
  static QPushButton* toggle_button(SubtitleOverlay& w) { return w._toggle_btn; }
  // Null while the window's smart pointer holds no timer, as with move_end_timer.
  static OneShotTimer* save_timer(SubtitleOverlay& w) { return w._save_timer.get(); }
  static const std::string& display_mode(SubtitleOverlay& w) { return w._display_mode; }
  static int font_size(SubtitleOverlay& w) { return w._font_size; }
  static const std::string& font_family(SubtitleOverlay& w) { return w._font_family; }
  static const std::string& font_color(SubtitleOverlay& w) { return w._font_color; }
  static const std::string& background_color(SubtitleOverlay& w) { return w._background_color; }
  static double background_opacity(SubtitleOverlay& w) { return w._background_opacity; }
  static bool frameless(SubtitleOverlay& w) { return w._frameless; }
  static int stored_width(SubtitleOverlay& w) { return w._width; }
  static long long deliveries(SubtitleOverlay& w) { return w.deliveries_; }
  static long long off_thread_deliveries(SubtitleOverlay& w) { return w.off_thread_deliveries_; }
  static void resize_to_fit(SubtitleOverlay& w, std::optional<int> width = std::nullopt) { w._resize_to_fit(width); }
  static void adjust_width(SubtitleOverlay& w, int delta) { w._adjust_width(delta); }
  static OneShotTimer* move_end_timer(SubtitleOverlay& w) { return w.move_end_timer_.get(); }
  static double hidden_text_height(SubtitleOverlay& w) { return w._hidden_text_height(); }
  // Whether the window system carries the current move.
  static bool system_move(SubtitleOverlay& w) { return w.drag_ == SubtitleOverlay::Drag::kSystem; }
};

}  // namespace sonara::gui
