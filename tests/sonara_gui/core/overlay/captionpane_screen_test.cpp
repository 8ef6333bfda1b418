// The subtitle window on a real X server (a private Xvfb at 1920x1080, or the
// size SONARA_TEST_SCREEN names, started by the test main): what reaches the
// screen, checked by pixel probes, with the screenshots kept under
// SONARA_SCREENSHOT_DIR for a look by eye.
#include "sonara_gui/core/captionpane.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMouseEvent>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStyleHints>
#include <QFontMetrics>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "sonara_gui/core/captionpane_internal.h"
#include "support/xserver/openbox.h"
#include "support/xserver/xserver.h"

namespace sonara::gui {
namespace {

using Probe = SubtitleOverlayProbe;

constexpr QRgb kText = qRgb(255, 255, 0);       // "#FFFF00"
constexpr QRgb kBackground = qRgb(0, 0, 255);   // "#0000FF"
constexpr int kAlpha = 204;                     // opacity 0.8 (transparency 20 %)

bool is_text(QRgb p) { return qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) < 100; }
// On the screen the server shows the window's premultiplied colour: 0, 0, 204.
bool is_screen_background(QRgb p) { return qBlue(p) > 150 && qRed(p) < 40 && qGreen(p) < 40; }

bool wait_until(const std::function<bool()>& done, int timeout_ms = 30000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QImage screen_image() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

void keep(const QImage& image, const QString& name) {
  QDir().mkpath(SONARA_SCREENSHOT_DIR);
  ASSERT_TRUE(image.save(QString(SONARA_SCREENSHOT_DIR) + "/" + name + ".png"));
}

// Rows and mean column of text-coloured pixels inside `area`.
struct TextInk {
  int pixels = 0;
  int top = -1;
  int bottom = -1;
  double mean_x = 0;
};
TextInk text_ink(const QImage& image, QRect area) {
  TextInk ink;
  double sum_x = 0;
  area = area.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (!is_text(image.pixel(x, y))) continue;
      ++ink.pixels;
      sum_x += x;
      if (ink.top < 0) ink.top = y;
      ink.bottom = y;
    }
  }
  if (ink.pixels > 0) ink.mean_x = sum_x / ink.pixels;
  return ink;
}

OverlayOptions probe_options() {
  OverlayOptions o;
  o.font_family = "Noto Sans CJK SC";
  o.font_size = 18;
  o.font_color = "#FFFF00";
  o.background_color = "#0000FF";
  o.background_opacity = 0.8;
  return o;
}

class OverlayScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    // These measure places on a 1920x1080 screen; the tests of a screen of
    // another size (SONARA_TEST_SCREEN) are the fitting ones below.
    if (QGuiApplication::primaryScreen()->geometry() != QRect(0, 0, 1920, 1080)) {
      GTEST_SKIP() << "laid out for a 1920x1080 screen";
    }
  }
  void show(SubtitleOverlay& w) {
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 10000));
  }
};

TEST_F(OverlayScreenTest, StartsCentredAboveTheBottomEdge) {
  SubtitleOverlay w(probe_options());
  show(w);
  EXPECT_EQ(w.frameGeometry(), QRect(560, 950, 800, 80));
  QImage screen;
  ASSERT_TRUE(wait_until([&] {
    screen = screen_image();
    return is_screen_background(screen.pixel(563, 953)) && is_screen_background(screen.pixel(1356, 1026));
  })) << "the window never reached the screen";
  keep(screen, "screen-initial");
  // Its last row is BOTTOM_MARGIN above the screen's bottom; nothing of it below or beside.
  EXPECT_TRUE(is_screen_background(screen.pixel(960, 1029)));
  EXPECT_FALSE(is_screen_background(screen.pixel(960, 1080 - BOTTOM_MARGIN)));
  EXPECT_FALSE(is_screen_background(screen.pixel(559, 990)));
  EXPECT_FALSE(is_screen_background(screen.pixel(1360, 990)));
  EXPECT_FALSE(is_screen_background(screen.pixel(960, 949)));
  EXPECT_GT(text_ink(screen, QRect(560, 950, 800, 80)).pixels, 50);  // "等待字幕中..."
}

TEST_F(OverlayScreenTest, ThreeModesWithLatinAndChineseText) {
  struct Texts {
    const char* name;
    QString original;
    QString translated;
  };
  const Texts runs[] = {{"latin", "Hello subtitles", "Good evening everyone"},
                        {"chinese", "你好，世界", "这是一条中文字幕"}};
  for (const auto& run : runs) {
    SubtitleOverlay w(probe_options());
    show(w);
    const QFont font = Probe::label(w)->font();
    ASSERT_TRUE(QFontInfo(font).family().startsWith("Noto Sans CJK")) << QFontInfo(font).family().toStdString();
    ASSERT_TRUE(QFontMetrics(font).inFontUcs4(U'字'));
    w.set_text(run.original, run.translated);
    std::map<std::string, TextInk> inks;
    for (const char* mode : {MODE_SOURCE, MODE_TARGET, MODE_BILINGUAL}) {
      SCOPED_TRACE(std::string(run.name) + " " + mode);
      w.set_display_mode(mode);
      QCoreApplication::processEvents();
      const QImage image = w.grab().toImage().convertToFormat(QImage::Format_ARGB32);
      keep(image, QString("overlay-%1-%2").arg(run.name, mode));
      EXPECT_EQ(image.size(), w.size());

      // The background: the theme's colour at its opacity, in every corner.
      for (QPoint corner : {QPoint(2, 2), QPoint(image.width() - 3, image.height() - 3)}) {
        const QRgb p = image.pixel(corner);
        EXPECT_NEAR(qAlpha(p), kAlpha, 1);
        EXPECT_NEAR(qRed(p), qRed(kBackground), 2);
        EXPECT_NEAR(qGreen(p), qGreen(kBackground), 2);
        EXPECT_NEAR(qBlue(p), qBlue(kBackground), 2);
      }
      // The text: in the text colour, centred, nowhere near the edges.
      const TextInk ink = text_ink(image, image.rect());
      ASSERT_GT(ink.pixels, 100);
      EXPECT_NEAR(ink.mean_x, image.width() / 2.0, image.width() * 0.1);
      EXPECT_GT(ink.top, 5);
      EXPECT_LT(ink.bottom, image.height() - 5);
      EXPECT_EQ(text_ink(image, QRect(0, 0, 40, image.height())).pixels, 0);
      inks[mode] = ink;

      // On the screen: the same window where it was placed.
      EXPECT_EQ(w.pos(), QPoint(560, 950));
      QImage screen;
      ASSERT_TRUE(wait_until([&] {
        screen = screen_image();
        return text_ink(screen, w.frameGeometry()).pixels > 100 &&
               is_screen_background(screen.pixel(563, 953 + w.height() - 6));
      }));
      keep(screen.copy(w.frameGeometry().adjusted(-20, -20, 20, 20)), QString("screen-%1-%2").arg(run.name, mode));
      if (std::string(mode) != MODE_BILINGUAL) {
        EXPECT_EQ(w.height(), DEFAULT_HEIGHT);  // one line fits the least height
        EXPECT_FALSE(is_screen_background(screen.pixel(960, 1080 - BOTTOM_MARGIN)));
      }
    }
    // Two lines in bilingual mode: taller ink, a taller window, both halves inked.
    const TextInk& both = inks[MODE_BILINGUAL];
    EXPECT_GT(both.bottom - both.top, 1.6 * (inks[MODE_SOURCE].bottom - inks[MODE_SOURCE].top));
    EXPECT_GT(w.height(), DEFAULT_HEIGHT);
    EXPECT_LT(both.top, w.height() / 2);
    EXPECT_GT(both.bottom, w.height() / 2);
  }
}

TEST_F(OverlayScreenTest, HeightGrowsWithLongTextAndShrinksBack) {
  SubtitleOverlay w(probe_options());
  show(w);
  const QString long_text = QString("this sentence wraps across many lines of the subtitle window ").repeated(12);
  w.set_text(long_text, "");
  EXPECT_GT(w.height(), 3 * DEFAULT_HEIGHT);
  EXPECT_EQ(w.height(), fitted_height(Probe::label(w)->heightForWidth(w.width()), true));
  // Placed 50 pixels above the bottom edge, the taller window grows upward:
  // its last row stays on the screen.
  EXPECT_EQ(w.frameGeometry().bottom(), 1079);
  QImage screen;
  ASSERT_TRUE(wait_until([&] {
    screen = screen_image();
    return is_screen_background(screen.pixel(563, 1076)) && text_ink(screen, w.frameGeometry()).pixels > 100;
  }));
  keep(screen, "screen-long-text");
  keep(w.grab().toImage(), "overlay-long-text");
  w.set_text("short", "");
  EXPECT_EQ(w.height(), DEFAULT_HEIGHT);
  EXPECT_EQ(w.width(), 800);
  EXPECT_EQ(w.pos(), QPoint(560, 950));  // back where it was placed
}

// The reported case: two lines at 32 points with the window placed at y 950
// on a 1080-pixel screen, frameless and framed. Both lines reach the screen.
TEST_F(OverlayScreenTest, NearTheBottomEdgeBothLinesStayOnTheScreen) {
  for (bool frameless : {true, false}) {
    SCOPED_TRACE(frameless ? "frameless" : "framed");
    OverlayOptions o = probe_options();
    o.font_size = 32;
    o.frameless = frameless;
    SubtitleOverlay w(o);
    w.set_position(560, 950);
    show(w);
    w.set_text("Subtitles near the bottom edge", "第二行是译文，必须完整可见");
    QCoreApplication::processEvents();
    const QRect frame = w.frameGeometry();
    EXPECT_GT(frame.height(), 130);  // two 32-point lines: 950 + height would cross 1080
    EXPECT_LE(frame.bottom(), 1079);
    EXPECT_EQ(frame.x(), 560);
    EXPECT_EQ(frame.bottom(), 1079);  // moved up only as far as needed
    QImage screen;
    // The label's last rows (a framed window keeps a 4-pixel margin below
    // it and shows the blue over its own opaque grey).
    auto bluish = [](QRgb p) { return qBlue(p) > 150 && qRed(p) < 100 && qGreen(p) < 100; };
    const bool shown = wait_until([&] {
      screen = screen_image();
      const TextInk lower = text_ink(screen, QRect(frame.x(), frame.center().y(), frame.width(), frame.height() / 2));
      return lower.pixels > 100 && bluish(screen.pixel(frame.x() + 3, frame.bottom() - 8));
    });
    keep(screen, QString("screen-bottom-edge-%1").arg(frameless ? "frameless" : "framed"));
    ASSERT_TRUE(shown) << "the translation line never reached the screen";
    // The translation's ink ends above the screen's last row.
    const TextInk ink = text_ink(screen, frame);
    EXPECT_LT(ink.bottom, 1079);
    EXPECT_GT(ink.bottom, frame.center().y());

    // A position stored past the edge is pulled inside as well.
    w.set_position(1700, 1060);
    EXPECT_LE(w.frameGeometry().right(), 1919);
    EXPECT_LE(w.frameGeometry().bottom(), 1079);
  }
}

// On a real X server a click activates and focuses the window; the shortcut
// help must outlive that and stay on the screen long enough to be read.
TEST_F(OverlayScreenTest, ShortcutHelpStaysOnTheScreenAfterARightClick) {
  FakeTimers timers;
  OverlayOptions o = probe_options();
  o.timers = &timers;
  SubtitleOverlay w(o);
  show(w);
  QTest::mouseClick(&w, Qt::RightButton, Qt::NoModifier, QPoint(40, 20));
  QLabel* tips = Probe::tips(w);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(tips, 5000));
  QTest::qWait(1000);
  EXPECT_TRUE(tips->isVisible());
  const QRect at = tips->frameGeometry();
  EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(at)) << at.x() << "," << at.y();  // kept on the screen too
  QImage screen = screen_image();
  keep(screen, "screen-shortcut-help");
  // The help's own pixels, not the subtitle window's blue, are where it stands.
  EXPECT_FALSE(is_screen_background(screen.pixel(at.center())));
  QTest::mouseClick(&w, Qt::LeftButton, Qt::NoModifier, QPoint(40, 20));
  EXPECT_FALSE(tips->isVisible());
}

// A left-button event at the global point `global`, as the window gets it:
// at `inside` in the window, else where the window thinks that is.
void mouse_at(SubtitleOverlay& w, QEvent::Type type, QPoint global, Qt::MouseButtons held,
              std::optional<QPoint> inside = std::nullopt) {
  QMouseEvent e(type, QPointF(inside.value_or(global - w.pos())), QPointF(global),
                type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
  QApplication::sendEvent(&w, &e);
}

// Dragged past the bottom edge, the window comes back inside the screen when
// the button is released, and the place reported is the one it shows at.
TEST_F(OverlayScreenTest, ADragPastTheBottomEdgeEndsInsideTheScreen) {
  SubtitleOverlay w(probe_options());
  show(w);
  QSignalSpy positions(&w, &SubtitleOverlay::positionChanged);
  const QPoint start = w.pos() + QPoint(40, 40);
  mouse_at(w, QEvent::MouseButtonPress, start, Qt::LeftButton);
  mouse_at(w, QEvent::MouseMove, start + QPoint(0, 60), Qt::LeftButton);
  mouse_at(w, QEvent::MouseMove, start + QPoint(100, 118), Qt::LeftButton);
  EXPECT_EQ(w.frameGeometry().bottom(), 1029 + 118);  // following the pointer, partly off the screen
  mouse_at(w, QEvent::MouseButtonRelease, start + QPoint(100, 118), Qt::NoButton);
  EXPECT_EQ(w.frameGeometry().bottom(), 1079);
  EXPECT_EQ(w.x(), 660);
  ASSERT_EQ(positions.count(), 1);
  EXPECT_EQ(positions.at(0), (QList<QVariant>{660, 1080 - 80}));
  QImage screen;
  ASSERT_TRUE(wait_until([&] {
    screen = screen_image();
    return is_screen_background(screen.pixel(663, 1077));
  })) << "the window's last row never reached the screen";
  keep(screen, "screen-dragged-to-the-bottom");
  // A new line keeps it there.
  w.set_text("still here", "");
  EXPECT_EQ(w.pos(), QPoint(660, 1000));
}

// A window manager (openbox) on the private server, started for each test;
// the test's own connection to the server tells when the window system has
// answered what was asked of it.
class WindowManagerTest : public OverlayScreenTest {
 protected:
  void SetUp() override {
    OverlayScreenTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(x_.connected());
    if (!wm_.start()) GTEST_SKIP() << wm_.why();
    // The server's own pointer rests where no window of these tests lies.
    x_.warp_pointer({1915, 4});
  }
  void TearDown() override { wm_.stop(); }
  // Shown, and placed by the window manager as far as the window has heard.
  void show(SubtitleOverlay& w) {
    OverlayScreenTest::show(w);
    ASSERT_TRUE(x_.settle(w.winId(), 120000)) << "the window system never answered";
  }
  sonara::testing::XServer x_;
  sonara::testing::Openbox wm_;
};

// Each paint of the window starts from a cleared window: a short line after a
// long one leaves nothing of the long one on the screen. Here no compositor
// runs (as under openbox, i3 or Xfce without one): what the window's pixels
// do not cover, nothing else covers. Framed and frameless, at 10 %
// transparency, in a window built framed and in one built frameless and then
// framed by its theme, as the desktop builds it.
TEST_F(WindowManagerTest, AShortLineAfterALongOneLeavesNothingOfTheLongOne) {
  struct Case {
    const char* name;
    bool built_frameless;
    bool frameless;
  };
  for (const Case& c : {Case{"framed", false, false}, Case{"framed by its theme", true, false},
                        Case{"frameless", true, true}, Case{"frameless by its theme", false, true}}) {
    SCOPED_TRACE(c.name);
    OverlayOptions o = probe_options();
    o.background_opacity = 0.9;
    o.frameless = c.built_frameless;
    SubtitleOverlay w(o);
    if (c.frameless != c.built_frameless) w.set_theme(Json{{"frameless", c.frameless}, {"background_opacity", 10}});
    show(w);
    const auto text_area = [&] {
      return QRect(w.geometry().topLeft() + Probe::label(w)->pos(), Probe::label(w)->size());
    };
    w.set_text("_42012 _42012 _42012 _42012 _42012 _42012", "");
    ASSERT_TRUE(x_.settle(w.winId(), 120000));
    const QRect area = text_area();
    QImage long_line;
    ASSERT_TRUE(wait_until([&] {
      long_line = screen_image().copy(area);
      return text_ink(long_line, long_line.rect()).pixels > 400;
    })) << "the long line never reached the screen";
    w.set_text("_1", "");
    ASSERT_TRUE(x_.settle(w.winId(), 120000));
    ASSERT_EQ(text_area(), area);
    // The short line as the window draws it, and where its ink lies.
    const QImage drawn = w.grab(Probe::label(w)->geometry()).toImage();
    QRect short_ink;
    for (int y = 0; y < drawn.height(); ++y) {
      for (int x = 0; x < drawn.width(); ++x) {
        if (is_text(drawn.pixel(x, y))) short_ink |= QRect(x, y, 1, 1);
      }
    }
    ASSERT_FALSE(short_ink.isEmpty());
    QImage shot;
    ASSERT_TRUE(wait_until([&] {
      shot = screen_image().copy(area);
      return text_ink(shot, shot.rect()).pixels <= text_ink(drawn, drawn.rect()).pixels + 10;
    })) << "the short line never replaced the long one";
    keep(long_line, QString("repaint-long-%1").arg(c.name).replace(' ', '-'));
    keep(shot, QString("repaint-short-%1").arg(c.name).replace(' ', '-'));
    // Where the long line had ink and the short one has none, the screen
    // shows the background, as it does where no text ever was.
    const QRgb background = shot.pixel(3, 3);
    const QRect near_short = short_ink.adjusted(-3, -3, 3, 3);
    int left_over = 0;
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        if (!is_text(long_line.pixel(x, y)) || near_short.contains(x, y)) continue;
        const QRgb p = shot.pixel(x, y);
        if (std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
                std::abs(qBlue(p) - qBlue(background)) > 8) {
          ++left_over;
        }
      }
    }
    EXPECT_EQ(left_over, 0) << "pixels of the long line still on the screen";
  }
}

// The window stays above other windows after its frame was put on or taken
// off, also when the window manager comes to it late (a busy machine): it
// says so of the window shown anew, and a window raised over it ends below.
TEST_F(WindowManagerTest, AChangeOfFrameKeepsTheWindowOnTop) {
  QWidget other;
  other.setGeometry(200, 300, 1200, 700);
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other, 10000));
  SubtitleOverlay w(probe_options());
  w.set_position(400, 500);
  show(w);
  for (bool frameless : {false, true, false}) {
    SCOPED_TRACE(frameless ? "frameless again" : "framed");
    wm_.stall();
    w.set_frameless(frameless);
    wm_.resume();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 10000));
    ASSERT_TRUE(x_.settle(w.winId(), 120000));
    EXPECT_TRUE(x_.window_state_has(w.winId(), "_NET_WM_STATE_ABOVE"));
    other.raise();
    other.activateWindow();
    ASSERT_TRUE(x_.settle(other.winId(), 120000));
    EXPECT_TRUE(x_.stacked_above(w.winId(), other.winId()));
  }
}

// Moves the window system carries: with a window manager (openbox) on the
// private server; without one the window moves itself (test above). Such a
// move never gives the release back: it ends with a pause. The pauses are the
// test's to make: the window's timers are fakes it fires, and the pointer is
// where the test says.
class SystemMoveTest : public WindowManagerTest {
 protected:
  OverlayOptions options() {
    OverlayOptions o = probe_options();
    o.pointer = [this] { return pointer_; };
    o.timers = &timers_;
    return o;
  }
  // A pause as long as the one that ends a move of `w`: it comes once the
  // window system has answered all that was asked of it so far, and the
  // window has heard the answers (late, on a busy machine).
  bool pause(SubtitleOverlay& w) {
    EXPECT_TRUE(x_.settle(w.winId(), 120000)) << "the window system never answered";
    return timers_.fire("move_end");
  }
  // Presses at `start` (global; at `inside` in the window when given) and
  // drags past the drag distance until the window manager takes the move;
  // the window is back where it was shown.
  bool take_system_move(SubtitleOverlay& w, QPoint start, QSignalSpy& positions,
                        std::optional<QPoint> inside = std::nullopt) {
    const QPoint shown = w.pos();
    const int distance = QGuiApplication::styleHints()->startDragDistance();
    // The window manager takes a moment to announce what it supports (on a
    // busy machine, a long one).
    return wait_until([&] {
      mouse_at(w, QEvent::MouseButtonPress, start, Qt::LeftButton, inside);
      mouse_at(w, QEvent::MouseMove, start + QPoint(distance + 2, 0), Qt::LeftButton);
      if (Probe::system_move(w)) return true;
      mouse_at(w, QEvent::MouseButtonRelease, start, Qt::NoButton, inside);
      w.set_position(shown.x(), shown.y());
      positions.clear();
      return false;
    }, 60000) && end_window_managers_move(w);
  }
  // The window manager's own move follows the server's pointer, which these
  // tests leave where it is (the window's pointer is the test's). Left open,
  // it holds the server's pointer and, whenever it ends, puts the window
  // back where it began, over the window's own moves. So once it has begun,
  // the server's button is pressed and released, as a mouse does, and it
  // ends at once where it began: the window has not moved.
  bool end_window_managers_move(SubtitleOverlay& w) {
    sonara::testing::XServer::application_round_trip();  // the window's request reached the window manager
    // It has begun the move, holding the server's pointer.
    if (!x_.window_manager_round_trip(120000) || !x_.pointer_grabbed()) return false;
    x_.click(1);
    if (!x_.window_manager_round_trip(120000)) return false;  // and ended it on the release
    return !x_.pointer_grabbed() && x_.settle(w.winId(), 120000);
  }
  FakeTimers timers_;
  QPoint pointer_;
};

// The window manager reports its steps: the move ends when they stop, at the
// last place reported, whatever the pointer says.
TEST_F(SystemMoveTest, AMoveWithStepsEndsWhenTheyStop) {
  SubtitleOverlay w(options());
  show(w);
  QSignalSpy positions(&w, &SubtitleOverlay::positionChanged);
  const QPoint start = w.pos() + QPoint(40, 40);
  pointer_ = start;  // and there it stays: the steps are what counts
  ASSERT_TRUE(take_system_move(w, start, positions)) << "the window manager never took the move";
  // Its steps, as the window manager moves the window: the last below the edge.
  w.move(700, 1000);
  EXPECT_TRUE(timers_.is_active("move_end"));
  QCoreApplication::processEvents();
  EXPECT_EQ(positions.count(), 0);
  w.move(760, 1040);
  ASSERT_TRUE(pause(w));
  ASSERT_EQ(positions.count(), 1);
  EXPECT_EQ(w.frameGeometry().bottom(), 1079);
  EXPECT_EQ(positions.at(0), (QList<QVariant>{760, 1000}));
  EXPECT_FALSE(Probe::system_move(w));

  // The move is over: what follows is not the user's move and is not
  // reported. The window is re-shown framed (the window manager decorates and
  // places it), placed by the program, pulled up by a taller text, and moved
  // by the window manager.
  positions.clear();
  w.set_frameless(false);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 10000));
  w.set_position(300, 300);
  w.set_text(QString("a subtitle that takes several lines of the window ").repeated(4), "");
  w.set_position(300, 1000);
  w.move(400, 420);
  EXPECT_FALSE(timers_.is_active("move_end"));
  pause(w);
  EXPECT_EQ(positions.count(), 0);
}

// A window manager that moves the window without reporting a step (openbox
// does so): the move goes on while the pointer moves, however long that is,
// and ends where the pointer comes to rest; the window is put there (where
// the window manager left it) and that place is reported. The pointer's place
// inside the window comes from the press, not from pos(), which is out of
// date when the window manager placed the window without telling (openbox
// when it maps it). When the release comes back it ends the move at once. The
// word of that placing may come late, in the middle of the move (a busy
// machine): it tells where the window was, and is no step of the move.
TEST_F(SystemMoveTest, AMoveWithoutStepsEndsWhereThePointerRests) {
  struct Case {
    const char* name;
    QPoint unreported;  // how far the window manager placed it from where pos() says
    bool release;       // the window manager gives the release back at the end (openbox may)
    bool late_word;     // the window manager's word of that place comes during the move
  };
  const Case cases[] = {Case{"pos() is right", QPoint(0, 0), false, false},
                        Case{"pos() is out of date", QPoint(30, -100), false, false},
                        Case{"the release comes back", QPoint(30, -100), true, false},
                        Case{"the place comes late", QPoint(30, -100), false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubtitleOverlay w(options());
    show(w);
    QSignalSpy positions(&w, &SubtitleOverlay::positionChanged);
    const QPoint grab(40, 40);
    const QPoint start = w.pos() + c.unreported + grab;
    pointer_ = start;
    ASSERT_TRUE(take_system_move(w, start, positions, grab)) << "the window manager never took the move";
    const QPoint shown = w.pos();
    // Dragged up and left for sixteen pauses, no step reported.
    for (int i = 1; i <= 16; ++i) {
      pointer_ = start + QPoint(-10 * i, -30 * i);
      if (c.late_word && i == 3) w.move(shown + c.unreported);
      ASSERT_TRUE(pause(w)) << "no pause awaited at step " << i;
      ASSERT_EQ(positions.count(), 0) << "ended while the pointer moved, at step " << i << ", at "
                                      << positions.at(0).at(0).toInt() << "," << positions.at(0).at(1).toInt()
                                      << " (shown at " << shown.x() << "," << shown.y() << ")";
    }
    EXPECT_TRUE(Probe::system_move(w));
    EXPECT_EQ(w.pos(), c.late_word ? shown + c.unreported : shown);
    if (c.release) {
      mouse_at(w, QEvent::MouseButtonRelease, pointer_, Qt::NoButton, pointer_ - w.pos());
      EXPECT_EQ(positions.count(), 1);  // at once
    } else {
      ASSERT_TRUE(pause(w));  // the pointer rests
    }
    ASSERT_EQ(positions.count(), 1);
    const QPoint end = pointer_ - grab;
    EXPECT_EQ(end, shown + c.unreported + QPoint(-160, -480));
    EXPECT_EQ(w.pos(), end);
    EXPECT_EQ(positions.at(0), (QList<QVariant>{end.x(), end.y()}));
    EXPECT_FALSE(Probe::system_move(w));
    EXPECT_FALSE(timers_.is_active("move_end"));
    // The move is over: the program's own moves are not reported.
    positions.clear();
    w.set_position(300, 300);
    pointer_ += QPoint(50, 50);
    pause(w);
    pause(w);
    EXPECT_EQ(positions.count(), 0);
    EXPECT_EQ(w.pos(), QPoint(300, 300));
  }
}

// A pause with the button held ends such a move where the pointer rests; when
// the release comes back later, the window manager moved the window on up to
// it, and the place is put right and reported again. The window manager holds
// the window by where the pointer was when it took the move, not at the press.
TEST_F(SystemMoveTest, AReleaseAfterAPauseEndsTheMoveWhereItFell) {
  SubtitleOverlay w(options());
  show(w);
  QSignalSpy positions(&w, &SubtitleOverlay::positionChanged);
  const QPoint pressed(40, 40);
  const QPoint start = w.pos() + pressed;
  const QPoint grab = pressed + QPoint(6, 2);  // the pointer went on that far before the move was taken
  pointer_ = start + QPoint(6, 2);
  ASSERT_TRUE(take_system_move(w, start, positions, pressed)) << "the window manager never took the move";
  pointer_ = start + QPoint(-100, -300);
  ASSERT_TRUE(pause(w));  // the pointer moved since the move began
  EXPECT_EQ(positions.count(), 0);
  ASSERT_TRUE(pause(w));  // and rests
  ASSERT_EQ(positions.count(), 1);
  EXPECT_EQ(positions.at(0), (QList<QVariant>{pointer_.x() - grab.x(), pointer_.y() - grab.y()}));
  pointer_ += QPoint(-200, -100);  // moved on, unreported, then let go
  mouse_at(w, QEvent::MouseButtonRelease, pointer_, Qt::NoButton, grab);
  ASSERT_EQ(positions.count(), 2);
  EXPECT_EQ(positions.at(1), (QList<QVariant>{pointer_.x() - grab.x(), pointer_.y() - grab.y()}));
  EXPECT_EQ(w.pos(), pointer_ - grab);
  // A click afterwards is no move: it reports where the window is.
  const QPoint at = w.pos() + grab;
  mouse_at(w, QEvent::MouseButtonPress, at, Qt::LeftButton);
  mouse_at(w, QEvent::MouseButtonRelease, at, Qt::NoButton);
  ASSERT_EQ(positions.count(), 3);
  EXPECT_EQ(positions.at(2), positions.at(1));
}

// The places the window system tells a window of: its spontaneous move
// events, in order.
class HeardPlaces : public QObject {
 public:
  explicit HeardPlaces(QWidget& w) { w.installEventFilter(this); }
  std::vector<QPoint> places;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Move && event->spontaneous()) {
      places.push_back(static_cast<QMoveEvent*>(event)->pos());
    }
    return false;
  }
};

// The window manager tells the window of its own moves when it gets to them:
// on a busy machine, of one place after the window moved on to the next.
// That word is no move of the user's or the window manager's: the window
// keeps the place it was given last, when its text grows and shrinks too, and
// reports nothing.
TEST_F(SystemMoveTest, ALateWordOfItsOwnEarlierPlaceMovesNothing) {
  SubtitleOverlay w(options());
  show(w);
  QSignalSpy positions(&w, &SubtitleOverlay::positionChanged);
  HeardPlaces heard(w);
  // The window manager is held up: the window asks for (400, 400), then for
  // (300, 300), and hears of (400, 400) only then.
  wm_.stall();
  w.set_position(400, 400);
  w.set_position(300, 300);
  x_.tell_place(w.winId(), {400, 400}, w.width(), w.height());
  ASSERT_TRUE(x_.application_settle(w.winId(), 120000));
  ASSERT_EQ(heard.places, std::vector<QPoint>{QPoint(400, 400)});  // the window heard the late word
  wm_.resume();
  ASSERT_TRUE(x_.settle(w.winId(), 120000));
  EXPECT_EQ(w.pos(), QPoint(300, 300));
  // Taller text, then shorter: placed anew where it was put last.
  w.set_text(QString("a subtitle that takes several lines of the window ").repeated(4), "");
  ASSERT_GT(w.height(), DEFAULT_HEIGHT);
  ASSERT_TRUE(x_.settle(w.winId(), 120000));
  EXPECT_EQ(w.pos(), QPoint(300, 300));
  w.set_text("short", "");
  ASSERT_TRUE(x_.settle(w.winId(), 120000));
  EXPECT_EQ(w.pos(), QPoint(300, 300));
  EXPECT_EQ(positions.count(), 0);
}

// Whether the screen shows the window's text area where its content's
// top-left corner is `content`: the area's first row and column are the
// theme's blue, the pixels just above and left of them are not.
bool content_shown_at(SubtitleOverlay& w, QPoint content) {
  auto bluish = [](QRgb p) { return qBlue(p) > 150 && qRed(p) < 100 && qGreen(p) < 100; };
  const QLabel* label = Probe::label(w);
  const QRect area(content + label->pos(), label->size());
  const QImage screen = screen_image();
  const int middle_y = area.center().y();
  return bluish(screen.pixel(area.left() + 4, area.top())) && !bluish(screen.pixel(area.left() + 4, area.top() - 1)) &&
         bluish(screen.pixel(area.left(), middle_y)) && !bluish(screen.pixel(area.left() - 1, middle_y)) &&
         bluish(screen.pixel(area.right() - 4, area.bottom() - 4));
}

// One kind of place, the content's top-left corner, framed or not: a framed
// window that the window manager moved reports where its content is (a
// release ends every move), comes back there when it is shown again, and a
// new window given that place (the next start, framed or frameless) shows its
// content there too.
TEST_F(SystemMoveTest, TheContentsPlaceIsWhatIsSavedAndRestoredFramedOrNot) {
  OverlayOptions framed = options();
  framed.frameless = false;
  auto w = std::make_unique<SubtitleOverlay>(framed);
  show(*w);
  // Framed: the window system knows the frame (pos() may not).
  const auto frame_margin = [](SubtitleOverlay& o) {
    const QMargins m = o.windowHandle()->frameMargins();
    return QPoint(m.left(), m.top());
  };
  ASSERT_TRUE(wait_until([&] { return frame_margin(*w).y() > 5; })) << "openbox never framed the window";
  const QPoint margin = frame_margin(*w);
  ASSERT_GT(margin.y(), 5);  // a title bar
  // Moved by the window manager, then let go.
  w->move(600, 500);
  ASSERT_TRUE(wait_until([&] { return content_shown_at(*w, w->geometry().topLeft()); }));
  QSignalSpy positions(w.get(), &SubtitleOverlay::positionChanged);
  const QPoint inside(100, Probe::label(*w)->y() + 20);  // on the text, below the toolbar
  const QPoint at = w->geometry().topLeft() + inside;
  mouse_at(*w, QEvent::MouseButtonPress, at, Qt::LeftButton, inside);
  mouse_at(*w, QEvent::MouseButtonRelease, at, Qt::NoButton, inside);
  ASSERT_EQ(positions.count(), 1);
  const QPoint content = w->geometry().topLeft();
  const QPoint saved(positions.at(0).at(0).toInt(), positions.at(0).at(1).toInt());
  EXPECT_EQ(saved, content);
  EXPECT_EQ(w->get_position(), std::make_pair(content.x(), content.y()));
  keep(screen_image(), "screen-framed-moved");

  // Closed and shown again.
  w->hide();
  QCoreApplication::processEvents();
  show(*w);
  EXPECT_TRUE(wait_until([&] { return frame_margin(*w).y() > 5 && content_shown_at(*w, content); }))
      << "shown again at " << w->geometry().x() << "," << w->geometry().y();
  keep(screen_image(), "screen-framed-shown-again");
  w.reset();

  // The next start, frameless and framed, placed where it was saved.
  for (bool frameless : {true, false}) {
    SCOPED_TRACE(frameless ? "frameless" : "framed");
    OverlayOptions o = options();
    o.frameless = frameless;
    SubtitleOverlay next(o);
    next.set_position(saved.x(), saved.y());
    show(next);
    EXPECT_TRUE(wait_until([&] {
      return (frameless || frame_margin(next).y() > 5) && content_shown_at(next, content);
    })) << "placed at " << next.geometry().x() << "," << next.geometry().y();
    EXPECT_EQ(next.get_position(), std::make_pair(content.x(), content.y()));
    keep(screen_image(), QString("screen-restarted-%1").arg(frameless ? "frameless" : "framed"));
  }
}

// The screen size the test main started the server with.
QSize requested_screen() {
  const char* size = std::getenv("SONARA_TEST_SCREEN");
  const QStringList parts = QString(size ? size : "1920x1080").split('x');
  return parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
}

// At the largest size, bilingual text needs more than the screen's height
// (800 by 1391 pixels on a 1080-pixel screen): the window stops at the
// screen's available height, stays whole on the screen, and shows the newest
// lines whole, the translation's last line at the bottom; the oldest lines
// give way. When the text shrinks the window returns to its place. The second
// CTest run of this program runs it at 1366x768.
TEST(OverlayFitScreenTest, TextTallerThanTheScreenShowsItsNewestLines) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_EQ(screen->geometry().size(), requested_screen());
  const QRect area = screen->availableGeometry();
  const QString tag = QString("%1x%2").arg(area.width()).arg(area.height());
  const QString original =
      "At the largest size a subtitle of two sentences wraps over many lines, more than any screen holds.";
  const QString last = QString::fromUtf8("终");
  for (bool frameless : {true, false}) {
    SCOPED_TRACE(frameless ? "frameless" : "framed");
    OverlayOptions o = probe_options();
    o.font_size = 100;
    o.frameless = frameless;
    SubtitleOverlay w(o);
    const QPoint placed = w.pos();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 10000));
    w.set_text(original, last);
    QCoreApplication::processEvents();
    QLabel* label = Probe::label(w);
    ASSERT_GT(fitted_height(label->heightForWidth(w.width()), frameless), area.height());  // the premise
    EXPECT_EQ(w.frameGeometry().height(), area.height());
    EXPECT_TRUE(area.contains(w.frameGeometry())) << w.frameGeometry().y() << "+" << w.frameGeometry().height();
    EXPECT_GT(Probe::hidden_text_height(w), 0);

    // The window's own pixels: whole lines, the last one the translation's "终".
    const QImage image = w.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    keep(image, QString("overlay-taller-than-%1-%2").arg(tag, frameless ? "frameless" : "framed"));
    const QRect text_area = label->geometry();
    const TextInk ink = text_ink(image, text_area);
    ASSERT_GT(ink.pixels, 1000);
    EXPECT_GT(ink.top, text_area.top() + 2);  // no line cut at the top
    EXPECT_LT(ink.bottom, text_area.bottom() - 2);
    // The last line's ink, in the lower half of its height: one character, centred.
    const QFontMetrics metrics(label->font());
    int left = image.width(), right = -1;
    for (int y = ink.bottom - metrics.height() / 2; y <= ink.bottom; ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (is_text(image.pixel(x, y))) left = std::min(left, x), right = std::max(right, x);
      }
    }
    ASSERT_GE(right, left);
    EXPECT_LE(right - left, metrics.horizontalAdvance(last) + 4) << "the last line is not the translation's end";
    EXPECT_NEAR((left + right) / 2.0, image.width() / 2.0, metrics.horizontalAdvance(last) / 2.0);

    // On the screen: its last row and its last line are there.
    const QRect frame = w.frameGeometry();
    QImage shot;
    const bool shown = wait_until([&] {
      shot = screen_image();
      return text_ink(shot, QRect(frame.x(), frame.bottom() - frame.height() / 4, frame.width(), frame.height() / 4))
                 .pixels > 100;
    });
    keep(shot, QString("screen-taller-than-%1-%2").arg(tag, frameless ? "frameless" : "framed"));
    EXPECT_TRUE(shown) << "the last line never reached the screen";

    // Shorter text: the usual height, back where it was placed as far as the
    // screen allows.
    w.set_text("short", "");
    EXPECT_EQ(Probe::hidden_text_height(w), 0);
    EXPECT_LT(w.height(), area.height() / 2);
    EXPECT_EQ(w.x(), placed.x());
    EXPECT_EQ(w.frameGeometry().bottom(),
              std::min(placed.y() + w.frameGeometry().height() - 1, area.bottom()));
  }
}

// Long text without break points at a large size: every character shows,
// broken over lines where a word does not fit.
TEST_F(OverlayScreenTest, AWordWiderThanTheWindowIsBrokenNotCut) {
  OverlayOptions o = probe_options();
  o.font_size = 72;
  SubtitleOverlay w(o);
  show(w);
  const QString word = QString("ABCDEFGHIJKLMNOPQRSTUVWXYZ").repeated(2);
  w.set_text(word, "");
  QLabel* label = Probe::label(w);
  const QFontMetrics metrics(label->font());
  ASSERT_GT(metrics.horizontalAdvance(word), 2 * w.width());
  // At least three lines of 72-point text.
  EXPECT_GE(w.height(), 3 * metrics.lineSpacing());
  QImage screen;
  ASSERT_TRUE(wait_until([&] {
    screen = screen_image();
    return text_ink(screen, QRect(w.x(), w.y() + w.height() * 3 / 4, w.width(), w.height() / 4)).pixels > 100;
  })) << "the last line never reached the screen";
  keep(screen, "screen-long-word");
}

// The theme's default font is not installed here: the text is drawn in an
// installed Chinese font, and the setting keeps its name.
TEST_F(OverlayScreenTest, AMissingFontFallsBackToAnInstalledChineseFont) {
  ASSERT_FALSE(QFontDatabase::hasFamily("Microsoft YaHei"));
  ASSERT_TRUE(QFontDatabase::hasFamily("Noto Sans CJK SC"));
  SubtitleOverlay w;  // the default theme's font
  EXPECT_EQ(Probe::font_family(w), "Microsoft YaHei");
  EXPECT_EQ(QFontInfo(Probe::label(w)->font()).family(), "Noto Sans CJK SC");
  EXPECT_EQ(shown_font_family("DejaVu Sans"), "DejaVu Sans");
}

TEST_F(OverlayScreenTest, TextFromEightThreadsReachesTheGuiThreadInOrder) {
  SubtitleOverlay w(probe_options());
  show(w);
  constexpr int kThreads = 8;
  constexpr int kUpdates = 1000;
  // Sees every delivery on the GUI thread, after the window took it.
  QObject recorder;
  std::vector<QString> seen;
  QObject::connect(&w, &SubtitleOverlay::_updateTextSignal, &recorder,
                   [&](const QString& original, const QString&) { seen.push_back(original); });
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kUpdates; ++i) w.set_text(QString("t%1-%2").arg(t).arg(i), QString("译%1").arg(i));
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  ASSERT_TRUE(wait_until([&] { return seen.size() == kThreads * kUpdates; }, 120000)) << seen.size();
  EXPECT_EQ(Probe::deliveries(w), kThreads * kUpdates);
  EXPECT_EQ(Probe::off_thread_deliveries(w), 0);

  std::map<int, int> next;  // per thread: the next index expected
  for (const QString& text : seen) {
    const QStringList parts = text.mid(1).split('-');
    const int t = parts[0].toInt();
    ASSERT_EQ(parts[1].toInt(), next[t]) << text.toStdString();
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kUpdates);
  // The last pair delivered is the one on screen, and it is a pair that was sent.
  EXPECT_TRUE(seen.back().endsWith("-999"));
  EXPECT_EQ(Probe::label(w)->text(), seen.back() + "\n译999");
}

}  // namespace
}  // namespace sonara::gui
