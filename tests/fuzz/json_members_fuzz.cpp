// The streaming read of a file's top-level members (read_json_members)
// against the whole-file reader: read to its end it refuses exactly what
// read_json_file refuses, with the same message, and takes the members that
// reader's object holds; a read that stops at a member refuses only what the
// whole-file reader refuses too, with the same message, and the member it
// stops at is the one that reader holds unless the key is repeated later.
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/jsonio.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

struct Whole {
  bool read = false;
  sonara::Json value;
  std::string error;
};

Whole read_whole(const fs::path& file, const sonara::JsonLimits& limits) {
  Whole out;
  try {
    out.value = sonara::read_json_file(file, limits);
    out.read = true;
  } catch (const sonara::JsonDecodeError& e) {
    out.error = e.what();
  }
  return out;
}

// Every other key (by its first byte) is taken, "status" always.
sonara::MemberUse some_keys(std::string_view key) {
  if (key == "status") return sonara::MemberUse::take;
  return !key.empty() && (static_cast<unsigned char>(key[0]) & 1) ? sonara::MemberUse::take : sonara::MemberUse::skip;
}

void check(const fs::path& file, const sonara::JsonLimits& limits) {
  using sonara::fuzz::broken;
  const Whole whole = read_whole(file, limits);

  size_t status_members = 0;
  try {
    const sonara::JsonMembers read = sonara::read_json_members(
        file,
        [&](std::string_view key) {
          if (key == "status") ++status_members;
          return some_keys(key);
        },
        limits);
    if (!whole.read) broken("the streaming read took what the whole reader refuses: " + whole.error);
    if (read.stopped) broken("a read to the end stopped");
    if (read.is_object != whole.value.is_object()) broken("the streaming read disagrees on the top level");
    sonara::Json expected = sonara::Json::object();
    if (whole.value.is_object()) {
      for (const auto& [key, value] : whole.value.items()) {
        if (some_keys(key) != sonara::MemberUse::skip) expected[key] = value;
      }
    }
    if (sonara::dump_json(read.members) != sonara::dump_json(expected)) broken("the members differ from the whole read");
  } catch (const sonara::JsonDecodeError& e) {
    if (whole.read) broken(std::string("the streaming read refused what the whole reader takes: ") + e.what());
    if (whole.error != e.what()) broken("another message: " + whole.error + " | " + e.what());
  }

  try {
    const sonara::JsonMembers first = sonara::read_json_members(
        file,
        [](std::string_view key) { return key == "status" ? sonara::MemberUse::take_and_stop : sonara::MemberUse::skip; },
        limits, true);
    if (whole.read && status_members <= 1) {
      const bool has = whole.value.is_object() && whole.value.contains("status");
      if (first.members.contains("status") != has) broken("the stopping read missed or invented the status");
      if (has && first.members["status"] != whole.value["status"]) broken("the stopping read's status differs");
    }
  } catch (const sonara::JsonDecodeError& e) {
    // A fault before the member is the first in the text for both readers.
    if (whole.read) broken(std::string("the stopping read refused what the whole reader takes: ") + e.what());
    if (whole.error != e.what()) broken("another message when stopping: " + whole.error + " | " + e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = sonara::fuzz::scratch_dir() / "members.json";
  sonara::fuzz::write_bytes(file, data, size);
  check(file, {});
  // Small limits, so that every refusal is reached by short inputs.
  check(file, sonara::JsonLimits{6, 4096, 40});
  return 0;
}
