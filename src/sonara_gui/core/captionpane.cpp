#include "sonara_gui/core/captionpane.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QThread>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <memory>

#include "common/errors.h"
#include "sonara_gui/core/themebook.h"
#include "sonara_gui/utils/log.h"

namespace sonara::gui {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

void warn_unreadable(const char* key, const Json& value, const std::string& fallback) {
  logger().warning("字幕主题的 %s 无法读取: %s, 使用默认值 %s", key, value.dump(), fallback);
}

// The subtitle text. A word wider than the line (a long address, a run of
// Latin letters without spaces) is broken wherever it must, not cut off at
// the window's edge as a plain word-wrapping label leaves it.
class CaptionLabel : public QLabel {
 public:
  using QLabel::QLabel;

  int heightForWidth(int width) const override {
    const QSize chrome = size() - contentsRect().size();
    return static_cast<int>(std::ceil(layout_for(width - chrome.width())->size().height())) + chrome.height();
  }
  QSize sizeHint() const override {
    const QSize base = QLabel::sizeHint();
    return {base.width(), heightForWidth(width() > 0 ? width() : base.width())};
  }
  QSize minimumSizeHint() const override { return {0, heightForWidth(width())}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect();
    std::unique_ptr<QTextDocument> doc = layout_for(area.width());
    // Text taller than the label (the window stops at the screen's height)
    // shows its last lines whole: the oldest lines give way.
    const double skipped = hidden_height(*doc, area.height());
    const double shown = doc->size().height() - skipped;
    const double top = std::max(0.0, (area.height() - shown) / 2);
    painter.translate(area.left(), area.top() + top - skipped);
    // The layout draws every line that touches the clip: the painter cuts
    // what belongs to the lines that gave way.
    const QRectF visible(0, skipped, area.width(), std::min<double>(shown, area.height()));
    painter.setClipRect(visible);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.palette.setColor(QPalette::Text, palette().color(foregroundRole()));
    context.clip = visible;
    doc->documentLayout()->draw(&painter, context);
  }

 public:
  // How much of the text's top gives way so that what follows fits `room`:
  // the height of the fewest whole lines that must go; 0 when all fits.
  double hidden_height(int room) const { return hidden_height(*layout_for(contentsRect().width()), room); }

 private:
  static double hidden_height(QTextDocument& doc, int room) {
    const double total = doc.size().height();
    if (total <= room) return 0;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
      const QTextLayout* lines = block.layout();
      for (int i = 0; i < lines->lineCount(); ++i) {
        const double line_top = lines->position().y() + lines->lineAt(i).y();
        if (total - line_top <= room) return line_top;
      }
    }
    // Not even the last line fits: it shows from its top.
    const QTextBlock last = doc.lastBlock();
    const QTextLayout* lines = last.layout();
    return lines->lineCount() > 0 ? lines->position().y() + lines->lineAt(lines->lineCount() - 1).y() : 0;
  }

  std::unique_ptr<QTextDocument> layout_for(int width) const {
    auto doc = std::make_unique<QTextDocument>();
    doc->setDocumentMargin(0);
    doc->setDefaultFont(font());
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc->setDefaultTextOption(option);
    doc->setPlainText(text());
    doc->setTextWidth(std::max(1, width));
    return doc;
  }
};

}  // namespace

QString shown_font_family(const QString& family) {
  if (QFontDatabase::hasFamily(family)) return family;
  for (const char* fallback : {"Noto Sans CJK SC", "Noto Sans SC", "Source Han Sans SC", "Source Han Sans CN",
                               "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Droid Sans Fallback"}) {
    const QString name = QString::fromLatin1(fallback);
    if (QFontDatabase::hasFamily(name)) return name;
  }
  return family;
}

SubtitleOverlay::SubtitleOverlay(OverlayOptions options)
    : QWidget(nullptr),
      _is_macos(options.platform.value_or(build_platform()) == Platform::kMacos),
      _font_family(std::move(options.font_family)),
      _font_size(clamp_font_size(options.font_size)),
      _font_color(checked_font_colour(options.font_color)),
      _background_color(std::move(options.background_color)),
      background_rgb_(parse_background_colour(_background_color)),
      _background_opacity(clamp_opacity(options.background_opacity)),
      _frameless(options.frameless),
      _display_mode(std::move(options.display_mode)),
      _width(options.width),
      pointer_(options.pointer ? std::move(options.pointer) : std::function<QPoint()>([] { return QCursor::pos(); })) {
  TimerSource& timers = options.timers != nullptr ? *options.timers : qt_timers();
  _save_timer = timers.one_shot("save", 500, [this] { Q_EMIT widthChanged(_width); });
  move_end_timer_ = timers.one_shot("move_end", MOVE_END_IDLE_MS, [this] { _system_move_idle(); });
  tips_timer_ = timers.one_shot("tips", TIPS_SHOW_MS, [this] { tips_->hide(); });
  _setup_window();
  _setup_ui();
  _apply_background_style();
  connect(this, &SubtitleOverlay::_updateTextSignal, this, &SubtitleOverlay::_do_set_text, Qt::AutoConnection);
}

SubtitleOverlay::~SubtitleOverlay() = default;

double SubtitleOverlay::_hidden_text_height() const {
  return static_cast<const CaptionLabel*>(_label)->hidden_height(_label->contentsRect().height());
}

void SubtitleOverlay::_setup_window() {
  _apply_window_flags();
  resize(_width, DEFAULT_HEIGHT);
  _move_to_center_bottom();
}

void SubtitleOverlay::_apply_window_flags() {
  // Other flags hide the window. Its native window goes too, and the next
  // show makes a new one: shown again, the old one could be taken up by a
  // window manager that comes late to its hiding (a busy machine) and then
  // drops its "stay on top", and a new one has the surface the mode needs,
  // with or without transparency.
  if (testAttribute(Qt::WA_WState_Created)) {
    hide();
    destroy();
  }
  Qt::WindowFlags flags = Qt::WindowStaysOnTopHint | Qt::Tool;
  if (_frameless) flags |= Qt::FramelessWindowHint;
  if (_is_macos) flags |= Qt::BypassWindowManagerHint;
  setAttribute(Qt::WA_TranslucentBackground, _frameless);
  // A translucent background also turns off the window's own background, and
  // clearing it does not turn that back on. A framed window paints its
  // background first: without it each paint lays the label's half-clear
  // colour over what the window showed before, and a compositor-less screen
  // keeps the earlier text showing through.
  if (!_frameless) setAttribute(Qt::WA_NoSystemBackground, false);
  setWindowFlags(flags);
  setAttribute(Qt::WA_ShowWithoutActivating);
  if (_is_macos) setAttribute(Qt::WA_MacAlwaysShowToolWindow);
  setWindowTitle(QStringLiteral("字幕小窗"));
  setFocusPolicy(Qt::StrongFocus);
}

void SubtitleOverlay::_apply_background_style() {
  setStyleSheet(QString());
  _label->setStyleSheet(
      qs(label_style_sheet(_font_color, background_rgb_, opacity_alpha(_background_opacity), _frameless)));
}

void SubtitleOverlay::_setup_ui() {
  auto* layout = new QVBoxLayout(this);
  if (_frameless) {
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  } else {
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(4);
  }
  _toolbar = new QHBoxLayout();
  _toolbar->setContentsMargins(8, 0, 8, 0);
  _toolbar->setSpacing(8);

  _mode_combo = new QComboBox(this);
  _mode_combo->addItems({QStringLiteral("原文"), QStringLiteral("译文"), QStringLiteral("双语")});
  _mode_combo->setCurrentIndex(mode_index(_display_mode));
  connect(_mode_combo, &QComboBox::currentIndexChanged, this, &SubtitleOverlay::_on_mode_changed);
  _mode_combo->setFixedWidth(80);
  _mode_combo->setFocusPolicy(Qt::NoFocus);
  _toolbar->addWidget(_mode_combo);

  _toggle_btn = new QPushButton(QStringLiteral("无框"), this);
  _toggle_btn->setFixedWidth(50);
  _toggle_btn->setFocusPolicy(Qt::NoFocus);
  connect(_toggle_btn, &QPushButton::clicked, this, [this] { set_frameless(true); });
  _toolbar->addWidget(_toggle_btn);
  _toolbar->addStretch();
  layout->addLayout(_toolbar);

  _label = new CaptionLabel(QString::fromUtf8(WAITING_HINT), this);
  _label->setAlignment(Qt::AlignCenter);
  _label->setWordWrap(true);
  _update_label_style();
  layout->addWidget(_label);
  _update_toolbar_visibility();

  tips_ = new QLabel(qs(shortcut_tips()), this, Qt::ToolTip);
  tips_->setObjectName(QStringLiteral("overlayShortcutTips"));
  tips_->setPalette(QToolTip::palette());
  tips_->setFont(QToolTip::font());
  tips_->setMargin(6);
  tips_->setFrameStyle(QFrame::Box | QFrame::Plain);
  tips_->adjustSize();
}

void SubtitleOverlay::_on_mode_changed(int index) {
  _display_mode = mode_at(index);
  _update_display_text();
  Q_EMIT displayModeChanged(qs(_display_mode));
}

void SubtitleOverlay::_update_toolbar_visibility() {
  _mode_combo->setVisible(!_frameless);
  _toggle_btn->setVisible(!_frameless);
}

void SubtitleOverlay::_update_label_style() {
  QFont font(shown_font_family(qs(_font_family)));
  font.setPointSize(_font_size);
  _label->setFont(font);
}

void SubtitleOverlay::_move_to_center_bottom() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect full = screen->geometry();
  const Point p = center_bottom(full.width(), full.height(), width(), height());
  wanted_pos_ = QPoint(p.x, p.y);
  _keep_on_screen();
}

QScreen* SubtitleOverlay::_placed_screen() const {
  // The screen the placed window's centre is on, else the one it is shown on.
  const QSize frame = _frame_size();
  QScreen* on =
      QGuiApplication::screenAt(wanted_pos_ - _frame_margin() + QPoint(frame.width() / 2, frame.height() / 2));
  return on != nullptr ? on : screen();
}

void SubtitleOverlay::_keep_on_screen() {
  const QSize frame = _frame_size();
  QScreen* on = _placed_screen();
  if (on == nullptr) return;
  const QRect area = on->availableGeometry();
  const QPoint margin = _frame_margin();
  const QPoint wanted_frame = wanted_pos_ - margin;
  const Point p = kept_inside(Box{area.x(), area.y(), area.width(), area.height()},
                              Point{wanted_frame.x(), wanted_frame.y()}, frame.width(), frame.height());
  kept_pos_ = QPoint(p.x, p.y) + margin;
  if (kept_pos_ != geometry().topLeft()) _place_at(kept_pos_);
}

void SubtitleOverlay::_place_at(QPoint content) {
  own_moves_.push_back(content);
  if (own_moves_.size() > 8) own_moves_.pop_front();
  // Placed by its content: before the window manager has framed the window
  // (or after it took the frame away on a hide) the frame is not known, and a
  // frame's place would put the content off by the frame's height.
  setGeometry(QRect(content, size()));
}

QPoint SubtitleOverlay::_content_at(QPoint frame) const { return frame + (geometry().topLeft() - pos()); }

void SubtitleOverlay::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  tips_->hide();
}

void SubtitleOverlay::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  const QPoint at = geometry().topLeft();
  if (at == kept_pos_ || std::find(own_moves_.begin(), own_moves_.end(), at) != own_moves_.end()) return;
  // A move this window did not make (the user dragged it, the window manager
  // placed it) gives the window its new place.
  wanted_pos_ = at;
  // The window system's move goes on as long as its steps keep coming. A
  // report of the place the window had when the button went down is no step:
  // it is a late word (a busy machine) of where the window manager put it
  // before, and taking it for one would end the move there.
  if (drag_ == Drag::kSystem && pos() != press_pos_) {
    system_steps_ = true;
    move_end_timer_->start();
  }
}

void SubtitleOverlay::_system_move_idle() {
  if (drag_ == Drag::kSystem && !system_steps_) {
    const QPoint at = pointer_();
    if (at != last_pointer_) {
      last_pointer_ = at;
      move_end_timer_->start();
      return;
    }
    _put_where_the_pointer_holds(at);
    ended_unreported_ = true;
  }
  _finish_move();
}

void SubtitleOverlay::_put_where_the_pointer_holds(QPoint at) {
  if (drag_ != Drag::kSystem || system_steps_) return;
  // Some window managers (openbox) move the window without telling where:
  // it sits where the pointer is, less where the pointer grabbed it.
  drag_ = Drag::kNone;  // this move is the user's end, not a step
  _place_at(_content_at(at - grab_offset_));  // so this window's idea of its place is the true one
}

void SubtitleOverlay::_finish_move() {
  move_end_timer_->stop();
  // The user's move is over: the moves that follow (a re-show, a pull inside
  // the screen, the window manager placing the window) are not reported.
  drag_ = Drag::kNone;
  wanted_pos_ = geometry().topLeft();
  _resize_to_fit();  // the screen it was moved to may be lower
  _keep_on_screen();
  Q_EMIT positionChanged(geometry().x(), geometry().y());
}

void SubtitleOverlay::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _keep_on_screen();
}

void SubtitleOverlay::_update_display_text() {
  if (_original_text.isEmpty() && _translated_text.isEmpty()) {
    _label->setText(QString::fromUtf8(WAITING_HINT));
  } else {
    _label->setText(qs(display_text(_display_mode, _original_text.toStdString(), _translated_text.toStdString())));
  }
  _resize_to_fit();
}

void SubtitleOverlay::_resize_to_fit(std::optional<int> width) {
  const int current_width = width.value_or(this->width());
  const int current_height = height();
  const int label_width = current_width;
  int label_height = _label->heightForWidth(label_width);
  if (label_height < 0) label_height = _label->sizeHint().height();
  int new_height = fitted_height(label_height, _frameless);
  // Never taller than the screen it is placed on: taller text shows its
  // newest lines (the label keeps the last ones that fit).
  if (QScreen* on = _placed_screen()) {
    const int frame = _frame_size().height() - height();
    new_height = std::min(new_height, std::max(DEFAULT_HEIGHT, on->availableGeometry().height() - frame));
  }
  if (new_height == current_height) {
    if (width) _label->setMaximumWidth(label_width);
    return;
  }
  setMinimumHeight(new_height);
  setMaximumHeight(new_height);
  setMinimumWidth(MIN_WINDOW_WIDTH);
  setMaximumWidth(MAX_WINDOW_WIDTH);
  _label->setMinimumWidth(0);
  _label->setMaximumWidth(label_width);
  resize(current_width, new_height);
  _keep_on_screen();
}

void SubtitleOverlay::set_text(const QString& original, const QString& translated) {
  Q_EMIT _updateTextSignal(original, translated);
}

void SubtitleOverlay::clear_text() { Q_EMIT _updateTextSignal(QString(), QString()); }

void SubtitleOverlay::_do_set_text(const QString& original, const QString& translated) {
  ++deliveries_;
  if (QThread::currentThread() != thread()) ++off_thread_deliveries_;
  _original_text = original;
  _translated_text = translated;
  _update_display_text();
}

void SubtitleOverlay::set_theme(const QVariantMap& theme) {
  Json record = Json::object();
  for (auto it = theme.begin(); it != theme.end(); ++it) {
    const QVariant& v = it.value();
    Json value;
    switch (v.typeId()) {
      case QMetaType::Bool: value = v.toBool(); break;
      case QMetaType::Int:
      case QMetaType::LongLong:
      case QMetaType::UInt:
      case QMetaType::ULongLong: value = v.toLongLong(); break;
      case QMetaType::Double:
      case QMetaType::Float: value = v.toDouble(); break;
      case QMetaType::QString: value = v.toString().toStdString(); break;
      default: value = v.toString().toStdString(); break;
    }
    record[it.key().toStdString()] = value;
  }
  set_theme(record);
}

void SubtitleOverlay::set_theme(const Json& theme) {
  const Json defaults = default_theme(_is_macos ? Platform::kMacos : Platform::kLinux);
  if (!theme.is_object()) {
    logger().warning("字幕主题无法读取, 使用默认主题: %s", theme.dump());
    set_theme(defaults);
    return;
  }
  // Every value is read before anything changes; one that cannot be read
  // takes the default theme's value.
  auto text_field = [&](const char* key, const std::string& current, auto&& accept) -> std::string {
    if (!theme.contains(key)) return current;
    const Json& v = theme[key];
    if (v.is_string()) {
      try {
        return accept(v.get<std::string>());
      } catch (const std::exception&) {
      }
    }
    const std::string fallback = defaults[key].get<std::string>();
    warn_unreadable(key, v, fallback);
    return fallback;
  };
  const std::string family = text_field("font_family", _font_family, [](const std::string& s) {
    if (s.empty()) throw ValueError("empty font family");
    return s;
  });
  const std::string font_color = text_field("font_color", _font_color, checked_font_colour);
  const std::string background =
      text_field("background_color", _background_color, [](const std::string& s) {
        parse_background_colour(s);
        return s;
      });
  int font_size = _font_size;
  if (theme.contains("font_size")) {
    if (auto n = whole_number(theme["font_size"])) {
      font_size = clamp_font_size(*n);
    } else {
      font_size = defaults["font_size"].get<int>();
      warn_unreadable("font_size", theme["font_size"], std::to_string(font_size));
    }
  }
  double opacity = opacity_from_transparency(DEFAULT_TRANSPARENCY_PERCENT);
  if (theme.contains("background_opacity")) {
    const Json& v = theme["background_opacity"];
    if (v.is_number() && !std::isnan(v.get<double>())) {
      opacity = opacity_from_transparency(v.get<double>());
    } else {
      opacity = opacity_from_transparency(defaults["background_opacity"].get<double>());
      warn_unreadable("background_opacity", v, defaults["background_opacity"].dump());
    }
  }
  bool new_frameless = _frameless;
  if (theme.contains("frameless")) {
    const Json& v = theme["frameless"];
    if (v.is_boolean()) {
      new_frameless = v.get<bool>();
    } else if (v.is_number()) {
      new_frameless = v.get<double>() != 0;
    } else {
      warn_unreadable("frameless", v, _frameless ? "true" : "false");
    }
  }
  std::string new_mode = _display_mode;
  if (theme.contains("display_mode")) {
    if (theme["display_mode"].is_string()) {
      new_mode = theme["display_mode"].get<std::string>();
    } else {
      warn_unreadable("display_mode", theme["display_mode"], _display_mode);
    }
  }

  _font_family = family;
  _font_size = font_size;
  _font_color = font_color;
  _background_color = background;
  background_rgb_ = parse_background_colour(background);
  _background_opacity = opacity;
  if (new_frameless != _frameless) {
    _frameless = new_frameless;
    _apply_window_flags();
    _update_toolbar_visibility();
  }
  if (new_mode != _display_mode) {
    _display_mode = new_mode;
    _mode_combo->setCurrentIndex(mode_index(new_mode));
  }
  _apply_background_style();
  _update_label_style();
  _update_display_text();
}

void SubtitleOverlay::set_frameless(bool frameless) {
  if (frameless == _frameless) return;
  _frameless = frameless;
  const QPoint position = geometry().topLeft();
  _apply_window_flags();
  _update_toolbar_visibility();
  _apply_background_style();
  setMinimumSize(MIN_WINDOW_WIDTH, DEFAULT_HEIGHT);
  setMaximumSize(MAX_WINDOW_WIDTH, QWIDGETSIZE_MAX);
  resize(_width, DEFAULT_HEIGHT);
  wanted_pos_ = position;
  _keep_on_screen();
  show();
  raise();
  activateWindow();
  _resize_to_fit();
  Q_EMIT framelessChanged(frameless);
  logger().info("边框模式: %s", std::string(frameless ? "无边框" : "有边框"));
}

void SubtitleOverlay::set_display_mode(const QString& mode) {
  const std::string m = mode.toStdString();
  if (!is_display_mode(m)) return;
  _display_mode = m;
  _mode_combo->setCurrentIndex(mode_index(m));
  _update_display_text();
  Q_EMIT displayModeChanged(mode);
}

void SubtitleOverlay::set_position(int x, int y) {
  wanted_pos_ = QPoint(x, y);
  _keep_on_screen();
}

std::pair<int, int> SubtitleOverlay::get_position() const { return {geometry().x(), geometry().y()}; }

QPoint SubtitleOverlay::_frame_margin() const {
  // The window system's word, not pos(): a window framed around a content
  // that stays put gets no move event, and pos() keeps the frame it had.
  const QWindow* handle = windowHandle();
  if (handle == nullptr) return {};
  const QMargins margins = handle->frameMargins();
  return {margins.left(), margins.top()};
}

QSize SubtitleOverlay::_frame_size() const {
  const QWindow* handle = windowHandle();
  return handle != nullptr ? size().grownBy(handle->frameMargins()) : size();
}

void SubtitleOverlay::mousePressEvent(QMouseEvent* event) {
  tips_->hide();
  setFocus();
  if (event->button() == Qt::LeftButton) {
    // Only armed: a click must not start a move.
    move_end_timer_->stop();
    drag_ = Drag::kArmed;
    ended_unreported_ = false;
    press_global_ = event->globalPosition().toPoint();
    // From where the press fell inside the window, as the window system
    // says, not from pos(): a window manager that placed the window without
    // telling leaves pos() out of date.
    grab_offset_ = event->position().toPoint() + (geometry().topLeft() - pos());
    press_pos_ = press_global_ - grab_offset_;
    event->accept();
  } else if (event->button() == Qt::RightButton && _frameless) {
    event->accept();
  }
}

void SubtitleOverlay::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  const QPoint at = event->globalPosition().toPoint();
  if (drag_ == Drag::kArmed) {
    if ((at - press_global_).manhattanLength() < QGuiApplication::styleHints()->startDragDistance()) return;
    QWindow* handle = windowHandle();
    if (handle != nullptr && handle->startSystemMove()) {
      drag_ = Drag::kSystem;
      system_steps_ = false;
      last_pointer_ = pointer_();
      // The window manager holds the window by where the pointer is as its
      // move starts, a drag distance past the press.
      grab_offset_ += last_pointer_ - press_global_;
      move_end_timer_->start();  // also when no step follows
      return;
    }
    drag_ = Drag::kOwn;  // the window system cannot: this window follows the pointer
  }
  if (drag_ == Drag::kOwn) {
    wanted_pos_ = _content_at(at - grab_offset_);  // the user's place, as the window follows the pointer
    _place_at(wanted_pos_);
  }
}

void SubtitleOverlay::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && (drag_ == Drag::kOwn || drag_ == Drag::kSystem)) {
    // The window manager may give the release back when its move ends
    // (openbox does).
    _put_where_the_pointer_holds(event->globalPosition().toPoint());
    _finish_move();
  } else if (event->button() == Qt::LeftButton && drag_ == Drag::kNone && ended_unreported_) {
    // That pause was not the end: the window manager went on moving the
    // window, unreported, up to this release.
    ended_unreported_ = false;
    _place_at(_content_at(event->globalPosition().toPoint() - grab_offset_));
    _finish_move();
  } else {
    if (event->button() == Qt::LeftButton && drag_ == Drag::kArmed) drag_ = Drag::kNone;
    Q_EMIT positionChanged(geometry().x(), geometry().y());
  }
  // The help shows on the release: a tip shown on the press would be hidden
  // by this very release.
  if (event->button() == Qt::RightButton && _frameless) {
    const QPoint at = event->globalPosition().toPoint() + QPoint(12, 12);
    QScreen* on = QGuiApplication::screenAt(at);
    QRect area = on ? on->availableGeometry() : QRect(at, tips_->size());
    const Point p = kept_inside(Box{area.x(), area.y(), area.width(), area.height()}, Point{at.x(), at.y()},
                                tips_->width(), tips_->height());
    tips_->move(p.x, p.y);
    tips_->show();
    tips_->raise();
    tips_timer_->start();
  }
  event->accept();
}

void SubtitleOverlay::closeEvent(QCloseEvent* event) {
  Q_EMIT closed();
  QWidget::closeEvent(event);
}

void SubtitleOverlay::wheelEvent(QWheelEvent* event) {
  const int delta = event->angleDelta().y();
  if (delta > 0) {
    _adjust_font_size(FONT_SIZE_STEP);
  } else if (delta < 0) {
    _adjust_font_size(-FONT_SIZE_STEP);
  }
  event->accept();
}

void SubtitleOverlay::_adjust_font_size(int delta) {
  const auto next = font_step(_font_size, delta);
  if (!next) return;
  _font_size = *next;
  _update_label_style();
  _resize_to_fit();
  Q_EMIT fontSizeChanged(_font_size);
  logger().info("字体大小: %spx", std::to_string(_font_size));
}

void SubtitleOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int new_width = event->size().width();
  if (new_width != _width) {
    _width = new_width;
    _save_timer->start();
    _resize_to_fit(new_width);
  }
}

void SubtitleOverlay::_adjust_width(int delta) {
  setMinimumWidth(MIN_WINDOW_WIDTH);
  setMaximumWidth(MAX_WINDOW_WIDTH);
  const int margin = _frame_margin().x();
  const auto step = width_step(geometry().x() - margin, width(), delta);
  if (!step) return;
  wanted_pos_.setX(step->x + margin);
  resize(step->width, height());
  _keep_on_screen();
  logger().info("窗口宽度: %spx", std::to_string(step->width));
}

void SubtitleOverlay::keyPressEvent(QKeyEvent* event) {
  tips_->hide();
  switch (event->key()) {
    case Qt::Key_Escape: close(); break;
    case Qt::Key_1: set_display_mode(QString::fromLatin1(MODE_SOURCE)); break;
    case Qt::Key_2: set_display_mode(QString::fromLatin1(MODE_TARGET)); break;
    case Qt::Key_3: set_display_mode(QString::fromLatin1(MODE_BILINGUAL)); break;
    case Qt::Key_0: set_frameless(!_frameless); break;
    case Qt::Key_Minus: _adjust_width(-WIDTH_STEP); break;
    case Qt::Key_Equal:
    case Qt::Key_Plus: _adjust_width(WIDTH_STEP); break;
    default: QWidget::keyPressEvent(event);
  }
}

}  // namespace sonara::gui
