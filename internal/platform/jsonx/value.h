#pragma once

// Value types of the JSON package: a raw value, a number kept as its literal, and a
// dynamic value that keeps member order and duplicate names.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/jsonx/reader.h"

namespace kavel::platform::jsonx {

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };

// The kind of the JSON value whose text starts `text` (after white space), judged from
// its first byte; kInvalid for empty or broken text.
Kind KindOf(std::string_view text);
// The kind of value a token starts; kInvalid for tokens that start none.
Kind KindOfToken(TokenKind token);

// The exact source text of a JSON value, to be decoded later. Written out as it is
// (compacted, with the string escapes of the writer); an empty one is written as null.
struct RawMessage {
  std::string text;

  bool empty() const { return text.empty(); }
  Kind kind() const { return KindOf(text); }
  bool is_null() const { return kind() == Kind::kNull; }
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// A JSON number kept as its literal text, so nothing is lost to a conversion. An empty
// one is written as 0, as Go writes an empty json.Number.
struct Number {
  std::string literal;

  std::optional<double> Float() const;      // nullopt when out of double range
  std::optional<std::int64_t> Int() const;  // nullopt for fractions, exponents, overflow
  friend bool operator==(const Number&, const Number&) = default;
};

class Value;
struct Member;
// An object built for writing: members come out in ascending byte order of their names.
using Object = std::map<std::string, Value>;

// A dynamic JSON value. Objects keep their members in order, duplicates included;
// numbers keep their literal text.
class Value {
 public:
  using Array = std::vector<Value>;
  using Members = std::vector<Member>;

  // The constructors are defined below Member, which must be complete first.
  Value();                    // null
  Value(std::nullptr_t);      // NOLINT(google-explicit-constructor)
  Value(bool b);              // NOLINT
  Value(const char* s);       // NOLINT
  Value(std::string s);       // NOLINT
  Value(std::string_view s);  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n);  // NOLINT
  // NaN and infinities are kept as numbers that cannot be written (see TryMarshal).
  Value(double d);              // NOLINT
  Value(Number n);              // NOLINT
  Value(Array items);           // NOLINT
  Value(Members members);       // NOLINT
  Value(const Object& object);  // NOLINT

  static Value MakeArray();
  static Value MakeObject();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Only meaningful for the matching kind; other kinds give false, "" or empty lists.
  bool AsBool() const { return kind_ == Kind::kBool && bool_; }
  const std::string& AsString() const;
  const std::string& literal() const;  // a number's literal text
  std::optional<double> AsDouble() const;
  std::optional<std::int64_t> AsInt64() const;
  const Array& items() const;
  Array& items();
  const Members& members() const;
  Members& members();

  // The last member called exactly `name` (a later duplicate wins), or nullptr.
  const Value* Find(std::string_view name) const;

  // Appends a member (the value becomes an object) or an element (it becomes an array).
  Value& Add(std::string name, Value value);
  Value& Push(Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;  // string content or number literal
  Array items_;
  std::vector<Member> members_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : kind_(Kind::kBool), bool_(b) {}
inline Value::Value(const char* s) : kind_(Kind::kString), text_(s) {}
inline Value::Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
inline Value::Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value::Value(T n)
    : kind_(Kind::kNumber), text_(std::to_string(n)) {}
inline Value::Value(Number n) : kind_(Kind::kNumber), text_(std::move(n.literal)) {}
inline Value::Value(Array items) : kind_(Kind::kArray), items_(std::move(items)) {}
inline const Value::Array& Value::items() const { return items_; }
inline Value::Array& Value::items() { return items_; }

}  // namespace kavel::platform::jsonx
