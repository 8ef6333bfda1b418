// The history view over a real task list (real task folders, a real index) and
// real templates: the page fills after the background index build, the detail
// of a chosen task, a description saved with the view's button, a
// re-transcription started with its button showing the progress bar, and a
// deletion through the confirmation dialog; any QML warning fails the test.
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <functional>
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/jsonio.h"
#include "sonara_engine/jobbook.h"
#include "sonara_gui/core/jobroster.h"
#include "sonara_gui/core/presetshelf.h"
#include "sonara_gui/core/weightdesk.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/glosshelpers.h"
#include "voxmill/models/installation.h"
#include "support/modelhubenv.h"
#include "support/testutil.h"
#include "viewhost.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using sonara::testing::TempDir;

// The style the program itself sets: sizes and elision are its.
const bool kFusionStyle = [] {
  ::setenv("QT_QUICK_CONTROLS_STYLE", "Fusion", 1);
  return true;
}();

class HistoryViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "cfg");
    settings_.load_config(Json::object());
    ASSERT_TRUE(save_template());

    TaskManager root(out_);
    for (const char* text : {"first words", "second words"}) {
      auto task = root.create_task(Json{{"audio_source", "microphone"}, {"model_id", "whisper-small"}});
      task->add_audio_chunk(std::string(3200, '\0'));
      task->add_result(text, "transcription", "en", {.translation = "译文"});
      root.finish_current_task("completed");
      ids_.push_back(task->task_id);
    }

    TaskListSeams seams;
    // The engine's part: a report of the recognition half done, then, once
    // the test lets it go on, the result written as the engine writes it.
    seams.retranscribe = [gate = gate_, out = out_, fail = engine_failure_](const RetranscribeOptions& o) {
      if (*fail) (*fail)(o);
      o.progress_callback("transcribing", Json{{"current", 1.0}, {"total", 2.0}, {"percent", 50.0}});
      std::unique_lock<std::mutex> lock(gate->mu);
      gate->entered = true;
      gate->cv.notify_all();
      gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
      lock.unlock();
      TaskManager(out).save_full_transcription(
          o.task_id, Json{{"task_id", o.task_id},
                           {"model_id", "whisper-small"},
                           {"full_text", "retranscribed words"},
                           {"segments", Json::array({Json{{"index", 1}, {"start", 0.0}, {"end", 0.2},
                                                          {"text", "retranscribed words"}, {"translation", "重新转写的译文"}}})}});
      return RetranscribeResult{};
    };
    seams.template_lookup = [this](const std::string& id) { return templates_.template_entry(id); };
    seams.translator_kwargs = [](const std::string&) { return Json::object(); };  // no key stored
    seams.llm_key_refusal = [](const std::string&) { return llm_key_missing_message("本地模型"); };
    seams.proxy_url = [] { return std::optional<std::string>(); };
    seams.open_path = [](const std::string&) {};
    tasks_ = std::make_unique<TaskListManager>(out_, tmp_ / "rt" / "tasks.db", seams);
  }

  void TearDown() override { open_gate(); }

  // A template with a model, as the templates view saves one.
  bool save_template() {
    TaskTemplate t;
    t.name = "会议";
    t.model_id = "whisper-small";
    t.distribution = "pywhispercpp-ggml";
    t.engine = "pywhispercpp";
    return templates_.save_template("", t);
  }

  void load() {
    host_.set("TaskListManager", tasks_.get());
    host_.set("TemplateManager", &templates_);
    ASSERT_TRUE(host_.load("HistoryView"));
    view_ = qobject_cast<QQuickItem*>(host_.named("historyView"));
    ASSERT_NE(view_, nullptr);
  }

  QObject* named(const char* name) { return host_.named(name); }
  // The rows the task list shows (its delegates), top to bottom.
  std::vector<QQuickItem*> rows() {
    std::vector<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      for (QQuickItem* child : item->childItems()) {
        if (child->objectName() == "historyTaskRow" && child->isVisible()) out.push_back(child);
        walk(child);
      }
    };
    walk(qobject_cast<QQuickItem*>(named("historyTaskList")));
    std::sort(out.begin(), out.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
    return out;
  }
  // The row of `task_id`, or null.
  QQuickItem* row_of(const QString& task_id) {
    for (QQuickItem* row : rows())
      if (ViewHost::plain(row->property("modelData")).toMap().value("taskId").toString() == task_id) return row;
    return nullptr;
  }
  // Chooses a task as the user does: a click on its row.
  void click_row(const QString& task_id) {
    QQuickItem* row = row_of(task_id);
    ASSERT_NE(row, nullptr) << task_id.toStdString();
    QMetaObject::invokeMethod(row, "clicked");
  }
  QVariantMap prop_map(const char* name) {
    QVariant v = view_->property(name);
    if (v.canConvert<QJSValue>()) v = v.value<QJSValue>().toVariant();
    return v.toMap();
  }
  QVariantList items() { return prop_map("page")["items"].toList(); }
  void open_gate() {
    std::lock_guard<std::mutex> lock(gate_->mu);
    gate_->open = true;
    gate_->cv.notify_all();
  }
  bool gate_entered() {
    std::lock_guard<std::mutex> lock(gate_->mu);
    return gate_->entered;
  }

  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };

  TempDir tmp_;
  fs::path out_ = tmp_ / "output";
  TomlConfigManager settings_{(tmp_ / "cfg").string()};
  TemplateManager templates_{settings_};
  std::vector<std::string> ids_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  // Runs first in the engine's part when set: throws what the engine would.
  std::shared_ptr<std::function<void(const RetranscribeOptions&)>> engine_failure_ =
      std::make_shared<std::function<void(const RetranscribeOptions&)>>();
  std::unique_ptr<TaskListManager> tasks_;
  ViewHost host_;
  std::vector<std::string>& warnings_ = host_.warnings();
  QQuickItem* view_ = nullptr;
};

TEST_F(HistoryViewTest, ListDetailDescriptionRetranscriptionAndDeletion) {
  load();
  // The index builds behind the view; the page arrives with taskListChanged.
  ASSERT_TRUE(QTest::qWaitFor([&] { return (items().size()) == (2); }, 30000))
      << "still: " << ::testing::PrintToString(items().size());
  const QString first = QString::fromStdString(ids_[0]);

  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(first)));
  EXPECT_EQ(prop_map("detail")["taskId"].toString(), first);
  EXPECT_EQ(prop_map("detail")["realtimeResults"].toList().size(), 1);

  // A description saved with the view's button reaches the file and the list.
  named("historyDescription")->setProperty("text", "周会纪要");
  QMetaObject::invokeMethod(named("historySaveDescription"), "clicked");
  EXPECT_EQ(read_json_file(out_ / ids_[0] / "session.json")["description"], "周会纪要");
  EXPECT_EQ(named("historyNotice")->property("text").toString(), "描述已保存");
  EXPECT_TRUE(qobject_cast<QQuickItem*>(named("historyNotice"))->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>([&] {
        for (const auto& item : items())
          if (item.toMap()["description"].toString() == "周会纪要") return true;
        return false;
      }()); }, 5000));

  // Re-transcription with the only template: the bar shows while it runs;
  // deleting and saving are off for that task meanwhile.
  QObject* start = named("historyRetranscribe");
  ASSERT_TRUE(start->property("enabled").toBool());
  QSignalSpy finished(tasks_.get(), &TaskListManager::retranscribeFinished);
  QMetaObject::invokeMethod(start, "clicked");
  ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(gate_entered()); }, 10000));
  auto* bar = qobject_cast<QQuickItem*>(named("historyProgress"));
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  // The step in Chinese words, the recognition's share on the bar.
  ASSERT_TRUE(QTest::qWaitFor([&] { return (named("historyProgressText")->property("text").toString()) == (QString("正在识别 50%")); }, 5000))
      << "still: " << ::testing::PrintToString(named("historyProgressText")->property("text").toString());
  EXPECT_FALSE(bar->property("indeterminate").toBool());
  EXPECT_DOUBLE_EQ(bar->property("value").toDouble(), 50.0);
  EXPECT_FALSE(start->property("enabled").toBool());
  EXPECT_FALSE(named("historyDeleteTask")->property("enabled").toBool());
  EXPECT_FALSE(named("historySaveDescription")->property("enabled").toBool());
  open_gate();
  ASSERT_TRUE(finished.wait(30000));
  EXPECT_TRUE(finished.at(0).at(1).toBool());
  ASSERT_TRUE(QTest::qWaitFor([&] { return (view_->property("message").toString()) == (QString("重新转写完成")); }, 5000))
      << "still: " << ::testing::PrintToString(view_->property("message").toString());
  EXPECT_FALSE(bar->isVisible());
  EXPECT_TRUE(start->property("enabled").toBool());

  // The details now show the new text and its translation; the live lines
  // stay one tab away; the time reads like the view's other times.
  const auto shown = [&] {
    QVariant m = named("historyResults")->property("model");
    if (m.canConvert<QJSValue>()) m = m.value<QJSValue>().toVariant();
    return m.toList();
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return (shown().size()) == (1); }, 5000))
      << "still: " << ::testing::PrintToString(shown().size());
  EXPECT_EQ(shown()[0].toMap()["text"].toString(), "retranscribed words");
  EXPECT_EQ(shown()[0].toMap()["translation"].toString(), "重新转写的译文");
  EXPECT_TRUE(qobject_cast<QQuickItem*>(named("historyResultTabs"))->isVisible());
  // The switch shows which side is on the list.
  QObject* live_side = named("historyLiveResults");
  QObject* new_side = named("historyRetranscribedResults");
  EXPECT_TRUE(new_side->property("highlighted").toBool());
  EXPECT_FALSE(live_side->property("highlighted").toBool());
  QMetaObject::invokeMethod(live_side, "clicked");
  EXPECT_EQ(shown()[0].toMap()["text"].toString(), "first words");
  EXPECT_TRUE(live_side->property("highlighted").toBool());
  EXPECT_FALSE(new_side->property("highlighted").toBool());
  QMetaObject::invokeMethod(new_side, "clicked");
  EXPECT_EQ(shown()[0].toMap()["text"].toString(), "retranscribed words");
  EXPECT_TRUE(new_side->property("highlighted").toBool());
  EXPECT_FALSE(live_side->property("highlighted").toBool());
  const QString at = named("historyRetranscribedAt")->property("text").toString();
  EXPECT_TRUE(QRegularExpression("^上次重新转写: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(at).hasMatch())
      << at.toStdString();

  // Deletion goes through the dialog.
  QMetaObject::invokeMethod(named("historyDeleteTask"), "clicked");
  QObject* dialog = named("historyDeleteDialog");
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(dialog->property("opened").toBool()); }, 5000));
  QMetaObject::invokeMethod(dialog, "accept");
  ASSERT_TRUE(QTest::qWaitFor([&] { return (items().size()) == (1); }, 5000))
      << "still: " << ::testing::PrintToString(items().size());
  EXPECT_FALSE(fs::exists(out_ / ids_[0]));
  EXPECT_TRUE(prop_map("detail").isEmpty());
  EXPECT_EQ(named("historyNotice")->property("text").toString(), "已删除任务 " + first);

  // A task removed behind the program: choosing it drops its row once.
  fs::remove_all(out_ / ids_[1]);
  QSignalSpy changed(tasks_.get(), &TaskListManager::taskListChanged);
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(QString::fromStdString(ids_[1]))));
  EXPECT_TRUE(prop_map("detail").isEmpty());
  EXPECT_EQ(view_->property("selectedId").toString(), QString());
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(items().isEmpty());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// "描述已保存" keeps a line of its own while no notice shows: the list and the
// details below do not move when it comes or goes.
TEST_F(HistoryViewTest, ANoticeMovesNeitherTheListNorTheDetails) {
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 2; }, 30000));
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(QString::fromStdString(ids_[0]))));
  QTest::qWait(50);
  const std::vector<const char*> controls = {"historyTaskList", "historyDescription", "historySaveDescription",
                                             "historyDeleteTask", "historyRetranscribe", "historyResults"};
  const auto where = [&](const char* name) {
    auto* control = qobject_cast<QQuickItem*>(named(name));
    return control ? control->mapToScene(QPointF(0, 0)) : QPointF(-1, -1);
  };
  std::vector<QPointF> before;
  for (const char* c : controls) before.push_back(where(c));

  named("historyDescription")->setProperty("text", "周会纪要");
  QMetaObject::invokeMethod(named("historySaveDescription"), "clicked");
  QTest::qWait(50);
  ASSERT_TRUE(qobject_cast<QQuickItem*>(named("historyNotice"))->isVisible());
  for (size_t i = 0; i < controls.size(); ++i) EXPECT_EQ(where(controls[i]), before[i]) << controls[i] << " with the notice";
  view_->setProperty("notice", "");  // as its timer does
  QTest::qWait(50);
  EXPECT_FALSE(qobject_cast<QQuickItem*>(named("historyNotice"))->isVisible());
  for (size_t i = 0; i < controls.size(); ++i) EXPECT_EQ(where(controls[i]), before[i]) << controls[i] << " after it";
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// The switch between the live lines and the re-transcription: the chosen side
// is filled with the selection colour and ticked, the other is a plain button;
// changing sides moves and resizes neither.
TEST_F(HistoryViewTest, TheChosenSideOfTheResultsSwitchIsPlainToSee) {
  TaskManager(out_).save_full_transcription(
      ids_[0], Json{{"task_id", ids_[0]}, {"model_id", "whisper-small"}, {"full_text", "retranscribed words"},
                    {"segments", Json::array({Json{{"index", 1}, {"text", "retranscribed words"}}})}});
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 2; }, 30000));
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(QString::fromStdString(ids_[0]))));
  ASSERT_TRUE(qobject_cast<QQuickItem*>(named("historyResultTabs"))->isVisible());
  auto* live_side = qobject_cast<QQuickItem*>(named("historyLiveResults"));
  auto* new_side = qobject_cast<QQuickItem*>(named("historyRetranscribedResults"));
  ASSERT_TRUE(live_side && new_side);
  QObject* palette = live_side->property("palette").value<QObject*>();
  ASSERT_NE(palette, nullptr);
  const QColor selection = palette->property("highlight").value<QColor>();
  ASSERT_TRUE(selection.isValid());

  // The colour inside a side's right edge, where no text is drawn.
  const auto fill_of = [&](const QImage& shot, QQuickItem* side) {
    const QPointF p = side->mapToScene(QPointF(side->width() - 3, side->height() / 2));
    const qreal dpr = host_.window()->devicePixelRatio();
    return shot.pixelColor(static_cast<int>(p.x() * dpr), static_cast<int>(p.y() * dpr));
  };
  const auto distance = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
  };
  QTest::qWait(50);
  const QRectF live_box(live_side->mapToScene(QPointF(0, 0)), live_side->size());
  const QRectF new_box(new_side->mapToScene(QPointF(0, 0)), new_side->size());
  for (QQuickItem* chosen : {new_side, live_side, new_side}) {
    QQuickItem* other = chosen == live_side ? new_side : live_side;
    SCOPED_TRACE(chosen->objectName().toStdString());
    QMetaObject::invokeMethod(chosen, "clicked");
    EXPECT_TRUE(chosen->property("highlighted").toBool());
    EXPECT_FALSE(other->property("highlighted").toBool());
    QTest::qWait(50);
    const QImage shot = host_.window()->grabWindow();
    const QColor on = fill_of(shot, chosen), off = fill_of(shot, other);
    EXPECT_LT(distance(on, selection), 40) << on.name().toStdString() << " against " << selection.name().toStdString();
    EXPECT_GT(distance(on, off), 150) << on.name().toStdString() << " against " << off.name().toStdString();
    EXPECT_EQ(QRectF(live_side->mapToScene(QPointF(0, 0)), live_side->size()), live_box);
    EXPECT_EQ(QRectF(new_side->mapToScene(QPointF(0, 0)), new_side->size()), new_box);
  }
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// 确定 deletes the task the question named, even when the details moved to
// another task while it was asked (the list reloads as a live task saves).
TEST_F(HistoryViewTest, TheQuestionDeletesTheTaskItNamed) {
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 2; }, 30000));
  const QString asked = QString::fromStdString(ids_[0]), other = QString::fromStdString(ids_[1]);
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(asked)));
  QMetaObject::invokeMethod(named("historyDeleteTask"), "clicked");
  QObject* dialog = named("historyDeleteDialog");
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 5000));
  EXPECT_TRUE(dialog->property("text").toString().contains(asked)) << dialog->property("text").toString().toStdString();
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(other)));
  EXPECT_TRUE(dialog->property("text").toString().contains(asked));
  QMetaObject::invokeMethod(dialog, "accept");
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 1; }, 5000));
  EXPECT_FALSE(fs::exists(out_ / ids_[0]));
  EXPECT_TRUE(fs::exists(out_ / ids_[1]));
  // The details still show the task that was not asked about.
  EXPECT_EQ(prop_map("detail")["taskId"].toString(), other);
  EXPECT_EQ(named("historyNotice")->property("text").toString(), "已删除任务 " + asked);
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

QStringList texts_under(QQuickItem* item);

// A task whose session.json has no id of its own is named by its folder, as
// the list names it: it can be shown, described, re-transcribed and deleted.
TEST_F(HistoryViewTest, ATaskWithoutAnIdOfItsOwnIsNamedByItsFolder) {
  struct Case {
    const char* name;
    std::function<void(Json&)> strip;
  };
  const Case cases[] = {
      {"no task_id", [](Json& r) { r.erase("task_id"); }},
      {"a null task_id", [](Json& r) { r["task_id"] = nullptr; }},
      {"an empty task_id", [](Json& r) { r["task_id"] = ""; }},
  };
  std::vector<QString> folders;
  {
    TaskManager root(out_);
    for (const Case& c : cases) {
      auto task = root.create_task(Json{{"audio_source", "microphone"}, {"model_id", "whisper-small"}});
      task->add_audio_chunk(std::string(3200, '\0'));
      task->add_result(std::string("words of ") + c.name, "transcription", "en");
      root.finish_current_task("completed");
      const fs::path state = out_ / task->task_id / "session.json";
      Json record = read_json_file(state);
      c.strip(record);
      write_json_atomic(state, record);
      folders.push_back(QString::fromStdString(task->task_id));
    }
  }
  open_gate();  // the engine's part runs straight through
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 5; }, 30000));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const QString folder = folders[i];
    ASSERT_NO_FATAL_FAILURE(click_row(folder));
    EXPECT_EQ(view_->property("selectedId").toString(), folder);
    EXPECT_EQ(prop_map("detail")["taskId"].toString(), folder);
    EXPECT_EQ(prop_map("detail")["realtimeResults"].toList().size(), 1);
    EXPECT_TRUE(texts_under(view_).contains("任务 " + folder)) << texts_under(view_).join("\n").toStdString();

    // Described with the view's button.
    named("historyDescription")->setProperty("text", "无编号的任务");
    QMetaObject::invokeMethod(named("historySaveDescription"), "clicked");
    EXPECT_EQ(read_json_file(out_ / folder.toStdString() / "session.json")["description"], "无编号的任务");
    EXPECT_EQ(named("historyNotice")->property("text").toString(), "描述已保存");
    EXPECT_EQ(prop_map("detail")["taskId"].toString(), folder);

    // Re-transcribed with its button: the engine is asked for the folder.
    QObject* start = named("historyRetranscribe");
    ASSERT_TRUE(start->property("enabled").toBool());
    QSignalSpy finished(tasks_.get(), &TaskListManager::retranscribeFinished);
    QMetaObject::invokeMethod(start, "clicked");
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(finished.at(0).at(0).toString(), folder);
    EXPECT_TRUE(finished.at(0).at(1).toBool()) << finished.at(0).at(2).toString().toStdString();
    EXPECT_TRUE(fs::exists(out_ / folder.toStdString() / "full_transcription.json"));

    // Deleted through the question.
    QMetaObject::invokeMethod(named("historyDeleteTask"), "clicked");
    QObject* dialog = named("historyDeleteDialog");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 5000));
    EXPECT_TRUE(dialog->property("text").toString().contains(folder));
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_of(folder) == nullptr; }, 5000));
    EXPECT_FALSE(fs::exists(out_ / folder.toStdString()));
    EXPECT_EQ(named("historyNotice")->property("text").toString(), "已删除任务 " + folder);
  }
  EXPECT_EQ(items().size(), 2);
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// A saved description (Chinese words in place of the id) changes no row's
// height and moves no row below it.
TEST_F(HistoryViewTest, ADescriptionKeepsTheRowsHeights) {
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 2 && rows().size() == 2; }, 30000));
  QTest::qWait(50);
  const auto boxes = [&] {
    std::vector<QRectF> out;
    for (QQuickItem* row : rows()) out.emplace_back(row->mapToScene(QPointF(0, 0)), row->size());
    return out;
  };
  const std::vector<QRectF> before = boxes();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].height(), before[1].height());
  const QString top = ViewHost::plain(rows()[0]->property("modelData")).toMap().value("taskId").toString();
  ASSERT_NO_FATAL_FAILURE(click_row(top));
  named("historyDescription")->setProperty("text", "周会纪要 Ag");
  QMetaObject::invokeMethod(named("historySaveDescription"), "clicked");
  ASSERT_TRUE(QTest::qWaitFor([&] { return texts_under(view_).contains("周会纪要 Ag"); }, 5000));
  QTest::qWait(50);
  EXPECT_EQ(boxes(), before);
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(HistoryViewTest, TheSearchBoxSaysWhatItSearchesAndTheSourcesCarryTheSharedNames) {
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return (items().size()) == (2); }, 30000))
      << "still: " << ::testing::PrintToString(items().size());
  const QString hint = named("historySearch")->property("placeholderText").toString();
  EXPECT_TRUE(hint.contains("描述") && hint.contains("任务 ID")) << hint.toStdString();
  EXPECT_FALSE(hint.contains("内容")) << hint.toStdString();
  // What the box promises: a task found by a word of its description and by its id.
  tasks_->setTaskDescription(QString::fromStdString(ids_[1]), "季度复盘会议");
  auto* search = named("historySearch");
  for (const std::string& needle : {std::string("复盘"), ids_[0]}) {
    SCOPED_TRACE(needle);
    search->setProperty("text", QString::fromStdString(needle));
    QMetaObject::invokeMethod(search, "accepted");
    ASSERT_EQ(items().size(), 1);
  }
  QStringList sources;
  QVariant m = named("historySource")->property("model");
  if (m.canConvert<QJSValue>()) m = m.value<QJSValue>().toVariant();
  for (const QVariant& e : m.toList()) sources << e.toMap()["text"].toString();
  EXPECT_EQ(sources, (QStringList{"全部来源", "麦克风", "系统内录 / 系统音频"}));
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// The texts of every text item under `item`, list delegates included.
QStringList texts_under(QQuickItem* item) {
  QStringList out;
  if (item->inherits("QQuickText")) out << item->property("text").toString();
  for (QQuickItem* child : item->childItems()) out << texts_under(child);
  return out;
}

// The line that says why the list is empty is kept when it says nothing: the
// list does not move when a search finds nothing or finds tasks again.
TEST_F(HistoryViewTest, TheListStaysInPlaceWhetherItIsEmptyOrNot) {
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 2; }, 30000));
  auto* list = qobject_cast<QQuickItem*>(named("historyTaskList"));
  ASSERT_NE(list, nullptr);
  QTest::qWait(50);
  const QRectF shown(list->mapToScene(QPointF(0, 0)), list->size());
  auto* search = named("historySearch");
  for (const char* text : {"没有这样的任务", ""}) {
    SCOPED_TRACE(text);
    search->setProperty("text", QString::fromUtf8(text));
    QMetaObject::invokeMethod(search, "accepted");
    QTest::qWait(50);
    EXPECT_EQ(texts_under(view_).join("\n").contains("没有符合条件的任务"), *text != 0);
    EXPECT_EQ(QRectF(list->mapToScene(QPointF(0, 0)), list->size()), shown);
  }
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(HistoryViewTest, TheSearchFiltersAsOneTypesAndTheDetailsFollowTheList) {
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return (items().size()) == (2); }, 30000));
  const QString first = QString::fromStdString(ids_[0]);
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(first)));
  ASSERT_EQ(prop_map("detail")["taskId"].toString(), first);

  // Typed, no Enter: the list follows once the typing pauses. The chosen
  // task is no longer in it, so its details go.
  auto* search = named("historySearch");
  search->setProperty("text", QString::fromStdString(ids_[1]));
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 1; }, 5000));
  EXPECT_EQ(items()[0].toMap()["taskId"].toString().toStdString(), ids_[1]);
  EXPECT_TRUE(prop_map("detail").isEmpty());
  EXPECT_EQ(view_->property("selectedId").toString(), QString());

  // A chosen task the filter still holds keeps its details, also when a
  // refresh comes.
  const QString second = QString::fromStdString(ids_[1]);
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(second)));
  search->setProperty("text", "_");  // in every id
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 2; }, 5000));
  EXPECT_EQ(prop_map("detail")["taskId"].toString(), second);
  // Another source: the task (from the microphone) leaves the list.
  auto* source = named("historySource");
  source->setProperty("currentIndex", 2);
  QMetaObject::invokeMethod(source, "activated", Q_ARG(int, 2));
  EXPECT_TRUE(items().isEmpty());
  EXPECT_TRUE(prop_map("detail").isEmpty());

  // The source box and its list are wide enough for its longest entry.
  auto* shown_text = source->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(shown_text, nullptr);
  EXPECT_EQ(source->property("displayText").toString(), "系统内录 / 系统音频");
  const double room = shown_text->width() - shown_text->property("leftPadding").toDouble() -
                      shown_text->property("rightPadding").toDouble();
  EXPECT_LE(shown_text->property("contentWidth").toDouble(), room + 0.5)
      << "the box shows " << room << " of " << shown_text->property("contentWidth").toDouble() << " px";
  auto* popup = source->property("popup").value<QObject*>();
  ASSERT_NE(popup, nullptr);
  QMetaObject::invokeMethod(popup, "open");
  ASSERT_TRUE(QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, 5000));
  auto* list = popup->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(list, nullptr);
  int entries = 0;
  std::function<void(QQuickItem*)> check = [&](QQuickItem* item) {
    if (item->inherits("QQuickText") && item->property("text").toString() == "系统内录 / 系统音频") {
      ++entries;
      EXPECT_FALSE(item->property("truncated").toBool()) << "the list entry is cut at " << item->width() << " px";
    }
    for (QQuickItem* child : item->childItems()) check(child);
  };
  check(list);
  EXPECT_EQ(entries, 1);
  QMetaObject::invokeMethod(popup, "close");
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(HistoryViewTest, ARecoveredTaskSaysInterruptedInChinese) {
  {
    // A run that ended without a finish; the task list finishes it.
    TaskManager root(out_);
    auto task = root.create_task(Json{{"audio_source", "microphone"}, {"model_id", "whisper-small"}});
    task->add_audio_chunk(std::string(3200, '\0'));
    ids_.push_back(task->task_id);
  }
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return (items().size()) == (3); }, 30000));
  QStringList texts;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    texts = texts_under(qobject_cast<QQuickItem*>(named("historyTaskList")));
    return texts.join("\n").contains("已中断");
  }, 5000)) << texts.join("\n").toStdString();
  EXPECT_FALSE(texts.join("\n").contains("interrupted"));
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(QString::fromStdString(ids_[2]))));
  const QString details = texts_under(view_).join("\n");
  EXPECT_TRUE(details.contains("状态: 已中断")) << details.toStdString();
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// Removing a model from the catalog hides no task made with it: the task is
// listed and its details name the model it was made with.
TEST_F(HistoryViewTest, ATaskWhoseModelTheCatalogNoLongerHoldsShowsItsDetails) {
  {
    TaskManager root(out_);
    auto task = root.create_task(
        Json{{"audio_source", "microphone"}, {"model_id", "whisper-huge"}, {"distribution", "pywhispercpp-ggml"}});
    task->add_audio_chunk(std::string(3200, '\0'));
    task->add_result("words of a removed model", "transcription", "en");
    root.finish_current_task("completed");
    ids_.push_back(task->task_id);
  }
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return (items().size()) == (3); }, 30000));
  click_row(QString::fromStdString(ids_[2]));
  const QString details = texts_under(view_).join("\n");
  EXPECT_EQ(view_->property("selectedId").toString().toStdString(), ids_[2]);
  EXPECT_TRUE(details.contains("模型: whisper-huge (pywhispercpp-ggml)")) << details.toStdString();
  EXPECT_TRUE(details.contains("words of a removed model")) << details.toStdString();
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(HistoryViewTest, WithoutATemplateTheViewLeadsToTheTemplates) {
  for (const QVariant& t : templates_.getTemplateList()) templates_.deleteTemplate(t.toMap()["id"].toString());
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return (items().size()) == (2); }, 30000));
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(QString::fromStdString(ids_[0]))));
  EXPECT_FALSE(named("historyRetranscribe")->property("enabled").toBool());
  auto* way_on = qobject_cast<QQuickItem*>(named("historyOpenTemplates"));
  ASSERT_NE(way_on, nullptr);
  EXPECT_TRUE(way_on->isVisible());
  QSignalSpy asked(view_, SIGNAL(openTemplatesRequested()));
  QMetaObject::invokeMethod(way_on, "clicked");
  EXPECT_EQ(asked.count(), 1);
  // With a template the way on is not needed.
  ASSERT_TRUE(save_template());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !way_on->isVisible(); }, 5000));
  EXPECT_TRUE(named("historyRetranscribe")->property("enabled").toBool());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(HistoryViewTest, WithoutATaskListTheViewSaysSoQuietly) {
  tasks_.reset();
  load();
  EXPECT_TRUE(items().isEmpty());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// Progress and outcome of a re-transcription belong to its task: another
// task's details show neither (only why the button is off), empty details
// show nothing, and a deleted task's outcome goes with it.
TEST_F(HistoryViewTest, ProgressAndOutcomeStayWithTheirTask) {
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 2; }, 30000));
  const QString first = QString::fromStdString(ids_[0]);
  const QString second = QString::fromStdString(ids_[1]);
  auto* bar = qobject_cast<QQuickItem*>(named("historyProgress"));
  auto* said = qobject_cast<QQuickItem*>(named("historyProgressText"));
  ASSERT_TRUE(bar && said);
  const auto text = [&] { return said->isVisible() ? said->property("text").toString() : QString(); };

  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(first)));
  QSignalSpy finished(tasks_.get(), &TaskListManager::retranscribeFinished);
  QMetaObject::invokeMethod(named("historyRetranscribe"), "clicked");
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate_entered() && text() == "正在识别 50%"; }, 10000)) << text().toStdString();
  EXPECT_TRUE(bar->isVisible());

  // Another task: no bar, no figure, only why re-transcription waits.
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(second)));
  EXPECT_FALSE(bar->isVisible());
  EXPECT_FALSE(text().contains("正在识别")) << text().toStdString();
  EXPECT_TRUE(text().contains("另一个任务正在重新转写")) << text().toStdString();
  // A search that leaves no task: empty details, nothing under them.
  named("historySearch")->setProperty("text", "没有这样的任务");
  QMetaObject::invokeMethod(named("historySearch"), "accepted");
  ASSERT_TRUE(items().isEmpty());
  EXPECT_TRUE(prop_map("detail").isEmpty());
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(text(), QString());
  named("historySearch")->setProperty("text", "");
  QMetaObject::invokeMethod(named("historySearch"), "accepted");
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(first)));
  EXPECT_TRUE(bar->isVisible());

  open_gate();
  ASSERT_TRUE(finished.wait(30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return text() == "重新转写完成"; }, 5000)) << text().toStdString();
  EXPECT_NE(said->property("color").value<QColor>(), QColor("#b00020"));
  // The task never re-transcribed says nothing of it.
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(second)));
  EXPECT_EQ(text(), QString());
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(first)));
  EXPECT_EQ(text(), "重新转写完成");

  // Deleted through its dialog: the outcome goes with the task.
  QMetaObject::invokeMethod(named("historyDeleteTask"), "clicked");
  QObject* dialog = named("historyDeleteDialog");
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 5000));
  QMetaObject::invokeMethod(dialog, "accept");
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 1; }, 5000));
  EXPECT_TRUE(prop_map("detail").isEmpty());
  EXPECT_EQ(text(), QString());
  EXPECT_FALSE(texts_under(view_).join("\n").contains("重新转写完成"));
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// The re-transcription's progress, its outcome (the longest one, a missing
// model, included) and the time of the last one keep rooms of their own: no
// control of the details, neither the results switch nor the results list,
// and not the task list beside move or change width when they come or go,
// nor from a task re-transcribed before to one that never was.
TEST_F(HistoryViewTest, ProgressAndOutcomeMoveNothing) {
  TaskManager(out_).save_full_transcription(
      ids_[0], Json{{"task_id", ids_[0]}, {"model_id", "whisper-small"}, {"full_text", "retranscribed words"},
                    {"segments", Json::array({Json{{"index", 1}, {"text", "retranscribed words"}}})}});
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 2; }, 30000));
  const QString first = QString::fromStdString(ids_[0]);
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(first)));
  QTest::qWait(50);
  ASSERT_TRUE(qobject_cast<QQuickItem*>(named("historyResultTabs"))->isVisible());
  const std::vector<const char*> controls = {"historyTaskList",      "historyDescription", "historySaveDescription",
                                             "historyDeleteTask",    "historyRetranscribe", "historyLiveResults",
                                             "historyRetranscribedResults", "historyResults"};
  const auto box = [&](const char* name) {
    auto* control = qobject_cast<QQuickItem*>(named(name));
    return control ? QRectF(control->mapToScene(QPointF(0, 0)), control->size()) : QRectF();
  };
  std::vector<QRectF> before;
  for (const char* c : controls) before.push_back(box(c));
  const auto expect_in_place = [&](const char* when, size_t count) {
    QTest::qWait(50);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(box(controls[i]), before[i]) << controls[i] << " " << when;
  };
  auto* said = qobject_cast<QQuickItem*>(named("historyProgressText"));
  ASSERT_NE(said, nullptr);

  QSignalSpy finished(tasks_.get(), &TaskListManager::retranscribeFinished);
  QMetaObject::invokeMethod(named("historyRetranscribe"), "clicked");
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate_entered() && said->property("text").toString() == "正在识别 50%"; },
                              10000));
  ASSERT_TRUE(qobject_cast<QQuickItem*>(named("historyProgress"))->isVisible());
  expect_in_place("while the bar shows", controls.size());
  open_gate();
  ASSERT_TRUE(finished.wait(30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return said->property("text").toString() == "重新转写完成"; }, 5000));
  expect_in_place("with the outcome", controls.size());

  // The longest outcome: a missing model, with the way to the models view.
  *engine_failure_ = [](const RetranscribeOptions&) {
    throw voxmill::ModelNotInstalledError("模型 `whisper-small` 的分发 `pywhispercpp-ggml` 尚未安装。", "whisper-small",
                                          "pywhispercpp-ggml", "asr", "Whisper Small");
  };
  QSignalSpy refused(tasks_.get(), &TaskListManager::retranscribeFinished);
  QMetaObject::invokeMethod(named("historyRetranscribe"), "clicked");
  ASSERT_TRUE(refused.wait(30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<QQuickItem*>(named("historyGoToModels"))->isVisible(); },
                              5000));
  expect_in_place("with the missing model said", controls.size());

  // A task never re-transcribed: no switch, the rest where it was.
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(QString::fromStdString(ids_[1]))));
  EXPECT_FALSE(qobject_cast<QQuickItem*>(named("historyResultTabs"))->isVisible());
  expect_in_place("for a task never re-transcribed", 5);
  EXPECT_EQ(box("historyResults"), before.back());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// The outcome that a model is missing goes once that model is installed (from
// the models view, say), with its way to the models view.
TEST_F(HistoryViewTest, AMissingModelOutcomeGoesOnceTheModelIsInstalled) {
  sonara::testing::ModelHubEnv models;
  ModelManager manager(ModelManagerOptions{&models.mm, nullptr, std::chrono::seconds(10)});
  ASSERT_TRUE(manager.refreshModelCatalog());
  host_.set("ModelManager", &manager);
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 2; }, 30000));
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(QString::fromStdString(ids_[0]))));
  *engine_failure_ = [](const RetranscribeOptions&) {
    throw voxmill::ModelNotInstalledError("模型 `whisper-small` 的分发 `pywhispercpp-ggml` 尚未安装。", "whisper-small",
                                          "pywhispercpp-ggml", "asr", "Whisper Small");
  };
  auto* said = qobject_cast<QQuickItem*>(named("historyProgressText"));
  auto* to_models = qobject_cast<QQuickItem*>(named("historyGoToModels"));
  ASSERT_TRUE(said && to_models);
  QSignalSpy finished(tasks_.get(), &TaskListManager::retranscribeFinished);
  QMetaObject::invokeMethod(named("historyRetranscribe"), "clicked");
  ASSERT_TRUE(finished.wait(30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return to_models->isVisible(); }, 5000));
  EXPECT_TRUE(said->property("text").toString().contains("Whisper Small")) << said->property("text").toString().toStdString();

  // The list told again with the model still missing: the outcome holds.
  ASSERT_TRUE(manager.refreshModelCatalog());
  QTest::qWait(100);
  EXPECT_TRUE(to_models->isVisible());
  EXPECT_TRUE(said->property("text").toString().contains("Whisper Small"));

  // Installed as the models view installs it.
  models.hub.add_file(sonara::testing::kWhisperRepo, sonara::testing::kWhisperFile, std::string(4096, 'w'));
  models.mm.download_model("whisper-small", {.distribution = "pywhispercpp-ggml"});
  ASSERT_TRUE(manager.refreshModelCatalog());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !to_models->isVisible(); }, 5000));
  EXPECT_EQ(said->property("text").toString(), QString());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// Refusals and failures of a re-transcription read as failures (red), each
// with its own cause; a missing model is named and the way to the models view
// offered with that model.
TEST_F(HistoryViewTest, FailuresAreRedAndAMissingModelLeadsToTheModelsView) {
  TaskTemplate llm;
  llm.name = "LLM 翻译";
  llm.model_id = "whisper-small";
  llm.distribution = "pywhispercpp-ggml";
  llm.engine = "pywhispercpp";
  llm.translator_type = "llm:abc";
  ASSERT_TRUE(templates_.save_template("", llm));
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return items().size() == 2; }, 30000));
  QMetaObject::invokeMethod(view_, "select", Q_ARG(QVariant, QVariant(QString::fromStdString(ids_[0]))));
  auto* said = qobject_cast<QQuickItem*>(named("historyProgressText"));
  auto* to_models = qobject_cast<QQuickItem*>(named("historyGoToModels"));
  QObject* box = named("historyTemplate");
  ASSERT_TRUE(said && to_models && box);
  const QVariantList list = ViewHost::plain(box->property("model")).toList();
  auto index_of = [&](const QString& name) {
    for (int i = 0; i < list.size(); ++i)
      if (ViewHost::plain(list[i]).toMap().value("name") == name) return i;
    return -1;
  };

  struct Case {
    const char* name;
    const char* tpl;
    bool translate;
    std::function<void(const RetranscribeOptions&)> engine;
    QString message;
    bool offers_models;
  };
  const Case cases[] = {
      {"the model is not installed", "会议", false,
       [](const RetranscribeOptions&) {
         throw voxmill::ModelNotInstalledError("模型 `whisper-small` 的分发 `pywhispercpp-ggml` 尚未安装。",
                                               "whisper-small", "pywhispercpp-ggml", "asr", "Whisper Small");
       },
       "语音识别模型 Whisper Small（pywhispercpp-ggml）未安装，无法重新转写。请前往模型页下载后再试。", true},
      {"the translator has no key", "LLM 翻译", true, nullptr,
       "LLM 翻译器“本地模型”缺少 API 密钥，请先在翻译器设置中填写密钥", false},
      {"the task is still recording", "会议", false,
       [](const RetranscribeOptions& o) { throw RuntimeError("任务正在录制，无法重新转写: " + o.task_id); },
       "重新转写失败: 任务正在录制，无法重新转写: " + QString::fromStdString(ids_[0]), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *engine_failure_ = c.engine;
    const int at = index_of(QString::fromUtf8(c.tpl));
    ASSERT_GE(at, 0);
    box->setProperty("currentIndex", at);
    named("historyTranslate")->setProperty("checked", c.translate);
    QSignalSpy finished(tasks_.get(), &TaskListManager::retranscribeFinished);
    QMetaObject::invokeMethod(named("historyRetranscribe"), "clicked");
    ASSERT_TRUE(finished.wait(30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return said->property("text").toString() == c.message; }, 5000))
        << said->property("text").toString().toStdString();
    EXPECT_TRUE(said->isVisible());
    EXPECT_EQ(said->property("color").value<QColor>(), QColor("#b00020"));
    EXPECT_EQ(to_models->isVisible(), c.offers_models);
    if (c.offers_models) {
      host_.window()->grabWindow().save(QCoreApplication::applicationDirPath() + "/history-missing-model.png");
      QSignalSpy asked(view_, SIGNAL(openModelsRequested(QVariant)));
      QMetaObject::invokeMethod(to_models, "clicked");
      ASSERT_EQ(asked.count(), 1);
      const QVariantMap model = ViewHost::plain(asked.at(0).at(0)).toMap();
      EXPECT_EQ(model.value("model_id").toString(), "whisper-small");
      EXPECT_EQ(model.value("distribution").toString(), "pywhispercpp-ggml");
    }
  }
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

}  // namespace
}  // namespace sonara::gui
