/*
 * Pulls tokens from a Reader and turns them into C++ values in one pass. A container is read as a
 * loop: Begin or Enter opens a level, FirstElement or FirstMember says whether anything follows,
 * the caller decodes one value, and NextElement or NextMember reads the comma or closes the level.
 * The detail::Decode functions return false on failure and leave the reason in err_. depth_ rises
 * in Enter and falls in Leave, and the strict pass and SkipValue both take their level from it.
 */
#include "internal/platform/jsonx/decode.h"

#include "internal/core/strings.h"
#include "internal/platform/jsonx/utf8.h"

namespace kavel::platform::jsonx {

namespace {

// These kinds cannot start a value, so meeting one where a value is due means broken JSON; any
// other kind is a value of the wrong type. In [1,] the element decoder meets the closing bracket
// and reports ErrSyntax, while 12 read into a string is ErrMismatch.
bool IsStructural(TokenKind k) {
  switch (k) {
    case TokenKind::kEnd:
    case TokenKind::kInvalid:
    case TokenKind::kEndObject:
    case TokenKind::kEndArray:
    case TokenKind::kColon:
    case TokenKind::kComma:
      return true;
    default:
      return false;
  }
}

}  // namespace

Kind Decoder::PeekKind() { return KindOfToken(reader_.Peek()); }

// The first error is kept, so a hook that hands back the error of its own d.Decode call does not
// replace the reason already recorded.
bool Decoder::Fail(const core::Error& err) {
  if (err.ok()) return true;
  if (!err_) err_ = err;
  return false;
}

bool Decoder::Unexpected(const Token& t) {
  return Fail(IsStructural(t.kind) ? ErrSyntax : ErrMismatch);
}

// Paired with Leave, which the First and Next steps call at the closing bracket. With max_depth
// 512 the 512th nested container opens and the 513th fails, which bounds the recursion of
// DecodeValue.
bool Decoder::Enter() {
  if (depth_ >= options_.max_depth) return Fail(ErrSyntax);
  ++depth_;
  return true;
}

Decoder::Open Decoder::Begin(TokenKind open) {
  const Token t = reader_.Next();
  if (t.kind == TokenKind::kNull) return Open::kNull;
  if (t.kind != open) {
    // A container of the other kind is read no further, so only its kind is wrong.
    Unexpected(t);
    return Open::kFail;
  }
  return Enter() ? Open::kOpen : Open::kFail;
}

// A container opened at decoder depth n sits at the strict pass's depth n - 1, so its
// items sit at depth n.
bool Decoder::MayHoldItem() {
  // An empty container one level past the bound still passes, because FirstElement and FirstMember
  // look for the closing bracket before asking here.
  return !strict_ || depth_ <= StrictRules::kMaxDepth || Fail(ErrSyntax);
}

Decoder::Step Decoder::FirstElement() {
  if (reader_.Peek() == TokenKind::kEndArray) {
    reader_.Next();
    Leave();
    return Step::kEnd;
  }
  return MayHoldItem() ? Step::kItem : Step::kFail;
}

Decoder::Step Decoder::NextElement() {
  const Token t = reader_.Next();
  if (t.kind == TokenKind::kComma) return Step::kItem;
  if (t.kind == TokenKind::kEndArray) {
    Leave();
    return Step::kEnd;
  }
  Fail(ErrSyntax);
  return Step::kFail;
}

Decoder::Step Decoder::ReadName(std::string_view& name) {
  const Token t = reader_.Next();
  if (t.kind != TokenKind::kString || reader_.Next().kind != TokenKind::kColon) {
    Fail(ErrSyntax);
    return Step::kFail;
  }
  // A name stays a view of the input when it needs neither unescaping nor UTF-8 repair. Otherwise
  // it is built in scratch_, which nested objects reuse, so callers must match or copy it before
  // decoding the member's value.
  const bool view = !t.escaped && (!t.non_ascii || options_.input_is_utf8);
  if (view) {
    name = t.text.substr(1, t.text.size() - 2);
  } else {
    scratch_.clear();
    AppendUnquoted(t, scratch_);
    name = scratch_;
  }
  if (strict_ && !strict_->Name(depth_ - 1, name, view)) {
    Fail(ErrSyntax);
    return Step::kFail;
  }
  return Step::kItem;
}

Decoder::Step Decoder::FirstMember(std::string_view& name) {
  // Must come before the first name is checked: sibling objects share a level, and their names are
  // not duplicates of each other.
  if (strict_) strict_->OpenObject(depth_ - 1);
  if (reader_.Peek() == TokenKind::kEndObject) {
    reader_.Next();
    Leave();
    return Step::kEnd;
  }
  if (!MayHoldItem()) return Step::kFail;
  return ReadName(name);
}

Decoder::Step Decoder::NextMember(std::string_view& name) {
  const Token t = reader_.Next();
  if (t.kind == TokenKind::kComma) return ReadName(name);
  if (t.kind == TokenKind::kEndObject) {
    Leave();
    return Step::kEnd;
  }
  Fail(ErrSyntax);
  return Step::kFail;
}

bool Decoder::ConsumeNull() {
  if (reader_.Peek() != TokenKind::kNull) return false;
  // The token can still turn out not to be a whole null. The reader then stays invalid, so the
  // decoding that follows the false result fails on it.
  return reader_.Next().kind == TokenKind::kNull;
}

bool Decoder::SkipValue(std::string_view* text) {
  // The lenient skip gets the levels still left, 511 inside one object when max_depth is 512. The
  // strict skip holds the skipped text to the same rules as decoded values.
  const bool skipped = strict_ ? strict_->Skip(reader_, depth_, text)
                               : reader_.SkipValue(options_.max_depth - depth_, text);
  return skipped || Fail(ErrSyntax);
}

void Decoder::AppendText(const Token& t, std::string& out) {
  if (!t.escaped && (!t.non_ascii || options_.input_is_utf8)) {
    out.append(t.text.substr(1, t.text.size() - 2));
  } else {
    AppendUnquoted(t, out);
  }
}

namespace detail {

bool DecodeText(Decoder& d, std::string& out) {
  const Token t = d.reader().Next();
  if (t.kind == TokenKind::kNull) return true;
  if (t.kind != TokenKind::kString) return d.Unexpected(t);
  out.clear();
  d.AppendText(t, out);
  return true;
}

bool DecodeBool(Decoder& d, bool& out) {
  const Token t = d.reader().Next();
  switch (t.kind) {
    case TokenKind::kNull:
      return true;
    case TokenKind::kTrue:
      out = true;
      return true;
    case TokenKind::kFalse:
      out = false;
      return true;
    default:
      return d.Unexpected(t);
  }
}

// Null succeeds with set still false, so the caller keeps its old value. The bounds are those of
// the target type: for int32 the number 2147483648 is a mismatch here instead of being cut down by
// the caller's cast.
bool DecodeSigned(Decoder& d, long long min, long long max, long long& out, bool& set) {
  const Token t = d.reader().Next();
  if (t.kind == TokenKind::kNull) return true;
  if (t.kind != TokenKind::kNumber) return d.Unexpected(t);
  if (!ParseSigned(t.text, min, max, out)) return d.Mismatch();
  set = true;
  return true;
}

bool DecodeUnsigned(Decoder& d, unsigned long long max, unsigned long long& out, bool& set) {
  const Token t = d.reader().Next();
  if (t.kind == TokenKind::kNull) return true;
  if (t.kind != TokenKind::kNumber) return d.Unexpected(t);
  if (!ParseUnsigned(t.text, max, out)) return d.Mismatch();
  set = true;
  return true;
}

bool DecodeDouble(Decoder& d, double& out) {
  const Token t = d.reader().Next();
  if (t.kind == TokenKind::kNull) return true;
  if (t.kind != TokenKind::kNumber) return d.Unexpected(t);
  return ParseDouble(t.text, out) || d.Mismatch();
}

bool DecodeFloat(Decoder& d, float& out) {
  const Token t = d.reader().Next();
  if (t.kind == TokenKind::kNull) return true;
  if (t.kind != TokenKind::kNumber) return d.Unexpected(t);
  return ParseFloat(t.text, out) || d.Mismatch();
}

bool DecodeNumber(Decoder& d, Number& out) {
  const Token t = d.reader().Next();
  if (t.kind == TokenKind::kNull) return true;
  if (t.kind != TokenKind::kNumber) return d.Unexpected(t);
  out.literal.assign(t.text);
  return true;
}

bool DecodeRaw(Decoder& d, RawMessage& out) {
  std::string_view text;
  if (!d.SkipValue(&text)) return false;
  out.text.assign(text);
  return true;
}

bool DecodeValue(Decoder& d, Value& out) {
  const Token t = d.reader().Next();
  switch (t.kind) {
    case TokenKind::kNull:
      out = Value();
      return true;
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      out = Value(t.kind == TokenKind::kTrue);
      return true;
    case TokenKind::kNumber:
      out = Value(Number{std::string(t.text)});
      return true;
    case TokenKind::kString: {
      std::string s;
      d.AppendText(t, s);
      out = Value(std::move(s));
      return true;
    }
    case TokenKind::kBeginArray: {
      if (!d.Enter()) return false;
      out = Value::MakeArray();
      for (auto step = d.FirstElement();; step = d.NextElement()) {
        if (step != Decoder::Step::kItem) return step == Decoder::Step::kEnd;
        out.items().emplace_back();
        if (!DecodeValue(d, out.items().back())) return false;
      }
    }
    case TokenKind::kBeginObject: {
      if (!d.Enter()) return false;
      out = Value::MakeObject();
      std::string_view name;
      for (auto step = d.FirstMember(name);; step = d.NextMember(name)) {
        if (step != Decoder::Step::kItem) return step == Decoder::Step::kEnd;
        // The name is copied before the recursive call, which may overwrite scratch_. Repeated
        // names are kept as separate members.
        out.members().push_back(Member{std::string(name), Value()});
        if (!DecodeValue(d, out.members().back().value)) return false;
      }
    }
    default:
      return d.Fail(ErrSyntax);
  }
}

// With fields id, name, tags and expected 1, the name "name" matches at the first comparison; an
// earlier field is found by the second loop. Folding is tried after both exact loops fail and
// starts at 0, so with fields id and ID the name "Id" selects id whatever came before it. A result
// of count means no match.
std::size_t MatchField(const std::string_view* names, std::size_t count, std::string_view name,
                       std::size_t expected) {
  const std::size_t from = expected < count ? expected : 0;
  for (std::size_t i = from; i < count; ++i) {
    if (names[i] == name) return i;
  }
  for (std::size_t i = 0; i < from; ++i) {
    if (names[i] == name) return i;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (EqualFoldName(names[i], name)) return i;
  }
  return count;
}

bool AdmitBounded(std::string_view input, std::size_t limit) {
  if (!AdmitShape(input, limit)) return false;
  Reader reader(input);
  return Walk(reader) && reader.Next().kind == TokenKind::kEnd;
}

bool AdmitShape(std::string_view input, std::size_t limit) {
  if (limit < 1 || limit > kMaxBoundedLimit) return false;
  if (input.empty() || input.size() > limit) return false;
  if (!utf8::Valid(input)) return false;
  std::size_t i = 0;
  while (i < input.size()) {
    const utf8::Rune r = utf8::Decode(input, i);
    // IsSpace takes more than JSON white space, such as a no-break space, so passing here is not
    // enough: the reader must still refuse it.
    if (!core::IsSpace(r.code)) break;
    i += r.size;
  }
  return i < input.size() && input[i] == '{';
}

}  // namespace detail

}  // namespace kavel::platform::jsonx
