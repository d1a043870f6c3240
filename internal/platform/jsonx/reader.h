#pragma once

// Token-level JSON reading. The reader keeps every token's exact source text: strings
// with their quotes and escapes, numbers as their literal, so nothing is converted or
// refused for its size until a caller asks for a particular kind.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavel::platform::jsonx {

enum class TokenKind : std::uint8_t {
  kEnd,  // nothing but white space left
  kInvalid,
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kColon,
  kComma,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view text;   // exact source text; a string keeps its quotes
  bool escaped = false;    // a string holding backslash escapes
  bool non_ascii = false;  // a string holding bytes of 0x80 and above
};

// Splits JSON text into tokens. It checks each token's own grammar (string escapes,
// number syntax, literals); how tokens combine is up to the caller.
class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  Token Next();
  // The kind of the token Next would return, judged from its first byte only.
  TokenKind Peek();
  // Skips white space and returns the offset of the next token.
  std::size_t SkipSpace();

  // Reads one complete value with at most `max_depth` nested arrays and objects and
  // returns its exact source text; false on any syntax error or deeper nesting.
  bool SkipValue(int max_depth, std::string_view* text = nullptr);

  // True when nothing but white space is left.
  bool AtEnd() { return Peek() == TokenKind::kEnd; }

  std::string_view input() const { return in_; }
  std::size_t offset() const { return pos_; }

 private:
  Token Fail();
  Token ReadString();
  Token ReadNumber();
  Token ReadLiteral(std::string_view word, TokenKind kind);

  std::string_view in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Appends the content of a string token with its escapes resolved. Lone surrogate
// escapes and bytes that are not UTF-8 become U+FFFD, as Go's decoder does.
void AppendUnquoted(const Token& string_token, std::string& out);

// The content of a string token: a view into the input when nothing needs resolving,
// else the resolved text held in `scratch`.
std::string_view StringContent(const Token& string_token, std::string& scratch);

// Go's strings.ToLower: every code point mapped on its own (no special casing).
void AppendLower(std::string_view text, std::string& out);

// Go's encoding/json folding of member names for the case-insensitive match: ASCII
// letters upper-cased, other code points mapped to upper(lower(c)), which equates e.g.
// the Kelvin sign with "k" and the long s with "s".
void AppendFoldedName(std::string_view text, std::string& out);
bool EqualFoldName(std::string_view a, std::string_view b);

// The strict structural pass: exactly one value at depth 0, no value deeper than 64,
// no two member names of one object equal after lower-casing.
bool Walk(Reader& reader);

// The strict pass's rules for a reader that applies them while it decodes, so that a
// document is admitted in the same pass: the depth bound, the names of each open object,
// and the strict pass itself over any value it skips. Depths count as Walk's do: 0 for the
// outermost value.
class StrictRules {
 public:
  static constexpr int kMaxDepth = 64;

  StrictRules();
  ~StrictRules();
  StrictRules(const StrictRules&) = delete;
  StrictRules& operator=(const StrictRules&) = delete;

  // An object opened at `depth`: its names start afresh.
  void OpenObject(int depth);
  // False when the object open at `depth` already has a member of this name after
  // lower-casing. `stable` says `content` is a view into the input.
  bool Name(int depth, std::string_view content, bool stable);
  // Reads the value at `depth` under the strict pass, with its exact source text.
  bool Skip(Reader& reader, int depth, std::string_view* text);

 private:
  struct Sets;
  std::unique_ptr<Sets> sets_;
};

// Number literal conversions with Go's strconv rules. Integers refuse fractions,
// exponents and values out of range; floating point refuses values beyond the type's
// range, while values too small to represent become zero.
bool IsValidNumber(std::string_view literal);
bool ParseSigned(std::string_view literal, long long min, long long max, long long& out);
bool ParseUnsigned(std::string_view literal, unsigned long long max, unsigned long long& out);
bool ParseDouble(std::string_view literal, double& out);
bool ParseFloat(std::string_view literal, float& out);

}  // namespace kavel::platform::jsonx
