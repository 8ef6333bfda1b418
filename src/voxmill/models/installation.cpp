#include "voxmill/models/installation.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "common/errors.h"
#include "common/fileread.h"
#include "common/purepath.h"
#include "common/sha256.h"
#include "common/userdirs.h"
#include "voxmill/models/hubfetch.h"
#include "voxmill/models/weightindex.h"

namespace voxmill {

namespace fs = std::filesystem;

namespace {

using sonara::ValueError;

// std::filesystem errors become our file-system kind at the module's doors,
// said in one sentence with their cause; the library's text stays in the
// chain, for the log.
template <typename Fn>
auto translate_fs(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const fs::filesystem_error& e) {
    throw sonara::FileSystemError(sonara::file_failure_text(e), std::current_exception());
  }
}

void require_component(const std::string& id, const char* what) {
  if (!sonara::is_single_component(id)) {
    throw ValueError(std::string("无效的") + what + "（必须是单个路径组成部分）: " + id);
  }
}

fs::path absolute_resolved(const std::string& text) { return sonara::absolute_user_path(text); }

// dir joined with a manifest's relative path; "" and "." name dir itself.
fs::path join_rel(const fs::path& dir, const std::string& relpath, const char* field) {
  if (!is_contained_relpath(relpath, true)) {
    throw ValueError(std::string("模型清单字段 `") + field + "` 不是目录内的相对路径: " + relpath);
  }
  std::string norm = sonara::pp_normalize(relpath);
  if (norm == ".") return dir;
  return dir / norm;
}

bool exists_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_managed_distribution_dir(const fs::path& d) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(d, ec))) return false;
  return fs::is_regular_file(fs::symlink_status(d / STATE_FILENAME, ec));
}

bool is_managed_model_dir(const fs::path& d) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(d, ec))) return false;
  for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_managed_distribution_dir(it->path())) return true;
  }
  return false;
}

struct FileEntry {
  std::vector<std::string> parts;  // relative path components
  fs::path path;
};

// The files the size and digest rules count, in component-wise order.
std::vector<FileEntry> collect_files(const fs::path& root) {
  std::vector<FileEntry> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::error_code sec;
    if (!fs::is_regular_file(it->status(sec))) continue;  // follows links to files; dangling links are no file
    FileEntry e;
    e.path = it->path();
    for (const auto& part : it->path().lexically_relative(root)) e.parts.push_back(part.string());
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.parts < b.parts; });
  return out;
}

void copy_file_with_meta(const fs::path& src, const fs::path& dst) {
  if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
  fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
  fs::last_write_time(dst, fs::last_write_time(src));
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// The archive at `path` opened for reading, or null with `err` set. Only a
// regular file is opened (ZIP_ER_OPEN for anything else): a FIFO would hold
// the open for good.
zip_t* open_zip(const fs::path& path, int& err) {
  try {
    sonara::RegularFile file = sonara::open_regular_file(path);
    zip_t* za = zip_fdopen(file.fd(), 0, &err);
    if (za) file.release();  // the archive closes it
    return za;
  } catch (const sonara::FileNotFoundError&) {
    err = ZIP_ER_NOENT;
  } catch (const sonara::Error&) {
    err = ZIP_ER_OPEN;
  }
  return nullptr;
}

std::string zip_error_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// Removes the staging folder on every exit; errors are ignored.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path dir) : dir_(std::move(dir)) {}
  ~StagingGuard() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

 private:
  fs::path dir_;
};

// Every install holds a shared lock on this file in the models root while its
// staging folder exists. Whoever gets it exclusively, without waiting, knows
// no install of any process is under way, so every staging folder left in the
// root belongs to an install that was killed.
constexpr const char* kStagingLockName = ".install-staging.lock";

// Written into every staging folder as soon as it is made: the only thing that
// tells it from a folder of the user's with a similar name ("my-notes-abc123",
// an empty "whisper-medium"). Folders without it, staging left by earlier
// versions included, are never removed.
constexpr const char* kStagingMarkName = ".voxmill-staging";

// What an install puts in its staging folder.
bool is_staging_entry(const std::string& name) {
  return name == kStagingMarkName || name == "download" || name == "install" || name == "previous";
}

// A real folder (no link) carrying the staging mark as a regular file and
// holding nothing but what an install puts there.
bool is_marked_staging(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_symlink(dir, ec) || !fs::is_directory(dir, ec)) return false;
  const fs::path mark = dir / kStagingMarkName;
  if (fs::is_symlink(mark, ec) || !fs::is_regular_file(mark, ec)) return false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_staging_entry(it->path().filename().string())) return false;
  }
  return !ec;
}

class StagingLock {
 public:
  explicit StagingLock(const fs::path& root) {
    const fs::path path = root / kStagingLockName;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      throw sonara::FileSystemError("无法打开安装锁文件: " + path.string() + " (" +
                                    std::error_code(errno, std::generic_category()).message() + ")");
    }
  }
  ~StagingLock() { ::close(fd_); }  // releases the lock
  StagingLock(const StagingLock&) = delete;
  StagingLock& operator=(const StagingLock&) = delete;

  bool try_exclusive() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
  void shared() {
    while (::flock(fd_, LOCK_SH) != 0) {
      if (errno != EINTR) {
        throw sonara::FileSystemError("无法锁定安装锁文件 (" +
                                      std::error_code(errno, std::generic_category()).message() + ")");
      }
    }
  }

 private:
  int fd_ = -1;
};

// The lock file of the installs of one distribution, in the model's folder.
fs::path install_lock_path(const fs::path& model_dir, const std::string& distribution_id) {
  return model_dir / ("." + distribution_id + ".install.lock");
}

// One install of a distribution at a time, across threads and processes:
// the install holds ".<distribution>.install.lock" in the model's folder
// locked from before it downloads until its folder is in place or it failed.
// Whoever finds it held waits, and then finds the distribution installed.
// The file goes with its last holder (a waiter then takes a fresh one), and
// so does a model folder that only the lock made.
class InstallLock {
 public:
  InstallLock(fs::path model_dir, const std::string& distribution_id)
      : model_dir_(std::move(model_dir)), path_(install_lock_path(model_dir_, distribution_id)) {}
  ~InstallLock() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());  // still held: nobody can have taken it meanwhile
    ::close(fd_);
    if (made_dir_) ::rmdir(model_dir_.c_str());  // only when nothing else is there
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

  // Takes the lock; `on_wait` runs once, before waiting, when another install
  // holds it.
  void acquire(const std::function<void()>& on_wait) {
    bool waited = false;
    for (;;) {
      made_dir_ = fs::create_directories(model_dir_) || made_dir_;
      const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // the folder went with the last holder: made again
        throw sonara::FileSystemError("无法打开安装锁文件: " + path_.string() + " (" +
                                      std::error_code(errno, std::generic_category()).message() + ")");
      }
      int rc = ::flock(fd, LOCK_EX | LOCK_NB);
      if (rc != 0 && errno == EWOULDBLOCK) {
        if (!waited && on_wait) {
          try {
            on_wait();
          } catch (...) {
            ::close(fd);
            throw;
          }
        }
        waited = true;
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
      }
      if (rc != 0) {
        const int err = errno;
        ::close(fd);
        throw sonara::FileSystemError("无法锁定安装锁文件: " + path_.string() + " (" +
                                      std::error_code(err, std::generic_category()).message() + ")");
      }
      // The holder before may have removed the file while this one waited
      // for it: then the lock guards nothing and a fresh file is taken.
      struct stat held {};
      struct stat named {};
      if (::fstat(fd, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        fd_ = fd;
        return;
      }
      ::close(fd);
    }
  }

 private:
  fs::path model_dir_;
  fs::path path_;
  int fd_ = -1;
  bool made_dir_ = false;
};

// Whether a live install holds the lock file at `path`: true or false when
// that is known; none when it is not a regular file or cannot be opened or
// asked. Follows no link and never blocks (a FIFO in its place included).
std::optional<bool> install_lock_held(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<bool> held;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      held = false;
    } else if (errno == EWOULDBLOCK) {
      held = true;
    }
  }
  ::close(fd);  // releases the probe's own lock
  return held;
}

// Whether a model folder holds nothing to lose: nothing at all, or only the
// lock files that killed installs left behind (no live install holds them).
bool holds_nothing_but_dead_install_locks(const fs::path& model_dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(model_dir, ec))) return false;
  for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    if (name.size() <= 14 || name.front() != '.' || !name.ends_with(".install.lock") ||
        !fs::is_regular_file(it->symlink_status(sec))) {
      return false;
    }
    if (install_lock_held(it->path()) != false) return false;
  }
  return !ec;
}

// Removes the staging folders in `root` that no live install holds; those
// with an old installation set aside ("previous") are left for the user.
// Caller holds the staging lock exclusively. Returns the folders removed.
std::vector<fs::path> remove_stale_staging(const fs::path& root) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!is_marked_staging(dir)) continue;
    std::error_code keep;
    if (fs::exists(dir / "previous", keep)) continue;
    std::error_code rm;
    fs::remove_all(dir, rm);
    if (!rm) removed.push_back(dir);
  }
  return removed;
}

// A new staging folder "<prefix>XXXXXX", marked as such.
fs::path make_staging_dir(const fs::path& root, const std::string& prefix) {
  std::string templ = (root / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) {
    throw sonara::FileSystemError("无法创建临时安装目录: " + (root / prefix).string() + " (" +
                                  std::error_code(errno, std::generic_category()).message() + ")");
  }
  const fs::path dir(templ);
  std::ofstream mark(dir / kStagingMarkName, std::ios::binary);
  mark << "voxmill install staging\n";
  mark.close();
  if (!mark) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw sonara::FileSystemError("无法创建临时安装目录: " + dir.string());
  }
  return dir;
}

Json id_map(const std::string& model_id, const std::string& distribution_id) {
  Json m = Json::object();
  m["model_id"] = model_id;
  m["distribution_id"] = distribution_id;
  return m;
}

// Reads an existing install and checks that its state names the distribution
// that was asked for (a state naming another one would load the wrong model).
InstalledModel load_checked(const fs::path& install_dir, const std::string& distribution_id) {
  InstalledModel m = load_installed_model(install_dir);
  if (m.distribution.id != distribution_id) {
    throw ValueError("安装目录 `" + install_dir.string() + "` 的安装状态记录的是分发 `" + m.distribution.id +
                     "`，不是所请求的 `" + distribution_id + "`。请重新安装该分发。");
  }
  return m;
}

ResolveOptions resolve_options(const std::optional<std::string>& distribution, const std::optional<std::string>& engine,
                               const std::optional<std::string>& provider,
                               const std::optional<fs::path>& catalog_dir) {
  ResolveOptions r;
  r.distribution = distribution;
  r.engine = engine;
  r.provider = provider;
  r.catalog_dir = catalog_dir;
  return r;
}

fs::path install_model_impl(const std::string& model_id, const InstallOptions& opts) {
  // Resolve and name the install folder: nothing is created or sent before this holds.
  const ResolvedDistribution resolved =
      resolve_distribution(model_id, resolve_options(opts.distribution, opts.engine, opts.provider, opts.catalog_dir));
  const DistributionManifest& dist = resolved.distribution;
  const fs::path install_dir = _distribution_install_dir(model_id, dist.id, opts.models_root);

  // Already installed and not forced: the installed entry, no event.
  if (!opts.force && exists_follow(install_dir)) return load_checked(install_dir, dist.id).entry_path;

  // The models root and a private staging folder inside it, removed whatever happens.
  const fs::path root = get_models_root(opts.models_root);
  fs::create_directories(root);
  // Another install of this distribution (a thread of this process or another
  // process) is waited for; what it installed is then this one's result.
  InstallLock install_lock(install_dir.parent_path(), dist.id);
  install_lock.acquire([&] { _emit_dict(opts.progress_callback, "waiting", id_map(model_id, dist.id)); });
  if (!opts.force && exists_follow(install_dir)) return load_checked(install_dir, dist.id).entry_path;
  StagingLock staging_lock(root);
  if (staging_lock.try_exclusive()) remove_stale_staging(root);
  staging_lock.shared();  // held until the staging folder is gone
  const fs::path temp_root = make_staging_dir(root, model_id + "-" + dist.id + "-");
  StagingGuard guard(temp_root);
  const fs::path stage_install_dir = temp_root / "install";
  const fs::path download_dir = temp_root / "download";
  const ProgressCallback& cb = opts.progress_callback;

  _emit_dict(cb, "resolving", id_map(model_id, dist.id));
  if (dist.source.provider != "modelscope") throw ValueError("当前仅支持 modelscope 下载。");
  const sonara::Clock& clock = opts.clock ? *opts.clock : sonara::system_clock();
  ModelScopeDownloader downloader(opts.hub, clock);
  _emit_dict(cb, "downloading_started", id_map(model_id, dist.id));

  const int64_t download_target_size = dist.artifact.size && *dist.artifact.size != 0 ? *dist.artifact.size : 0;
  std::mutex state_mu;
  Json download_filename = nullptr;  // guarded by state_mu: the last non-null name reported

  Json first = id_map(model_id, dist.id);
  first["filename"] = nullptr;
  _emit_download_progress(cb, 0, download_target_size, first);

  auto on_download_progress = [&](int64_t current_size, int64_t target_size, const Json& payload) {
    if (payload.is_object()) {
      auto it = payload.find("filename");
      if (it != payload.end() && !it->is_null()) {
        std::lock_guard<std::mutex> lock(state_mu);
        download_filename = *it;
      }
    }
    Json entries = id_map(model_id, dist.id);
    entries["filename"] = nullptr;  // every detail names a file, null when the report has none
    if (payload.is_object()) {
      for (const auto& [k, v] : payload.items()) entries[k] = v;
    }
    _emit_download_progress(cb, current_size, target_size, entries);
  };
  const fs::path artifact_path = opts.download ? opts.download(dist, download_dir, on_download_progress)
                                               : downloader.download(dist, download_dir, on_download_progress);

  _validate_downloaded_artifact(dist, artifact_path);
  const int64_t last = download_target_size != 0 ? download_target_size : _path_size(artifact_path);
  Json last_entries = id_map(model_id, dist.id);
  {
    std::lock_guard<std::mutex> lock(state_mu);
    last_entries["filename"] = download_filename;
  }
  _emit_download_progress(cb, last, last, last_entries);

  fs::create_directories(stage_install_dir);
  _materialize_distribution(resolved, artifact_path, stage_install_dir);
  sonara::write_json_atomic(stage_install_dir / MANIFEST_FILENAME, resolved.manifest.to_dict());
  _write_install_state(stage_install_dir, resolved, clock);
  _validate_installed_layout(stage_install_dir, dist);

  fs::create_directories(install_dir.parent_path());
  if (opts.force && exists_follow(install_dir)) {
    // The old copy steps aside only now that the new one is complete, and
    // comes back if the new one cannot be moved in.
    const fs::path previous = temp_root / "previous";
    fs::rename(install_dir, previous);
    try {
      fs::rename(stage_install_dir, install_dir);
    } catch (...) {
      std::error_code ec;
      fs::rename(previous, install_dir, ec);
      throw;
    }
  } else {
    fs::rename(stage_install_dir, install_dir);
  }
  _emit_dict(cb, "finished", id_map(model_id, dist.id));
  return join_rel(install_dir, dist.runtime.entry_relpath, "runtime.entry_relpath");
}

}  // namespace

std::vector<fs::path> _clean_stale_staging(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  StagingLock lock(root);
  if (!lock.try_exclusive()) return {};  // an install is under way: its folder stays
  return remove_stale_staging(root);
}

// ---- Models root and installed distributions ----

fs::path get_models_root(const std::optional<fs::path>& models_root) {
  return translate_fs([&] {
    if (models_root) return absolute_resolved(models_root->string());
    const char* env = std::getenv(MODELS_ROOT_ENV);
    if (env && *env) return absolute_resolved(env);
    return absolute_resolved(sonara::user_data_dir(MODELS_APP_NAME, MODELS_APP_AUTHOR)) / MODELS_SUBDIR;
  });
}

fs::path _distribution_install_dir(const std::string& model_id, const std::string& distribution_id,
                                   const std::optional<fs::path>& models_root) {
  require_component(model_id, "模型 id");
  require_component(distribution_id, "分发 id");
  return get_models_root(models_root) / model_id / distribution_id;
}

bool install_under_way(const std::string& model_id, const std::string& distribution_id,
                       const std::optional<fs::path>& models_root) {
  try {
    const fs::path install_dir = _distribution_install_dir(model_id, distribution_id, models_root);
    return install_lock_held(install_lock_path(install_dir.parent_path(), distribution_id)) == true;
  } catch (const sonara::Error&) {
    return false;  // ids that name no folder of the root: no install of them can be under way
  }
}

void _write_install_state(const fs::path& install_dir, const ResolvedDistribution& resolved,
                          const sonara::Clock& clock) {
  Json state = Json::object();
  state["model_id"] = resolved.manifest.model_id;
  state["distribution_id"] = resolved.distribution.id;
  state["installed_at"] = sonara::utc_iso(clock.now());
  sonara::write_json_atomic(install_dir / STATE_FILENAME, state);
}

InstalledModel _validate_installed_layout(const fs::path& install_dir, const DistributionManifest& distribution) {
  InstalledModel m;
  m.entry_path = join_rel(install_dir, distribution.runtime.entry_relpath, "runtime.entry_relpath");
  if (!exists_follow(m.entry_path)) throw ValueError("运行入口不存在: " + m.entry_path.string());
  if (distribution.runtime.files.is_object()) {
    for (const auto& [role, rel] : distribution.runtime.files.items()) {
      if (!rel.is_string()) throw ValueError("模型清单字段 `runtime.files." + role + "` 必须是字符串。");
      m.runtime_files[role] = join_rel(install_dir, rel.get<std::string>(), "runtime.files").string();
    }
  }
  for (const auto& rel : distribution.runtime.required_files) {
    fs::path p = join_rel(install_dir, rel, "runtime.required_files");
    if (!exists_follow(p)) throw ValueError("缺少必需文件: " + p.string());
  }
  m.manifest = ModelManifest::from_path(install_dir / MANIFEST_FILENAME);
  m.distribution = m.manifest.get_distribution(distribution.id);
  m.install_dir = install_dir;
  return m;
}

InstalledModel load_installed_model(const fs::path& install_dir) {
  return translate_fs([&] {
    ModelManifest manifest = ModelManifest::from_path(install_dir / MANIFEST_FILENAME);
    Json state;
    try {
      state = sonara::read_json_file(install_dir / STATE_FILENAME);
    } catch (const sonara::JsonDecodeError& e) {
      throw sonara::JsonDecodeError("安装状态文件 " + (install_dir / STATE_FILENAME).string() + " 无法读取：" + e.what(),
                                    std::current_exception());
    }
    if (!state.is_object() || !state.contains("distribution_id")) {
      throw sonara::KeyError("安装状态缺少 `distribution_id`: " + (install_dir / STATE_FILENAME).string());
    }
    if (!state["distribution_id"].is_string()) {
      throw ValueError("安装状态的 `distribution_id` 不是字符串: " + (install_dir / STATE_FILENAME).string());
    }
    const DistributionManifest& d = manifest.get_distribution(state["distribution_id"].get<std::string>());
    return _validate_installed_layout(install_dir, d);
  });
}

InstalledModel get_installed_model(const std::string& model_id, const ModelQuery& query) {
  return translate_fs([&] {
    ResolvedDistribution resolved = resolve_distribution(
        model_id, resolve_options(query.distribution, query.engine, query.provider, query.catalog_dir));
    fs::path dir = _distribution_install_dir(model_id, resolved.distribution.id, query.models_root);
    if (!exists_follow(dir)) {
      throw ModelNotInstalledError("模型 `" + model_id + "` 的分发 `" + resolved.distribution.id + "` 尚未安装。",
                                   model_id, resolved.distribution.id, resolved.manifest.kind,
                                   resolved.manifest.display_name);
    }
    return load_checked(dir, resolved.distribution.id);
  });
}

bool remove_model(const std::string& model_id, const ModelQuery& query) {
  return translate_fs([&] {
    require_component(model_id, "模型 id");
    const fs::path model_dir = get_models_root(query.models_root) / model_id;
    if (!exists_follow(model_dir)) return false;
    if (!query.distribution && !query.engine && !query.provider) {
      // An empty model folder (left by an install whose final move failed or
      // that was killed) holds nothing to lose.
      if (holds_nothing_but_dead_install_locks(model_dir)) {
        fs::remove_all(model_dir);
        return true;
      }
      if (!is_managed_model_dir(model_dir)) {
        throw ValueError("目录不是受管模型目录，未删除: " + model_dir.string());
      }
      fs::remove_all(model_dir);
      return true;
    }
    ResolvedDistribution resolved = resolve_distribution(
        model_id, resolve_options(query.distribution, query.engine, query.provider, query.catalog_dir));
    const fs::path dir = _distribution_install_dir(model_id, resolved.distribution.id, query.models_root);
    if (!exists_follow(dir)) return false;
    if (!is_managed_distribution_dir(dir)) {
      throw ValueError("目录不是受管分发目录，未删除: " + dir.string());
    }
    fs::remove_all(dir);
    if (holds_nothing_but_dead_install_locks(model_dir)) fs::remove_all(model_dir);
    return true;
  });
}

// ---- Artifact checks and materialisation ----

int64_t _path_size(const fs::path& path) {
  return translate_fs([&] {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return static_cast<int64_t>(fs::file_size(path));
    int64_t total = 0;
    for (const auto& f : collect_files(path)) total += static_cast<int64_t>(fs::file_size(f.path));
    return total;
  });
}

std::string _path_sha256(const fs::path& path) {
  return translate_fs([&] {
    std::error_code ec;
    sonara::Sha256 h;
    if (fs::is_regular_file(path, ec)) {
      h.update_file(path);
      return h.hex_digest();
    }
    for (const auto& f : collect_files(path)) {
      std::string rel;
      for (size_t i = 0; i < f.parts.size(); ++i) {
        if (i) rel.push_back('/');
        rel += f.parts[i];
      }
      h.update(rel);
      h.update_file(f.path);
    }
    return h.hex_digest();
  });
}

void _validate_downloaded_artifact(const DistributionManifest& distribution, const fs::path& artifact_path) {
  if (distribution.artifact.size) {
    const int64_t measured = _path_size(artifact_path);
    if (measured != *distribution.artifact.size) {
      throw ValueError("下载产物大小不匹配: 期望 " + std::to_string(*distribution.artifact.size) + ", 实际 " +
                       std::to_string(measured));
    }
  }
  if (distribution.artifact.sha256 && !distribution.artifact.sha256->empty()) {
    const std::string computed = _path_sha256(artifact_path);
    if (computed != *distribution.artifact.sha256) {
      throw ValueError("下载产物 SHA256 不匹配: 期望 " + *distribution.artifact.sha256 + ", 实际 " + computed);
    }
  }
}

void _materialize_distribution(const ResolvedDistribution& resolved, const fs::path& artifact_path,
                               const fs::path& stage_install_dir) {
  translate_fs([&] {
    const DistributionManifest& d = resolved.distribution;
    fs::path target = join_rel(stage_install_dir, d.install.target_relpath, "install.target_relpath");
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    const std::string& kind = d.artifact.kind;
    if (kind == "file") {
      std::error_code ec;
      if (fs::is_directory(target, ec)) target /= artifact_path.filename();
      copy_file_with_meta(artifact_path, target);
    } else if (kind == "archive") {
      fs::create_directories(target);
      _extract_zip(artifact_path, target, d.install.strip_top_level, _zip_extraction_limit(d.artifact.size));
    } else if (kind == "snapshot") {
      _copy_tree(artifact_path, target);
    } else {
      throw ValueError("不支持的 artifact.kind: " + kind);
    }
  });
}

int64_t _zip_extraction_limit(const std::optional<int64_t>& declared_archive_size) {
  if (!declared_archive_size || *declared_archive_size <= 0) return ZIP_MAX_EXTRACTED_BYTES;
  if (*declared_archive_size > ZIP_MAX_EXTRACTED_BYTES / ZIP_MAX_EXPANSION) return ZIP_MAX_EXTRACTED_BYTES;
  return *declared_archive_size * ZIP_MAX_EXPANSION;
}

void _extract_zip(const fs::path& archive_path, const fs::path& target_dir, bool strip_top_level,
                  int64_t max_total_bytes) {
  translate_fs([&] {
    {
      int err = 0;
      std::unique_ptr<zip_t, ZipDiscard> za(open_zip(archive_path, err));
      if (!za) throw ValueError("无法打开 zip 压缩包: " + archive_path.string() + " (" + zip_error_text(err) + ")");
      const zip_int64_t n = zip_get_num_entries(za.get(), 0);
      // The declared sizes are checked up front, and each member is held to
      // its own while it is written (the library does not stop a member that
      // inflates past it), so the total written never exceeds the limit.
      std::vector<zip_uint64_t> declared(static_cast<size_t>(std::max<zip_int64_t>(n, 0)), 0);
      uint64_t declared_total = 0;
      for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
          throw ValueError("无法读取 zip 成员信息: " + archive_path.string() + " (" + zip_strerror(za.get()) + ")");
        }
        declared[static_cast<size_t>(i)] = st.size;
        declared_total += std::min<uint64_t>(st.size, static_cast<uint64_t>(INT64_MAX));
        if (declared_total > static_cast<uint64_t>(max_total_bytes)) {
          throw ValueError("zip 压缩包解压后超过上限 " + std::to_string(max_total_bytes) + " 字节: " +
                           archive_path.string());
        }
      }
      std::vector<char> buf(1 << 16);
      for (zip_int64_t i = 0; i < n; ++i) {
        const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!raw) continue;
        const std::string name = raw;
        fs::path out = target_dir;
        bool any = false;
        for (const auto& comp : relpath_components(name)) {
          if (!comp.empty() && comp != "." && comp != "..") {
            out /= comp;
            any = true;
          }
        }
        if (!any) continue;
        if (!name.empty() && name.back() == '/') {
          fs::create_directories(out);
          continue;
        }
        fs::create_directories(out.parent_path());
        zip_file_t* zf = zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0);
        if (!zf) throw ValueError("无法读取 zip 成员: " + name + " (" + zip_strerror(za.get()) + ")");
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        bool ok = static_cast<bool>(file);
        const zip_uint64_t allowed = declared[static_cast<size_t>(i)];
        zip_uint64_t written = 0;
        while (ok) {
          zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
          if (got < 0) {
            std::string why = zip_file_strerror(zf);
            zip_fclose(zf);
            throw ValueError("无法读取 zip 成员: " + name + " (" + why + ")");
          }
          if (got == 0) break;
          written += static_cast<zip_uint64_t>(got);
          if (written > allowed) {
            zip_fclose(zf);
            throw ValueError("zip 成员超出其声明大小 " + std::to_string(allowed) + " 字节: " + name);
          }
          file.write(buf.data(), static_cast<std::streamsize>(got));
          ok = static_cast<bool>(file);
        }
        zip_fclose(zf);
        if (!ok) throw sonara::FileSystemError("无法写入文件: " + out.string());
      }
    }  // the archive is closed here
    if (!strip_top_level) return;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(target_dir)) entries.push_back(e.path());
    std::error_code ec;
    if (entries.size() != 1 || fs::is_symlink(entries[0], ec) || !fs::is_directory(entries[0], ec)) {
      throw ValueError("strip_top_level=true 但压缩包不包含唯一顶层目录。");
    }
    // The top folder steps aside under a name none of its children has
    // first, so a child named like it ("top/top/...") can take its place.
    std::vector<fs::path> children;
    for (const auto& e : fs::directory_iterator(entries[0])) children.push_back(e.path());
    fs::path top = target_dir / ".strip-top";
    for (int k = 0; std::any_of(children.begin(), children.end(),
                                [&](const fs::path& c) { return c.filename() == top.filename(); });
         ++k) {
      top = target_dir / (".strip-top-" + std::to_string(k));
    }
    fs::rename(entries[0], top);
    for (const auto& c : children) fs::rename(top / c.filename(), target_dir / c.filename());
    fs::remove(top);
  });
}

void _copy_tree(const fs::path& src, const fs::path& dst) {
  translate_fs([&] {
    fs::create_directories(dst);
    for (const auto& e : fs::directory_iterator(src)) {
      const fs::file_status st = e.symlink_status();
      if (fs::is_symlink(st)) continue;  // never followed: a link could point anywhere
      if (fs::is_directory(st)) {
        _copy_tree(e.path(), dst / e.path().filename());
      } else if (fs::is_regular_file(st)) {
        copy_file_with_meta(e.path(), dst / e.path().filename());
      }
    }
  });
}

// ---- Installing ----

void _emit(const ProgressCallback& callback, const std::string& status, const ProgressPayload& payload) {
  if (callback) callback(status, payload);
}

void _emit_dict(const ProgressCallback& callback, const std::string& status, const Json& entries) {
  _emit(callback, status, ProgressPayload(entries.is_object() ? entries : Json::object()));
}

void _emit_download_progress(const ProgressCallback& callback, int64_t current_size, int64_t target_size,
                             const Json& entries) {
  int64_t current = std::max<int64_t>(current_size, 0);
  const int64_t target = std::max<int64_t>(target_size, 0);
  if (target > 0) current = std::min(current, target);
  _emit(callback, "downloading", ProgressPayload(ProgressPair{current, target}));
  Json detail = Json::object();
  detail["current_size"] = current;
  detail["target_size"] = target;
  if (entries.is_object()) {
    for (const auto& [k, v] : entries.items()) detail[k] = v;
  }
  _emit(callback, "downloading_detail", ProgressPayload(detail));
}

fs::path install_model(const std::string& model_id, const InstallOptions& options) {
  return translate_fs([&] { return install_model_impl(model_id, options); });
}

fs::path ensure_model(const std::string& model_id, const InstallOptions& options) {
  ModelQuery q;
  q.distribution = options.distribution;
  q.engine = options.engine;
  q.provider = options.provider;
  q.models_root = options.models_root;
  q.catalog_dir = options.catalog_dir;
  try {
    return get_installed_model(model_id, q).entry_path;
  } catch (const sonara::FileNotFoundError&) {
  }
  InstallOptions install = options;
  install.force = false;
  return install_model(model_id, install);
}

}  // namespace voxmill
