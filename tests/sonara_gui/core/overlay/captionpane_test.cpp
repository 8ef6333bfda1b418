// The subtitle window's behaviour on the offscreen platform.
#include "sonara_gui/core/captionpane.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>
#include <chrono>
#include <thread>

#include "common/errors.h"
#include "sonara_gui/core/captionpane_internal.h"
#include "sonara_gui/utils/log.h"

namespace sonara::gui {
namespace {

using Probe = SubtitleOverlayProbe;

// Gives options for a window that keeps its frame; all other values stay at their defaults, so
// differences from a plain window in the tests come from the frame alone.
OverlayOptions framed_options() {
  OverlayOptions o;
  o.frameless = false;
  return o;
}

void wheel(SubtitleOverlay& w, QPoint angle) {
  // The empty point is the pixel delta, so a handler has only `angle`, in Qt's eighths of a
  // degree, to go by: (0, 120) is one notch up, (120, 0) one sideways.
  QWheelEvent event(QPointF(10, 10), QPointF(w.mapToGlobal(QPoint(10, 10))), QPoint(), angle, Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  // sendEvent delivers before it returns, so callers can check the window on the next line. The
  // event must come back accepted even when the wheel changes nothing, as at the end of the size
  // range or with a sideways step.
  QApplication::sendEvent(&w, &event);
  EXPECT_TRUE(event.isAccepted());
}

TEST(SubtitleOverlayTest, ConstructionLeavesAHiddenPlacedWindow) {
  SubtitleOverlay w;
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.windowTitle(), "字幕小窗");
  EXPECT_EQ(w.size(), QSize(800, 80));
  EXPECT_TRUE(w.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(w.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(w.focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(Probe::label(w)->text(), "等待字幕中...");
  // The alpha is the opacity scaled to 255 and cut, not rounded: 0.85 * 255 = 216.75 gives 216.
  EXPECT_EQ(Probe::label(w)->styleSheet(), "color: #FFFFFF; background-color: rgba(64, 64, 64, 216);");
  EXPECT_EQ(Probe::mode_combo(w)->currentIndex(), 2);
  // isHidden reads the child's own state. isVisible would be false for children of a window not
  // yet shown, with or without a frame, and prove nothing here.
  EXPECT_TRUE(Probe::mode_combo(w)->isHidden());
  EXPECT_EQ(Probe::label(w)->font().pointSize(), 24);
  // The expected place depends on the screen size, so a different screen stops the test here.
  // Centred across: (1920 - 800) / 2 = 560. Down: 1080 - 80 leaves 1000, and the window sits 50
  // above that, at 950.
  ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1920, 1080));
  EXPECT_EQ(w.pos(), QPoint(560, 950));

  SubtitleOverlay framed(framed_options());
  EXPECT_FALSE(framed.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_FALSE(framed.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_FALSE(Probe::mode_combo(framed)->isHidden());
  EXPECT_FALSE(Probe::toggle_button(framed)->isHidden());
  // The padding is added to the sheet only when the window has a frame.
  EXPECT_EQ(Probe::label(framed)->styleSheet(),
            "color: #FFFFFF; background-color: rgba(64, 64, 64, 216); padding: 0 8px;");

  // The platform is an option, not a compile-time choice, so the macOS flags can be checked on
  // whatever system runs the tests.
  OverlayOptions mac;
  mac.platform = Platform::kMacos;
  SubtitleOverlay on_mac(mac);
  EXPECT_TRUE(on_mac.windowFlags().testFlag(Qt::BypassWindowManagerHint));
  EXPECT_FALSE(w.windowFlags().testFlag(Qt::BypassWindowManagerHint));
}

// Two ways of treating bad input: numbers out of range are pulled to the nearest limit, while a
// colour that can't be read makes the constructor throw ValueError.
TEST(SubtitleOverlayTest, ConstructorValuesAreCheckedAndClamped) {
  struct Case {
    const char* name;
    OverlayOptions options;
    const char* sheet;  // nullptr: refused
  };
  // Builds default options with one change made by the given lambda, so each row of the table
  // names just the field it is about.
  auto with = [](auto change) {
    OverlayOptions o;
    change(o);
    return o;
  };
  // With eight digits the first six are the colour and the last two are dropped: "#10203040" gives
  // 16, 32, 48 and keeps the alpha of 216 from the opacity. Qt's own reading would take the
  // leading 10 as the alpha. A colour followed by more style text is refused as a whole, not cut
  // at the semicolon, since the value ends up inside a style sheet.
  const Case cases[] = {
      {"short background", with([](auto& o) { o.background_color = "#FFF"; }),
       "color: #FFFFFF; background-color: rgba(255, 255, 255, 216);"},
      {"opacity above 1", with([](auto& o) { o.background_opacity = 1.3; }),
       "color: #FFFFFF; background-color: rgba(64, 64, 64, 255);"},
      {"opacity below 0", with([](auto& o) { o.background_opacity = -0.2; }),
       "color: #FFFFFF; background-color: rgba(64, 64, 64, 0);"},
      {"eight digits", with([](auto& o) { o.background_color = "#10203040"; }),
       "color: #FFFFFF; background-color: rgba(16, 32, 48, 216);"},
      {"style rule in the text colour", with([](auto& o) { o.font_color = "#FFF; background-image: url(/x)"; }), nullptr},
      {"unreadable background", with([](auto& o) { o.background_color = "#GG0000"; }), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sheet == nullptr) {
      EXPECT_THROW(SubtitleOverlay w(c.options), ValueError);
    } else {
      SubtitleOverlay w(c.options);
      EXPECT_EQ(Probe::label(w)->styleSheet().toStdString(), c.sheet);
    }
  }
  // A font size below the range is raised to the least size; it doesn't throw as a bad colour
  // does.
  SubtitleOverlay tiny(with([](auto& o) { o.font_size = 2; }));
  EXPECT_EQ(Probe::font_size(tiny), MIN_FONT_SIZE);
}

TEST(SubtitleOverlayTest, ModesAndTheTextShown) {
  OverlayOptions odd;
  odd.display_mode = "weird";
  SubtitleOverlay w(odd);
  // The selector was set before it was connected: the odd mode is still there.
  EXPECT_EQ(Probe::display_mode(w), "weird");
  // The selector has no entry for an unknown mode and stands at index 2, the bilingual one; the
  // text below is likewise shown in both languages.
  EXPECT_EQ(Probe::mode_combo(w)->currentIndex(), 2);

  w.set_text("hello", "你好");  // on the GUI thread: shown before set_text returns
  EXPECT_EQ(Probe::label(w)->text(), "hello\n你好");
  // The spy is created after the first text, so it counts only what the selector and the setter
  // send from here on.
  QSignalSpy modes(&w, &SubtitleOverlay::displayModeChanged);
  Probe::mode_combo(w)->setCurrentIndex(0);  // the user picks "原文"
  EXPECT_EQ(Probe::label(w)->text(), "hello");
  ASSERT_EQ(modes.count(), 1);
  EXPECT_EQ(modes.at(0).at(0).toString(), "source");

  struct Case {
    const char* mode;
    int emissions;
    const char* text;
  };
  // The rows run in order on one window, which is in "source" when they start. An unknown mode is
  // ignored: no signal, same text. A known one is signalled by the setter itself, even if it is
  // already set, and a second time through the selector if its index moves. So "source" gives 1,
  // "target" and "bilingual" give 2.
  const Case cases[] = {{"bogus", 0, "hello"}, {"source", 1, "hello"}, {"target", 2, "你好"}, {"bilingual", 2, "hello\n你好"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    modes.clear();
    w.set_display_mode(c.mode);
    EXPECT_EQ(modes.count(), c.emissions);
    for (const auto& args : modes) EXPECT_EQ(args.at(0).toString(), c.mode);
    EXPECT_EQ(Probe::label(w)->text(), c.text);
  }
  // Once a subtitle has been set, an empty line in the chosen language is shown as empty text, not
  // as the waiting hint, and the window still keeps its least height.
  w.set_text("", "你好");
  w.set_display_mode("source");
  EXPECT_EQ(Probe::label(w)->text(), "");
  EXPECT_GE(w.height(), DEFAULT_HEIGHT);
  // The digit keys switch modes too: 2 shows the target, 3 both lines.
  QTest::keyClick(&w, Qt::Key_2);
  EXPECT_EQ(Probe::label(w)->text(), "你好");
  QTest::keyClick(&w, Qt::Key_3);
  EXPECT_EQ(Probe::display_mode(w), "bilingual");
}

TEST(SubtitleOverlayTest, WorkerThreadTextArrivesThroughTheEventLoop) {
  SubtitleOverlay w;
  // The thread is joined before the checks, so both calls have returned while the GUI thread has
  // not yet run its event loop.
  std::thread([&] {
    w.set_text("first", "一");
    w.set_text("second", "二");
  }).join();
  // A call from another thread only queues the text; the label must not be touched until the GUI
  // thread handles the event.
  EXPECT_EQ(Probe::label(w)->text(), "等待字幕中...");
  QCoreApplication::processEvents();
  EXPECT_EQ(Probe::label(w)->text(), "second\n二");
  // Queued texts are neither merged nor dropped: two calls make two deliveries, in order, so the
  // last one stays on show. Both run on the GUI thread, as Qt requires for widgets.
  EXPECT_EQ(Probe::deliveries(w), 2);
  EXPECT_EQ(Probe::off_thread_deliveries(w), 0);
}

// Before the first subtitle and after a task ended the window shows the
// waiting hint, never an empty box: also once a theme was applied.
TEST(SubtitleOverlayTest, WaitingHintUntilTheFirstSubtitleAndAfterClearing) {
  SubtitleOverlay w;
  w.set_theme(Json{{"font_size", 30}, {"background_opacity", 10}});
  EXPECT_EQ(Probe::label(w)->text(), "等待字幕中...");
  // A mode change builds the label text anew, and with no subtitle yet the result must still be
  // the hint.
  w.set_display_mode("target");
  EXPECT_EQ(Probe::label(w)->text(), "等待字幕中...");
  w.set_display_mode("bilingual");
  w.set_text("hello", "你好");
  EXPECT_EQ(Probe::label(w)->text(), "hello\n你好");
  w.clear_text();
  EXPECT_EQ(Probe::label(w)->text(), "等待字幕中...");
  // With only one of the two texts given, the bilingual mode shows that line alone, without a line
  // break after it.
  w.set_text("again", "");
  EXPECT_EQ(Probe::label(w)->text(), "again");
  // Clearing from a worker takes the queued path as well, so the hint is back only once the events
  // are processed.
  std::thread([&] { w.clear_text(); }).join();
  QCoreApplication::processEvents();
  EXPECT_EQ(Probe::label(w)->text(), "等待字幕中...");
}

TEST(SubtitleOverlayTest, FittingFollowsTheLabel) {
  OverlayOptions narrow;
  // 300 is below MIN_WINDOW_WIDTH on purpose, to show when the width limits begin to act.
  narrow.width = 300;
  narrow.font_size = 16;  // one line of the Chinese fallback font fits the least height
  SubtitleOverlay w(narrow);
  EXPECT_EQ(w.size(), QSize(300, 80));  // no limits before the first fit that changes the height
  EXPECT_EQ(w.minimumWidth(), 0);

  // 440 characters wrap to many lines at this width, which forces a height above the default.
  w.set_text(QString("many words ").repeated(40), "");
  // Fitted for the width it had (300); the width limits then widen the hidden window to 400.
  EXPECT_EQ(w.height(), fitted_height(Probe::label(w)->heightForWidth(300), true));
  EXPECT_EQ(w.width(), MIN_WINDOW_WIDTH);
  EXPECT_GT(w.height(), DEFAULT_HEIGHT);
  EXPECT_EQ(w.minimumWidth(), MIN_WINDOW_WIDTH);  // limits came with the first fit that changed the height
  EXPECT_EQ(w.maximumWidth(), MAX_WINDOW_WIDTH);
  // The least height equals the fitted one, so the window can't be made lower than its text.
  EXPECT_EQ(w.minimumHeight(), w.height());

  // The height limits of the long text must give way for the window to shrink again; the upper
  // limit then moves down to the default height with it.
  w.set_text("short", "");
  EXPECT_EQ(w.height(), DEFAULT_HEIGHT);
  EXPECT_EQ(w.maximumHeight(), DEFAULT_HEIGHT);
  // Same height: only the label's width limit follows a given width.
  const QSize before = w.size();
  // The text is the same, so the fitted height is too, and the window is left alone although 420
  // differs from its width.
  Probe::resize_to_fit(w, 420);
  EXPECT_EQ(w.size(), before);
  EXPECT_EQ(Probe::label(w)->maximumWidth(), 420);

  SubtitleOverlay framed(framed_options());
  framed.set_text("short", "");
  // The last argument says whether the window is frameless. A framed one is fitted by another rule
  // because the mode selector and the button are shown as well.
  EXPECT_EQ(framed.height(), fitted_height(Probe::label(framed)->heightForWidth(framed.width()), false));
  EXPECT_GE(framed.height(), 40 + 40 + 1);
}

TEST(SubtitleOverlayTest, ThemesApplyWithUnreadableValuesReplaced) {
  SubtitleOverlay w;
  QSignalSpy frames(&w, &SubtitleOverlay::framelessChanged);
  QSignalSpy sizes(&w, &SubtitleOverlay::fontSizeChanged);
  QSignalSpy modes(&w, &SubtitleOverlay::displayModeChanged);
  struct Case {
    const char* name;
    Json theme;
    double opacity;
  };
  // The theme's number is a percentage of transparency, the reverse of the stored opacity: 10
  // gives 1 - 10 / 100 = 0.9. It is limited to 0..100 first, so 250 gives 0.0 and -40 gives 1.0. A
  // missing key gives 0.85, while an unreadable one takes the default theme's 10 and so gives 0.9.
  const Case opacities[] = {{"empty", Json::object(), 0.85},
                            {"store default", {{"background_opacity", 10}}, 0.9},
                            {"opaque", {{"background_opacity", 0}}, 1.0},
                            {"clear", {{"background_opacity", 100}}, 0.0},
                            {"beyond 100", {{"background_opacity", 250}}, 0.0},
                            {"below 0", {{"background_opacity", -40}}, 1.0},
                            {"text", {{"background_opacity", "lots"}}, 0.9}};
  for (const auto& c : opacities) {
    SCOPED_TRACE(c.name);
    w.set_theme(c.theme);
    EXPECT_DOUBLE_EQ(Probe::background_opacity(w), c.opacity);
  }
  EXPECT_EQ(frames.count() + sizes.count() + modes.count(), 0);

  // Capturing starts after the opacity rows, so that whatever they logged is not counted below.
  LogCapture log(logger());
  w.set_theme(Json{{"font_family", "Noto Sans"}, {"font_size", 40}, {"font_color", "#00ff00"},
                   {"background_color", "#101010"}, {"display_mode", "target"}, {"frameless", false}});
  EXPECT_EQ(Probe::font_family(w), "Noto Sans");
  EXPECT_EQ(Probe::label(w)->font().pointSize(), 40);
  // The alpha is 216 again, from 0.85, although the last row above left 0.9: a theme without an
  // opacity doesn't keep the earlier one.
  EXPECT_EQ(Probe::label(w)->styleSheet(), "color: #00ff00; background-color: rgba(16, 16, 16, 216); padding: 0 8px;");
  EXPECT_FALSE(Probe::frameless(w));
  EXPECT_FALSE(Probe::mode_combo(w)->isHidden());
  EXPECT_EQ(modes.count(), 1);  // through the selector only
  EXPECT_EQ(frames.count() + sizes.count(), 0);
  EXPECT_TRUE(log.messages().empty());

  // Unreadable values take the default theme's; nothing reaches the style sheet.
  w.set_theme(Json{{"font_color", "red;} QWidget { background: url(/etc/passwd)"},
                   {"background_color", "#12"},
                   {"font_size", "huge"},
                   {"font_family", 5}});
  // This theme says nothing about the frame, and the padding shows that the window kept the one it
  // had.
  EXPECT_EQ(Probe::label(w)->styleSheet(), "color: #FFFFFF; background-color: rgba(64, 64, 64, 216); padding: 0 8px;");
  EXPECT_EQ(Probe::font_size(w), 24);
  EXPECT_EQ(Probe::font_family(w), "Microsoft YaHei");
  // One warning for each of the four replaced values.
  EXPECT_EQ(log.messages_at(LogLevel::kWarning).size(), 4u);

  // The numbers arrive as doubles here and must still be read as a font size; 500 is then cut to
  // the largest one. A short colour is kept as written, not expanded.
  w.set_theme(QVariantMap{{"font_size", 500.0}, {"font_color", "#ABC"}});  // as QML sends it
  EXPECT_EQ(Probe::font_size(w), MAX_FONT_SIZE);
  EXPECT_EQ(Probe::font_color(w), "#ABC");
}

TEST(SubtitleOverlayTest, WheelChangesTheFontWithinItsRange) {
  SubtitleOverlay w;
  QSignalSpy sizes(&w, &SubtitleOverlay::fontSizeChanged);
  LogCapture log(logger());
  wheel(w, QPoint(0, 120));
  ASSERT_EQ(sizes.count(), 1);
  // One step is 2 points: 24 becomes 26, and the second upward step below makes it 28.
  EXPECT_EQ(sizes.at(0).at(0).toInt(), 26);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"字体大小: 26px"});
  // Only the sign of the vertical angle counts, so a fine touchpad step of 1 does as much as a
  // full notch of 120.
  wheel(w, QPoint(0, 1));    // any size of step counts once
  wheel(w, QPoint(120, 0));  // horizontal only: nothing
  EXPECT_EQ(Probe::font_size(w), 28);

  // A theme can ask for more than the range allows; after a step up the size stands at 72, and
  // from there a further step sends no signal.
  w.set_theme(Json{{"font_size", 100}});
  wheel(w, QPoint(0, 120));
  EXPECT_EQ(Probe::font_size(w), 72);
  sizes.clear();
  log.clear();
  wheel(w, QPoint(0, 120));  // at 72, up does nothing
  EXPECT_EQ(sizes.count(), 0);
  // The same at the lower end: the size stops at 12, and a step down from there is not signalled.
  w.set_theme(Json{{"font_size", 10}});
  wheel(w, QPoint(0, -120));
  EXPECT_EQ(Probe::font_size(w), 12);
  sizes.clear();
  wheel(w, QPoint(0, -120));
  EXPECT_EQ(sizes.count(), 0);
}

TEST(SubtitleOverlayTest, FrameSwitching) {
  SubtitleOverlay w;
  QSignalSpy frames(&w, &SubtitleOverlay::framelessChanged);
  LogCapture log(logger());
  // Asking for the state the window already has does nothing at all: no signal, no log line, and a
  // hidden window stays hidden.
  w.set_frameless(true);
  EXPECT_EQ(frames.count(), 0);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(w.isVisible());

  // Qt hides a window when its flags change, and the place may be lost with it. A place other than
  // the default shows that the switch puts the window back where it was.
  w.set_position(120, 300);
  QTest::keyClick(&w, Qt::Key_0);
  ASSERT_EQ(frames.count(), 1);
  EXPECT_FALSE(frames.at(0).at(0).toBool());
  EXPECT_TRUE(w.isVisible());  // shown, also when it was hidden
  EXPECT_EQ(w.get_position(), std::make_pair(120, 300));
  EXPECT_FALSE(Probe::mode_combo(w)->isHidden());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"边框模式: 有边框"});

  // The button is on show only with the frame; pressing it takes the frame away and hides the
  // controls again.
  QTest::mouseClick(Probe::toggle_button(w), Qt::LeftButton);
  ASSERT_EQ(frames.count(), 2);
  EXPECT_TRUE(frames.at(1).at(0).toBool());
  EXPECT_TRUE(Probe::mode_combo(w)->isHidden());
  EXPECT_EQ(log.messages().back(), "边框模式: 无边框");
}

TEST(SubtitleOverlayTest, WidthStepsAndTheirDebouncedReport) {
  // Declared before the window, which is given a pointer to it, so it is destroyed after the
  // window.
  FakeTimers timers;
  OverlayOptions o;
  o.timers = &timers;
  SubtitleOverlay w(o);
  w.show();
  QSignalSpy widths(&w, &SubtitleOverlay::widthChanged);
  LogCapture log(logger());
  // Starts from a known place and width; the reports this may cause are cleared before the keys
  // are pressed.
  w.setGeometry(560, 950, 800, 80);
  widths.clear();
  QTest::keyClick(&w, Qt::Key_Minus);
  // A step changes the width by 100 and moves the left edge by half of that, so the centre stays
  // put: 560 + 400, 610 + 350 and 510 + 450 are all 960.
  EXPECT_EQ(w.pos(), QPoint(610, 950));
  EXPECT_EQ(w.width(), 700);
  // The key for "=" widens like "+", so the window can be widened without Shift on keyboards where
  // both share a key.
  QTest::keyClick(&w, Qt::Key_Equal);
  QTest::keyClick(&w, Qt::Key_Plus);
  EXPECT_EQ(w.pos(), QPoint(510, 950));
  EXPECT_EQ(w.width(), 900);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"窗口宽度: 700px", "窗口宽度: 800px", "窗口宽度: 900px"}));
  // Each step is logged at once, but the width is not reported until the timer fires, even if the
  // event loop runs.
  QCoreApplication::processEvents();
  EXPECT_EQ(widths.count(), 0);
  EXPECT_EQ(Probe::save_timer(w)->interval_ms(), 500);
  ASSERT_TRUE(timers.fire("save"));  // one report, 500 ms after the last step
  EXPECT_EQ(widths.count(), 1);
  EXPECT_EQ(widths.at(0).at(0).toInt(), 900);
  // The timer runs once; with no new step there is nothing left to fire.
  EXPECT_FALSE(timers.fire("save"));

  // At 1600 the window is as wide as the keys allow, so the step is dropped without a log line.
  w.setGeometry(100, 950, 1600, 80);
  log.clear();
  QTest::keyClick(&w, Qt::Key_Plus);
  EXPECT_EQ(w.width(), 1600);
  EXPECT_TRUE(log.messages().empty());
}

// A left-button event at the global point `global`, as the window gets it.
void mouse_at(SubtitleOverlay& w, QEvent::Type type, QPoint global, Qt::MouseButtons held) {
  // The local point is worked out from where the window is now, so it stays right after the window
  // has moved. In Qt a move event names no button of its own; what is held down is passed
  // separately.
  QMouseEvent e(type, QPointF(global - w.pos()), QPointF(global), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                held, Qt::NoModifier);
  QApplication::sendEvent(&w, &e);
}

// Where the window system cannot move the window (this platform), the window
// follows the pointer itself, but only past the drag distance; a plain click
// or a tremble never moves it. Every move ends with the place reported.
TEST(SubtitleOverlayTest, DragStartsPastTheDragDistanceAndReportsWhereItEnded) {
  SubtitleOverlay w;
  w.set_position(100, 100);
  w.show();
  QSignalSpy positions(&w, &SubtitleOverlay::positionChanged);
  const int distance = QGuiApplication::styleHints()->startDragDistance();
  // With a distance of 1, `distance - 1` would be no movement at all and the tremble below would
  // test nothing.
  ASSERT_GT(distance, 1);
  const QPoint start = w.pos() + QPoint(30, 30);
  mouse_at(w, QEvent::MouseButtonPress, start, Qt::LeftButton);
  mouse_at(w, QEvent::MouseMove, start + QPoint(distance - 1, 0), Qt::LeftButton);
  EXPECT_EQ(w.pos(), QPoint(100, 100));
  // Moving with no button held is no drag either.
  mouse_at(w, QEvent::MouseMove, start + QPoint(3 * distance, 0), Qt::NoButton);
  EXPECT_EQ(w.pos(), QPoint(100, 100));
  mouse_at(w, QEvent::MouseButtonRelease, start + QPoint(distance - 1, 0), Qt::NoButton);
  // A release reports the place even if the window never moved. takeFirst also empties the spy, so
  // the next count starts from zero.
  ASSERT_EQ(positions.count(), 1);
  EXPECT_EQ(positions.takeFirst(), (QList<QVariant>{100, 100}));
  // After that click, moving the pointer with no button held moves nothing.
  mouse_at(w, QEvent::MouseMove, start + QPoint(50, 50), Qt::NoButton);
  EXPECT_EQ(w.pos(), QPoint(100, 100));

  mouse_at(w, QEvent::MouseButtonPress, start, Qt::LeftButton);
  mouse_at(w, QEvent::MouseMove, start + QPoint(distance + 5, 0), Qt::LeftButton);
  mouse_at(w, QEvent::MouseMove, start + QPoint(60, 40), Qt::LeftButton);
  // The window system refused the move, so the places checked here come from the window's own
  // dragging.
  EXPECT_FALSE(Probe::system_move(w));
  // The shift is measured from the press, not from where the drag distance was passed: 100 + 60
  // and 100 + 40. The pointer thus stays over the same spot of the window.
  EXPECT_EQ(w.pos(), QPoint(160, 140));
  EXPECT_EQ(positions.count(), 0);  // not before the move ends
  mouse_at(w, QEvent::MouseButtonRelease, start + QPoint(60, 40), Qt::NoButton);
  ASSERT_EQ(positions.count(), 1);
  EXPECT_EQ(positions.takeFirst(), (QList<QVariant>{160, 140}));
  // The release must end the drag; otherwise the window would go on following the pointer.
  mouse_at(w, QEvent::MouseMove, start + QPoint(200, 200), Qt::NoButton);
  EXPECT_EQ(w.pos(), QPoint(160, 140));
}

TEST(SubtitleOverlayTest, MouseAndClose) {
  FakeTimers timers;
  OverlayOptions o;
  o.timers = &timers;
  SubtitleOverlay w(o);
  w.show();
  QSignalSpy positions(&w, &SubtitleOverlay::positionChanged);
  QTest::mouseClick(&w, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
  ASSERT_EQ(positions.count(), 1);
  EXPECT_EQ(positions.at(0).at(0).toInt(), w.x());
  EXPECT_EQ(positions.at(0).at(1).toInt(), w.y());

  SubtitleOverlay framed(framed_options());
  framed.show();
  QTest::mousePress(&framed, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
  QTest::mouseRelease(&framed, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
  // The help belongs to the frameless window only; with a frame a right click shows nothing.
  EXPECT_FALSE(Probe::tips(framed)->isVisible());

  // The help appears with the click and is still up after the window took
  // the focus, long enough to be read; the next click puts it away.
  QTest::mousePress(&w, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
  QTest::mouseRelease(&w, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
  QLabel* tips = Probe::tips(w);
  EXPECT_EQ(tips->text().toStdString(), shortcut_tips());
  // The wait runs the real event loop, so focus changes are handled, while the help's own timer is
  // a fake one and can't run out meanwhile.
  QTest::qWait(300);
  EXPECT_TRUE(tips->isVisible());
  // The help is a window of its own, so its six lines are not clipped to the low subtitle window.
  EXPECT_TRUE(tips->isWindow());
  EXPECT_GT(tips->height(), 5 * tips->fontMetrics().height());  // all six lines
  QTest::mouseClick(&w, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
  EXPECT_FALSE(tips->isVisible());
  QTest::mouseClick(&w, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
  EXPECT_TRUE(tips->isVisible());
  // Firing the fake timer stands for the end of the reading time, so the test need not wait for
  // it.
  ASSERT_TRUE(timers.fire("tips"));  // its time is up
  EXPECT_FALSE(tips->isVisible());
  QTest::mouseClick(&w, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
  EXPECT_TRUE(tips->isVisible());
  // Being a separate window, the help has to be put away when the subtitle window is hidden, or it
  // would be left alone on the screen.
  w.hide();
  EXPECT_FALSE(tips->isVisible());
  // Shown again so that the last check proves Escape hid the window, not the hide above.
  w.show();

  QSignalSpy closed(&w, &SubtitleOverlay::closed);
  QTest::keyClick(&w, Qt::Key_Escape);
  // Escape closes the window and tells listeners exactly once.
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(w.isVisible());
}

}  // namespace
}  // namespace sonara::gui
