// The interface's model manager: listing and status over a temporary data
// folder with the shipped catalog, downloads from the test hub on 127.0.0.1
// with progress, failures, one download at a time, cancelling, removal.
#include "sonara_gui/core/weightdesk.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTranslator>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/httpclient.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/core/weightlist.h"
#include "sonara_gui/utils/slotguard.h"
#include "sonara_gui/utils/stallwatch.h"
#include "support/modelhubenv.h"
#include "support/testhub.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using sonara::testing::ScopedEnv;
using sonara::testing::TestHub;
using voxmill::ProgressPair;

using sonara::testing::kWhisperFile;
using sonara::testing::kWhisperRepo;

// The seed is fixed, so one size gives the same bytes in every run and a size or hash mismatch can
// be repeated. Tests keep the returned string to compare it with the file on disk.
std::string random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// ---- the plain parts ----------------------------------------------------------

TEST(DownloadProgressThrottleTest, OneStepPerStatusChangeOrWholePercentRisen) {
  // One call of feed(). The payload is either a byte pair or a Json record, and the throttle has
  // to accept both.
  struct Report {
    std::string status;
    weightkit::ProgressPayload payload;
  };
  const Json rec = Json{{"model_id", "m"}};
  // Of these 13 reports 8 become steps. 400 of 2000 is only 20 %, below the 50 % already shown, so
  // it is dropped. 1020 of 2000 is 51 % and passes. 3000 of 2000 would be 150 % and is held at
  // 100.
  const std::vector<Report> reports = {
      {"resolving", rec},
      {"downloading_started", rec},
      {"downloading", ProgressPair{0, 1000}},
      {"downloading_detail", Json{{"current_size", 0}, {"target_size", 1000}}},
      {"downloading", ProgressPair{5, 1000}},     // 0.5 %: nothing new
      {"downloading", ProgressPair{10, 1000}},    // 1 %
      {"downloading", ProgressPair{19, 1000}},    // still 1 %
      {"downloading", ProgressPair{500, 1000}},   // 50 %
      {"downloading", ProgressPair{400, 2000}},   // the target grew: the bar stays
      {"downloading", ProgressPair{1020, 2000}},  // 51 %
      {"downloading", ProgressPair{5, 0}},        // no total: stays
      {"downloading", ProgressPair{3000, 2000}},  // past the total: 100 at most
      {"finished", rec},
  };
  // The "downloading_detail" report must also leave the remembered status alone. If it replaced
  // it, the 5 of 1000 that follows would count as a status change and give a second
  // {"downloading", 0}.
  const std::vector<DownloadProgressStep> want = {
      {"resolving", 0}, {"downloading_started", 0}, {"downloading", 0},   {"downloading", 1},
      {"downloading", 50}, {"downloading", 51},     {"downloading", 100}, {"finished", 100},
  };
  DownloadProgressThrottle t;
  std::vector<DownloadProgressStep> got;
  // feed() returns an empty optional when there is nothing new to show, so got holds just the
  // steps that would reach the interface, in order.
  for (const auto& r : reports) {
    if (auto s = t.feed(r.status, r.payload)) got.push_back(*s);
  }
  EXPECT_EQ(got, want);

  // A failure keeps the percent reached and is always shown.
  DownloadProgressThrottle failing;
  // The result is not needed here; the call only brings the throttle to 30 %. The error payload
  // below has no byte counts, so the 30 has to come from this remembered state.
  failing.feed("downloading", ProgressPair{30, 100});
  auto step = failing.feed("error", Json{{"message", "x"}});
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*step, (DownloadProgressStep{"error", 30}));
}

TEST(ModelRowTest, EngineRowsBecomeDisplayRows) {
  // A full engine row that each case patches. Its distribution equals default_distribution, which
  // is why the unpatched row has "default" true and the case with "sherpa-onnx-whisper" has it
  // false.
  Json base = Json{{"model_id", "whisper-small"},
                   {"kind", "asr"},
                   {"family", "whisper"},
                   {"display_name", "Whisper Small"},
                   {"description", "说明"},
                   {"default_distribution", "pywhispercpp-ggml"},
                   {"distribution", "pywhispercpp-ggml"},
                   {"engine", "pywhispercpp"},
                   {"artifact_size", nullptr},
                   {"installed", false},
                   {"status", "not_installed"},
                   {"last_error", nullptr}};
  struct Case {
    const char* name;
    Json patch;
    Json want;  // the fields to check
  };
  // An installed model's folder: 3 MB and 5 bytes in two files, one nested.
  sonara::testing::TempDir model_dir;
  // 3 * 1024 * 1024 + 5 = 3145733 bytes in total. The odd 5 bytes lie in a subfolder, so a
  // measurement that skips nested folders gives a different number.
  sonara::testing::write_file(model_dir / "model.bin", std::string(3 * 1024 * 1024, 'm'));
  sonara::testing::write_file(model_dir / "tokens" / "vocab.txt", "abcde");
  // "failed" and "cancelled" both arrive with status "error"; last_error alone tells them apart. A
  // cancelled download keeps a status of its own, any other failure here falls back to
  // "not_installed". The size cases fix the precedence: a catalog size wins, the disk is measured
  // only for an installed model without one, and a folder that is gone counts as 0 rather than
  // throwing.
  const Case cases[] = {
      {"unknown size", Json::object(),
       Json{{"size", 0}, {"size_text", ""}, {"default", true}, {"installed", false}, {"percent", 0}, {"last_error", ""}}},
      {"size and other distribution",
       Json{{"artifact_size", 1807522}, {"distribution", "sherpa-onnx-whisper"}},
       Json{{"size", 1807522}, {"size_text", "2 MB"}, {"default", false}}},
      {"installed", Json{{"installed", true}, {"status", "installed"}},
       Json{{"installed", true}, {"status", "installed"}, {"percent", 100}}},
      // Said once when it happened, not kept on the row.
      {"failed", Json{{"status", "error"}, {"last_error", Json{{"code", "download_failed"}, {"message", "下载失败: 500"}}}},
       Json{{"installed", false}, {"status", "not_installed"}, {"last_error", ""}}},
      {"cancelled", Json{{"status", "error"}, {"last_error", Json{{"message", "下载失败: 下载已取消。"}}}},
       Json{{"installed", false}, {"status", "cancelled"}}},
      {"negative size", Json{{"artifact_size", -5}}, Json{{"size", 0}, {"size_text", ""}}},
      {"installed without a catalog size is measured on disk",
       Json{{"installed", true}, {"install_dir", model_dir.path().string()}}, Json{{"size", 3 * 1024 * 1024 + 5}}},
      {"installed with a catalog size keeps it",
       Json{{"installed", true}, {"artifact_size", 1807522}, {"install_dir", model_dir.path().string()}},
       Json{{"size", 1807522}}},
      {"not installed is not measured", Json{{"install_dir", model_dir.path().string()}}, Json{{"size", 0}}},
      {"installed folder gone", Json{{"installed", true}, {"install_dir", "/nonexistent/model"}}, Json{{"size", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case patches a fresh copy, so no case sees the fields of the one before. update()
    // replaces the keys named in the patch and keeps the rest of base.
    Json in = base;
    in.update(c.patch);
    const Json row = make_model_row(in);
    // Only the keys in want are compared, so a case names the fields it is about and the others
    // stay unchecked.
    for (auto it = c.want.begin(); it != c.want.end(); ++it) {
      SCOPED_TRACE(it.key());
      EXPECT_EQ(row[it.key()], it.value());
    }
  }
  // Key order is what QML-side code and tests rely on.
  std::vector<std::string> keys;
  const Json row = make_model_row(base);
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model_id", "display_name", "description", "kind", "family",
                                            "distribution", "engine", "default", "size", "size_text", "installed",
                                            "status", "downloading", "percent", "last_error"}));
  // A row without "installed" is an error and is not read as false. The optional keys are treated
  // otherwise: the translation test below builds rows from just model_id, the two texts and
  // "installed".
  Json broken = base;
  broken.erase("installed");
  EXPECT_THROW(make_model_row(broken), KeyError);
}

TEST(ModelRowTest, NamesAndDescriptionsGoThroughTheCatalogTranslations) {
  // Translates every text of the context "ModelCatalog" to "译:" + text.
  class CatalogTranslator : public QTranslator {
   public:
    // For any other context this returns a null string, which Qt takes as "no translation here",
    // and the source text is used.
    QString translate(const char* context, const char* source, const char*, int) const override {
      if (std::string(context) != "ModelCatalog") return {};
      return QString::fromUtf8("译:") + QString::fromUtf8(source);
    }
    // A QTranslator with no loaded file counts as empty, and installTranslator() returns false for
    // an empty one. Without this override the assertion below would fail.
    bool isEmpty() const override { return false; }
  } translator;
  ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
  // The shipped catalog's own texts are translated; a text of a catalog the
  // user refreshed from elsewhere is not.
  const Json row = make_model_row(Json{{"model_id", "whisper-small"},
                                       {"display_name", "Whisper Small"},
                                       {"description", "OpenAI Whisper small 多语言语音识别模型。"},
                                       {"installed", false}});
  // The translator would change any text it is asked for in this context. That these texts come
  // back unchanged therefore shows that make_model_row() did not ask for them.
  const Json other = make_model_row(Json{{"model_id", "mine"},
                                         {"display_name", "My Model"},
                                         {"description", "自己加的模型。"},
                                         {"installed", false}});
  // The rows hold finished text, so the translator is needed only while they are built. It is
  // taken out before the checks so that it does not reach the tests that follow.
  QCoreApplication::removeTranslator(&translator);
  EXPECT_EQ(row["display_name"], "译:Whisper Small");
  EXPECT_EQ(row["description"], "译:OpenAI Whisper small 多语言语音识别模型。");
  EXPECT_EQ(other["display_name"], "My Model");
  EXPECT_EQ(other["description"], "自己加的模型。");
}

TEST(ModelRowTest, RowsGroupPerModelInFirstSeenOrder) {
  // Just the fields this test needs for grouping. The name is the id plus "!", which shows that
  // the group takes its name from display_name and not from model_id.
  auto row = [](std::string id, std::string dist, bool installed) {
    return Json{{"model_id", id}, {"display_name", id + "!"}, {"distribution", dist}, {"installed", installed},
                {"downloading", false}};
  };
  // "b" comes first and again last, with "a" between. The result has to be b with x and z, then a
  // with y: neither sorted by name nor limited to neighbouring rows.
  const auto models = group_model_rows({row("b", "x", false), row("a", "y", false), row("b", "z", true)});
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["model_id"], "b");
  EXPECT_EQ(models[0]["display_name"], "b!");
  // x is not installed and z is, so one installed distribution is enough for the model to count as
  // installed, even when it is not the first.
  EXPECT_EQ(models[0]["installed"], true);
  ASSERT_EQ(models[0]["distributions"].size(), 2u);
  EXPECT_EQ(models[0]["distributions"][1]["distribution"], "z");
  EXPECT_EQ(models[1]["model_id"], "a");
  EXPECT_EQ(models[1]["installed"], false);
}

// ---- the Qt object over a temporary data folder and the test hub ----------

class ModelManagerTest : public ::testing::Test {
 protected:
  fs::path models_root() const { return env_.models_root(); }

  // The row of one distribution, as QML reads it.
  QVariantMap row_of(const std::string& model_id, const std::string& dist, const QString& kind = "asr") {
    // Fetches the list anew on each call, so a test sees the state at that moment and not an
    // earlier copy.
    for (const QVariant& v : manager_->getDownloadableModels(kind)) {
      const QVariantMap m = v.toMap();
      if (m["model_id"].toString().toStdString() == model_id && m["distribution"].toString().toStdString() == dist) {
        return m;
      }
    }
    // No such row gives an empty map, in which every key reads as false or empty text. Tests that
    // expect a false value therefore often check the status text as well, which an empty map
    // cannot satisfy.
    return {};
  }

  // Serves a whisper model slowly enough that the download takes over a second.
  std::string serve_whisper(size_t bytes = 2 * 1024 * 1024, bool paced = true) {
    // With the defaults, 2 MiB in pieces of 32 KiB are 64 pieces, and 64 pauses of 20 ms make
    // about 1.3 s. A test that changes the size changes the duration in proportion.
    std::string data = random_bytes(bytes);
    hub_.add_file(kWhisperRepo, kWhisperFile, data);
    if (paced) hub_.pace_file(kWhisperRepo, kWhisperFile, 32 * 1024, std::chrono::milliseconds(20));
    return data;
  }

  // Waits for the download's end; its arguments.
  QList<QVariant> wait_finished(QSignalSpy& finished) {
    // finished.wait() runs the event loop, which delivers signals coming from other threads. It
    // waits in slices of 200 ms so that the deadline is looked at in between, and a signal
    // recorded before the call ends the loop at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (finished.count() == 0 && std::chrono::steady_clock::now() < deadline) finished.wait(200);
    if (finished.count() == 0) {
      // The empty list makes the callers' ASSERT_EQ(end.size(), 3) stop the test before any
      // argument is read.
      ADD_FAILURE() << "the download did not end";
      return {};
    }
    // Taking the entry out leaves the spy empty, so the same spy can wait for a second download.
    return finished.takeFirst();
  }

  // The order of these members matters. manager_ gets pointers to mm_ and notices_, so it has to
  // be created after them and, being last, is destroyed first. hub_ and mm_ are references into
  // env_ and need it to come before them.
  sonara::testing::ModelHubEnv env_;
  TestHub& hub_ = env_.hub;
  weightkit::ModelManagement& mm_ = env_.mm;
  UserNotices notices_;
  // Connected before the manager exists and kept for the whole test, so the counts checked later
  // are running totals unless a test clears the spy.
  QSignalSpy notice_spy_{&notices_, &UserNotices::noticePosted};
  std::unique_ptr<ModelManager> manager_ =
      std::make_unique<ModelManager>(ModelManagerOptions{&mm_, &notices_, std::chrono::seconds(10)});
};

TEST_F(ModelManagerTest, ListsTheCatalogsDownloadableModelsWithTheirState) {
  // QSignalSpy::wait() succeeds only if a signal arrives during the wait. The check after the
  // refresh therefore also requires modelsChanged to come through the event loop, after
  // refreshModelCatalog() has returned.
  QSignalSpy changed(manager_.get(), &ModelManager::modelsChanged);
  ASSERT_TRUE(manager_->refreshModelCatalog());
  EXPECT_TRUE(fs::exists(env_.tmp.path() / "data" / "model_catalog.json"));
  EXPECT_TRUE(changed.wait(5000));

  // The same rows, in the same order, as the engine's listing of the kind.
  const auto engine_rows = mm_.list_downloadable_models("asr");
  const QVariantList rows = manager_->getDownloadableModels("asr");
  ASSERT_EQ(static_cast<size_t>(rows.size()), engine_rows.size());
  // A lower bound, so that two empty or nearly empty lists cannot pass as equal.
  ASSERT_GE(rows.size(), 5);
  for (qsizetype i = 0; i < rows.size(); ++i) {
    const QVariantMap r = rows[i].toMap();
    SCOPED_TRACE(r["model_id"].toString().toStdString() + "/" + r["distribution"].toString().toStdString());
    EXPECT_EQ(r["model_id"].toString().toStdString(), engine_rows[i]["model_id"]);
    EXPECT_EQ(r["distribution"].toString().toStdString(), engine_rows[i]["distribution"]);
    EXPECT_EQ(r["kind"].toString(), "asr");
    EXPECT_EQ(r["display_name"].toString().toStdString(), engine_rows[i]["display_name"]);
    EXPECT_FALSE(r["description"].toString().isEmpty());
    EXPECT_FALSE(r["engine"].toString().isEmpty());
    // The data folder is new for each test, so nothing in it can be installed yet.
    EXPECT_FALSE(r["installed"].toBool());
    EXPECT_EQ(r["status"].toString(), "not_installed");
    EXPECT_FALSE(r["downloading"].toBool());
  }
  const QVariantList vad = manager_->getDownloadableModels("vad");
  ASSERT_EQ(vad.size(), 1);
  EXPECT_EQ(vad[0].toMap()["model_id"].toString(), "silero-vad-v4");
  EXPECT_EQ(vad[0].toMap()["size_text"].toString(), "2 MB");
  // An empty kind means no filter: the asr rows plus the single vad row. A further kind in the
  // shipped catalog would break this sum.
  EXPECT_EQ(manager_->getDownloadableModels("").size(), rows.size() + 1);

  // Per model: whisper-small carries its three distributions.
  const QVariantList models = manager_->getModels("asr");
  // Without this flag the loop would pass silently if whisper-small were not in the list at all.
  bool found = false;
  for (const QVariant& v : models) {
    const QVariantMap m = v.toMap();
    if (m["model_id"].toString() != "whisper-small") continue;
    found = true;
    EXPECT_EQ(m["display_name"].toString(), "Whisper Small");
    EXPECT_EQ(m["distributions"].toList().size(), 3);
    EXPECT_FALSE(m["installed"].toBool());
  }
  EXPECT_TRUE(found);

  const QVariantMap status = manager_->getModelStatus("whisper-small", "pywhispercpp-ggml");
  // The status is wider than the 15 keys of a display row. The exact count makes an added or lost
  // field show up here.
  EXPECT_EQ(status.size(), 21);
  EXPECT_EQ(status["model_id"].toString(), "whisper-small");
  EXPECT_EQ(status["distribution"].toString(), "pywhispercpp-ggml");
  EXPECT_FALSE(status["installed"].toBool());
  EXPECT_EQ(notice_spy_.count(), 0);

  // An unknown model is a notice, not a crash or an empty success.
  EXPECT_TRUE(manager_->getModelStatus("no-such-model").isEmpty());
  ASSERT_EQ(notice_spy_.count(), 1);
  EXPECT_TRUE(notice_spy_.at(0).at(0).toString().startsWith("读取模型状态失败: "));
}

TEST_F(ModelManagerTest, ListsFromAnotherThreadAndBeforeAnyRefresh) {
  // Nothing refreshed yet: the first list reads the catalog itself.
  EXPECT_FALSE(manager_->catalog().loaded());
  // Nothing was loaded before this call, so a list that is not empty proves that the read happens
  // on demand.
  EXPECT_FALSE(manager_->getDownloadableModels("asr").isEmpty());

  // The start-up preload calls these on its own thread while the GUI reads.
  QSignalSpy changed(manager_.get(), &ModelManager::modelsChanged);
  // Atomic because the preload thread writes them while the main thread is running.
  std::atomic<bool> ok{false};
  std::atomic<int> preload_rows{0};
  std::thread preload([&] {
    bool all = true;
    for (int i = 0; i < 20; ++i) {
      // The refresh stands on the left of && so that it runs in all 20 rounds; the other way
      // round, one failure would skip the rest.
      all = manager_->refreshModelCatalog() && all;
      preload_rows = static_cast<int>(manager_->getDownloadableModels("asr").size());
    }
    ok = all;
  });
  // These reads overlap with the refreshes on the other thread. None of them may see an empty
  // list, not even while the catalog is being replaced.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(manager_->getDownloadableModels("asr").isEmpty());
  // ok is set only after the last round, so it may be read only after the join.
  preload.join();
  EXPECT_TRUE(ok);
  EXPECT_GT(preload_rows.load(), 0);
  EXPECT_TRUE(changed.wait(5000));  // delivered on this (the GUI) thread
  EXPECT_EQ(notice_spy_.count(), 0);
}

TEST_F(ModelManagerTest, DownloadsFromTheHubWithThrottledProgressAndRemoves) {
  const std::string bytes = serve_whisper();
  // The spies are connected before the download starts, because the first progress signals could
  // otherwise be missed.
  QSignalSpy progress(manager_.get(), &ModelManager::downloadProgress);
  QSignalSpy finished(manager_.get(), &ModelManager::downloadFinished);
  QSignalSpy changed(manager_.get(), &ModelManager::modelsChanged);
  // Started before downloadModel(), so the time that call itself takes on the GUI thread is
  // measured too.
  GuiStallWatch watch;
  watch.start();

  // True means only that the download was started. How it ended comes later with downloadFinished.
  ASSERT_TRUE(manager_->downloadModel("whisper-small", "pywhispercpp-ggml"));
  EXPECT_TRUE(manager_->isDownloading());
  EXPECT_EQ(manager_->downloadingModelId(), "whisper-small");
  EXPECT_TRUE(row_of("whisper-small", "pywhispercpp-ggml")["downloading"].toBool());

  // One download at a time; the running model cannot be removed.
  EXPECT_FALSE(manager_->downloadModel("silero-vad-v4", "silero-onnx"));
  ASSERT_EQ(notice_spy_.count(), 1);
  EXPECT_TRUE(notice_spy_.at(0).at(0).toString().contains("正在下载"));
  EXPECT_FALSE(manager_->removeModel("whisper-small", "pywhispercpp-ggml"));
  // Each refusal posts one notice. The total stays at 2 for the rest of the test: neither the
  // successful download nor the removal may add one.
  EXPECT_EQ(notice_spy_.count(), 2);

  const auto started = std::chrono::steady_clock::now();
  const QList<QVariant> end = wait_finished(finished);
  const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Stopped before the checks, so that reading and comparing the file does not count as a stall.
  watch.stop();
  // The three arguments are the model id, whether it succeeded, and a text: the path of the
  // installed file on success, the message for the user on failure.
  ASSERT_EQ(end.size(), 3);
  EXPECT_EQ(end[0].toString(), "whisper-small");
  ASSERT_TRUE(end[1].toBool()) << end[2].toString().toStdString();
  const fs::path entry = end[2].toString().toStdString();
  EXPECT_EQ(entry, models_root() / "whisper-small" / "pywhispercpp-ggml" / "payload" / kWhisperFile);
  EXPECT_EQ(sonara::testing::read_file(entry), bytes);
  EXPECT_FALSE(manager_->isDownloading());
  // The file was fetched once; neither the refused requests nor the end of the download caused
  // another transfer.
  EXPECT_EQ(hub_.download_count(kWhisperRepo, kWhisperFile), 1);

  // Progress: every signal on its own, rising, ending at 100 % "finished".
  ASSERT_GE(progress.count(), 4);
  // Starts below 0 so that the first signal, at 0 %, counts as a rise.
  int last = -1;
  QString last_status;
  int downloading = 0;
  for (const auto& args : progress) {
    EXPECT_EQ(args[0].toString(), "whisper-small");
    const int percent = args[1].toInt();
    const QString status = args[2].toString();
    EXPECT_GE(percent, last);
    // Two signals in a row with the same percent and status would mean that the throttle let a
    // repeat through.
    EXPECT_TRUE(percent > last || status != last_status) << percent << " " << status.toStdString();
    if (status == "downloading") ++downloading;
    last = percent;
    last_status = status;
  }
  EXPECT_GE(downloading, 2);
  EXPECT_EQ(last, 100);
  EXPECT_EQ(last_status, "finished");
  EXPECT_GE(changed.count(), 1);

  std::cout << "[ figure ] download of " << bytes.size() << " bytes took " << took_s
            << " s; longest GUI-thread stall " << watch.max_stall_ms() << " ms (" << watch.max_blocked_ms()
            << " ms without waits for a processor, " << watch.max_busy_ms() << " ms of its own processor time) over "
            << watch.ticks()
            << " ticks; " << progress.count() << " progress signals" << std::endl;
  // Puts the figure into the test's XML report, where it can be compared between runs.
  RecordProperty("gui_max_stall_ms", std::to_string(watch.max_stall_ms()));
  // The pacing alone takes about 1.3 s. A shorter time would mean that the download was not slowed
  // down, and the stall figures would then say little about a long transfer.
  EXPECT_GT(took_s, 1.0);
  // The limit is on the GUI thread's own processor time, not on the whole stall, so a busy machine
  // that gives the thread no processor does not fail the test.
  EXPECT_LT(watch.max_busy_ms(), 250.0);

  const QVariantMap row = row_of("whisper-small", "pywhispercpp-ggml");
  EXPECT_TRUE(row["installed"].toBool());
  EXPECT_EQ(row["status"].toString(), "installed");
  EXPECT_FALSE(row["downloading"].toBool());
  EXPECT_TRUE(manager_->getModelStatus("whisper-small", "pywhispercpp-ggml")["installed"].toBool());
  EXPECT_EQ(notice_spy_.count(), 2);

  // Removal: the files go and the row says so.
  changed.clear();
  // The files and the row are checked right after the call, so the removal must be complete when
  // it returns. Only the modelsChanged signal may come later.
  EXPECT_TRUE(manager_->removeModel("whisper-small", "pywhispercpp-ggml"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(row_of("whisper-small", "pywhispercpp-ggml")["installed"].toBool());
  EXPECT_TRUE(changed.wait(5000));
  // Removing what is not installed says false without a notice.
  EXPECT_FALSE(manager_->removeModel("whisper-small", "pywhispercpp-ggml"));
  EXPECT_EQ(notice_spy_.count(), 2);
}

TEST_F(ModelManagerTest, FilesDeletedBehindTheStateFileShowAsNotInstalled) {
  // Small and not paced, since this test needs only the installed result and not a running
  // transfer.
  serve_whisper(64 * 1024, /*paced=*/false);
  QSignalSpy finished(manager_.get(), &ModelManager::downloadFinished);
  ASSERT_TRUE(manager_->downloadModel("whisper-small", "pywhispercpp-ggml"));
  const QList<QVariant> end = wait_finished(finished);
  ASSERT_EQ(end.size(), 3);
  ASSERT_TRUE(end[1].toBool());
  // A precondition: without it the "not_installed" below could simply mean that the model never
  // was installed.
  ASSERT_TRUE(row_of("whisper-small", "pywhispercpp-ggml")["installed"].toBool());

  // Deletes the model's folder directly, without going through the manager, which learns of it
  // only by looking at the disk.
  fs::remove_all(models_root() / "whisper-small");
  ASSERT_TRUE(manager_->refreshModelCatalog());
  const QVariantMap row = row_of("whisper-small", "pywhispercpp-ggml");
  EXPECT_FALSE(row["installed"].toBool());
  EXPECT_EQ(row["status"].toString(), "not_installed");
  // The engine recorded it too: the command line agrees.
  EXPECT_FALSE(mm_.get_model_install_status("whisper-small", {.distribution = "pywhispercpp-ggml"})["installed"]
                   .get<bool>());
}

TEST_F(ModelManagerTest, FailedDownloadsSayTheReasonOnceAndInstallNothing) {
  struct Case {
    const char* name;
    // Runs after the file has been added to the hub and before the download starts, so it can
    // change how an existing file is served.
    std::function<void(TestHub&)> break_hub;
    const char* message;  // what the user reads, whole or its beginning
  };
  const Case cases[] = {
      {"server error", [](TestHub& h) { h.fail_file(kWhisperRepo, kWhisperFile, 500); },
       "下载失败: 服务器出错，请稍后重试 (HTTP 500)"},
      {"bad sha256", [](TestHub& h) { h.set_listed_sha256(kWhisperRepo, kWhisperFile, std::string(64, 'a')); },
       "下载失败: 文件"},
      {"unknown repository", [](TestHub&) {}, "下载失败: "},
  };
  // The manager is the same for all cases, so each case after the first also shows that a failed
  // download does not block the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A hub of its own for each case, so that a fault set in one does not carry over. It is
    // declared before the ScopedEnv that points to it and therefore outlives it.
    TestHub hub;
    // The last case leaves the hub empty, which is what makes the repository unknown to it.
    if (std::string(c.name) != "unknown repository") hub.add_file(kWhisperRepo, kWhisperFile, random_bytes(4096));
    c.break_hub(hub);
    ScopedEnv domain("MODELSCOPE_DOMAIN", hub.url());
    notice_spy_.clear();
    LogCapture log(logger());
    QSignalSpy finished(manager_.get(), &ModelManager::downloadFinished);

    ASSERT_TRUE(manager_->downloadModel("whisper-small", "pywhispercpp-ggml"));
    const QList<QVariant> end = wait_finished(finished);
    ASSERT_EQ(end.size(), 3);
    EXPECT_FALSE(end[1].toBool());
    const std::string message = end[2].toString().toStdString();
    // rfind() with position 0 matches only at the very start, so this is a "starts with" check.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    // One sentence: no address, no raw reply of the hub.
    EXPECT_EQ(message.find("http://"), std::string::npos) << message;
    // A brace would be the beginning of the hub's JSON reply.
    EXPECT_EQ(message.find('{'), std::string::npos) << message;
    // Said once, by the view that asked; no notice repeats it.
    EXPECT_EQ(notice_spy_.count(), 0);
    // The technical chain is in the log.
    const auto errors = log.messages_at(LogLevel::kError);
    // Exactly one error entry for each failure; the assertion also keeps errors[0] below from
    // reading an empty list.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("下载模型失败: whisper-small / pywhispercpp-ggml: ", 0), 0u) << errors[0];

    // The row does not keep the failure.
    const QVariantMap row = row_of("whisper-small", "pywhispercpp-ggml");
    EXPECT_FALSE(row["installed"].toBool());
    EXPECT_EQ(row["status"].toString(), "not_installed");
    EXPECT_TRUE(row["last_error"].toString().isEmpty());
    EXPECT_FALSE(manager_->getModelStatus("whisper-small", "pywhispercpp-ggml")["installed"].toBool());
    // This matters most for the wrong sha256: there the hub delivers the whole file, and it still
    // must not appear under its final name.
    EXPECT_FALSE(fs::exists(models_root() / "whisper-small" / "pywhispercpp-ggml" / "payload" / kWhisperFile));
    EXPECT_FALSE(manager_->isDownloading());
  }
}

// A hub whose listing asks for what the file system refuses (a file, then a
// file below it): the user reads one Chinese sentence with the cause; the
// library's words are in the log only.
TEST_F(ModelManagerTest, AListingTheFileSystemRefusesIsSaidInOneSentence) {
  // Saving "a" creates a file, and "a/b" then needs a folder of the same name, so the error comes
  // from the file system and not from the network.
  hub_.add_file("voxmill/parakeet-tdt-0.6b-v3-sherpa-onnx-transducer", "a", "x");
  hub_.add_file("voxmill/parakeet-tdt-0.6b-v3-sherpa-onnx-transducer", "a/b", "x");
  LogCapture log(logger());
  QSignalSpy finished(manager_.get(), &ModelManager::downloadFinished);
  ASSERT_TRUE(manager_->downloadModel("parakeet-tdt-0.6b-v3", "sherpa-onnx-transducer"));
  const QList<QVariant> end = wait_finished(finished);
  ASSERT_EQ(end.size(), 3);
  EXPECT_FALSE(end[1].toBool());
  const std::string message = end[2].toString().toStdString();
  // The expected text ends at the opening bracket; what stands inside the brackets is left
  // unchecked.
  EXPECT_EQ(message.rfind("下载失败: 文件操作失败：路径中有一部分是文件，不是文件夹（", 0), 0u) << message;
  EXPECT_EQ(message.find("filesystem error"), std::string::npos) << message;
  const auto errors = log.messages_at(LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("filesystem error"), std::string::npos) << errors[0];
}

TEST(DownloadFailureTextTest, NamesTheCauseAUserCanActOn) {
  // Builds the nested error that download_failure_text() gets in practice. The outer error repeats
  // kind, status and body, but a failure set with set_failure() is handed over only inside the
  // cause, so the function has to follow the chain to find it. The pointer is made inside the
  // catch block because std::current_exception() is null outside it.
  auto chain = [](HttpError inner) {
    try {
      throw inner;
    } catch (...) {
      // As the hub client wraps it.
      return std::make_exception_ptr(HttpError(inner.http_kind(), std::string("下载失败: ") + inner.what(),
                                               inner.status(), inner.body(), std::current_exception()));
    }
  };
  // The inner text holds an address and a raw reply. Neither may show up in the result, which
  // keeps only the status code.
  HttpError not_found(HttpErrorKind::kStatus, "HTTP 404 from http://hub/api/v1/models/x/revisions: {\"Code\": 404}", 404);
  EXPECT_EQ(download_failure_text(chain(not_found)), "下载失败: 模型仓库中没有这个模型 (HTTP 404)");
  // The proxy, host name and file errors all have the kind kOther. What picks the sentence for
  // them is the value given to set_failure().
  HttpError proxy(HttpErrorKind::kOther, "network connection error (proxy): http://hub/x (CONNECT tunnel failed)");
  proxy.set_failure(HttpFailure::kProxy);
  EXPECT_EQ(download_failure_text(chain(proxy)), "下载失败: 代理服务器连接失败，请检查代理设置");
  HttpError unreachable(HttpErrorKind::kOther, "network connection error: http://hub/x (Could not resolve host: hub)");
  unreachable.set_failure(HttpFailure::kResolveHost);
  EXPECT_EQ(download_failure_text(chain(unreachable)), "下载失败: 无法解析服务器地址，请检查网络连接");
  // Here no failure is set; the kind kTimeout is enough to choose the sentence.
  HttpError slow(HttpErrorKind::kTimeout, "network timeout: http://hub/x (Operation timed out)");
  EXPECT_EQ(download_failure_text(chain(slow)), "下载失败: 网络连接超时，请检查网络后重试");
  HttpError full(HttpErrorKind::kOther, "cannot write download file: /m/x.part (No space left on device)");
  full.set_failure(HttpFailure::kFile);
  // The detail ends up in the brackets of the sentence, here as the full disk.
  full.set_detail(file_failure_cause(std::make_error_code(std::errc::no_space_on_device)));
  EXPECT_EQ(download_failure_text(chain(full)), "下载失败: 无法写入下载的文件（磁盘空间不足），请检查磁盘空间和文件夹权限");
  // An error that is not an HttpError keeps its own text and only gets the prefix.
  EXPECT_EQ(download_failure_text(std::make_exception_ptr(RuntimeError("磁盘已满"))), "下载失败: 磁盘已满");
}

TEST_F(ModelManagerTest, CancelStopsTheTransferAndAllowsTheNextDownload) {
  serve_whisper(4 * 1024 * 1024);  // about 2.6 s paced
  QSignalSpy progress(manager_.get(), &ModelManager::downloadProgress);
  QSignalSpy finished(manager_.get(), &ModelManager::downloadFinished);
  EXPECT_FALSE(manager_->cancelDownload());  // nothing runs

  ASSERT_TRUE(manager_->downloadModel("whisper-small", "pywhispercpp-ggml"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Looks through all signals recorded so far, so a "downloading" that has already been followed
  // by others is still found. Waiting for it makes sure that the cancel hits a running transfer
  // and not the steps before it.
  auto downloading = [&] {
    for (const auto& args : progress) {
      if (args[2].toString() == "downloading") return true;
    }
    return false;
  };
  while (!downloading() && std::chrono::steady_clock::now() < deadline) progress.wait(100);
  ASSERT_TRUE(downloading());
  const auto asked = std::chrono::steady_clock::now();
  // True says that there was a download to cancel. Its end is still reported by downloadFinished,
  // with success false and the fixed cancel message.
  EXPECT_TRUE(manager_->cancelDownload());
  const QList<QVariant> end = wait_finished(finished);
  const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_EQ(end.size(), 3);
  EXPECT_FALSE(end[1].toBool());
  EXPECT_EQ(end[2].toString().toStdString(), DOWNLOAD_CANCELLED_MESSAGE);
  // Before the transfer ended: no step reached the end of the file.
  ASSERT_GE(progress.count(), 1);
  // At 4 MiB the paced transfer has over a second left when the cancel is asked for, so reaching
  // 100 % would mean that it was not stopped.
  EXPECT_LT(progress.back().at(1).toInt(), 100);
  EXPECT_EQ(notice_spy_.count(), 0);  // the user asked for it: no failure notice
  const QVariantMap cancelled = row_of("whisper-small", "pywhispercpp-ggml");
  EXPECT_FALSE(cancelled["installed"].toBool());
  EXPECT_EQ(cancelled["status"].toString(), "cancelled");
  std::cout << "[ figure ] cancel took effect after " << stop_s << " s" << std::endl;

  // The next download runs at once and completes.
  hub_.pace_file(kWhisperRepo, kWhisperFile, 1024 * 1024, std::chrono::milliseconds(0));
  ASSERT_TRUE(manager_->downloadModel("whisper-small", "pywhispercpp-ggml"));
  // wait_finished() removed the entry of the cancelled download, so what arrives here belongs to
  // the second one.
  const QList<QVariant> again = wait_finished(finished);
  ASSERT_EQ(again.size(), 3);
  EXPECT_TRUE(again[1].toBool()) << again[2].toString().toStdString();
  EXPECT_TRUE(row_of("whisper-small", "pywhispercpp-ggml")["installed"].toBool());
}

TEST_F(ModelManagerTest, DestroyingTheManagerEndsARunningDownload) {
  // Long enough that the transfer is still running when the manager is destroyed.
  serve_whisper(8 * 1024 * 1024);  // about 5 s paced
  QSignalSpy progress(manager_.get(), &ModelManager::downloadProgress);
  ASSERT_TRUE(manager_->downloadModel("whisper-small", "pywhispercpp-ggml"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (progress.count() < 3 && std::chrono::steady_clock::now() < deadline) progress.wait(100);
  const auto asked = std::chrono::steady_clock::now();
  // Destroys the manager in the middle of the transfer. mm_ belongs to env_ and lives on, so the
  // engine can still be asked about the model afterwards.
  manager_.reset();
  const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::cout << "[ figure ] the manager went after " << took_s << " s" << std::endl;
  // The transfer was ended, not awaited: the model is not there.
  EXPECT_FALSE(mm_.get_model_install_status("whisper-small", {.distribution = "pywhispercpp-ggml"}, true)["installed"]
                   .get<bool>());
  // Nothing is delivered to the gone manager (the event loop runs once more).
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace sonara::gui
