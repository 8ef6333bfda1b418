/*
 * Loads a tokenizer.json into lookup tables and cuts text into token ids with them. Both text and
 * file input end in from_json, which must fill the vocabulary first, because merges, the unknown
 * token and the byte ids are all looked up in it. encode then repairs the text, splits it into
 * pieces, gives each byte a starting id and joins neighbours by merge rank. No merge crosses a
 * piece boundary. After loading, the tables are only read.
 */
#include "voxmill/engines/bpetokens.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <queue>

#include "common/errors.h"
#include "common/textform.h"
#include "common/textrules.h"
#include "voxmill/engines/bpetokens_internal.h"

namespace voxmill {

namespace bpe_internal {

namespace {

bool is_letter(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }
bool is_number(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }
bool is_space(UChar32 c) { return sonara::is_white_space(static_cast<char32_t>(c)); }
bool is_other(UChar32 c) { return !is_space(c) && !is_letter(c) && !is_number(c); }

// Length of the contraction at `i` ('s 't 're 've 'm 'll 'd, lower case
// only), else 0.
size_t contraction_at(const std::vector<UChar32>& cp, size_t i) {
  if (cp[i] != U'\'' || i + 1 >= cp.size()) return 0;
  const UChar32 a = cp[i + 1];
  if (a == U's' || a == U't' || a == U'm' || a == U'd') return 2;
  // The longer forms need a second bounds check: "'r" at the end of the text gives 0 and is then
  // cut as a sign and a letter.
  if (i + 2 < cp.size()) {
    const UChar32 b = cp[i + 2];
    if ((a == U'r' && b == U'e') || (a == U'v' && b == U'e') || (a == U'l' && b == U'l')) return 3;
  }
  return 0;
}

// End of the piece that starts at `i`.
size_t piece_end(const std::vector<UChar32>& cp, size_t i) {
  const size_t n = cp.size();
  // Must come before the runs, or the apostrophe would be taken as a sign: "don't" gives "don" and
  // "'t". It looks at `i` itself, so in " 't" the blank comes first and the pieces are " '" and
  // "t".
  if (size_t len = contraction_at(cp, i)) return i + len;
  // ` ?\p{L}+`, ` ?\p{N}+`, ` ?[^\s\p{L}\p{N}]+`: one optional blank, then a run of one class.
  const size_t s = cp[i] == U' ' ? i + 1 : i;
  if (s < n) {
    // The three classes are disjoint and together cover all but white space, so at most one
    // matches. If `s` is white space none does, and the code below takes over.
    for (bool (*of_class)(UChar32) : {is_letter, is_number, is_other}) {
      if (!of_class(cp[s])) continue;
      size_t e = s + 1;
      while (e < n && of_class(cp[e])) ++e;
      return e;
    }
  }
  // White space: the whole run at the end of the text; before anything else
  // the run less its last character (which goes with what follows), or the
  // one character when the run is one long.
  size_t e = i + 1;
  while (e < n && is_space(cp[e])) ++e;
  // In "a   b" with three blanks, i = 1 and e = 4, so the piece ends at 3: two blanks stand alone
  // and the third goes into " b". The result is always beyond `i`, which split_gpt2 needs in order
  // to advance.
  if (e == n || e - i == 1) return e;
  return e - 1;
}

std::array<std::string, 256> make_byte_chars() {
  std::array<std::string, 256> out;
  int extra = 0;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    // The other bytes are numbered from U+0100 in byte order. The blank, 0x20, is the 33rd of
    // them, so extra is 32 and it becomes U+0120, "Ġ".
    const UChar32 c = printable ? b : 256 + extra++;
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out[b].assign(buf, static_cast<size_t>(len));
  }
  return out;
}

}  // namespace

std::vector<std::string> split_gpt2(std::string_view text) {
  // The U8_NEXT loop below indexes with int32_t, so a longer text could not be addressed.
  if (text.size() > static_cast<size_t>(INT32_MAX)) throw sonara::ValueError("要切分的文本过长。");
  std::vector<UChar32> cp;
  std::vector<size_t> at;  // byte offset of each code point, then the end
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    at.push_back(static_cast<size_t>(i));
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT reports an ill-formed sequence as a negative value. The replacement affects
    // classification only, as the pieces are cut from the original bytes through `at`.
    cp.push_back(c < 0 ? 0xFFFD : c);
  }
  // The closing entry makes at[e] valid when a piece ends with the text.
  at.push_back(text.size());
  std::vector<std::string> out;
  for (size_t i = 0; i < cp.size();) {
    const size_t e = piece_end(cp, i);
    out.emplace_back(text.substr(at[i], at[e] - at[i]));
    i = e;
  }
  return out;
}

const std::string& byte_char(unsigned char byte) {
  // Built on the first call; the language makes this initialisation happen once even with several
  // threads.
  static const std::array<std::string, 256> chars = make_byte_chars();
  return chars[byte];
}

}  // namespace bpe_internal

namespace {

using sonara::Json;

[[noreturn]] void invalid(const std::string& what) {
  throw sonara::ValueError("分词器文件 tokenizer.json 无效：" + what + "。请重新下载该模型。");
}

const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The range is checked before narrowing to int. Cutting the token at 64 bytes for the message may
// split a character, hence the sanitising.
int token_id_of(const Json& v, const std::string& token) {
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > BPE_MAX_ID) {
    invalid("词元 " + sonara::sanitize_utf8(token.substr(0, 64)) + " 的 id 不是 0 到 " + std::to_string(BPE_MAX_ID) +
            " 之间的整数");
  }
  return static_cast<int>(v.get<int64_t>());
}

// The reference points into the JSON value, so it is valid only while that document lives.
const std::string& token_text_of(const Json& v, const char* where) {
  if (!v.is_string()) invalid(std::string(where) + " 中的词元不是文本");
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > BPE_MAX_TOKEN_BYTES) invalid(std::string(where) + " 中有空的或过长的词元");
  return s;
}

// "" or absent; anything else changes how words are cut.
void require_empty_text(const Json& model, const char* name) {
  const Json* v = member(model, name);
  if (v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty())) {
    invalid(std::string("不支持 model.") + name);
  }
}

// Going through uint32_t keeps a sign from spreading into the upper half. Left 1 and right 2 give
// 0x100000002; (2, 1) gives a different key, as the order of a pair matters.
uint64_t pair_key(int left, int right) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
}

}  // namespace

BpeTokenizer BpeTokenizer::from_file(const std::filesystem::path& path) {
  sonara::Json doc;
  try {
    doc = sonara::read_json_file(path, {BPE_MAX_DEPTH, BPE_MAX_FILE_BYTES});
  } catch (const sonara::JsonDecodeError& e) {
    throw sonara::JsonDecodeError("分词器文件无法读取（" + path.string() + "）：" + e.what() + "。请重新下载该模型。",
                                  std::current_exception());
  }
  // from_json does not know the path, so it is appended here and the first error is kept as the
  // cause.
  try {
    return from_json(doc);
  } catch (const sonara::ValueError& e) {
    throw sonara::ValueError(std::string(e.what()) + "（" + path.string() + "）", std::current_exception());
  }
}

BpeTokenizer BpeTokenizer::from_json_text(std::string_view text) {
  return from_json(sonara::parse_json(text, {BPE_MAX_DEPTH, BPE_MAX_FILE_BYTES}));
}

BpeTokenizer BpeTokenizer::from_json(const Json& doc) {
  if (!doc.is_object()) invalid("顶层不是对象");
  const Json* model = member(doc, "model");
  if (!model || !model->is_object()) invalid("缺少 model");
  const Json* type = member(*model, "type");
  if (!type || *type != "BPE") invalid("model.type 不是 BPE");
  if (const Json* n = member(doc, "normalizer"); n && !n->is_null()) invalid("不支持 normalizer");
  const Json* pre = member(doc, "pre_tokenizer");
  // A missing type compares as null and is refused as well.
  if (!pre || !pre->is_object() || pre->value("type", Json()) != "ByteLevel") {
    invalid("pre_tokenizer 不是 ByteLevel");
  }
  BpeTokenizer t;
  // Absent is accepted, but an explicit null is not, unlike add_prefix_space below.
  if (const Json* v = member(*pre, "use_regex"); v && *v != true) invalid("不支持 pre_tokenizer.use_regex 为 false");
  if (const Json* v = member(*pre, "add_prefix_space"); v && !v->is_null()) {
    if (!v->is_boolean()) invalid("pre_tokenizer.add_prefix_space 不是 true 或 false");
    t.add_prefix_space_ = v->get<bool>();
  }
  require_empty_text(*model, "continuing_subword_prefix");
  require_empty_text(*model, "end_of_word_suffix");
  // A dropout other than zero would skip merges at random, while encode applies them
  // deterministically.
  if (const Json* v = member(*model, "dropout"); v && !v->is_null() && !(v->is_number() && v->get<double>() == 0.0)) {
    invalid("不支持 model.dropout");
  }
  if (const Json* v = member(*model, "ignore_merges"); v && !v->is_null()) {
    if (!v->is_boolean()) invalid("model.ignore_merges 不是 true 或 false");
    t.ignore_merges_ = v->get<bool>();
  }

  const Json* vocab = member(*model, "vocab");
  if (!vocab || !vocab->is_object() || vocab->empty()) invalid("缺少 model.vocab");
  if (vocab->size() > BPE_MAX_VOCAB) invalid("model.vocab 超过 " + std::to_string(BPE_MAX_VOCAB) + " 个词元");
  t.vocab_.reserve(vocab->size());
  t.texts_.reserve(vocab->size());
  for (const auto& [token, id_value] : vocab->items()) {
    if (token.empty() || token.size() > BPE_MAX_TOKEN_BYTES) invalid("model.vocab 中有空的或过长的词元");
    const int id = token_id_of(id_value, token);
    // Ids must be unique, because texts_ maps each one back to a single text.
    if (!t.texts_.emplace(id, token).second) invalid("model.vocab 中 id " + std::to_string(id) + " 出现多次");
    t.vocab_.emplace(token, id);
  }

  const Json* merges = member(*model, "merges");
  if (!merges || !merges->is_array()) invalid("缺少 model.merges");
  if (merges->size() > BPE_MAX_MERGES) invalid("model.merges 超过 " + std::to_string(BPE_MAX_MERGES) + " 条");
  t.merges_.reserve(merges->size());
  // The position in the list is the priority: an earlier rule has a lower rank and is applied
  // sooner.
  uint32_t rank = 0;
  for (const Json& m : *merges) {
    std::string left, right;
    if (m.is_string()) {
      // "a b": tokens of a byte-level vocabulary hold no blank.
      const std::string& line = m.get_ref<const std::string&>();
      const size_t blank = line.find(' ');
      // Exactly one blank is required. An empty side, as in " b", passes here but fails the
      // vocabulary look-up below, since empty tokens were refused there.
      if (blank == std::string::npos || line.find(' ', blank + 1) != std::string::npos) {
        invalid("合并规则不是“左 右”两个词元");
      }
      left = line.substr(0, blank);
      right = line.substr(blank + 1);
    } else if (m.is_array() && m.size() == 2) {
      left = token_text_of(m[0], "model.merges");
      right = token_text_of(m[1], "model.merges");
    } else {
      invalid("合并规则不是文本或两个词元的列表");
    }
    auto l = t.vocab_.find(left);
    auto r = t.vocab_.find(right);
    auto merged = t.vocab_.find(left + right);
    for (auto [it, text] : {std::pair{l, &left}, std::pair{r, &right}}) {
      if (it == t.vocab_.end()) invalid("合并规则引用了词表中没有的词元 " + sonara::sanitize_utf8(text->substr(0, 64)));
    }
    // The joined text must be a token too, because encode replaces the pair by this id without
    // another check.
    if (merged == t.vocab_.end()) {
      invalid("合并结果不在词表中: " + sonara::sanitize_utf8((left + right).substr(0, 64)));
    }
    // As the tokenizers library, a pair listed twice keeps its last rank.
    t.merges_[pair_key(l->second, r->second)] = Merge{rank++, merged->second};
  }

  if (const Json* added = member(doc, "added_tokens"); added && !added->is_null()) {
    if (!added->is_array()) invalid("added_tokens 不是列表");
    if (added->size() > BPE_MAX_ADDED) invalid("added_tokens 超过 " + std::to_string(BPE_MAX_ADDED) + " 个");
    for (const Json& a : *added) {
      if (!a.is_object() || !a.contains("content") || !a.contains("id")) invalid("added_tokens 中的项缺少 id 或 content");
      const std::string& content = token_text_of(a["content"], "added_tokens");
      const int id = token_id_of(a["id"], content);
      // An added token may repeat an id of the vocabulary if the text is the same; emplace then
      // leaves the entry alone. The same id with another text is an error.
      auto [it, fresh] = t.texts_.emplace(id, content);
      if (!fresh && it->second != content) invalid("added_tokens 中 id " + std::to_string(id) + " 已属于另一个词元");
      t.added_[content] = id;
    }
  }

  if (const Json* unk = member(*model, "unk_token"); unk && !unk->is_null()) {
    if (!unk->is_string()) invalid("model.unk_token 不是文本");
    auto it = t.vocab_.find(unk->get<std::string>());
    if (it == t.vocab_.end()) invalid("model.unk_token 不在词表中");
    t.unknown_id_ = it->second;
  }
  // A vocabulary that lacks some byte still loads. The -1 matters only when encode meets that
  // byte.
  for (int b = 0; b < 256; ++b) {
    auto it = t.vocab_.find(bpe_internal::byte_char(static_cast<unsigned char>(b)));
    t.byte_ids_[b] = it == t.vocab_.end() ? -1 : it->second;
  }
  return t;
}

std::vector<int> BpeTokenizer::encode(std::string_view text) const {
  std::string valid = sonara::sanitize_utf8(text);
  // The blank is added once, before the whole text, not before each piece: "hello" is cut as "
  // hello". Empty text stays empty and gives no ids.
  if (add_prefix_space_ && !valid.empty() && valid.front() != ' ') valid.insert(valid.begin(), ' ');

  std::vector<int> out;
  // The symbols of a piece form a linked list by index. A merge reuses the left slot and marks the
  // right one dead, so positions already in the queue keep their meaning.
  struct Symbol {
    int id;
    int prev;
    int next;  // -1: none
    bool alive;
  };
  struct Candidate {
    uint32_t rank;
    int pos;  // left symbol
    int id;   // the merged token
    // priority_queue puts the greatest element on top, so the comparison is reversed.
    bool operator<(const Candidate& o) const {  // lowest rank, then leftmost, on top
      return rank != o.rank ? rank > o.rank : pos > o.pos;
    }
  };
  std::vector<Symbol> symbols;
  std::priority_queue<Candidate> queue;
  // Queues the merge of a symbol with its right neighbour, if there is one and a rule covers the
  // pair.
  auto offer = [&](int pos) {
    const int next = symbols[pos].next;
    if (next < 0) return;
    auto it = merges_.find(pair_key(symbols[pos].id, symbols[next].id));
    if (it != merges_.end()) queue.push({it->second.rank, pos, it->second.id});
  };

  for (const std::string& piece : bpe_internal::split_gpt2(valid)) {
    // A piece that is a token as a whole is taken at once, even if the merges would not lead to
    // it. Otherwise it goes through the merges as usual.
    if (ignore_merges_) {
      std::string chars;
      for (unsigned char b : piece) chars += bpe_internal::byte_char(b);
      if (auto it = vocab_.find(chars); it != vocab_.end()) {
        out.push_back(it->second);
        continue;
      }
    }
    // The queue needs no clearing, as the loop below ran it empty for the previous piece.
    symbols.clear();
    for (unsigned char b : piece) {
      int id = byte_ids_[b];
      if (id < 0) {
        if (!unknown_id_) {
          throw sonara::ValueError("分词器的词表缺少字节 " + std::to_string(b) + " 对应的词元，无法切分这段文本。请重新下载该模型。");
        }
        id = *unknown_id_;
      }
      const int n = static_cast<int>(symbols.size());
      // The first symbol gets prev = -1, which marks the start of the list.
      symbols.push_back({id, n - 1, -1, true});
      if (n > 0) symbols[n - 1].next = n;
    }
    for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) offer(i);
    // Candidates are not withdrawn when a neighbour changes; each is checked against the current
    // pair when popped. With "b c" at rank 0 and "a b" at rank 1, "abc" first joins b and c. The
    // queued "a b" then finds "bc" on its right and is dropped, while a rule "a bc" would have
    // been offered anew.
    while (!queue.empty()) {
      const Candidate c = queue.top();
      queue.pop();
      Symbol& left = symbols[c.pos];
      if (!left.alive || left.next < 0) continue;
      Symbol& right = symbols[left.next];
      auto it = merges_.find(pair_key(left.id, right.id));
      if (it == merges_.end() || it->second.id != c.id || it->second.rank != c.rank) continue;  // stale
      // The links must be mended before the offers, which read the new neighbours. `left` and
      // `right` stay valid meanwhile, since offer adds to the queue and not to `symbols`.
      left.id = c.id;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0) symbols[right.next].prev = c.pos;
      // The new token forms a new pair on either side, and both may have a rule of their own.
      if (left.prev >= 0) offer(left.prev);
      offer(c.pos);
    }
    // Each merged token sits in its leftmost slot, so slot order is text order.
    for (const Symbol& s : symbols) {
      if (s.alive) out.push_back(s.id);
    }
  }
  return out;
}

std::vector<std::string> BpeTokenizer::encode_to_tokens(std::string_view text) const {
  std::vector<std::string> out;
  for (int id : encode(text)) out.push_back(token_text(id));
  return out;
}

std::optional<int> BpeTokenizer::token_id(std::string_view token) const {
  const std::string key(token);
  // The added tokens go first: where both tables hold the text, the added id wins.
  if (auto it = added_.find(key); it != added_.end()) return it->second;
  if (auto it = vocab_.find(key); it != vocab_.end()) return it->second;
  return std::nullopt;
}

std::string BpeTokenizer::token_text(int id) const {
  auto it = texts_.find(id);
  // Empty is unambiguous for an unknown id, because loading refuses empty tokens.
  return it == texts_.end() ? std::string() : it->second;
}

}  // namespace voxmill
