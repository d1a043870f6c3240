/*
 * Splits JSON text into tokens that are views into the input, then builds skipping, strict
 * walking, string decoding and number parsing on them. Reading a string only checks its escapes;
 * AppendUnquoted decodes them later and relies on that check. SkipValue tests the grammar and a
 * depth limit, while Walker also refuses an object with two names that are equal once lower-cased.
 * StrictRules gives the same name sets to a caller that reads objects itself. Numbers stay text
 * until one of the Parse functions converts them.
 */
#include "internal/platform/jsonx/reader.h"

#include <utf8proc.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "internal/core/ascii.h"
#include "internal/platform/jsonx/utf8.h"

namespace kavel::platform::jsonx {

namespace {

// kPlain comes first and so is zero, which makes it the class of each byte MakeStringClasses
// leaves unset.
enum ByteClass : std::uint8_t { kPlain, kQuote, kBackslash, kControl, kHigh };

constexpr std::array<std::uint8_t, 256> MakeStringClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = kControl;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kHigh;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}
constexpr auto kStringClass = MakeStringClasses();

// The kind of the token a byte starts, so Peek looks its byte up once.
constexpr std::array<TokenKind, 256> MakeTokenOfByte() {
  std::array<TokenKind, 256> t{};
  // A byte not listed below starts no token, so '+' or '.' in front of a number is invalid.
  t.fill(TokenKind::kInvalid);
  t['{'] = TokenKind::kBeginObject;
  t['}'] = TokenKind::kEndObject;
  t['['] = TokenKind::kBeginArray;
  t[']'] = TokenKind::kEndArray;
  t[':'] = TokenKind::kColon;
  t[','] = TokenKind::kComma;
  t['"'] = TokenKind::kString;
  t['t'] = TokenKind::kTrue;
  t['f'] = TokenKind::kFalse;
  t['n'] = TokenKind::kNull;
  t['-'] = TokenKind::kNumber;
  for (int b = '0'; b <= '9'; ++b) t[b] = TokenKind::kNumber;
  return t;
}
constexpr auto kTokenOfByte = MakeTokenOfByte();

using core::ascii::IsDigit;

constexpr bool IsHex(char c) { return core::ascii::HexDigitValue(c) >= 0; }

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the JSON number at the start of `s`, or 0 when there is none.
std::size_t NumberLength(std::string_view s) {
  std::size_t p = 0;
  const std::size_t n = s.size();
  if (p < n && s[p] == '-') ++p;
  if (p >= n) return 0;
  // Nothing but a fraction or exponent may follow a leading zero. "01" therefore gives length 1,
  // and callers that compare the length with the whole literal refuse it.
  if (s[p] == '0') {
    ++p;
  } else if (s[p] >= '1' && s[p] <= '9') {
    while (p < n && IsDigit(s[p])) ++p;
  } else {
    return 0;
  }
  if (p < n && s[p] == '.') {
    ++p;
    // A dot without digits spoils the whole number: "1." gives 0, not the 1 that would match its
    // valid start. The exponent below is treated alike.
    if (p >= n || !IsDigit(s[p])) return 0;
    while (p < n && IsDigit(s[p])) ++p;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
    if (p >= n || !IsDigit(s[p])) return 0;
    while (p < n && IsDigit(s[p])) ++p;
  }
  return p;
}

// The caller must have checked that four hex digits stand at `at`, since neither the bounds nor
// the digits are tested here. "00e9" gives 0xE9.
char32_t Hex4(std::string_view s, std::size_t at) {
  char32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    v = v << 4 | static_cast<char32_t>(core::ascii::HexDigitValue(s[at + k]));
  }
  return v;
}

// Consumes exactly one value. `depth_left` is how many nested containers may still be opened: with
// 1, [5] passes and [[5]] fails at the inner bracket, and with 0 only scalars pass.
bool SkipImpl(Reader& r, int depth_left) {
  const Token t = r.Next();
  switch (t.kind) {
    case TokenKind::kString:
    case TokenKind::kNumber:
    case TokenKind::kTrue:
    case TokenKind::kFalse:
    case TokenKind::kNull:
      return true;
    case TokenKind::kBeginArray:
      if (depth_left <= 0) return false;
      // The empty array needs its own exit because the loop demands a value after the bracket and
      // after each comma. That same demand refuses "[1,]".
      if (r.Peek() == TokenKind::kEndArray) {
        r.Next();
        return true;
      }
      for (;;) {
        if (!SkipImpl(r, depth_left - 1)) return false;
        const TokenKind sep = r.Next().kind;
        if (sep == TokenKind::kComma) continue;
        return sep == TokenKind::kEndArray;
      }
    case TokenKind::kBeginObject:
      if (depth_left <= 0) return false;
      if (r.Peek() == TokenKind::kEndObject) {
        r.Next();
        return true;
      }
      for (;;) {
        if (r.Next().kind != TokenKind::kString) return false;
        if (r.Next().kind != TokenKind::kColon) return false;
        if (!SkipImpl(r, depth_left - 1)) return false;
        const TokenKind sep = r.Next().kind;
        if (sep == TokenKind::kComma) continue;
        return sep == TokenKind::kEndObject;
      }
    default:
      return false;
  }
}

// Lower-cased member names of one open object. Most objects are small, so a linear
// scan serves until the set grows. Names that are already lower-case ASCII are kept as
// views into the input; others are lower-cased into storage of the set's own.
class KeySet {
 public:
  // Room for the linear stage at once: a set is made per depth of each document, and
  // growing one name at a time costs more allocations than its names take to check.
  KeySet() { keys_.reserve(kLinear); }

  // The strings in owned_ stay allocated; resetting the count lets Lowered overwrite them. The
  // views into them must be dropped at the same time, as done here.
  void Clear() {
    keys_.clear();
    big_.clear();
    owned_used_ = 0;
  }

  // False when the lower-cased name is already present. `stable` says `name` is a view
  // into the input, which outlives the set's use.
  bool Insert(std::string_view name, bool stable) {
    const std::string_view key = Lowered(name, stable);
    if (keys_.size() < kLinear) {
      for (const std::string_view k : keys_) {
        if (k == key) return false;
      }
      keys_.push_back(key);
      // The sixteenth name copies the whole list into big_. From then on keys_ no longer grows and
      // big_ alone is asked, so without this copy a seventeenth name equal to an earlier one would
      // go unnoticed.
      if (keys_.size() == kLinear) big_.insert(keys_.begin(), keys_.end());
      return true;
    }
    return big_.insert(key).second;
  }

 private:
  // A name that is not stable sits in a scratch buffer that the next name may overwrite, so it is
  // copied even when it is already lower-case.
  std::string_view Lowered(std::string_view name, bool stable) {
    if (stable) {
      bool lower_ascii = true;
      for (const char c : name) {
        // Any non-ASCII byte takes the slow path too, as its code point may have a lower-case form
        // or be malformed and need replacing.
        if (static_cast<std::uint8_t>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) {
          lower_ascii = false;
          break;
        }
      }
      if (lower_ascii) return name;
    }
    if (owned_used_ == owned_.size()) owned_.push_back(std::make_unique<std::string>());
    std::string& slot = *owned_[owned_used_++];  // boxed, so earlier views stay valid
    slot.clear();
    AppendLower(name, slot);
    return slot;
  }

  static constexpr std::size_t kLinear = 16;
  std::vector<std::string_view> keys_;
  std::unordered_set<std::string_view> big_;         // all keys, once there are kLinear of them
  std::vector<std::unique_ptr<std::string>> owned_;  // kept across objects for their capacity
  std::size_t owned_used_ = 0;
};

// The name sets of the open objects, one per depth, made when first needed and reused by
// later objects there; boxed, as outer objects hold references.
struct WalkSets {
  std::vector<std::unique_ptr<KeySet>> sets;
  // Shared by all depths. That works because a decoded name is handed to Insert, which copies it,
  // before the member's value is read and can reuse the buffer.
  std::string scratch;

  KeySet& At(int depth) {
    const auto level = static_cast<std::size_t>(depth);
    if (sets.size() <= level) {
      if (sets.empty()) sets.reserve(4);  // the usual few levels in one go
      sets.resize(level + 1);
    }
    if (!sets[level]) sets[level] = std::make_unique<KeySet>();
    return *sets[level];
  }
};

// Strict counterpart of SkipImpl: the same grammar, with a fixed depth limit and a check for
// repeated names in each object.
class Walker {
 public:
  Walker(Reader& r, WalkSets& sets) : r_(r), sets_(sets) {}

  bool Value(int depth) {
    // Scalars count as a level as well. At kMaxDepth a number or an empty array still passes, but
    // an array there with one item fails, since the item lies one level deeper.
    if (depth > StrictRules::kMaxDepth) return false;
    const Token t = r_.Next();
    switch (t.kind) {
      case TokenKind::kString:
      case TokenKind::kNumber:
      case TokenKind::kTrue:
      case TokenKind::kFalse:
      case TokenKind::kNull:
        return true;
      case TokenKind::kBeginArray:
        if (r_.Peek() == TokenKind::kEndArray) {
          r_.Next();
          return true;
        }
        for (;;) {
          if (!Value(depth + 1)) return false;
          const TokenKind sep = r_.Next().kind;
          if (sep == TokenKind::kComma) continue;
          return sep == TokenKind::kEndArray;
        }
      case TokenKind::kBeginObject: {
        KeySet& seen = sets_.At(depth);
        // The set may still hold the names of an earlier object at this depth. In
        // {"a":{"x":1},"b":{"x":2}} the second "x" would otherwise count as repeated.
        seen.Clear();
        if (r_.Peek() == TokenKind::kEndObject) {
          r_.Next();
          return true;
        }
        for (;;) {
          const Token name = r_.Next();
          if (name.kind != TokenKind::kString) return false;
          const bool stable = !name.escaped;
          const std::string_view content = stable ? name.text.substr(1, name.text.size() - 2)
                                                  : StringContent(name, sets_.scratch);
          if (!seen.Insert(content, stable)) return false;
          if (r_.Next().kind != TokenKind::kColon) return false;
          if (!Value(depth + 1)) return false;
          const TokenKind sep = r_.Next().kind;
          if (sep == TokenKind::kComma) continue;
          return sep == TokenKind::kEndObject;
        }
      }
      default:
        return false;
    }
  }

 private:
  Reader& r_;
  WalkSets& sets_;
};

// True when a literal that from_chars found out of range is too small rather than too
// large: Go reads such a number as zero.
bool Underflows(std::string_view lit) {
  std::size_t p = 0;
  if (p < lit.size() && lit[p] == '-') ++p;
  long long order = 0;  // decimal exponent of the first significant digit
  bool found = false;
  while (p < lit.size() && IsDigit(lit[p])) {
    if (!found && lit[p] != '0') {
      found = true;
      std::size_t end = p;
      while (end < lit.size() && IsDigit(lit[end])) ++end;
      // Digits from the first significant one to the end of the integer part, less one: "0" gives
      // nothing here, "1234" gives 3.
      order = static_cast<long long>(end - p) - 1;
    }
    ++p;
  }
  if (p < lit.size() && lit[p] == '.') {
    ++p;
    long long k = 0;
    while (p < lit.size() && IsDigit(lit[p])) {
      ++k;
      if (!found && lit[p] != '0') {
        found = true;
        // k counts places after the dot, so 0.05 has its first significant digit at k = 2 and
        // order -2.
        order = -k;
      }
      ++p;
    }
  }
  // With no digit other than zero the value is zero, whatever the exponent says.
  if (!found) return true;
  long long exp = 0;
  if (p < lit.size() && (lit[p] == 'e' || lit[p] == 'E')) {
    ++p;
    bool neg = false;
    if (p < lit.size() && (lit[p] == '+' || lit[p] == '-')) neg = lit[p++] == '-';
    while (p < lit.size() && IsDigit(lit[p])) {
      // Further digits are dropped once the exponent reaches 2^40, which keeps the multiplication
      // from overflowing and leaves a number large enough to settle the sign.
      if (exp < (1LL << 40)) exp = exp * 10 + (lit[p] - '0');
      ++p;
    }
    if (neg) exp = -exp;
  }
  return order + exp < 0;
}

template <class F>
bool ParseFloating(std::string_view lit, F& out) {
  // The JSON grammar is checked first because from_chars also takes forms such as "inf", "nan" and
  // "01". The empty literal needs its own test, as its length 0 equals its size.
  if (NumberLength(lit) != lit.size() || lit.empty()) return false;
  F v{};
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    if (!Underflows(lit)) return false;
    // The sign survives underflow: "-1e-999" becomes negative zero.
    out = lit[0] == '-' ? -F(0) : F(0);
    return true;
  }
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) return false;
  out = v;
  return true;
}

// Goes by spelling, not by value: "1.0" and "1e2" are refused although they are whole numbers.
bool IsIntegerLiteral(std::string_view lit) {
  return !lit.empty() && NumberLength(lit) == lit.size() &&
         lit.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

// Returns the offset of the next byte that is not a space, which SkipValue and StrictRules::Skip
// take as the start of a value's text.
std::size_t Reader::SkipSpace() {
  while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  return pos_;
}

Token Reader::Fail() {
  // Sticky: once the text is known to be broken nothing after it is read.
  failed_ = true;
  return {TokenKind::kInvalid, {}};
}

// Judges by the first byte alone and consumes only spaces. "tru" peeks as kTrue and fails in Next,
// and an invalid byte marks the reader as failed only when Next meets it.
TokenKind Reader::Peek() {
  if (failed_) return TokenKind::kInvalid;
  SkipSpace();
  if (pos_ >= in_.size()) return TokenKind::kEnd;
  return kTokenOfByte[static_cast<std::uint8_t>(in_[pos_])];
}

Token Reader::Next() {
  switch (const TokenKind kind = Peek()) {
    case TokenKind::kEnd:
      // Running out of input is not a failure, so calling Next again gives kEnd again.
      return {kind, {}};
    case TokenKind::kInvalid:
      return Fail();
    case TokenKind::kString:
      return ReadString();
    case TokenKind::kTrue:
      return ReadLiteral("true", kind);
    case TokenKind::kFalse:
      return ReadLiteral("false", kind);
    case TokenKind::kNull:
      return ReadLiteral("null", kind);
    case TokenKind::kNumber:
      return ReadNumber();
    default: {  // one structural character
      Token t{kind, in_.substr(pos_, 1)};
      ++pos_;
      return t;
    }
  }
}

// The token's text keeps both quotes. The flags `escaped` and `non_ascii` tell later decoders
// whether the bytes can be used as they are. Malformed UTF-8 is let through here and replaced when
// the content is decoded. pos_ moves only once the closing quote is found.
Token Reader::ReadString() {
  const std::size_t start = pos_;
  const std::size_t n = in_.size();
  std::size_t p = pos_ + 1;
  Token t{TokenKind::kString, {}};
  for (;;) {
    // Eight bytes at a time while none is a quote, a backslash, a control or non-ASCII.
    while (p + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, in_.data() + p, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
      // The XOR turns a matching byte into zero, and (x - 1) & ~x then sets the top bit of a zero
      // byte.
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      // Leaves the top bit set in bytes of interest. A quote 0x22 becomes 0x00, and 0x00 - 1 =
      // 0xFF carries that bit. A control byte 0x1F gives 0x1F - 0x20 = 0xFF, while a space gives
      // 0. Or-ing in w itself marks the bytes from 0x80 up.
      const std::uint64_t marks = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                   ((w - kOnes * 0x20) & ~w) | w) &
                                  kHighs;
      if (marks != 0) {
        // The lowest mark is the first special byte (borrows only run upwards), which is the
        // first in memory on little-endian machines: step onto it, not byte by byte.
        if constexpr (std::endian::native == std::endian::little) {
          // A mark in byte 3 is bit 31, and 31 / 8 = 3 bytes to step over. On other machines the
          // byte loop below finds the place.
          p += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        }
        break;
      }
      p += 8;
    }
    while (p < n && kStringClass[static_cast<std::uint8_t>(in_[p])] == kPlain) ++p;
    // The input ended before the closing quote.
    if (p >= n) return Fail();
    switch (kStringClass[static_cast<std::uint8_t>(in_[p])]) {
      case kQuote:
        pos_ = p + 1;
        t.text = in_.substr(start, pos_ - start);
        return t;
      case kHigh:
        t.non_ascii = true;
        ++p;
        break;
      case kControl:
        return Fail();
      default: {  // backslash
        t.escaped = true;
        if (p + 1 >= n) return Fail();
        switch (in_[p + 1]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            p += 2;
            break;
          case 'u':
            // Six bytes are needed: the backslash, the u and four digits. Surrogates are not
            // paired here; AppendUnquoted does that.
            if (p + 6 > n || !IsHex(in_[p + 2]) || !IsHex(in_[p + 3]) || !IsHex(in_[p + 4]) ||
                !IsHex(in_[p + 5])) {
              return Fail();
            }
            p += 6;
            break;
          default:
            return Fail();
        }
      }
    }
  }
}

// Takes the number and leaves what follows for the next token, so "12x" yields 12 and then an
// invalid token.
Token Reader::ReadNumber() {
  const std::size_t len = NumberLength(in_.substr(pos_));
  if (len == 0) return Fail();
  Token t{TokenKind::kNumber, in_.substr(pos_, len)};
  pos_ += len;
  return t;
}

Token Reader::ReadLiteral(std::string_view word, TokenKind kind) {
  // Near the end of the input substr returns a shorter view, which cannot equal the word.
  if (in_.substr(pos_, word.size()) != word) return Fail();
  Token t{kind, in_.substr(pos_, word.size())};
  pos_ += word.size();
  return t;
}

// The text given back runs from the first byte of the value to its last, without the spaces around
// it. On failure `text` is left untouched.
bool Reader::SkipValue(int max_depth, std::string_view* text) {
  const std::size_t start = SkipSpace();
  if (!SkipImpl(*this, max_depth)) return false;
  if (text != nullptr) *text = in_.substr(start, pos_ - start);
  return true;
}

// Appends to `out` without clearing it. The token must be a string this reader accepted, because
// escapes are decoded without further bounds checks.
void AppendUnquoted(const Token& t, std::string& out) {
  const std::string_view s = t.text.size() >= 2 ? t.text.substr(1, t.text.size() - 2) : "";
  if (!t.escaped && !t.non_ascii) {
    out.append(s);
    return;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && s[run] != '\\' && static_cast<std::uint8_t>(s[run]) < 0x80) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) break;
    if (s[i] != '\\') {
      const utf8::Rune r = utf8::Decode(s, i);
      // Well-formed sequences are copied byte for byte; a malformed one becomes the replacement
      // character.
      if (r.valid) {
        out.append(s.substr(i, r.size));
      } else {
        utf8::Append(out, utf8::kReplacement);
      }
      i += r.size;
      continue;
    }
    // The reader has checked every escape, so the digits of \u are there.
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t c = Hex4(s, i);
        i += 4;
        if (c >= 0xD800 && c <= 0xDFFF) {
          if (c <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            const char32_t lo = Hex4(s, i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
              utf8::Append(out, c);
              break;
            }
          }
          c = utf8::kReplacement;
        }
        utf8::Append(out, c);
        break;
      }
      default:  // '"', '\\' and '/'
        out.push_back(e);
        break;
    }
  }
}

// Copies only when it must. The result views either the input or `scratch`, so it has to be used
// before `scratch` is written again.
std::string_view StringContent(const Token& t, std::string& scratch) {
  const std::string_view s = t.text.size() >= 2 ? t.text.substr(1, t.text.size() - 2) : "";
  if (!t.escaped && (!t.non_ascii || utf8::Valid(s))) return s;
  scratch.clear();
  AppendUnquoted(t, scratch);
  return scratch;
}

// The result may differ in length from the text, as code points are mapped one by one and
// malformed bytes are replaced.
void AppendLower(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      out.push_back(core::ascii::ToLower(static_cast<char>(b)));
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(text, i);
    utf8::Append(out, r.valid ? static_cast<char32_t>(
                                    utf8proc_tolower(static_cast<utf8proc_int32_t>(r.code)))
                              : utf8::kReplacement);
    i += r.size;
  }
}

void AppendFoldedName(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      out.push_back(core::ascii::ToUpper(static_cast<char>(b)));
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(text, i);
    const auto code = static_cast<utf8proc_int32_t>(r.code);
    // Lower-casing first brings variants together: the Kelvin sign U+212A goes to "k" and then to
    // "K", the same as the plain letter.
    utf8::Append(out, static_cast<char32_t>(utf8proc_toupper(utf8proc_tolower(code))));
    i += r.size;
  }
}

bool EqualFoldName(std::string_view a, std::string_view b) {
  // Byte-by-byte comparison can settle the matter only for ASCII names of equal length; otherwise
  // both names are folded in full.
  bool ascii = a.size() == b.size();
  for (std::size_t i = 0; ascii && i < a.size(); ++i) {
    auto x = static_cast<std::uint8_t>(a[i]);
    auto y = static_cast<std::uint8_t>(b[i]);
    if ((x | y) >= 0x80) {
      ascii = false;
      break;
    }
    if (core::ascii::ToUpper(static_cast<char>(x)) != core::ascii::ToUpper(static_cast<char>(y))) {
      // Everything before this position was ASCII and equal, so two differing ASCII letters here
      // decide the result even if non-ASCII text follows.
      return false;
    }
  }
  if (ascii) return true;
  // Multi-byte code points may fold to a different length ("K" to "K").
  std::string fa, fb;
  AppendFoldedName(a, fa);
  AppendFoldedName(b, fb);
  return fa == fb;
}

// Checks one value from depth 0 and stops after it; whatever follows in the input is left unread
// for the caller to judge.
bool Walk(Reader& reader) {
  WalkSets sets;
  Walker walker(reader, sets);
  return walker.Value(0);
}

// A named type of the class's own, so that WalkSets can stay local to this source.
struct StrictRules::Sets : WalkSets {};

StrictRules::StrictRules() : sets_(std::make_unique<Sets>()) {}
// Defined here, where Sets is a complete type and can be destroyed.
StrictRules::~StrictRules() = default;

// Must come before the first Name of each object, or names left from an earlier object at the same
// depth would count as repeated.
void StrictRules::OpenObject(int depth) { sets_->At(depth).Clear(); }

bool StrictRules::Name(int depth, std::string_view content, bool stable) {
  return sets_->At(depth).Insert(content, stable);
}

// Shares the caller's sets: objects inside the skipped value clear those at `depth` and below.
// `depth` must therefore be greater than that of any object still open, or its recorded names
// would be lost.
bool StrictRules::Skip(Reader& reader, int depth, std::string_view* text) {
  const std::size_t start = reader.SkipSpace();
  Walker walker(reader, *sets_);
  if (!walker.Value(depth)) return false;
  if (text != nullptr) *text = reader.input().substr(start, reader.offset() - start);
  return true;
}

bool IsValidNumber(std::string_view literal) {
  return !literal.empty() && NumberLength(literal) == literal.size();
}

// Two range checks apply: from_chars refuses what does not fit long long, then min and max narrow
// it to the target. With max 127, "300" converts and is still refused. `out` is written only on
// success.
bool ParseSigned(std::string_view literal, long long min, long long max, long long& out) {
  if (!IsIntegerLiteral(literal)) return false;
  long long v = 0;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (res.ec != std::errc() || res.ptr != literal.data() + literal.size()) return false;
  if (v < min || v > max) return false;
  out = v;
  return true;
}

bool ParseUnsigned(std::string_view literal, unsigned long long max, unsigned long long& out) {
  // Go's ParseUint takes no sign, so even "-0" is refused.
  if (!IsIntegerLiteral(literal) || literal[0] == '-') return false;
  unsigned long long v = 0;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (res.ec != std::errc() || res.ptr != literal.data() + literal.size()) return false;
  if (v > max) return false;
  out = v;
  return true;
}

bool ParseDouble(std::string_view literal, double& out) { return ParseFloating(literal, out); }

// Converts straight to float, so the float range applies: "1e39" is refused here though
// ParseDouble takes it, and "1e-50" becomes zero.
bool ParseFloat(std::string_view literal, float& out) { return ParseFloating(literal, out); }

}  // namespace kavel::platform::jsonx
