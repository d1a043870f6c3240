/*
 * Implements the dynamic JSON value and maps a text's first token to the kind of value it starts.
 * A value carries a kind tag beside separate storage for text, elements and members, and the read
 * accessors here check the tag before they use that storage. Numbers stay as literal text and are
 * parsed again on each numeric read, so precision is lost only in the conversion a caller asks
 * for.
 */
#include "internal/platform/jsonx/value.h"

#include <cmath>

#include "internal/platform/jsonx/reader.h"
#include "internal/platform/jsonx/write.h"

namespace kavel::platform::jsonx {

namespace {
// Accessors return references, so a kind mismatch needs objects that outlive the call.
const std::string kEmptyText;
const Value::Members kNoMembers;
}  // namespace

Kind KindOfToken(TokenKind token) {
  switch (token) {
    case TokenKind::kNull:
      return Kind::kNull;
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      return Kind::kBool;
    case TokenKind::kNumber:
      return Kind::kNumber;
    case TokenKind::kString:
      return Kind::kString;
    case TokenKind::kBeginArray:
      return Kind::kArray;
    case TokenKind::kBeginObject:
      return Kind::kObject;
    default:
      return Kind::kInvalid;
  }
}

Kind KindOf(std::string_view text) {
  Reader r(text);
  return KindOfToken(r.Peek());
}

std::optional<double> Number::Float() const {
  double d = 0;
  if (!ParseDouble(literal, d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> Number::Int() const {
  long long n = 0;
  if (!ParseSigned(literal, INT64_MIN, INT64_MAX, n)) return std::nullopt;
  return n;
}

Value::Value(double d) : kind_(Kind::kNumber) {
  // AppendNumber refuses only non-finite input and then leaves text_ empty. A finite 5.0 is stored
  // as "5", so AsInt64 yields 5.
  if (!AppendNumber(text_, d)) text_ = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
}

Value::Value(Members members) : kind_(Kind::kObject), members_(std::move(members)) {}

Value::Value(const Object& object) : kind_(Kind::kObject) {
  members_.reserve(object.size());
  for (const auto& [name, value] : object) members_.push_back(Member{name, value});
}

Value Value::MakeObject() { return Value(Members{}); }

Value Value::MakeArray() { return Value(Array{}); }

const std::string& Value::AsString() const { return kind_ == Kind::kString ? text_ : kEmptyText; }

const std::string& Value::literal() const { return kind_ == Kind::kNumber ? text_ : kEmptyText; }

std::optional<double> Value::AsDouble() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  return Number{text_}.Float();
}

std::optional<std::int64_t> Value::AsInt64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  return Number{text_}.Int();
}

const Value::Members& Value::members() const {
  return kind_ == Kind::kObject ? members_ : kNoMembers;
}

Value::Members& Value::members() { return members_; }

const Value* Value::Find(std::string_view name) const {
  if (kind_ != Kind::kObject) return nullptr;
  // Scanning backwards makes the later duplicate win: with a=1 then a=2, Find("a") yields 2.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

Value& Value::Add(std::string name, Value value) {
  // Any other kind loses its old content here. The returned reference lasts only until members_
  // reallocates, so a later Add may invalidate it.
  if (kind_ != Kind::kObject) *this = MakeObject();
  members_.push_back(Member{std::move(name), std::move(value)});
  return members_.back().value;
}

Value& Value::Push(Value value) {
  if (kind_ != Kind::kArray) *this = MakeArray();
  items_.push_back(std::move(value));
  return items_.back();
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kBool:
      return a.bool_ == b.bool_;
    case Kind::kNumber:
    case Kind::kString:
      // Literals compare as text, so 1.0 and 1 differ, while two NaN values are equal.
      return a.text_ == b.text_;
    case Kind::kArray:
      return a.items_ == b.items_;
    case Kind::kObject:
      // Order and duplicates count: the same members in another order compare unequal.
      return a.members_ == b.members_;
    default:
      return true;
  }
}

}  // namespace kavel::platform::jsonx
