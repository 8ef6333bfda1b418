// Task records on disk: every live run is one task directory under the output
// root, named by its task id, holding
//   session.json             state: running form while recording, final form after
//   script.txt               transcript text: header, then one entry per result
//   audio_temp.pcm           the run's raw audio (16 kHz mono s16le) while it records
//   audio.wav                the peak-normalised audio, when the task keeps it
//   segments/NNNN.pcm        one raw file per speech segment, numbered from 0001
//   full_transcription.json  the record of the latest re-transcription
//
// Recording a live run (the engine):
//   sonara::TaskManager root(output_dir);                 // creates the output root
//   auto task = root.create_task(config);                  // new id, new directory
//   task->add_audio_chunk(chunk);                          // every captured chunk
//   task->save_vad_segment(segment);                       // every finished segment
//   task->add_result(text, "transcription", "en", {.translation = zh, .timestamp = t});
//   Json record = *root.finish_current_task("stopped");    // final state, audio.wav
//
// Re-transcribing a saved task:
//   Json state = root.load_task(id);                       // FileNotFoundError if missing
//   std::vector<float> audio = root.load_audio(id);        // audio.wav, [-1, 1)
//   std::vector<std::string> segs = root.load_segments(id);
//   root.save_full_transcription(id, record);              // srt paths into session.json
//
// Every whole-file rewrite goes through a temporary file renamed over the old
// one, so a crash leaves the previous or the new file, never half of one.
// Audio chunks are written straight to the file (no user-space buffer): a
// killed process keeps every chunk whose add_audio_chunk returned.
//
// A new task id is "YYYYmmdd_HHMM_" and six characters of a-z0-9. An existing
// task is named by its folder: any one plain path component (not empty, not
// "." or "..", no separator, no control character). Any other text names no
// task, and neither does a task folder that is a symbolic link or lies outside
// the output root: every operation of the task root treats it as a task that
// does not exist, so nothing is ever read or written through it.
//
// A run that ended without a finish (the process was killed) leaves its task
// in running form. recover_interrupted_tasks, called when a program starts,
// finishes every such task whose session is not live (the live session holds
// an advisory lock on its audio_temp.pcm for its whole life) with the status
// "interrupted".
//
// Threads: a TaskSession may be fed from several threads (audio and segments
// from one, results from another); its operations serialise themselves. A
// TaskManager is used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/jsonio.h"

namespace sonara {

namespace jobbook {
inline constexpr int SAMPLE_RATE = 16000;  // samples per second
inline constexpr int CHANNELS = 1;
inline constexpr int SAMPLE_WIDTH = 2;     // bytes per sample, signed 16-bit little-endian
inline constexpr int BYTES_PER_SECOND = SAMPLE_RATE * CHANNELS * SAMPLE_WIDTH;
// The running state is rewritten at most this often (monotonic seconds).
inline constexpr double AUTOSAVE_INTERVAL_S = 30.0;
// Final status of a task whose run ended without a finish, and its error text.
inline constexpr const char* STATUS_INTERRUPTED = "interrupted";
inline constexpr const char* INTERRUPTED_ERROR = "任务在结束前被中断";
// Samples of one audio chunk as the capture delivers them: the recovery of a
// killed run counts the chunks of its audio in these.
inline constexpr int CHUNK_SAMPLES = 512;
}  // namespace jobbook

// The task's settings record as the engine builds it (a JSON object: model_id,
// engine, source_lang, target_lang, keep_audio, audio_source, ...); stored
// unchanged as "config". Only "keep_audio" (by its truth) is read here.
using TaskConfig = Json;
// One element of "realtime_results": index, timestamp, type, text, language,
// and translation / segments only when non-empty.
using TaskResultEntry = Json;
// One task of the listing: task_id, description, created_at, duration, status,
// result_count, config, copied from session.json with defaults for missing keys.
using TaskSummary = Json;

// A new task id from the local time of `clock` and six random characters.
std::string generate_task_id(const Clock& clock = system_clock());
// Whether `task_id` has the form generate_task_id makes (the rule for new ids).
bool is_task_id(std::string_view task_id);
// Whether `name` may name an existing task: one plain path component, not
// empty, not "." or "..", without "/" or "\\" and without control characters.
bool is_task_name(std::string_view name);
// The folder of the task `name` under `output_root`, or none when `name` is no
// task name or the entry of that name is a symbolic link or resolves to a
// place other than directly under the root. The folder need not exist.
std::optional<std::filesystem::path> task_folder(const std::filesystem::path& output_root, std::string_view name);

// A task is named by its folder: sets the "task_id" of the state record read
// from the task folder `name` (an object) to that name. True when the record
// named another task (a folder copied or renamed by hand); a record without an
// id of its own ("task_id" missing, null or "") differs from nothing. The file
// itself is left as it is.
bool name_state_by_folder(Json& state, const std::string& name);
// The log line for task folders whose session.json names another id, said
// once per listing: "" when there are none.
std::string renamed_folders_note(const std::vector<std::string>& names);

// Removes from a task folder the temporary files of its state files, audio and
// subtitle files that writers which are gone left behind (a process killed
// while it wrote them; nobody holds them locked); a live writer's are kept.
// Run by the finish, the recovery, save_full_transcription and
// set_task_description. Logs what it removed; returns the count.
size_t remove_task_debris(const std::filesystem::path& task_dir);

// What the finish of a task put on disk.
struct FinalSave {
  bool written = false;      // the final state is in session.json (else last_save_error() says why)
  size_t result_count = 0;   // the results the run recorded, all of them in script.txt
  size_t saved_results = 0;  // of them in session.json: fewer when the whole record would be more than its reader takes
};

// The one sentence that tells a user what of the finished task `task_id` did
// not reach its session.json, where its results are and what to do; none
// when all of it did.
std::optional<std::string> final_save_notice(const std::string& task_id, const FinalSave& saved);

// Optional parts of a result, passed by name:
//   task.add_result(text, "transcription", "en", {.translation = zh, .timestamp = 1.5});
struct ResultExtras {
  std::optional<std::string> translation = std::nullopt;  // kept only when non-empty
  std::optional<Json> segments = std::nullopt;            // a JSON array; kept only when non-empty
  std::optional<double> timestamp = std::nullopt;         // engine time base; none or 0 -> index * 0.1
};

// One task being recorded. Made by TaskManager::create_task; the engine feeds it
// and finishes it (through the task root). Holds its temporary audio file open,
// and locked against deletion, from construction until the finish; its task
// directory stays locked until the finish has written the final state.
class TaskSession {
 public:
  // Creates the task directory (and the output root), segments/, an empty
  // audio_temp.pcm, the running header of script.txt and the first running
  // state. Throws ValueError for a text that is not a task id, TypeError when
  // `config` is not an object, FileSystemError when the directory already holds
  // a task or a file cannot be made. `clock` must outlive the session.
  // `state_limits`: those of the readers of session.json; the session reads
  // it with them and writes it only within them.
  TaskSession(const std::string& task_id, TaskConfig config, std::filesystem::path output_dir,
              const Clock& clock = system_clock(), JsonLimits state_limits = {});
  ~TaskSession();
  TaskSession(const TaskSession&) = delete;
  TaskSession& operator=(const TaskSession&) = delete;

  // Appends the chunk's bytes to audio_temp.pcm (once the finish has closed the
  // file, only counts it). A failed write changes no counter and throws
  // FileSystemError. Never writes session.json.
  void add_audio_chunk(std::string_view chunk);
  // Writes segments/NNNN.pcm (the count raised first) and logs its length.
  void save_vad_segment(std::string_view segment);
  // Records one result: into the results, onto script.txt at once, and into
  // session.json when the last running save is 30 s or more ago (monotonic).
  // A running state that its reader would refuse (past the JSON limits of a
  // very long run) is not saved, said once in the log, and no running save
  // is tried again: the results from then on are in script.txt, and the
  // finish saves what fits. TypeError when extras.segments is not an array.
  // After the finish, recording calls throw RuntimeError and change nothing.
  void add_result(const std::string& text, const std::string& result_type, const std::string& language,
                  const ResultExtras& extras = {});

  // Ends the recording: closes the temporary audio, exports audio.wav when the
  // config keeps audio, writes the final session.json and the final
  // script.txt header, removes audio_temp.pcm once the final session.json is
  // on disk (kept when the export failed, and then the task says so: status
  // "error", the export's failure in "error"), and removes what killed
  // writers left in the folder (remove_task_debris). A record that its reader
  // would refuse whole is written with the results that fit (the others stay
  // in script.txt), as the recovery of killed runs writes it. Returns the
  // 15-key final record as written; a failed final write is logged, reported
  // by last_save_error() and final_save(), and the record is returned as
  // built. Throws only when closing the temporary audio fails.
  Json finish(const std::string& status = "completed", const std::optional<std::string>& error_msg = std::nullopt);

  // Peak-normalised WAV export of audio_temp.pcm (streamed in 64 KiB blocks);
  // closes the temporary audio first. Returns the path of audio.wav, or "" when
  // there is no audio_temp.pcm. A failed write leaves no audio.wav and throws.
  std::string save_audio_wav();
  // Seconds of audio received (bytes / 32000).
  double get_audio_duration() const;
  // The 8-key summary: task_id, created_at, ended_at, status, config,
  // chunk_count, result_count, duration.
  Json to_dict() const;

  // The failure of the last final state write, if it failed.
  std::optional<std::string> last_save_error() const;
  // What the last finish put on disk; none before the finish.
  std::optional<FinalSave> final_save() const;
  // True from construction until the finish has closed the temporary audio.
  bool is_recording() const;

  const std::string task_id;
  const TaskConfig config;
  const std::filesystem::path output_dir;
  const std::filesystem::path task_dir;
  const std::filesystem::path segments_dir;
  const std::filesystem::path audio_temp_path;
  const std::filesystem::path script_path;
  const std::string created_at;

  std::optional<std::string> ended_at() const;
  std::string status() const;
  int64_t chunk_count() const;
  int64_t total_audio_bytes() const;
  int64_t vad_segment_count() const;
  std::vector<TaskResultEntry> results() const;

 private:
  void _init_script_file();
  void _append_script_entry(const TaskResultEntry& result, int64_t number);
  void _save_running_state();   // caller holds results_mu_
  void _finalize_script_txt(size_t result_count);  // caller holds results_mu_; the count its header gives
  void refresh_description_();  // caller holds results_mu_
  void _close_audio_file();
  std::string export_wav_();
  Json state_record_(bool final_form, const Json& error, const Json& audio_file) const;  // holds results_mu_

  const Clock& clock_;
  const JsonLimits state_limits_;

  // Lock order: results_mu_, then audio_mu_, then segments_mu_.
  mutable std::mutex results_mu_;
  std::vector<TaskResultEntry> results_;              // guarded by results_mu_
  std::optional<std::string> ended_at_;               // guarded by results_mu_
  std::string status_ = "running";                    // guarded by results_mu_
  std::string description_;                           // guarded by results_mu_
  std::chrono::steady_clock::time_point last_save_;   // guarded by results_mu_
  std::optional<std::string> last_save_error_;        // guarded by results_mu_
  size_t saved_results_ = 0;                          // guarded by results_mu_; results in the last running save
  bool autosave_refused_ = false;                     // guarded by results_mu_; the reader would refuse the running state
  std::optional<FinalSave> final_save_;               // guarded by results_mu_
  int dir_lock_fd_ = -1;                              // guarded by results_mu_; the task directory, locked until the finish
  std::atomic<bool> finished_{false};                 // set by the finish

  mutable std::mutex audio_mu_;
  int audio_fd_ = -1;                                 // guarded by audio_mu_; -1 once closed
  int64_t chunk_count_ = 0;                           // guarded by audio_mu_
  int64_t total_audio_bytes_ = 0;                     // guarded by audio_mu_

  mutable std::mutex segments_mu_;
  int64_t vad_segment_count_ = 0;                     // guarded by segments_mu_
};

// The task root: owns the output root and the live run's session.
class TaskManager {
 public:
  // `output_dir` none: the engine's output root (get_output_dir). The root is
  // created with its parents. `new_task_id` none: generate_task_id(clock).
  // `state_limits`: those of the readers of the state files: every read of a
  // session.json here and by its sessions takes them, every write keeps
  // within them.
  explicit TaskManager(std::optional<std::filesystem::path> output_dir = std::nullopt,
                       const Clock& clock = system_clock(),
                       std::function<std::string()> new_task_id = nullptr, JsonLimits state_limits = {});

  const std::filesystem::path& output_dir() const { return output_dir_; }
  // The directory of a task (existing or not), or none when `task_id` names no
  // task; always directly under the output root.
  std::optional<std::filesystem::path> task_directory(const std::string& task_id) const;

  // A new task under a fresh id (an id whose directory exists is never reused),
  // now the current task. A session current before is left as it is.
  std::shared_ptr<TaskSession> create_task(const TaskConfig& config);
  std::shared_ptr<TaskSession> get_current_task() const { return current_task_; }
  // Finishes the current task and returns its final record; none when there is
  // no current task. When finish throws, the task stays current.
  std::optional<Json> finish_current_task(const std::string& status = "completed",
                                          const std::optional<std::string>& error_msg = std::nullopt);

  // The state record of session.json, "segments" removed from every result;
  // a "task_id" naming another task is replaced by the folder's name, a record
  // without one is left without. FileNotFoundError "任务不存在: <id>"; JsonDecodeError for a broken file;
  // TypeError when its top level is not an object.
  Json load_task(const std::string& task_id) const;
  // The samples of audio.wav as floats (16-bit samples / 32768, channels
  // interleaved; no rate is returned). FileNotFoundError "音频文件不存在: <path>";
  // the value error of read_audio_file for what is no audio or is beyond its limits.
  std::vector<float> load_audio(const std::string& task_id) const;
  // The segment files' bytes in segment order (numeric: 9999 before 10000).
  // FileNotFoundError "segments目录不存在: <path>".
  std::vector<std::string> load_segments(const std::string& task_id) const;

  // Every readable task, newest "created_at" first (a task without a text time
  // last), each under its folder's name. A task whose session.json cannot be
  // read is skipped with a warning. Only the members a summary shows are
  // built; the results are read and checked, never built.
  std::vector<TaskSummary> list_tasks() const;
  // Writes full_transcription.json (the record as given, an object) and notes
  // the re-transcription in session.json's "retranscribe_status".
  // FileNotFoundError when the task directory does not exist.
  void save_full_transcription(const std::string& task_id, const Json& results);
  // FileNotFoundError "任务不存在: <id>" when there is no session.json.
  void set_task_description(const std::string& task_id, const std::string& description);
  // True while a live run holds the task, here or under another task root of
  // any process: from the session's creation until its finish has written the
  // final state. False for a name that names no task folder. Reads only the
  // run's locks on disk: safe from any thread while the live run records.
  bool is_task_recording(const std::string& task_id) const;
  // True when the task directory existed and is gone, false when there was none.
  // A task that is recording (is_task_recording) is refused with RuntimeError
  // "任务正在录制，无法删除: <id>" and left whole.
  bool delete_task(const std::string& task_id);

  // Finishes every task left in running form by a run that ended without a
  // finish and whose session is not live: audio.wav from audio_temp.pcm when
  // the task keeps audio, the final session.json (status "interrupted", the
  // error INTERRUPTED_ERROR; "error" when the export failed, audio_temp.pcm
  // then kept) and the final script.txt header; audio_temp.pcm is removed only
  // after a successful export, once the final session.json is written. A
  // record that would be more than its reader takes (a state file at the
  // reader's limits) is written without the results only the transcript held,
  // else as the file was read with only its values changed (no "error" or
  // "retranscribe_status" added), so a state file the program wrote is always
  // recovered. Safe against another program recovering at the
  // same time. What killed writers left in its folder goes first
  // (remove_task_debris); `chunk_count` is raised to the CHUNK_SAMPLES chunks
  // its audio holds. A task that cannot be recovered is logged and left as it
  // is. A finished task's state file is read only up to its "status".
  // Returns the ids of the tasks finished.
  std::vector<std::string> recover_interrupted_tasks();

 private:
  bool recover_task_(const std::filesystem::path& dir, const std::string& name);

  std::filesystem::path output_dir_;
  const Clock& clock_;
  std::function<std::string()> new_task_id_;
  JsonLimits state_limits_;
  std::shared_ptr<TaskSession> current_task_;
};

}  // namespace sonara
