#include "common/jsonio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>
#include <memory>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/textform.h"

namespace sonara {

namespace fs = std::filesystem;

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return value.empty();
  }
  return false;
}

namespace {

// Where dump_value writes: the text itself, or only its length. A text sink
// with a limit stops growing once past it, between two values.
struct TextSink {
  std::string text;
  size_t limit = std::string::npos;
  void add(std::string_view s) { text += s; }
  void add(char c) { text += c; }
  void add(size_t count, char c) { text.append(count, c); }
  bool full() const { return text.size() > limit; }
};

struct LengthSink {
  size_t bytes = 0;
  void add(std::string_view s) { bytes += s.size(); }
  void add(char) { ++bytes; }
  void add(size_t count, char) { bytes += count; }
  bool full() const { return false; }
};

// A string value or key, quoted and escaped: quotation mark, backslash and the
// characters below U+0020 only (the short escapes where they exist, else \u00xx
// in lowercase); invalid UTF-8 is replaced by U+FFFD.
template <class Sink>
void dump_string(Sink& out, const std::string& text) {
  out.add(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
}

template <class Sink>
void dump_value(Sink& out, const Json& value, int indent, int level) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.add("null");
      return;
    case Json::value_t::boolean:
      out.add(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      out.add(std::to_string(value.get<int64_t>()));
      return;
    case Json::value_t::number_unsigned:
      out.add(std::to_string(value.get<uint64_t>()));
      return;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // JSON has no spelling for NaN or infinities.
      out.add(std::isfinite(d) ? py_float_repr(d) : "null");
      return;
    }
    case Json::value_t::string:
      dump_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out.add(value.dump());
      return;
    case Json::value_t::array:
    case Json::value_t::object:
      break;
  }
  const bool is_object = value.is_object();
  const char open = is_object ? '{' : '[';
  const char close = is_object ? '}' : ']';
  if (value.empty()) {
    out.add(open);
    out.add(close);
    return;
  }
  const bool pretty = indent >= 0;
  const size_t inner = pretty ? static_cast<size_t>(indent) * (level + 1) : 0;
  out.add(open);
  bool first = true;
  auto each = [&](const std::string* key, const Json& item) {
    if (!first) out.add(',');
    first = false;
    if (pretty) {
      out.add('\n');
      out.add(inner, ' ');
    }
    if (key) {
      dump_string(out, *key);
      out.add(pretty ? ": " : ":");
    }
    dump_value(out, item, indent, level + 1);
  };
  if (is_object) {
    for (auto it = value.begin(); it != value.end() && !out.full(); ++it) each(&it.key(), it.value());
  } else {
    for (auto it = value.begin(); it != value.end() && !out.full(); ++it) each(nullptr, *it);
  }
  if (pretty) {
    out.add('\n');
    out.add(static_cast<size_t>(indent) * level, ' ');
  }
  out.add(close);
}

}  // namespace

std::string dump_json(const Json& value, int indent) {
  TextSink out;
  dump_value(out, value, indent, 0);
  return std::move(out.text);
}

namespace {

// At most this many bytes of a token are shown in an error message: the
// first and the last half (the fault lies at its end).
constexpr std::size_t kExcerptBytes = 64;

// A token as an error message shows it: whole when short, else its start and
// its end around "…" with its length.
std::string token_excerpt(std::string_view token) {
  if (token.size() <= kExcerptBytes) return shown_text(token);
  return shown_text(utf8_head(token, kExcerptBytes / 2)) + "…" + shown_text(utf8_tail(token, kExcerptBytes / 2)) +
         "（共 " + std::to_string(token.size()) + " 字节）";
}

// Where byte `position` (1-based, as the library counts what it has read)
// lies in `text`: "第 <line> 行第 <column> 列（第 <byte> 字节）", the column
// counted in characters.
std::string where_in(std::string_view text, std::size_t position) {
  const std::size_t at = std::min(position > 0 ? position - 1 : 0, text.size());  // the last byte read
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (const char* p = text.data(); p < text.data() + at;) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(text.data() + at - p));
    if (nl == nullptr) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - text.data());
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < at; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return "第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列（第 " +
         std::to_string(at + 1) + " 字节）";
}

// The library's description of a fault, without its "[json.exception...]"
// and "parse error at ...:" prefixes, the token in it cut to an excerpt. The
// description names the whole token, which can be the whole document.
std::string fault_text(std::string_view what, std::string_view token) {
  if (what.rfind("[json.exception.", 0) == 0) {
    if (const std::size_t p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
  }
  if (what.rfind("parse error", 0) == 0) {
    if (const std::size_t p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
  }
  std::string out;
  const std::size_t at = token.size() > kExcerptBytes ? what.find(token) : std::string_view::npos;
  if (at != std::string_view::npos) {
    out = shown_text(what.substr(0, at)) + token_excerpt(token) + shown_text(what.substr(at + token.size()));
  } else {
    out = shown_text(utf8_head(what, 4 * kExcerptBytes));
    if (what.size() > 4 * kExcerptBytes) out += "…";
  }
  return out;
}

// The reader's refusals, one wording for every reader.
JsonDecodeError text_fault(std::string_view text, std::size_t position, std::string_view what, std::string_view token) {
  return JsonDecodeError("JSON 解析失败，" + where_in(text, position) + ": " + fault_text(what, token));
}
JsonLimitError too_deep(int max_depth) {
  return JsonLimitError("JSON 嵌套超过 " + std::to_string(max_depth) + " 层");
}
JsonLimitError too_many_values(std::size_t max_values) {
  return JsonLimitError("JSON 文档的值过多: 超过上限 " + std::to_string(max_values) + " 个");
}
JsonLimitError text_too_long(std::size_t bytes, std::size_t max_bytes) {
  return JsonLimitError("JSON 文档过大: " + std::to_string(bytes) + " 字节，上限 " + std::to_string(max_bytes) +
                        " 字节");
}
JsonLimitError file_too_long(const fs::path& path, uintmax_t bytes, std::size_t max_bytes) {
  return JsonLimitError("JSON 文件过大: " + path.string() + " (" + std::to_string(bytes) + " 字节，上限 " +
                        std::to_string(max_bytes) + " 字节)");
}
JsonDecodeError library_fault(std::string_view what) { return JsonDecodeError("JSON 解析失败: " + fault_text(what, {})); }

// Builds the value from the same walk the library's own parser makes, with
// one difference: a member is appended to its object directly, and a key seen
// before is found through an index of the object's keys once the object has
// more than a few. The ordered object's own insert compares the key with
// every member before it, so an object of 50,000 keys (a tokenizer's
// vocabulary) took seconds. As with the library's parser, a repeated key keeps
// its first place and takes the last value.
//
// The nesting is checked as each container opens and the values are counted
// as they are placed, so no value deeper than the limit ever exists (copying
// or printing one recurses per level) and memory stays bounded. Events come
// in the order of the text, so whichever fault comes first in it (too deep,
// too many values, a syntax error, a number beyond double, invalid UTF-8) is
// the one reported.
class OrderedBuilder {
 public:
  OrderedBuilder(Json& root, std::string_view text, const JsonLimits& limits)
      : root_(root), text_(text), max_depth_(limits.max_depth), max_values_(limits.max_values) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // `position` is the count of bytes read, `token` the token being read
  // (control characters written as <U+XXXX>).
  template <class Error>
  bool parse_error(std::size_t position, const std::string& token, const Error& error) {
    throw text_fault(text_, position, error.what(), token);
  }

 private:
  using Members = Json::object_t::Container;
  // Objects up to this size are searched member by member.
  static constexpr std::size_t kIndexFrom = 16;

  // The places of an object's members by their keys: open addressing over
  // the member list itself, 8 to 16 bytes a member (a map of key copies
  // took some 100).
  class KeyIndex {
   public:
    bool empty() const { return slots_.empty(); }
    // The place of `key` among `members`, or members.size() when absent.
    std::size_t find(const Members& members, const std::string& key) const {
      if (slots_.empty()) return members.size();
      for (std::size_t i = hash(key) & mask(); slots_[i] != 0; i = (i + 1) & mask()) {
        if (members[slots_[i] - 1].first == key) return slots_[i] - 1;
      }
      return members.size();
    }
    // Indexes every member of `members` (the last one new).
    void add_last(const Members& members) {
      if (2 * members.size() > slots_.size()) {
        std::size_t size = 64;
        while (size < 4 * members.size()) size *= 2;
        slots_.assign(size, 0);
        for (std::size_t i = 0; i < members.size(); ++i) insert(members, i);
      } else {
        insert(members, members.size() - 1);
      }
    }

   private:
    static std::size_t hash(const std::string& key) { return std::hash<std::string_view>{}(key); }
    std::size_t mask() const { return slots_.size() - 1; }
    void insert(const Members& members, std::size_t at) {
      std::size_t i = hash(members[at].first) & mask();
      while (slots_[i] != 0) i = (i + 1) & mask();
      slots_[i] = static_cast<std::uint32_t>(at + 1);
    }
    std::vector<std::uint32_t> slots_;  // member place + 1; 0 is free
  };

  struct Open {
    Json* value;
    std::string key;  // the key of the member that comes next (objects)
    KeyIndex index;
  };

  bool open(Json&& container) {
    // `open_` containers surround the one being opened.
    if (open_.size() >= static_cast<std::size_t>(std::max(max_depth_, 0))) {
      throw too_deep(max_depth_);
    }
    Json* placed = place(std::move(container));
    open_.push_back(Open{placed, {}, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  // Where the value goes: the root, the end of the open array, or the open
  // object's member under the pending key. The pointers kept for open
  // containers stay valid: a container only grows while it is the innermost.
  Json* place(Json&& value) {
    if (++values_ > max_values_) {
      throw too_many_values(max_values_);
    }
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      auto& items = top.value->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    Members& members = top.value->get_ref<Json::object_t&>();
    if (const std::size_t at = find(top, members); at < members.size()) {
      members[at].second = std::move(value);
      return &members[at].second;
    }
    // The index holds places as 32-bit numbers.
    if (members.size() >= UINT32_MAX) throw JsonLimitError("JSON 对象的成员过多");
    members.emplace_back(std::move(top.key), std::move(value));
    if (!top.index.empty() || members.size() > kIndexFrom) top.index.add_last(members);
    return &members.back().second;
  }

  // The place of the pending key among the open object's members, or their
  // count when it is new.
  static std::size_t find(const Open& top, const Members& members) {
    if (!top.index.empty()) return top.index.find(members, top.key);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == top.key) return i;
    }
    return members.size();
  }

  Json& root_;
  std::string_view text_;
  int max_depth_;
  std::size_t max_values_;
  std::size_t values_ = 0;
  std::vector<Open> open_;
};

}  // namespace

Json parse_json(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) throw text_too_long(text.size(), limits.max_bytes);
  // One pass, linear in the text. (The library's parser with a callback,
  // which could check the depth too, rescans the enclosing array at the end
  // of every object.)
  try {
    Json value;
    OrderedBuilder build(value, text, limits);
    Json::sax_parse(text.begin(), text.end(), &build);
    return value;
  } catch (const Json::exception& e) {
    // A type_error or the like from inside the library: all one kind for
    // callers, its text cut short (faults in the text are reported by the
    // builder).
    throw library_fault(e.what());
  }
}

Json read_json_file(const fs::path& path, const JsonLimits& limits) {
  std::string text;
  try {
    text = read_text_file(path, limits.max_bytes);
  } catch (const FileTooLongError& e) {
    throw file_too_long(path, e.size(), limits.max_bytes);
  }
  return parse_json(text, limits);
}

namespace {

// A file's bytes as a streaming read takes them, read in blocks into one
// buffer: the first read small (a read that stops early stops in the first
// few hundred bytes), the later ones the whole buffer.
class FileBytes {
 public:
  FileBytes(RegularFile& file, std::size_t max_bytes)
      : file_(file), max_bytes_(max_bytes), buf_(new char[kBlock]) {}

  bool at_end() { return pos_ == len_ && !refill(); }
  const char& peek() const { return buf_[pos_]; }
  void next() { ++pos_; }

  // The first `count` bytes of the file (fewer when it is shorter), for the
  // message of a fault in them.
  std::string head(std::size_t count) const {
    std::string text(count, '\0');
    try {
      text.resize(file_.read_at(0, text.data(), count));
    } catch (const FileSystemError&) {
      text.clear();  // the fault is told without them
    }
    return text;
  }

 private:
  static constexpr std::size_t kFirstRead = 4 << 10;
  static constexpr std::size_t kBlock = 64 << 10;

  bool refill() {
    if (eof_) return false;
    // Never more than one byte past the limit, however the file grows.
    const std::size_t room = max_bytes_ - std::min(total_, max_bytes_);
    const std::size_t want = std::min(total_ == 0 ? kFirstRead : kBlock, room < SIZE_MAX ? room + 1 : room);
    len_ = file_.read_some(buf_.get(), want);
    pos_ = 0;
    total_ += len_;
    if (len_ == 0) {
      eof_ = true;
      return false;
    }
    if (total_ > max_bytes_) {
      // A file that grew past the limit after its size was taken: refused
      // as read_json_file refuses it.
      throw file_too_long(file_.path(), std::max<uintmax_t>(file_.current_size(), total_), max_bytes_);
    }
    return true;
  }

  RegularFile& file_;
  std::size_t max_bytes_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t total_ = 0;
  bool eof_ = false;
};

// The library's parser reads its input through an iterator pair.
class FileByteIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  FileByteIterator() = default;
  explicit FileByteIterator(FileBytes* bytes) : bytes_(bytes) {}
  reference operator*() const { return bytes_->peek(); }
  FileByteIterator& operator++() {
    bytes_->next();
    return *this;
  }
  FileByteIterator operator++(int) {
    FileByteIterator was = *this;
    bytes_->next();
    return was;
  }
  bool operator==(const FileByteIterator& other) const {
    if (other.bytes_ == nullptr) return done();
    return done() == other.done();
  }

 private:
  bool done() const { return bytes_ == nullptr || bytes_->at_end(); }
  FileBytes* bytes_ = nullptr;
};

// The same walk as OrderedBuilder, with its checks in the same order (the
// nesting as a container opens, then the count of values as each value is
// met), building only the top-level members that are taken.
class MemberReader {
 public:
  MemberReader(const std::function<MemberUse(std::string_view)>& use, const JsonLimits& limits, bool stop_unless_object,
               const FileBytes& bytes, JsonMembers& out)
      : use_(use), limits_(limits), stop_unless_object_(stop_unless_object), bytes_(bytes), out_(out) {}

  bool null() { return value([](OrderedBuilder& b) { b.null(); }); }
  bool boolean(bool v) { return value([v](OrderedBuilder& b) { b.boolean(v); }); }
  bool number_integer(Json::number_integer_t v) { return value([v](OrderedBuilder& b) { b.number_integer(v); }); }
  bool number_unsigned(Json::number_unsigned_t v) { return value([v](OrderedBuilder& b) { b.number_unsigned(v); }); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return value([v, &s](OrderedBuilder& b) { b.number_float(v, s); });
  }
  bool string(Json::string_t& v) { return value([&v](OrderedBuilder& b) { b.string(v); }); }
  bool binary(Json::binary_t& v) { return value([&v](OrderedBuilder& b) { b.binary(v); }); }
  bool start_object(std::size_t n) { return open(true, n); }
  bool start_array(std::size_t n) { return open(false, n); }
  bool end_object() { return close(true); }
  bool end_array() { return close(false); }
  bool key(Json::string_t& k) {
    if (depth_ == 1 && out_.is_object) {
      // A member of the top-level object.
      use_now_ = use_(k);
      if (use_now_ != MemberUse::skip) {
        key_ = k;
        member_ = Json();
        builder_.emplace(member_, std::string_view{}, JsonLimits{INT_MAX, SIZE_MAX, SIZE_MAX});
      }
      return true;
    }
    if (builder_) builder_->key(k);
    return true;
  }
  template <class Error>
  bool parse_error(std::size_t position, const std::string& token, const Error& error) {
    throw text_fault(bytes_.head(position), position, error.what(), token);
  }

 private:
  void count() {
    if (++values_ > limits_.max_values) throw too_many_values(limits_.max_values);
  }
  template <class Forward>
  bool value(Forward&& forward) {
    count();
    if (depth_ == 0) return !stop_unless_object_;  // the whole document is one scalar
    if (builder_) {
      forward(*builder_);
      if (depth_ == 1) return end_member();
    }
    return true;
  }
  bool open(bool object, std::size_t n) {
    if (depth_ >= static_cast<std::size_t>(std::max(limits_.max_depth, 0))) throw too_deep(limits_.max_depth);
    count();
    ++depth_;
    if (depth_ == 1) {
      out_.is_object = object;
      return object || !stop_unless_object_;
    }
    if (builder_) {
      if (object) {
        builder_->start_object(n);
      } else {
        builder_->start_array(n);
      }
    }
    return true;
  }
  bool close(bool object) {
    --depth_;
    if (builder_ && depth_ >= 1) {
      if (object) {
        builder_->end_object();
      } else {
        builder_->end_array();
      }
      if (depth_ == 1) return end_member();
    }
    return true;
  }
  // The value of a taken member is complete.
  bool end_member() {
    builder_.reset();
    out_.members[key_] = std::move(member_);
    return use_now_ != MemberUse::take_and_stop;
  }

  const std::function<MemberUse(std::string_view)>& use_;
  const JsonLimits& limits_;
  bool stop_unless_object_;
  const FileBytes& bytes_;
  JsonMembers& out_;
  std::size_t depth_ = 0;  // containers open around the next value
  std::size_t values_ = 0;
  MemberUse use_now_ = MemberUse::skip;
  std::string key_;
  Json member_;
  std::optional<OrderedBuilder> builder_;  // while a taken member's value is read
};

}  // namespace

JsonMembers read_json_members(const fs::path& path, const std::function<MemberUse(std::string_view)>& use,
                              const JsonLimits& limits, bool stop_unless_object) {
  // Opened as read_json_file opens it, so it fails as it does there.
  RegularFile file = open_regular_file(path);
  if (file.size() > limits.max_bytes) throw file_too_long(path, file.size(), limits.max_bytes);
  JsonMembers out;
  FileBytes bytes(file, limits.max_bytes);
  try {
    MemberReader reader(use, limits, stop_unless_object, bytes, out);
    out.stopped = !Json::sax_parse(FileByteIterator(&bytes), FileByteIterator(), &reader);
  } catch (const Json::exception& e) {
    throw library_fault(e.what());
  }
  return out;
}

namespace {

// The cause in the user's words; the system's own text stays in the chain,
// for the log.
[[noreturn]] void throw_fs(const std::string& what, const fs::path& p, int err) {
  const std::error_code code(err, std::generic_category());
  throw FileSystemError(what + ": " + p.string() + " (" + file_failure_cause(code) + ")",
                        std::make_exception_ptr(std::system_error(code, p.string())));
}

}  // namespace

fs::path temp_path_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return dir / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1)) + ".tmp");
}

void write_text_atomic(const fs::path& path, const std::string& text) {
  write_text_atomic(path, text, AtomicWriteOptions{});
}

namespace {

// Whether `name` is a temp_path_beside name of `target`.
bool is_temp_name_of(std::string_view name, std::string_view target) {
  if (name.size() < target.size() + 2 || name[0] != '.' || name.substr(1, target.size()) != target) return false;
  std::string_view rest = name.substr(1 + target.size());
  constexpr std::string_view kTail = ".tmp";
  if (rest.size() < kTail.size() || rest.substr(rest.size() - kTail.size()) != kTail) return false;
  rest.remove_suffix(kTail.size());
  // ".<pid>.<n>"
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 10 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (rest.empty() || rest[0] != '.') return false;
  rest.remove_prefix(1);
  const size_t dot = rest.find('.');
  return dot != std::string_view::npos && digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
}

// Removes `path` when it is a regular file that nobody holds locked; its size
// when removed. The lock alone decides: the process number in the name may
// since have been given to another program, or to this one.
std::optional<uintmax_t> remove_if_unheld(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<uintmax_t> removed;
  struct stat held {};
  struct stat named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
      ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
      ::unlink(path.c_str()) == 0) {
    removed = static_cast<uintmax_t>(held.st_size);
  }
  ::close(fd);
  return removed;
}

}  // namespace

int open_temp_beside(const fs::path& target, fs::path& tmp, int flags, unsigned mode) {
  // Every rewrite of a file first clears what killed writers of that file
  // left beside it.
  const std::string name = target.filename().string();
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  remove_dead_temporaries(dir, {name});

  // A name can be taken by what a killed process of the same number left:
  // the next number is tried.
  for (int attempt = 0; attempt < 64; ++attempt) {
    tmp = temp_path_beside(target);
    const int fd = ::open(tmp.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // A file system without locks: no cleaner can take the lock either, so
    // nothing removes the file.
    if (rc != 0) return fd;
    // Between its creation and the lock a cleaner may have found the file
    // unlocked and removed it: then its name no longer names it, and a fresh
    // one is made.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(tmp.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

RemovedTemporaries remove_dead_temporaries(const fs::path& dir, std::initializer_list<std::string_view> targets) {
  RemovedTemporaries out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view target : targets) {
      if (!is_temp_name_of(name, target)) continue;
      if (auto bytes = remove_if_unheld(it->path())) {
        out.paths.push_back(it->path());
        out.bytes += *bytes;
      }
      break;
    }
  }
  return out;
}

void write_text_atomic(const fs::path& path, const std::string& text, const AtomicWriteOptions& options) {
  fs::path tmp;
  // Locked from its creation until it was renamed or removed: a temporary left
  // unlocked is a dead writer's.
  int fd = open_temp_beside(path, tmp, O_WRONLY, options.mode);
  if (fd < 0) throw_fs("无法写入文件", path, errno);
  auto abandon = [&] {
    ::unlink(tmp.c_str());
    ::close(fd);
  };
  if (::fchmod(fd, static_cast<mode_t>(options.mode & 0777)) != 0) {
    int err = errno;
    abandon();
    throw_fs("无法写入文件", path, err);
  }
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      abandon();
      throw_fs("无法写入文件", path, err);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    abandon();
    throw_fs("无法写入文件", path, err);
  }
  if (options.before_rename) {
    try {
      options.before_rename();
    } catch (...) {
      abandon();
      throw;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    abandon();
    throw_fs("无法替换文件", path, err);
  }
  // The content is on disk under its name; closing only drops the lock.
  ::close(fd);
}

namespace {

// Counts the values of `value` as the reader does, and checks its nesting
// (`level` containers around it); stops once past either limit.
bool within(const Json& value, int level, const JsonLimits& limits, size_t& values, std::string& why) {
  if (++values > limits.max_values) {
    why = "值超过 " + std::to_string(limits.max_values) + " 个";
    return false;
  }
  if (!value.is_structured()) return true;
  if (level >= limits.max_depth) {
    why = "嵌套超过 " + std::to_string(limits.max_depth) + " 层";
    return false;
  }
  for (const auto& item : value) {
    if (!within(item, level + 1, limits, values, why)) return false;
  }
  return true;
}

}  // namespace

std::string json_refusal(const Json& value, size_t text_bytes, const JsonLimits& limits) {
  if (text_bytes > limits.max_bytes) {
    return std::to_string(text_bytes) + " 字节，上限 " + std::to_string(limits.max_bytes) + " 字节";
  }
  size_t values = 0;
  std::string why;
  within(value, 0, limits, values, why);
  return why;
}

void write_json_atomic(const fs::path& path, const Json& value, const JsonLimits& limits, std::string_view tail) {
  // A text past the byte limit is not written: it is built no further than
  // that (an indented form can be many times its compact file), and only its
  // length is counted for the message.
  TextSink out;
  out.limit = limits.max_bytes;
  dump_value(out, value, 2, 0);
  out.add(tail);
  size_t bytes = out.text.size();
  if (out.full()) {
    LengthSink whole;
    dump_value(whole, value, 2, 0);
    bytes = whole.bytes + tail.size();
  }
  std::string text = std::move(out.text);
  if (const std::string why = json_refusal(value, bytes, limits); !why.empty()) {
    throw ValueError("JSON 文件超出读取上限，未写入: " + path.string() + " (" + why + ")");
  }
  write_text_atomic(path, text);
}

}  // namespace sonara
