#include "sonara_engine/jobbook.h"
#include "sonara_engine/jobbook_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <span>
#include <utility>

#include "common/audiofile.h"
#include "common/errors.h"
#include "common/fileread.h"
#include "common/textform.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_engine/utils/log.h"

namespace sonara {

namespace fs = std::filesystem;
using namespace jobbook;

namespace {

constexpr const char* kSessionFile = "session.json";
constexpr const char* kScriptFile = "script.txt";
constexpr const char* kAudioTempFile = "audio_temp.pcm";
constexpr const char* kAudioWavFile = "audio.wav";
constexpr const char* kSegmentsDir = "segments";
constexpr const char* kFullTranscriptionFile = "full_transcription.json";

constexpr size_t kWavBlockBytes = 65536;
// The most a task's transcript, or one of its speech segments, may hold to be
// read back: far beyond any real task (a result of a few hundred bytes every
// two seconds for weeks on end); only what is no task's file goes past it.
constexpr size_t kMaxTaskTextBytes = size_t{1} << 30;
constexpr double kTargetPeak = 29000.0;
constexpr double kMaxGain = 100.0;
// Fresh ids drawn before create_task gives up on finding a free one.
constexpr int kMaxIdAttempts = 64;

std::string fixed(double value, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string errno_text(int err) { return std::strerror(err); }

[[noreturn]] void throw_fs(const std::string& what, const fs::path& path, int err) {
  throw FileSystemError(what + ": " + path.string() + " (" + errno_text(err) + ")");
}

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw FileSystemError("无法创建目录: " + dir.string() + " (" + ec.message() + ")");
  if (!fs::is_directory(dir, ec)) throw FileSystemError("无法创建目录: " + dir.string() + " (不是目录)");
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_fs("无法写入文件", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void write_to_file(const fs::path& path, std::string_view data, int mode_flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode_flags, 0644);
  if (fd < 0) throw_fs("无法写入文件", path, errno);
  try {
    write_all(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_fs("无法写入文件", path, errno);
}

// Creates or replaces `path` with `data` (not atomic: for new files).
void write_new_file(const fs::path& path, std::string_view data) { write_to_file(path, data, O_TRUNC); }

void append_to_file(const fs::path& path, std::string_view data) { write_to_file(path, data, O_APPEND); }

// Reads up to `max` bytes; fewer only at the end of the file.
size_t read_block(int fd, char* buf, size_t max, const fs::path& path) {
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, buf + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_fs("无法读取文件", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

int16_t sample_at(const char* bytes, size_t i) {
  auto lo = static_cast<uint8_t>(bytes[2 * i]);
  auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
  return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

std::string segment_file_name(int64_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld.pcm", static_cast<long long>(number));
  return buf;
}

// The status line of the final transcript header.
std::string status_words(const std::string& status) {
  if (status == "completed") return "已完成";
  if (status == "stopped") return "已停止";
  if (status == "error" || status == "failed") return "失败";
  if (status == STATUS_INTERRUPTED) return "已中断";
  return status;
}

// Whether another open file of the system holds a lock on `path`. (The open
// never waits: a FIFO put in the file's place must not hold the caller.)
bool held_locked(const fs::path& path, int open_flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | open_flags);
  if (fd < 0) return false;
  bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// Whether a live run holds the task: the recording lock on its raw audio, or
// the folder's lock that the run keeps until its finish has written the final
// state (the audio export comes after the raw audio is closed).
bool task_is_recording(const fs::path& task_dir) {
  return held_locked(task_dir / kAudioTempFile, 0) || held_locked(task_dir, O_DIRECTORY);
}

// Segment files sort by their number; names that are no number come after, by name.
bool segment_before(const fs::path& a, const fs::path& b) {
  auto number = [](const fs::path& p) -> std::optional<unsigned long long> {
    std::string stem = p.stem().string();
    if (stem.empty() || stem.size() > 18) return std::nullopt;
    for (char c : stem) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    return std::stoull(stem);
  };
  auto na = number(a);
  auto nb = number(b);
  if (na && nb && *na != *nb) return *na < *nb;
  if (na.has_value() != nb.has_value()) return na.has_value();
  return a.filename().string() < b.filename().string();
}

// The entries of a directory, in the order the file system gives them.
std::vector<fs::directory_entry> list_dir(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) throw FileSystemError("无法读取目录: " + dir.string() + " (" + ec.message() + ")");
  return entries;
}

std::string display_path(const fs::path& root, const std::string& task_id, const char* name) {
  return root.string() + "/" + task_id + "/" + name;
}

// Peak-normalised WAV export of raw task audio, streamed in blocks. "" when
// there is no raw file; a failed write leaves no `out` and throws.
std::string export_pcm_as_wav(const fs::path& pcm, const fs::path& out) {
  std::error_code ec;
  if (!fs::exists(pcm, ec)) return "";
  auto& log = get_logger();
  std::vector<char> block(kWavBlockBytes);

  // Pass 1: the peak, as a 32-bit float like the samples.
  float peak = 0.0f;
  try {
    RegularFile in = open_regular_file(pcm);
    for (;;) {
      size_t got = read_block(in.fd(), block.data(), block.size(), pcm);
      if (got == 0) break;
      float block_peak = 0.0f;
      for (size_t i = 0; i < got / 2; ++i) block_peak = std::max(block_peak, std::fabs(static_cast<float>(sample_at(block.data(), i))));
      if (block_peak > peak) peak = block_peak;
    }
    log.info("音频分析完成: 峰值 %s", fixed(peak, 2));
  } catch (const std::exception& e) {
    log.error("分析音频峰值失败: %s", e.what());
  }

  double gain = 1.0;
  if (peak > 0.0f) {
    gain = std::min(kTargetPeak / static_cast<double>(peak), kMaxGain);
    log.info("应用音量标准化: 原始峰值 %s -> 目标 %s, 增益 %sx", fixed(peak, 1), py_float_repr(kTargetPeak),
             fixed(gain, 2));
  }

  // Pass 2: scaled samples into audio.wav, which appears only once complete.
  try {
    RegularFile in = open_regular_file(pcm);
    Pcm16WavWriter wav(out, SAMPLE_RATE, CHANNELS);
    std::vector<int16_t> samples(kWavBlockBytes / 2);
    const auto g = static_cast<float>(gain);
    for (;;) {
      size_t got = read_block(in.fd(), block.data(), block.size(), pcm);
      if (got == 0) break;
      size_t n = got / 2;
      for (size_t i = 0; i < n; ++i) {
        int16_t s = sample_at(block.data(), i);
        if (gain != 1.0) {
          float v = std::clamp(static_cast<float>(s) * g, -32768.0f, 32767.0f);
          s = static_cast<int16_t>(v);  // toward zero
        }
        samples[i] = s;
      }
      wav.write(std::span<const int16_t>(samples.data(), n));
    }
    wav.commit();
  } catch (const std::exception& e) {
    log.error("流式保存音频失败: %s", e.what());
    throw;
  }
  log.info("音频保存至: %s", out.string());
  return out.string();
}

// Replaces the header of a transcript by the final one; the entries from the
// first "[1]" on stay as they are. A missing transcript gets the header alone.
void write_final_script(const fs::path& script, const std::string& task_id, const std::string& created_at,
                        const std::string& ended_at, double duration, size_t result_count, const std::string& status) {
  std::string old;
  std::error_code ec;
  if (fs::exists(script, ec)) old = read_text_file(script, kMaxTaskTextBytes);
  std::string text = "# 任务ID: " + task_id + "\n# 开始时间: " + created_at + "\n# 结束时间: " + ended_at +
                     "\n# 时长: " + fixed(duration, 1) + "秒\n# 结果数: " + std::to_string(result_count) +
                     "\n# 状态: " + status_words(status) + "\n\n";
  size_t pos = old.find("[1]");
  if (pos != std::string::npos) text += old.substr(pos);
  write_text_atomic(script, text);
  get_logger().info("脚本保存至: %s", script.string());
}

// How a final state record reached the disk.
struct StateWrite {
  bool written = false;
  size_t result_count = 0;  // the results of the record written
  std::string refusal;      // why not even the smallest form would read back
};

// Writes the final state record `record` as the state file `state_path`
// within the limits of its readers. A state file near those limits leaves no
// room for what the final form adds, so the record shrinks until it fits:
// first to its first `saved` results, those the state file already held (the
// others stay in the transcript), then to the state file as it was read
// (`as_read`; none when it cannot be read) with only the values it already
// holds changed, which holds no more values than were read. On success
// `record` is what was written. Failures other than the readers' refusal
// (FileSystemError) are thrown.
StateWrite write_final_state(const fs::path& state_path, Json& record, size_t saved,
                             const std::function<std::optional<Json>()>& as_read, const JsonLimits& limits) {
  StateWrite out;
  auto write_within_limits = [&](const Json& r) {
    try {
      write_json_atomic(state_path, r, limits);
      return true;
    } catch (const ValueError& e) {
      out.refusal = e.what();
      return false;
    }
  };
  auto results = [&record]() -> Json::array_t* {
    auto it = record.find("realtime_results");
    return it != record.end() && it->is_array() ? &it->get_ref<Json::array_t&>() : nullptr;
  };
  out.result_count = results() ? results()->size() : 0;
  out.written = write_within_limits(record);
  if (!out.written && out.result_count > saved) {
    results()->resize(saved);
    record["result_count"] = saved;
    out.result_count = saved;
    out.written = write_within_limits(record);
  }
  if (!out.written) {
    std::optional<Json> read = as_read();
    if (!read || !read->is_object()) return out;
    Json& stored = *read;
    // Taken over, not copied: a long task's results are most of its file.
    const bool takes_results = stored.contains("realtime_results") && results();
    if (takes_results) stored["realtime_results"] = std::move(record["realtime_results"]);
    for (const char* key : {"ended_at", "duration", "status", "error", "audio_file", "chunk_count", "vad_segment_count",
                            "result_count"}) {
      if (auto it = stored.find(key); it != stored.end()) *it = record[key];
    }
    out.written = write_within_limits(stored);
    if (out.written) {
      record = std::move(stored);
    } else if (takes_results) {
      record["realtime_results"] = std::move(stored["realtime_results"]);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Task ids

std::string generate_task_id(const Clock& clock) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M", &tm);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 35);
  std::string id = std::string(stamp) + "_";
  for (int i = 0; i < 6; ++i) id.push_back(kAlphabet[pick(rng)]);
  return id;
}

bool is_task_id(std::string_view id) {
  if (id.size() != 20 || id[8] != '_' || id[13] != '_') return false;
  for (size_t i = 0; i < 13; ++i) {
    if (i == 8) continue;
    if (id[i] < '0' || id[i] > '9') return false;
  }
  for (size_t i = 14; i < 20; ++i) {
    char c = id[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool is_task_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::optional<fs::path> task_folder(const fs::path& output_root, std::string_view name) {
  if (!is_task_name(name)) return std::nullopt;
  fs::path dir = output_root / fs::path(std::string(name));
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  if (!fs::exists(st)) return dir;
  if (fs::is_symlink(st)) return std::nullopt;
  // A real entry directly under the root; the root itself may be a link.
  std::error_code ec1;
  std::error_code ec2;
  const fs::path real = fs::canonical(dir, ec1);
  const fs::path root = fs::canonical(output_root, ec2);
  if (ec1 || ec2 || real.parent_path() != root) return std::nullopt;
  return dir;
}

namespace {

// Whether a state record names a task of its own: a "task_id" that is there,
// not null and not the empty text.
bool has_own_task_id(const Json& state) {
  auto it = state.find("task_id");
  if (it == state.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

}  // namespace

bool name_state_by_folder(Json& state, const std::string& name) {
  // Without an id of its own nothing differs: the folder's name is the id.
  const bool differs = has_own_task_id(state) && !(state["task_id"].is_string() &&
                                                   state["task_id"].get_ref<const std::string&>() == name);
  state["task_id"] = name;
  return differs;
}

std::string renamed_folders_note(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  // A long listing names the first few.
  constexpr size_t kNamed = 5;
  std::string listed;
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) listed += (i ? ", " : "") + names[i];
  if (names.size() > kNamed) listed += " …";
  return std::to_string(names.size()) + " 个任务目录的名称与其 session.json 中的 task_id 不同，以目录名为准: " + listed;
}

std::optional<std::string> final_save_notice(const std::string& task_id, const FinalSave& saved) {
  if (!saved.written) {
    return "任务 " + task_id +
           " 的记录未能写入 session.json（原因见日志），识别结果只保存在 script.txt 中；请检查磁盘空间和文件夹权限";
  }
  if (saved.saved_results < saved.result_count) {
    return "任务 " + task_id + " 另有 " + std::to_string(saved.result_count - saved.saved_results) +
           " 条结果超出 session.json 的读取上限，只保存在 script.txt 中";
  }
  return std::nullopt;
}

size_t remove_task_debris(const fs::path& task_dir) {
  // The task's own files, and the subtitle files a re-transcription writes
  // beside them.
  const RemovedTemporaries removed = remove_dead_temporaries(
      task_dir, {kSessionFile, kScriptFile, kAudioWavFile, kFullTranscriptionFile, "transcription.srt",
                 "translation.srt"});
  if (!removed.paths.empty()) {
    get_logger().warning("已清理任务目录 %s 中被中断的写入留下的 %s 个临时文件 (%s 字节)", task_dir.string(),
                         removed.paths.size(), removed.bytes);
  }
  return removed.paths.size();
}

std::optional<Json> read_state_status(const fs::path& state_path, bool first_only, const JsonLimits& limits) {
  JsonMembers read = read_json_members(
      state_path,
      [first_only](std::string_view key) {
        if (key != "status") return MemberUse::skip;
        return first_only ? MemberUse::take_and_stop : MemberUse::take;
      },
      limits, first_only);
  if (!read.is_object) return std::nullopt;
  auto it = read.members.find("status");
  if (it == read.members.end()) return std::nullopt;
  return std::move(*it);
}

// ---------------------------------------------------------------------------
// TaskSession: recording

TaskSession::TaskSession(const std::string& id, TaskConfig cfg, fs::path out, const Clock& clock,
                         JsonLimits state_limits)
    : task_id(id),
      config(std::move(cfg)),
      output_dir(std::move(out)),
      task_dir(output_dir / task_id),
      segments_dir(task_dir / kSegmentsDir),
      audio_temp_path(task_dir / kAudioTempFile),
      script_path(task_dir / kScriptFile),
      created_at(local_iso(clock.now())),
      clock_(clock),
      state_limits_(state_limits) {
  if (!is_task_id(task_id)) throw ValueError("无效的任务ID: " + task_id);
  if (!config.is_object()) throw TypeError("config 必须是字典");
  make_dirs(task_dir);
  std::error_code ec;
  if (fs::exists(task_dir / kSessionFile, ec)) throw FileSystemError("任务已存在: " + task_id);
  make_dirs(segments_dir);

  // The task directory stays locked until the finish has written the final
  // state: the recovery of killed runs never takes a task whose finish is
  // still exporting, after the temporary audio was closed.
  int dir_fd = ::open(task_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) throw_fs("无法打开目录", task_dir, errno);
  if (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(dir_fd);
    throw FileSystemError("任务已存在: " + task_id);
  }
  // The temporary audio stays open and locked for the whole recording; the
  // lock tells every task root that this task is live.
  int fd = ::open(audio_temp_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    ::close(dir_fd);
    throw_fs("无法创建文件", audio_temp_path, err);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    ::close(dir_fd);
    throw FileSystemError("任务已存在: " + task_id);
  }
  if (::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    ::close(dir_fd);
    throw_fs("无法创建文件", audio_temp_path, err);
  }
  audio_fd_ = fd;
  dir_lock_fd_ = dir_fd;
  try {
    std::lock_guard<std::mutex> lock(results_mu_);
    last_save_ = clock_.steady_now();
    _init_script_file();
    _save_running_state();
  } catch (...) {
    ::close(audio_fd_);
    audio_fd_ = -1;
    ::close(dir_lock_fd_);
    dir_lock_fd_ = -1;
    throw;
  }
}

TaskSession::~TaskSession() {
  {
    std::lock_guard<std::mutex> lock(results_mu_);
    if (dir_lock_fd_ >= 0) ::close(dir_lock_fd_);
    dir_lock_fd_ = -1;
  }
  std::lock_guard<std::mutex> lock(audio_mu_);
  if (audio_fd_ >= 0) ::close(audio_fd_);
  audio_fd_ = -1;
}

void TaskSession::add_audio_chunk(std::string_view chunk) {
  std::lock_guard<std::mutex> lock(audio_mu_);
  if (audio_fd_ >= 0) {
    try {
      write_all(audio_fd_, chunk, audio_temp_path);
    } catch (...) {
      // Drop a partial chunk so the file keeps whole chunks only.
      if (::ftruncate(audio_fd_, static_cast<off_t>(total_audio_bytes_)) != 0) {
        // Nothing more to do: the counters still say what is valid.
      }
      throw;
    }
    total_audio_bytes_ += static_cast<int64_t>(chunk.size());
  }
  ++chunk_count_;
}

void TaskSession::save_vad_segment(std::string_view segment) {
  if (finished_) throw RuntimeError("任务已结束: " + task_id);
  std::lock_guard<std::mutex> lock(segments_mu_);
  int64_t number = ++vad_segment_count_;
  write_new_file(segments_dir / segment_file_name(number), segment);
  get_logger().debug("VAD segment %s: %s秒", number,
                     fixed(static_cast<double>(segment.size()) / BYTES_PER_SECOND, 2));
}

void TaskSession::add_result(const std::string& text, const std::string& result_type, const std::string& language,
                             const ResultExtras& extras) {
  if (extras.segments && !extras.segments->is_array() && !extras.segments->is_null()) {
    throw TypeError("segments 必须是列表");
  }
  std::lock_guard<std::mutex> lock(results_mu_);
  if (finished_) throw RuntimeError("任务已结束: " + task_id);
  const auto index = static_cast<int64_t>(results_.size());
  TaskResultEntry entry = Json::object();
  entry["index"] = index;
  bool stamped = extras.timestamp && *extras.timestamp != 0.0;
  entry["timestamp"] = stamped ? *extras.timestamp : static_cast<double>(index) * 0.1;
  entry["type"] = result_type;
  entry["text"] = text;
  entry["language"] = language;
  if (extras.translation && !extras.translation->empty()) entry["translation"] = *extras.translation;
  if (extras.segments && !extras.segments->empty()) entry["segments"] = *extras.segments;
  results_.push_back(std::move(entry));
  _append_script_entry(results_.back(), static_cast<int64_t>(results_.size()));
  // A running state refused once only grows: it is not built and refused
  // again for every later result, which waits for its subtitle meanwhile.
  if (!autosave_refused_ && clock_.steady_now() - last_save_ >= std::chrono::duration<double>(AUTOSAVE_INTERVAL_S)) {
    try {
      _save_running_state();
    } catch (const ValueError& e) {
      autosave_refused_ = true;
      get_logger().warning("任务 %s 的运行状态已超出 session.json 的读取上限，不再自动保存；之后的结果只写入 script.txt，"
                           "结束时保存能容纳的结果: %s",
                           task_id, e.what());
      return;
    }
    get_logger().debug("自动保存运行状态: %s 条结果", results_.size());
  }
}

void TaskSession::_init_script_file() {
  write_text_atomic(script_path,
                    "# 任务ID: " + task_id + "\n# 开始时间: " + created_at + "\n# 状态: 运行中...\n\n");
}

void TaskSession::_append_script_entry(const TaskResultEntry& result, int64_t number) {
  std::string text = "[" + std::to_string(number) + "]\n";
  auto it = result.find("text");
  if (it != result.end() && it->is_string()) text += it->get<std::string>();
  text += "\n";
  it = result.find("translation");
  if (it != result.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    text += it->get<std::string>() + "\n";
  }
  text += "\n";
  // One write per entry, so a killed process leaves whole entries.
  append_to_file(script_path, text);
}

void TaskSession::refresh_description_() {
  // Another task root may have described the task in its session.json; keep it.
  try {
    Json state = read_json_file(task_dir / kSessionFile, state_limits_);
    if (state.is_object()) {
      auto it = state.find("description");
      if (it != state.end() && it->is_string()) description_ = it->get<std::string>();
    }
  } catch (...) {
    // Unreadable or missing: the session's own description stands.
  }
}

Json TaskSession::state_record_(bool final_form, const Json& error, const Json& audio_file) const {
  int64_t chunks;
  int64_t bytes;
  {
    std::lock_guard<std::mutex> lock(audio_mu_);
    chunks = chunk_count_;
    bytes = total_audio_bytes_;
  }
  int64_t segments;
  {
    std::lock_guard<std::mutex> lock(segments_mu_);
    segments = vad_segment_count_;
  }
  Json r = Json::object();
  r["task_id"] = task_id;
  r["description"] = description_;
  r["created_at"] = created_at;
  r["ended_at"] = final_form && ended_at_ ? Json(*ended_at_) : Json(nullptr);
  r["duration"] = static_cast<double>(bytes) / BYTES_PER_SECOND;
  r["status"] = final_form ? status_ : std::string("running");
  if (final_form) r["error"] = error;
  r["config"] = config;
  r["audio_file"] = final_form ? audio_file : Json(nullptr);
  r["sample_rate"] = SAMPLE_RATE;
  r["chunk_count"] = chunks;
  r["vad_segment_count"] = segments;
  r["realtime_results"] = Json(results_);
  r["result_count"] = results_.size();
  if (final_form) r["retranscribe_status"] = nullptr;
  return r;
}

void TaskSession::_save_running_state() {
  refresh_description_();
  write_json_atomic(task_dir / kSessionFile, state_record_(false, nullptr, nullptr), state_limits_);
  last_save_ = clock_.steady_now();
  saved_results_ = results_.size();
}

// ---------------------------------------------------------------------------
// TaskSession: finishing

double TaskSession::get_audio_duration() const {
  std::lock_guard<std::mutex> lock(audio_mu_);
  return static_cast<double>(total_audio_bytes_) / BYTES_PER_SECOND;
}

void TaskSession::_close_audio_file() {
  std::lock_guard<std::mutex> lock(audio_mu_);
  if (audio_fd_ < 0) return;
  int fd = audio_fd_;
  audio_fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw_fs("无法关闭文件", audio_temp_path, errno);
}

std::string TaskSession::save_audio_wav() {
  _close_audio_file();
  return export_wav_();
}

std::string TaskSession::export_wav_() { return export_pcm_as_wav(audio_temp_path, task_dir / kAudioWavFile); }

void TaskSession::_finalize_script_txt(size_t result_count) {
  write_final_script(script_path, task_id, created_at, ended_at_.value_or(""), get_audio_duration(), result_count,
                     status_);
}

Json TaskSession::finish(const std::string& status, const std::optional<std::string>& error_msg) {
  std::lock_guard<std::mutex> lock(results_mu_);
  auto& log = get_logger();
  ended_at_ = local_iso(clock_.now());
  status_ = status;
  _close_audio_file();

  Json audio_file = nullptr;
  Json error = error_msg ? Json(*error_msg) : Json(nullptr);
  bool export_failed = false;
  auto keep = config.find("keep_audio");
  bool keep_audio = keep != config.end() && !is_empty(*keep);
  if (keep_audio && total_audio_bytes() > 0) {
    try {
      export_wav_();
      audio_file = kAudioWavFile;
    } catch (const std::exception& e) {
      log.error("完成任务时保存音频失败: %s", e.what());
      status_ = "error";
      error = error_msg && !error_msg->empty() ? *error_msg + "; " + e.what() : std::string(e.what());
      export_failed = true;
    }
  }
  finished_ = true;

  refresh_description_();
  Json record = state_record_(true, error, audio_file);
  FinalSave saved;
  saved.result_count = results_.size();
  try {
    const fs::path state_path = task_dir / kSessionFile;
    const StateWrite w = write_final_state(
        state_path, record, saved_results_,
        [this, &state_path]() -> std::optional<Json> {
          try {
            return read_json_file(state_path, state_limits_);
          } catch (const std::exception&) {
            return std::nullopt;
          }
        },
        state_limits_);
    if (!w.written) throw ValueError(w.refusal);
    saved.written = true;
    saved.saved_results = w.result_count;
    last_save_error_.reset();
    if (w.result_count < saved.result_count) {
      log.warning("任务 %s 的结果超出 session.json 的读取上限，其中 %s 条只保存在 script.txt 中", task_id,
                  saved.result_count - w.result_count);
    }
    // The raw recording goes only once the final record is on disk and it
    // is safe elsewhere (or was not kept).
    if (!export_failed) {
      std::error_code ignored;
      fs::remove(audio_temp_path, ignored);
    }
    _finalize_script_txt(w.result_count);
  } catch (const std::exception& e) {
    log.error("保存最终 session 失败: %s", e.what());
    last_save_error_ = e.what();
  }
  final_save_ = saved;
  // Still under the folder's lock, which no other recording or recovery holds.
  remove_task_debris(task_dir);
  // Final on disk (or reported): the task is no longer live.
  if (dir_lock_fd_ >= 0) ::close(dir_lock_fd_);
  dir_lock_fd_ = -1;
  log.info("任务结束: %s, 状态: %s, 时长: %s秒", task_id, status_, fixed(record["duration"].get<double>(), 2));
  return record;
}

Json TaskSession::to_dict() const {
  std::lock_guard<std::mutex> lock(results_mu_);
  Json r = Json::object();
  r["task_id"] = task_id;
  r["created_at"] = created_at;
  r["ended_at"] = ended_at_ ? Json(*ended_at_) : Json(nullptr);
  r["status"] = status_;
  r["config"] = config;
  r["chunk_count"] = chunk_count();
  r["result_count"] = results_.size();
  r["duration"] = get_audio_duration();
  return r;
}

std::optional<std::string> TaskSession::last_save_error() const {
  std::lock_guard<std::mutex> lock(results_mu_);
  return last_save_error_;
}

std::optional<FinalSave> TaskSession::final_save() const {
  std::lock_guard<std::mutex> lock(results_mu_);
  return final_save_;
}

bool TaskSession::is_recording() const {
  std::lock_guard<std::mutex> lock(audio_mu_);
  return audio_fd_ >= 0;
}

std::optional<std::string> TaskSession::ended_at() const {
  std::lock_guard<std::mutex> lock(results_mu_);
  return ended_at_;
}

std::string TaskSession::status() const {
  std::lock_guard<std::mutex> lock(results_mu_);
  return status_;
}

int64_t TaskSession::chunk_count() const {
  std::lock_guard<std::mutex> lock(audio_mu_);
  return chunk_count_;
}

int64_t TaskSession::total_audio_bytes() const {
  std::lock_guard<std::mutex> lock(audio_mu_);
  return total_audio_bytes_;
}

int64_t TaskSession::vad_segment_count() const {
  std::lock_guard<std::mutex> lock(segments_mu_);
  return vad_segment_count_;
}

std::vector<TaskResultEntry> TaskSession::results() const {
  std::lock_guard<std::mutex> lock(results_mu_);
  return results_;
}

// ---------------------------------------------------------------------------
// TaskManager

TaskManager::TaskManager(std::optional<fs::path> output_dir, const Clock& clock,
                         std::function<std::string()> new_task_id, JsonLimits state_limits)
    : output_dir_(output_dir ? std::move(*output_dir) : fs::path(get_output_dir())),
      clock_(clock),
      new_task_id_(std::move(new_task_id)),
      state_limits_(state_limits) {
  if (!new_task_id_) new_task_id_ = [this] { return generate_task_id(clock_); };
  make_dirs(output_dir_);
}

std::optional<fs::path> TaskManager::task_directory(const std::string& task_id) const {
  return task_folder(output_dir_, task_id);
}

std::shared_ptr<TaskSession> TaskManager::create_task(const TaskConfig& config) {
  if (!config.is_object()) throw TypeError("config 必须是字典");
  for (int attempt = 0; attempt < kMaxIdAttempts; ++attempt) {
    std::string id = new_task_id_();
    if (!is_task_id(id)) throw ValueError("无效的任务ID: " + id);
    // Claiming the directory is the test for a free id: an existing task is never reused.
    std::error_code ec;
    if (!fs::create_directory(output_dir_ / id, ec)) {
      if (ec) throw FileSystemError("无法创建目录: " + (output_dir_ / id).string() + " (" + ec.message() + ")");
      get_logger().debug("任务ID已被占用: %s", id);
      continue;
    }
    current_task_ = std::make_shared<TaskSession>(id, config, output_dir_, clock_, state_limits_);
    get_logger().info("创建任务: %s", id);
    return current_task_;
  }
  throw FileSystemError("无法生成未被占用的任务ID: " + output_dir_.string());
}

std::optional<Json> TaskManager::finish_current_task(const std::string& status,
                                                     const std::optional<std::string>& error_msg) {
  if (!current_task_) return std::nullopt;
  Json record = current_task_->finish(status, error_msg);
  current_task_.reset();
  return record;
}

Json TaskManager::load_task(const std::string& task_id) const {
  auto dir = task_directory(task_id);
  std::error_code ec;
  if (!dir || !fs::exists(*dir / kSessionFile, ec)) throw FileNotFoundError("任务不存在: " + task_id);
  Json state = read_json_file(*dir / kSessionFile, state_limits_);
  if (!state.is_object()) throw TypeError("session.json 的顶层不是对象: " + (*dir / kSessionFile).string());
  // A record that names another task is named by its folder; one without an
  // id of its own is given back as read.
  if (has_own_task_id(state) && name_state_by_folder(state, task_id)) {
    get_logger().info("%s", renamed_folders_note({task_id}));
  }
  auto results = state.find("realtime_results");
  if (results != state.end() && results->is_array()) {
    for (auto& entry : *results) {
      if (entry.is_object()) entry.erase("segments");
    }
  }
  return state;
}

std::vector<float> TaskManager::load_audio(const std::string& task_id) const {
  auto dir = task_directory(task_id);
  std::error_code ec;
  if (!dir || !fs::is_regular_file(*dir / kAudioWavFile, ec)) {
    throw FileNotFoundError("音频文件不存在: " + display_path(output_dir_, task_id, kAudioWavFile));
  }
  return read_audio_file(*dir / kAudioWavFile).samples;
}

std::vector<std::string> TaskManager::load_segments(const std::string& task_id) const {
  auto dir = task_directory(task_id);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir / kSegmentsDir, ec)) {
    throw FileNotFoundError("segments目录不存在: " + display_path(output_dir_, task_id, kSegmentsDir));
  }
  std::vector<fs::path> files;
  for (const auto& entry : list_dir(*dir / kSegmentsDir)) {
    std::error_code ec2;
    if (entry.path().extension() == ".pcm" && entry.is_regular_file(ec2)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(), segment_before);
  std::vector<std::string> segments;
  segments.reserve(files.size());
  for (const auto& p : files) segments.push_back(read_text_file(p, kMaxTaskTextBytes));
  return segments;
}

std::vector<TaskSummary> TaskManager::list_tasks() const {
  auto& log = get_logger();
  std::vector<TaskSummary> tasks;
  std::vector<std::string> renamed;
  for (const auto& entry : list_dir(output_dir_)) {
    std::string name = entry.path().filename().string();
    std::error_code ec;
    bool is_dir = entry.is_directory(ec);
    if (ec) throw FileSystemError("无法读取目录项: " + entry.path().string() + " (" + ec.message() + ")");
    fs::path state_path = entry.path() / kSessionFile;
    if (!is_dir || !fs::exists(state_path, ec)) continue;
    // A task the other operations cannot reach is not listed.
    if (!task_directory(name)) {
      log.warning("跳过无法访问的任务目录 %s: 名称无效、是符号链接或不在输出目录内", name);
      continue;
    }
    try {
      // The members the summary shows, built; the results, most of a long
      // task's file, only read and checked.
      JsonMembers read = read_json_members(
          state_path,
          [](std::string_view key) {
            for (const char* listed :
                 {"task_id", "description", "created_at", "duration", "status", "result_count", "config"}) {
              if (key == listed) return MemberUse::take;
            }
            return MemberUse::skip;
          },
          state_limits_);
      if (!read.is_object) throw TypeError("session.json 的顶层不是对象");
      Json& state = read.members;
      if (name_state_by_folder(state, name)) renamed.push_back(name);
      auto pick = [&state](const char* key, Json fallback) {
        auto it = state.find(key);
        return it != state.end() ? *it : fallback;
      };
      TaskSummary s = Json::object();
      s["task_id"] = name;
      s["description"] = pick("description", "");
      s["created_at"] = pick("created_at", "");
      s["duration"] = pick("duration", 0);
      s["status"] = pick("status", "unknown");
      s["result_count"] = pick("result_count", 0);
      s["config"] = pick("config", Json::object());
      tasks.push_back(std::move(s));
    } catch (const std::exception& e) {
      log.warning("无法加载任务 %s: %s", name, e.what());
    }
  }
  if (!renamed.empty()) log.warning("%s", renamed_folders_note(renamed));
  // A time that is not text (hand-edited file) sorts as the empty text, last,
  // instead of breaking the whole listing.
  auto created = [](const TaskSummary& s) -> const std::string& {
    static const std::string kNone;
    const Json& v = s["created_at"];
    return v.is_string() ? v.get_ref<const std::string&>() : kNone;
  };
  std::stable_sort(tasks.begin(), tasks.end(),
                   [&](const TaskSummary& a, const TaskSummary& b) { return created(a) > created(b); });
  return tasks;
}

void TaskManager::save_full_transcription(const std::string& task_id, const Json& results) {
  if (!results.is_object()) throw TypeError("results 必须是字典");
  auto dir = task_directory(task_id);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) throw FileNotFoundError("任务不存在: " + task_id);
  auto& log = get_logger();
  // A finished task's folder is written again only here and by a new
  // description: what killed writers left in it goes now.
  remove_task_debris(*dir);
  fs::path path = *dir / kFullTranscriptionFile;
  write_json_atomic(path, results);
  log.info("完整转写结果保存至: %s", path.string());

  fs::path state_path = *dir / kSessionFile;
  if (!fs::exists(state_path, ec)) return;
  try {
    Json state = read_json_file(state_path, state_limits_);
    if (!state.is_object()) throw TypeError("session.json 的顶层不是对象");
    Json status = Json::object();
    status["completed_at"] = local_iso(clock_.now());
    for (const char* key : {"model_id", "distribution", "engine", "provider", "srt_path", "translated_srt_path"}) {
      auto it = results.find(key);
      status[key] = it != results.end() ? *it : Json(nullptr);
    }
    state["retranscribe_status"] = std::move(status);
    write_json_atomic(state_path, state, state_limits_);
    log.info("已更新 session.json 的 retranscribe_status 字段");
  } catch (const std::exception& e) {
    log.warning("更新 session.json 失败: %s", e.what());
  }
}

void TaskManager::set_task_description(const std::string& task_id, const std::string& description) {
  auto dir = task_directory(task_id);
  std::error_code ec;
  if (!dir || !fs::exists(*dir / kSessionFile, ec)) throw FileNotFoundError("任务不存在: " + task_id);
  fs::path state_path = *dir / kSessionFile;
  Json state = read_json_file(state_path, state_limits_);
  if (!state.is_object()) throw TypeError("session.json 的顶层不是对象: " + state_path.string());
  remove_task_debris(*dir);
  state["description"] = description;
  write_json_atomic(state_path, state, state_limits_);
  get_logger().info("已设置任务 %s 的描述", task_id);
}

bool TaskManager::is_task_recording(const std::string& task_id) const {
  // The locks on disk alone: a session of this process holds them against
  // every other open file as well, and the current task is not read, so a
  // re-transcription thread may ask while the live run records.
  auto dir = task_directory(task_id);
  std::error_code ec;
  return dir && fs::is_directory(*dir, ec) && task_is_recording(*dir);
}

bool TaskManager::delete_task(const std::string& task_id) {
  auto dir = task_directory(task_id);
  std::error_code ec;
  if (!dir || !fs::exists(*dir, ec)) return false;
  const bool live_here = current_task_ && current_task_->task_id == task_id && current_task_->is_recording();
  if (live_here || is_task_recording(task_id)) throw RuntimeError("任务正在录制，无法删除: " + task_id);
  if (!fs::is_directory(*dir, ec)) throw FileSystemError("无法删除任务: " + dir->string() + " (不是目录)");
  fs::remove_all(*dir, ec);
  if (ec) throw FileSystemError("无法删除任务: " + dir->string() + " (" + ec.message() + ")");
  get_logger().info("已删除任务: %s", task_id);
  return true;
}

namespace {

// An open descriptor, closed (and its lock released) at the end of its scope.
class LockFd {
 public:
  LockFd() = default;
  explicit LockFd(int fd) : fd_(fd) {}
  ~LockFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFd(const LockFd&) = delete;
  LockFd& operator=(const LockFd&) = delete;
  int get() const { return fd_; }
  // Takes an exclusive lock without waiting; false when another open file holds one.
  bool try_lock() const {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
};

bool is_running_state(const Json& state) {
  if (!state.is_object()) return false;
  auto it = state.find("status");
  return it != state.end() && it->is_string() && it->get_ref<const std::string&>() == "running";
}

// The latest change of the files a live run writes: when the run stopped.
std::string run_end_time(const fs::path& dir) {
  std::optional<std::chrono::system_clock::time_point> latest;
  for (const char* name : {kAudioTempFile, kScriptFile, kSessionFile}) {
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) != 0) continue;
    const auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (!latest || t > *latest) latest = t;
  }
  return local_iso(latest.value_or(std::chrono::system_clock::now()));
}

// Whether a state file may be in running form, judged from its first
// "status" member: every start looks at every task, and a long task's state
// file is large. The read stops at that member, in whatever layout the file
// is (a repeated member further on, which the program never writes, is not
// looked at).
bool may_be_running(const fs::path& state_path, const JsonLimits& limits) {
  try {
    const std::optional<Json> status = read_state_status(state_path, true, limits);
    return status && status->is_string() && status->get_ref<const std::string&>() == "running";
  } catch (const std::exception&) {
    return false;  // unreadable: the listing reports it
  }
}

// The results a killed run appended to its transcript after its last
// running save, as entries after `results`: each entry is "[n]", its text,
// its translation when it had one, and an empty line. The engine's time and
// kind of a result are not in the transcript: the timestamp is index * 0.1 as
// for a result given without one, the kind "transcription", the language that
// of the last saved result (else the task's source language).
void add_unsaved_results(Json& results, const std::string& script, const Json& config) {
  std::vector<std::string_view> lines;
  std::string_view rest(script);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a line cut short is no whole entry
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  auto marker = [](size_t number) { return "[" + std::to_string(number) + "]"; };
  // An entry's number line follows an empty line (the header's last or the
  // previous entry's).
  auto starts_entry = [&](size_t i, size_t number) { return i > 0 && lines[i - 1].empty() && lines[i] == marker(number); };
  size_t number = results.size() + 1;
  size_t i = 0;
  while (i < lines.size() && !starts_entry(i, number)) ++i;
  if (i == lines.size()) return;

  std::string language;
  if (!results.empty() && results.back().is_object()) {
    auto it = results.back().find("language");
    if (it != results.back().end() && it->is_string()) language = it->get<std::string>();
  } else if (config.is_object()) {
    auto it = config.find("source_lang");
    if (it != config.end() && it->is_string()) language = it->get<std::string>();
  }
  while (i < lines.size()) {
    size_t end = i + 1;
    while (end < lines.size() && !starts_entry(end, number + 1)) ++end;
    // Whole only when its closing empty line was written.
    if (end - i < 2 || !lines[end - 1].empty()) break;
    std::vector<std::string_view> body(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                       lines.begin() + static_cast<std::ptrdiff_t>(end) - 1);
    std::string text;
    std::string translation;
    if (body.size() == 2) {
      text = std::string(body[0]);
      translation = std::string(body[1]);
    } else {
      for (size_t k = 0; k < body.size(); ++k) text += (k ? "\n" : "") + std::string(body[k]);
    }
    const auto index = static_cast<int64_t>(results.size());
    Json entry = Json::object();
    entry["index"] = index;
    entry["timestamp"] = static_cast<double>(index) * 0.1;
    entry["type"] = "transcription";
    entry["text"] = text;
    entry["language"] = language;
    if (!translation.empty()) entry["translation"] = translation;
    results.push_back(std::move(entry));
    ++number;
    i = end;
  }
}

int64_t count_segment_files(const fs::path& dir) {
  int64_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".pcm") ++n;
  }
  return n;
}

}  // namespace

std::vector<std::string> TaskManager::recover_interrupted_tasks() {
  std::vector<std::string> recovered;
  for (const auto& entry : list_dir(output_dir_)) {
    const std::string name = entry.path().filename().string();
    if (current_task_ && current_task_->task_id == name) continue;
    auto dir = task_directory(name);
    std::error_code ec;
    if (!dir || !fs::is_directory(*dir, ec) || !fs::is_regular_file(*dir / kSessionFile, ec)) continue;
    if (!may_be_running(*dir / kSessionFile, state_limits_)) continue;
    try {
      if (recover_task_(*dir, name)) recovered.push_back(name);
    } catch (const std::exception& e) {
      get_logger().warning("无法恢复中断的任务 %s: %s", name, e.what());
    }
  }
  return recovered;
}

bool TaskManager::recover_task_(const fs::path& dir, const std::string& name) {
  const fs::path state_path = dir / kSessionFile;
  // The whole file checked, without building it: one that cannot be read
  // is left to the listing to report, at no more cost than that.
  try {
    const std::optional<Json> status = read_state_status(state_path, false, state_limits_);
    if (!status || !status->is_string() || status->get_ref<const std::string&>() != "running") return false;
  } catch (const std::exception&) {
    return false;
  }
  // Programs that start together: one recovers, the others pass by.
  LockFd dir_lock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dir_lock.get() < 0 || !dir_lock.try_lock()) return false;
  // A live session holds its raw audio locked for its whole life.
  const fs::path temp = dir / kAudioTempFile;
  LockFd temp_lock(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (temp_lock.get() < 0 && errno != ENOENT) throw_fs("无法读取文件", temp, errno);
  const bool has_temp = temp_lock.get() >= 0;
  if (has_temp && !temp_lock.try_lock()) return false;
  // Read again under the locks: another program may have finished it meanwhile.
  Json state = read_json_file(state_path, state_limits_);
  if (!is_running_state(state)) return false;
  // The run, and any recovery killed before, held the folder's lock: what
  // they left half-written (an export cut short can be gigabytes) goes first.
  remove_task_debris(dir);

  auto& log = get_logger();
  auto pick = [&state](const char* key, Json fallback) {
    auto it = state.find(key);
    return it != state.end() ? *it : fallback;
  };
  const Json config = pick("config", Json::object());
  const bool keep_audio = config.is_object() && config.contains("keep_audio") && !is_empty(config["keep_audio"]);
  const fs::path wav = dir / kAudioWavFile;
  // Taken while the raw audio is still there: its last write is when the run
  // stopped. File times are coarser than the clock: never before the start.
  std::string ended_at = run_end_time(dir);
  if (auto c = state.find("created_at"); c != state.end() && c->is_string() && ended_at < c->get<std::string>()) {
    ended_at = c->get<std::string>();
  }

  double duration = 0.0;
  Json audio_file = nullptr;
  std::string status = STATUS_INTERRUPTED;
  std::string error = INTERRUPTED_ERROR;
  bool export_failed = false;
  if (has_temp) {
    struct stat st {};
    if (::fstat(temp_lock.get(), &st) != 0) throw_fs("无法读取文件", temp, errno);
    duration = static_cast<double>(st.st_size) / BYTES_PER_SECOND;
    if (keep_audio && st.st_size > 0) {
      try {
        export_pcm_as_wav(temp, wav);
        audio_file = kAudioWavFile;
      } catch (const std::exception& e) {
        log.error("恢复任务时保存音频失败: %s", e.what());
        status = "error";
        error += std::string("; ") + e.what();
        export_failed = true;
      }
    }
  } else {
    // Killed inside the finish, after the export: the WAV file is complete
    // (it appears only once written whole).
    std::error_code ec;
    const auto size = fs::file_size(wav, ec);
    if (!ec && fs::is_regular_file(wav, ec) && keep_audio && size >= 44) {
      audio_file = kAudioWavFile;
      duration = static_cast<double>(size - 44) / BYTES_PER_SECOND;
    } else if (auto d = pick("duration", 0.0); d.is_number()) {
      duration = d.get<double>();
    }
  }

  // Taken over, not copied: a long task's results are most of its file.
  Json results = Json::array();
  const bool had_results = state.contains("realtime_results") && state["realtime_results"].is_array();
  if (had_results) results = std::move(state["realtime_results"]);
  const size_t saved_results = results.size();
  try {
    std::error_code ec;
    if (fs::is_regular_file(dir / kScriptFile, ec)) {
      add_unsaved_results(results, read_text_file(dir / kScriptFile, kMaxTaskTextBytes), config);
    }
  } catch (const std::exception& e) {
    log.warning("无法从 script.txt 读取未保存的结果: %s", e.what());
  }
  const Json segments = pick("vad_segment_count", 0);
  const int64_t stored_segments = segments.is_number_integer() ? segments.get<int64_t>() : 0;

  const size_t result_count = results.size();
  Json record = Json::object();
  record["task_id"] = pick("task_id", name);
  record["description"] = pick("description", "");
  record["created_at"] = pick("created_at", "");
  record["ended_at"] = ended_at;
  record["duration"] = duration;
  record["status"] = status;
  record["error"] = error;
  record["config"] = config;
  record["audio_file"] = audio_file;
  record["sample_rate"] = SAMPLE_RATE;
  // The last running save counted the chunks of its time; the audio holds them all.
  const Json saved_chunks = pick("chunk_count", 0);
  const auto audio_chunks = static_cast<int64_t>(
      std::ceil(duration * SAMPLE_RATE / static_cast<double>(CHUNK_SAMPLES) - 1e-9));
  record["chunk_count"] = std::max(saved_chunks.is_number_integer() ? saved_chunks.get<int64_t>() : 0, audio_chunks);
  record["vad_segment_count"] = std::max(stored_segments, count_segment_files(dir / kSegmentsDir));
  record["realtime_results"] = std::move(results);
  record["result_count"] = result_count;
  record["retranscribe_status"] = pick("retranscribe_status", nullptr);
  // The record must read back: a state file near the reader's limits
  // leaves no room for what the recovery adds.
  const StateWrite w = write_final_state(
      state_path, record, saved_results, [&state]() -> std::optional<Json> { return std::move(state); },
      state_limits_);
  if (!w.written) {
    // Not even the file as it was read would read back once written in the
    // program's own layout (written by hand on one line): the task keeps the
    // file it has, which still lists and loads, and its raw audio.
    log.warning("任务 %s 的恢复结果无法再被读取，已保留原 session.json: %s", name, w.refusal);
    return false;
  }
  if (w.result_count < result_count) {
    log.warning("任务 %s 的恢复结果过大，仅在 script.txt 中保留了 %s 条未保存的结果", name, result_count - w.result_count);
  }
  const size_t written_count = w.result_count;
  // The raw recording goes only once the final record is on disk and names
  // what became of it.
  if (has_temp && !export_failed) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  const Json created = record.value("created_at", Json(""));
  const Json task_id = record.value("task_id", Json(name));
  write_final_script(dir / kScriptFile, task_id.is_string() ? task_id.get<std::string>() : name,
                     created.is_string() ? created.get<std::string>() : std::string(), ended_at, duration,
                     written_count, status);
  log.warning("任务 %s 上次未正常结束，已恢复（状态: %s）", name, status);
  return true;
}

}  // namespace sonara
