// SubtitleOverlay: the floating subtitle window, a top-level widget that stays
// above other windows and shows the latest recognised text and its translation
// in one of three display modes; its height follows the text, its width is the
// user's. It stays inside the available area of its screen: a window that
// would cross the bottom edge as its text grows moves up, and returns to its
// place when the text shrinks. It is never taller than that area: text that
// needs more shows its last lines whole, the oldest giving way. The left
// button moves it once the pointer has gone the platform's drag distance (a
// click never does); when the move ends, however it ended, the window is
// pulled inside its screen and reports its place (positionChanged); moves
// that the program or the window manager make later are not reported. A place
// is the top-left corner of the content, without the window manager's frame,
// framed or not: positionChanged reports it, set_position and get_position
// take and give it, so a saved place comes back the same in both modes. A word
// wider than a line is broken where it must be. Before the first subtitle,
// and after clear_text, it shows a waiting hint. The rules without Qt live in
// captionrules.h.
//
//   SubtitleOverlay overlay;                              // hidden, centred above the screen's bottom
//   overlay.set_theme(themes.getCurrentTheme());
//   overlay.show();
//   overlay.set_text("hello", "你好");                    // from any thread
//
// Threads: everything but set_text belongs to the GUI thread. set_text only
// emits _updateTextSignal, connected with Qt's automatic connection: from
// another thread the pair arrives queued on the GUI thread, in call order; on
// the GUI thread it is shown before set_text returns.
//
// Colours are checked before they reach a style sheet: the constructor throws
// ValueError for one it cannot read; set_theme logs a warning and keeps the
// default theme's value for any field it cannot read, so a bad setting never
// leaves a blank or invisible window.
#pragma once

#include <QPoint>
#include <QString>
#include <QVariantMap>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/jsonio.h"
#include "common/platform.h"
#include "sonara_gui/core/captionrules.h"
#include "sonara_gui/utils/timerseam.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScreen;

namespace sonara::gui {

struct OverlayOptions {
  std::string font_family = "Microsoft YaHei";
  int font_size = 24;                    // points, clamped to 10 .. 100
  std::string font_color = "#FFFFFF";    // #RGB, #RRGGBB or #RRGGBBAA
  std::string background_color = "#404040";
  double background_opacity = 0.85;      // 0 clear .. 1 opaque, clamped
  bool frameless = true;
  std::string display_mode = MODE_BILINGUAL;  // not checked; others show as bilingual
  int width = DEFAULT_WIDTH;             // pixels
  std::optional<Platform> platform;      // this build's when empty
  // Where the pointer is on the screen (global coordinates); QCursor::pos()
  // when empty.
  std::function<QPoint()> pointer;
  // The timers the window decides by (the end of a move, the width report,
  // the shortcut help): "move_end", "save" and "tips"; Qt's when null. Must
  // outlive the window.
  TimerSource* timers = nullptr;
};

struct SubtitleOverlayProbe;

// The family the subtitle text is drawn in: `family` when it is installed,
// else the first installed Chinese font ("Noto Sans CJK SC", ...), so a
// theme's font missing here ("Microsoft YaHei" on Linux) still shows Chinese
// in a chosen face; `family` itself when none of them is installed either.
// The stored setting is left as it is. GUI thread.
QString shown_font_family(const QString& family);

class SubtitleOverlay : public QWidget {
  Q_OBJECT

 public:
  explicit SubtitleOverlay(OverlayOptions options = {});  // throws ValueError for an unreadable colour
  ~SubtitleOverlay() override;

  // Any thread. Two empty texts bring back the waiting hint.
  void set_text(const QString& original, const QString& translated = QString());
  // Back to the waiting hint (a task ended); any thread.
  void clear_text();

  // Applies an OverlayTheme record (opacities as transparency percentages).
  void set_theme(const Json& theme);
  void set_theme(const QVariantMap& theme);
  void set_frameless(bool frameless);
  void set_display_mode(const QString& mode);
  void set_position(int x, int y);
  std::pair<int, int> get_position() const;

 Q_SIGNALS:
  void closed();
  void positionChanged(int x, int y);
  void displayModeChanged(const QString& mode);
  void framelessChanged(bool frameless);
  void fontSizeChanged(int size);
  void widthChanged(int width);
  void _updateTextSignal(const QString& original, const QString& translated);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  friend struct SubtitleOverlayProbe;

  void _setup_window();
  void _apply_window_flags();
  void _apply_background_style();
  void _setup_ui();
  void _on_mode_changed(int index);
  void _update_toolbar_visibility();
  void _update_label_style();
  void _move_to_center_bottom();
  void _update_display_text();
  void _resize_to_fit(std::optional<int> width = std::nullopt);
  void _do_set_text(const QString& original, const QString& translated);
  void _adjust_font_size(int delta);
  void _adjust_width(int delta);
  // The screen the window is placed on: the one under the centre of where it
  // was placed, else the one it shows on; null without screens.
  QScreen* _placed_screen() const;
  // Moves the window to where it was placed, as far as the available area of
  // its screen allows.
  void _keep_on_screen();
  // How far the content's top-left corner lies inside the window manager's
  // frame; nothing for a window without one (or before it is framed).
  QPoint _frame_margin() const;
  // The window's size with the window manager's frame.
  QSize _frame_size() const;
  // How much of the text's top gives way because the label cannot hold it all.
  double _hidden_text_height() const;
  // A move by the pointer has ended, however it ended: the window is pulled
  // inside its screen and its place reported (positionChanged).
  void _finish_move();
  // The pause that may end a move the window system carries. Where it
  // reports no step the pointer says where the window is: the move goes on
  // while the pointer moves and ends where it came to rest.
  void _system_move_idle();
  // Ends a move the window system carries with no step reported: the window
  // is put where the pointer at `at` holds it. Nothing otherwise.
  void _put_where_the_pointer_holds(QPoint at);
  // Moves the window's content to `content`, as this window's own move.
  void _place_at(QPoint content);
  // Where the window's frame at `frame` puts its content.
  QPoint _content_at(QPoint frame) const;

  const bool _is_macos;
  std::string _font_family;
  int _font_size;
  std::string _font_color;  // checked
  std::string _background_color;
  Rgb background_rgb_;  // _background_color read
  double _background_opacity;
  bool _frameless;
  std::string _display_mode;
  int _width;
  std::unique_ptr<OneShotTimer> _save_timer;
  QString _original_text;
  QString _translated_text;
  QHBoxLayout* _toolbar = nullptr;
  QComboBox* _mode_combo = nullptr;
  QPushButton* _toggle_btn = nullptr;
  QLabel* _label = nullptr;
  // The shortcut help: a window of its own, so that the focus and activation
  // changes a click brings do not take it away (as they do a tool tip).
  QLabel* tips_ = nullptr;
  std::unique_ptr<OneShotTimer> tips_timer_;
  // Places are the content's top-left corner (the frame's, if any, lies
  // around it): what is reported, saved and restored is one kind of place in
  // both modes, whether the window manager has framed the window yet or not.
  QPoint wanted_pos_;  // where the window was placed (by the user, a setting or the start)
  QPoint kept_pos_;    // where _keep_on_screen last put it; a move elsewhere is the user's
  // The last places this window moved itself to, oldest first. The window
  // manager tells the window of each when it gets to it, on a busy machine
  // after the window moved on: such a word is of the window's own move, not
  // a move by anyone else.
  std::deque<QPoint> own_moves_;
  // Moving by the pointer. A press only arms it: the move starts once the
  // pointer has gone the platform's drag distance with the left button held,
  // by the window system when it can (it then keeps the release to itself:
  // the end is the pause after its last move), else by this window.
  enum class Drag { kNone, kArmed, kSystem, kOwn };
  Drag drag_ = Drag::kNone;
  QPoint press_global_;  // where the left button went down
  QPoint grab_offset_;   // the pointer's place inside the window (frame included) then
  QPoint press_pos_;     // where the window was then, as the window system says
  std::unique_ptr<OneShotTimer> move_end_timer_;
  std::function<QPoint()> pointer_;
  bool system_steps_ = false;  // the window system reported a step of the current move
  QPoint last_pointer_;        // where the pointer was at the last pause check
  bool ended_unreported_ = false;  // such a move, with no step reported, ended by a pause since the press
  long long deliveries_ = 0;           // _do_set_text runs; GUI thread only
  long long off_thread_deliveries_ = 0;  // of those, runs not on the window's thread
};

}  // namespace sonara::gui
