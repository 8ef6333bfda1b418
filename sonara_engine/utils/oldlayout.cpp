#include "sonara_engine/utils/oldlayout.h"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include "common/errors.h"
#include "common/purepath.h"
#include "sonara_engine/utils/log.h"
#include "sonara_engine/utils/modelpick.h"
#include "sonara_engine/utils/modelstate_internal.h"
#include "sonara_engine/utils/oldlayout_internal.h"
#include "sonara_engine/utils/statemarks.h"
#include "sonara_engine/utils/weightkit_internal.h"

namespace sonara::weightkit {

namespace fs = std::filesystem;

namespace {

// entry_relpath "", "." -> the folder itself.
fs::path join_entry(const fs::path& dir, const std::string& relpath) {
  if (relpath.empty() || relpath == ".") return dir;
  return dir / relpath;
}

void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) {
    throw FileSystemError("无法移动文件: " + from.string() + " -> " + to.string() + " (" + ec.message() + ")");
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw FileSystemError("无法复制文件: " + from.string() + " -> " + to.string() + " (" + ec.message() + ")");
  fs::remove(from, ec);
  if (ec) throw FileSystemError("无法删除文件: " + from.string() + " (" + ec.message() + ")");
}

// Whether the distribution folder was made by this migration (now or by an
// earlier version that did not record it in the state file).
bool made_by_migration(const fs::path& dist_dir) {
  try {
    const Json state = read_json_file(dist_dir / "install_state.json");
    auto it = state.is_object() ? state.find("source") : state.end();
    return it != state.end() && it->is_string() && it->get<std::string>() == "sonara-legacy-migration";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void _record_migrated_distribution(ModelContext& ctx, const std::string& model_id, const std::string& distribution,
                                   const std::string& kind, const fs::path& models_root) {
  try {
    const ResolvedModel r = _resolve_model_selection(
        ctx, SelectionArgs{model_id, distribution, std::nullopt, std::nullopt, models_root.string(), kind});
    const Json entry = ctx.state.get_entry(r.models_root, r.model_id, r.distribution);
    if (!is_empty(_member_or(entry, "installed", Json()))) return;
    // Recorded only when the store reads it, as a download would be.
    const ResolvedInstalledModel held = _to_resolved_installed_model(ctx, r);
    _mark_model_installed(ctx, r, held.entry_path, held.install_dir);
  } catch (const std::exception& e) {
    logger().warning("无法记录迁移后的模型状态 %s / %s: %s", model_id, distribution, e.what());
  }
}

void _write_install_state(ModelContext& ctx, const fs::path& install_dir, const std::string& model_id,
                          const std::string& distribution) {
  Json state = Json::object();
  state["model_id"] = model_id;
  state["distribution_id"] = distribution;
  state["installed_at"] = ctx.now_iso();
  state["source"] = "sonara-legacy-migration";
  write_json_atomic(install_dir / "install_state.json", state, {}, "\n");
}

fs::path _materialize_legacy_distribution(ModelContext& ctx, const std::string& model_id, const std::string& distribution,
                                          const std::vector<std::pair<std::string, fs::path>>& source_files,
                                          const fs::path& models_root) {
  const auto get_manifest = ctx.library.require_manifest_api();
  const voxmill::ModelManifest manifest = get_manifest(model_id);
  const voxmill::DistributionManifest& dist = manifest.get_distribution(distribution);
  const fs::path model_dir = models_root / model_id;
  const fs::path dist_dir = model_dir / distribution;
  std::error_code ec;
  if (fs::exists(dist_dir, ec)) return join_entry(dist_dir, dist.runtime.entry_relpath);

  const bool made_model_dir = !fs::exists(model_dir, ec);
  _ensure_directory(model_dir);
  // Built beside its final place and renamed in, so a crash never leaves a
  // half-built distribution that the store would refuse for ever.
  static std::atomic<unsigned> counter{0};
  const fs::path staging = models_root / (".migrating-" + model_id + "-" + distribution + "-" +
                                          std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  std::vector<std::pair<fs::path, fs::path>> moved;  // (legacy place, staged place)
  try {
    _ensure_directory(staging);
    for (const auto& [place, source] : source_files) {
      // A single legacy file is the runtime entry of its distribution: put it
      // where the manifest's entry names it, so the store accepts the result
      // even when its file name differs from the legacy layout's.
      std::string relpath = place;
      if (source_files.size() == 1 && dist.runtime.path_type == "file" && is_safe_relpath(dist.runtime.entry_relpath)) {
        relpath = dist.runtime.entry_relpath;
      }
      if (!is_safe_relpath(relpath)) throw ValueError("迁移目标路径不合法: " + relpath);
      const fs::path target = staging / relpath;
      _ensure_directory(target.parent_path());
      move_file(source, target);
      moved.emplace_back(source, target);
    }
    write_json_atomic(staging / "voxmill_model.json", manifest.to_dict(), {}, "\n");
    _write_install_state(ctx, staging, model_id, distribution);
    for (const auto& required : dist.runtime.required_files) {
      if (!fs::exists(staging / required, ec)) {
        throw FileNotFoundError("迁移后缺少必需文件: " + (dist_dir / required).string());
      }
    }
    logger().info("已迁移旧模型到受管目录: %s / %s", model_id, distribution);
    fs::rename(staging, dist_dir, ec);
    if (ec) throw FileSystemError("无法移动目录: " + staging.string() + " -> " + dist_dir.string() + " (" + ec.message() + ")");
  } catch (...) {
    // The legacy files go back to where the user left them.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      try {
        move_file(it->second, it->first);
      } catch (...) {
      }
    }
    fs::remove_all(staging, ec);
    if (made_model_dir) fs::remove(model_dir, ec);  // only when still empty
    throw;
  }
  return join_entry(dist_dir, dist.runtime.entry_relpath);
}

Json migrate_legacy_model_layout(ModelContext& ctx, const std::optional<std::string>& models_root) {
  // A root that does not exist holds nothing to move, and is not made here.
  const fs::path root = ctx.locations.models_root_path(models_root);
  const std::string key = root.string();
  std::lock_guard<std::mutex> lock(ctx.migrate_mu);
  if (ctx.migrated_roots.count(key)) return Json::object();
  Json migrated = Json::object();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return migrated;  // looked at again once it exists

  std::optional<fs::path> speech_source;
  for (const char* name : {"small.bin", "ggml-small.bin"}) {
    if (fs::exists(root / name, ec)) {
      speech_source = root / name;
      break;
    }
  }
  if (speech_source && !fs::exists(root / "whisper-small" / "pywhispercpp-ggml", ec)) {
    fs::path entry = _materialize_legacy_distribution(ctx, "whisper-small", "pywhispercpp-ggml",
                                                      {{"payload/ggml-small.bin", *speech_source}}, root);
    migrated["whisper-small/pywhispercpp-ggml"] = entry.string();
  }
  const fs::path vad_source = root / "vad" / "silero_vad_v4.onnx";
  if (fs::exists(vad_source, ec) && !fs::exists(root / DEFAULT_VAD_MODEL_ID / DEFAULT_VAD_DISTRIBUTION, ec)) {
    fs::path entry = _materialize_legacy_distribution(ctx, DEFAULT_VAD_MODEL_ID, DEFAULT_VAD_DISTRIBUTION,
                                                      {{"payload/model.onnx", vad_source}}, root);
    migrated[std::string(DEFAULT_VAD_MODEL_ID) + "/" + DEFAULT_VAD_DISTRIBUTION] = entry.string();
  }
  // What a migration put in place is installed for the state file too (also
  // a migration of an earlier version that left the state file unaware).
  const std::pair<std::pair<const char*, const char*>, const char*> kMigratable[] = {
      {{"whisper-small", "pywhispercpp-ggml"}, "asr"}, {{DEFAULT_VAD_MODEL_ID, DEFAULT_VAD_DISTRIBUTION}, "vad"}};
  for (const auto& [ids, kind] : kMigratable) {
    if (made_by_migration(root / ids.first / ids.second)) {
      _record_migrated_distribution(ctx, ids.first, ids.second, kind, root);
    }
  }
  ctx.migrated_roots.insert(key);
  return migrated;
}

}  // namespace sonara::weightkit
