// sonara-hub: the maintainers' front end of the model hub toolkit.
//
//   sonara-hub inspect  --managed-root model/managed
//   sonara-hub export-catalog --output model_catalog.json
//   sonara-hub publish  --managed-root model/managed --namespace team [--dry-run]
//   sonara-hub verify   --managed-root model/managed
//
// The hub token comes from MODELSCOPE_API_TOKEN or --token-file (owner-only
// permissions), never from an argument, and is never printed.
// Exit status: 0 done, 1 failure (or a round trip that did not match), 2 usage.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/jsonio.h"
#include "voxmill/models/hubclient.h"
#include "voxmill/models/hubdesk.h"
#include "voxmill/models/installation.h"

namespace {

namespace fs = std::filesystem;
using sonara::Json;

// Turns a repeated option into a filter. No values gives none rather than an empty set, so an
// option that was not typed reads as "no filter" and not as "match nothing". Duplicates collapse:
// a, b, a becomes {a, b}.
std::optional<std::set<std::string>> as_set(const std::vector<std::string>& v) {
  if (v.empty()) return std::nullopt;
  return std::set<std::string>(v.begin(), v.end());
}

// An empty string stands for "not given", so `--catalog-dir ""` has the same effect as leaving the
// option out.
template <typename T>
std::optional<T> opt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return T(s);
}

// Results go to standard output and errors to standard error, so piped output holds just the JSON
// document.
void print(const Json& j) { std::cout << sonara::dump_json(j, 2) << "\n"; }

}  // namespace

// Parsing and work have separate try blocks because their failures end differently: a usage error
// returns 2, an exception from the work returns 1.
int main(int argc, char** argv) {
  CLI::App app{"Sonara model hub administration"};
  app.require_subcommand(1);
  app.footer(std::string("The hub token (publish) comes from the environment variable ") + voxmill::HUB_TOKEN_ENV +
             " or from --token-file (owner-only permissions); it is never taken as an argument.");
  // Several subcommands bind their options to these same variables. That is sound because exactly
  // one subcommand is accepted per run; an option that is not typed leaves the initial value in
  // place.
  std::string managed_root = "model/managed", catalog_dir, output, ns, endpoint, token_file, models_root;
  std::string visibility = "public", license = "apache-2.0";
  std::vector<std::string> model_ids, distribution_ids;
  bool skip_existing = false, skip_unchanged = false, force = false, dry_run = false;
  bool undownloadable = false, debug = false;

  // The parser keeps references to the captured variables and writes them during parse, so they
  // must outlive it. export-catalog does not use this helper: it takes no --distribution.
  auto common = [&](CLI::App* c) {
    c->add_option("--managed-root", managed_root, "managed tree root")->capture_default_str();
    c->add_option("--catalog-dir", catalog_dir, "catalog manifest directory (default: the built-in one)");
    c->add_option("--model", model_ids, "only these model ids");
    c->add_option("--distribution", distribution_ids, "only these distribution ids");
  };
  CLI::App* inspect = app.add_subcommand("inspect", "list managed distributions and their payloads");
  common(inspect);
  CLI::App* exp = app.add_subcommand("export-catalog", "export the model catalog document");
  exp->add_option("--catalog-dir", catalog_dir, "catalog manifest directory");
  exp->add_option("--managed-root", managed_root, "managed tree root (debug keys only)");
  exp->add_option("--model", model_ids, "only these model ids");
  exp->add_option("--output,-o", output, "write to this file (atomically) instead of standard output");
  exp->add_flag("--include-undownloadable", undownloadable, "also list distributions that cannot be downloaded");
  exp->add_flag("--debug-metadata", debug, "add the managed-tree debug keys");
  CLI::App* pub = app.add_subcommand("publish", "publish managed distributions to the hub");
  common(pub);
  pub->add_option("--namespace", ns, "hub namespace for placeholder repository ids");
  pub->add_option("--endpoint", endpoint, "hub endpoint");
  pub->add_option("--token-file", token_file, "file holding the hub token (owner-only permissions)");
  pub->add_option("--visibility", visibility, "repository visibility")->capture_default_str();
  pub->add_option("--license", license, "repository license")->capture_default_str();
  pub->add_flag("--skip-existing", skip_existing, "skip distributions already in their repository");
  pub->add_flag("--skip-unchanged", skip_unchanged, "skip distributions whose remote copy is identical");
  pub->add_flag("--force", force, "upload whatever the repository holds");
  pub->add_flag("--dry-run", dry_run, "report only; change nothing");
  CLI::App* ver = app.add_subcommand("verify", "install published distributions again and compare digests");
  common(ver);
  ver->add_option("--models-root", models_root, "install here (default: a temporary root, removed afterwards)");

  try {
    // ExtrasError is itself a ParseError, so its handler has to stay first; otherwise the general
    // one would print the unexpected arguments.
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    // The parser's own text repeats the unexpected arguments, and one of them
    // may be a token typed where it does not belong: named, never shown.
    std::fprintf(stderr, "sonara-hub: 有无法识别的参数（为免泄露令牌，不显示其内容）；用法见 sonara-hub --help\n");
    return 2;
  } catch (const CLI::ParseError& e) {
    // exit() prints the help or the error text. It gives 0 for --help, and the parser's other
    // codes are folded into 2: a missing subcommand, 106 in the library, returns 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  try {
    if (inspect->parsed()) {
      voxmill::DiscoverOptions o;
      o.catalog_dir = opt<fs::path>(catalog_dir);
      o.model_ids = as_set(model_ids);
      o.distribution_ids = as_set(distribution_ids);
      // Starts as an array so that finding no distributions prints [] and not null.
      Json out = Json::array();
      for (const auto& t : voxmill::discover_managed_distributions(managed_root, o)) {
        // One row per distribution, printed only after the loop, so a payload that throws leaves
        // no partial list. A missing remote path becomes null, which keeps the keys the same in
        // each row. The size of a folder is the sum of its files: 3 and 5 bytes give 8.
        auto p = voxmill::inspect_payload(t.payload_dir);
        out.push_back(Json{{"model_id", t.model_id},
                           {"distribution_id", t.distribution_id},
                           {"artifact_kind", p.artifact_kind},
                           {"remote_path", p.remote_path ? Json(*p.remote_path) : Json(nullptr)},
                           {"file_count", p.file_paths.size()},
                           {"size", voxmill::_path_size(p.artifact_path)}});
      }
      print(out);
    } else if (exp->parsed()) {
      voxmill::ExportCatalogOptions o;
      o.catalog_dir = opt<fs::path>(catalog_dir);
      // The variable has a non-empty default, so its text cannot tell whether the option was
      // typed; the count can. Without it the root would be passed on in each export.
      if (exp->count("--managed-root")) o.managed_root = fs::path(managed_root);
      o.include_undownloadable = undownloadable;
      o.include_debug_metadata = debug;
      o.model_ids = as_set(model_ids);
      Json doc = voxmill::export_model_catalog(o);
      if (output.empty()) {
        print(doc);
      } else {
        // The added newline makes the file's text the same as what print would write.
        sonara::write_text_atomic(output, sonara::dump_json(doc, 2) + "\n");
      }
    } else if (pub->parsed()) {
      voxmill::PublishOptions o;
      o.catalog_dir = opt<fs::path>(catalog_dir);
      o.ns = opt<std::string>(ns);
      // Read before the upload call, for a dry run too, so an exception here ends the command
      // before any distribution is handled.
      o.token = voxmill::read_hub_token(opt<fs::path>(token_file));
      o.visibility = visibility;
      o.endpoint = opt<std::string>(endpoint);
      o.model_ids = as_set(model_ids);
      o.distribution_ids = as_set(distribution_ids);
      o.license_name = license;
      o.skip_existing = skip_existing;
      o.skip_unchanged = skip_unchanged;
      o.force = force;
      o.dry_run = dry_run;
      Json out = Json::array();
      // The rows are taken by non-const reference so they can be moved. Printing waits for the
      // whole call: if it throws, only the error is shown and no rows.
      for (auto& r : voxmill::upload_managed_distributions(managed_root, o)) out.push_back(std::move(r));
      print(out);
    } else if (ver->parsed()) {
      voxmill::RoundtripOptions o;
      o.catalog_dir = opt<fs::path>(catalog_dir);
      o.models_root = opt<fs::path>(models_root);
      o.model_ids = as_set(model_ids);
      o.distribution_ids = as_set(distribution_ids);
      Json report = voxmill::verify_download_roundtrip(managed_root, o);
      // Printed before the status is chosen, so a mismatch still leaves its report to read.
      print(report);
      // A "success" that is missing or not a boolean makes get throw, which the handler below
      // turns into 1 as well.
      return report["success"].get<bool>() ? 0 : 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\x1b[31m致命错误: %s\x1b[0m\n", e.what());
    return 1;
  }
  // Reached by inspect, export-catalog and publish when nothing threw. The rows publish prints do
  // not affect the status; verify returns its own above.
  return 0;
}
