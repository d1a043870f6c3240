#pragma once

// Writing C++ values as JSON, byte for byte as Go's encoding/json writes them: compact,
// map members in ascending byte order of their names, records in field order, strings
// escaped by AppendQuoted (write.h), numbers by AppendNumber.
//
//   std::string             string
//   bool, integral types    true/false, decimal
//   double, float           shortest round-trip form; NaN and infinities cannot be written
//   Number                  its literal (empty: 0)
//   RawMessage              its text, compacted (empty: null)
//   Value                   as held; objects in their member order
//   std::optional<T>        null when empty
//   std::vector<T>          array ([] when empty: use std::optional for null)
//   std::map<std::string,T> object, members sorted
//   records (fields.h)      object, fields in order, kOmitEmpty fields left out when empty
//
// Marshal never fails: a value JSON cannot carry is written as null. TryMarshal reports
// it as ErrUnsupportedValue instead, as Go's json.Marshal does.
//
// Types of your own: declare, in the type's namespace,
//   void JsonEncode(jsonx::Encoder& e, const MyType& v);   // append exactly one value
//   bool JsonIsEmpty(const MyType& v);                       // optional, for kOmitEmpty

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/platform/jsonx/errors.h"
#include "internal/platform/jsonx/fields.h"
#include "internal/platform/jsonx/value.h"
#include "internal/platform/jsonx/write.h"

namespace kavel::platform::jsonx {

class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  std::string& out() { return out_; }
  template <class T>
  void Encode(const T& value);
  // Marks the output as not faithful (TryMarshal then fails). The caller still appends a
  // value, usually null, so the text stays well-formed.
  void Fail(const core::Error& err) {
    if (!err_) err_ = err;
  }
  const core::Error& error() const { return err_; }

 private:
  std::string& out_;
  core::Error err_;
};

namespace detail {

void EncodeDouble(Encoder& e, double v);
void EncodeFloat(Encoder& e, float v);
void EncodeNumber(Encoder& e, const Number& v);
void EncodeRaw(Encoder& e, const RawMessage& v);
void EncodeValue(Encoder& e, const Value& v);

inline void AppendBool(std::string& out, bool b) {
  if (b) {
    out.append("true", 4);
  } else {
    out.append("false", 5);
  }
}

// Makes room for `count` more items of about `item_size` bytes each, so a long list grows
// the text once rather than doubling it many times. Bounded, since the first item may
// be far larger than the rest.
inline void ReserveLike(std::string& out, std::size_t item_size, std::size_t count) {
  constexpr std::size_t kMaxAhead = std::size_t{1} << 20;
  if (count == 0) return;
  const std::size_t ahead = item_size + 1 > kMaxAhead / count ? kMaxAhead : (item_size + 1) * count;
  if (out.capacity() - out.size() < ahead) out.reserve(out.size() + ahead);
}

template <class T>
struct IsOptionalE : std::false_type {};
template <class T>
struct IsOptionalE<std::optional<T>> : std::true_type {};
template <class T>
struct IsVectorE : std::false_type {};
template <class T, class A>
struct IsVectorE<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMapE : std::false_type {};
// Only the byte-order comparators: the members must come out sorted by their bytes.
template <class T, class A>
struct IsStringMapE<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T, class A>
struct IsStringMapE<std::map<std::string, T, std::less<>, A>> : std::true_type {};

template <class T>
concept HasJsonEncode = requires(Encoder& e, const T& v) {
  JsonEncode(e, v);
};
template <class T>
concept HasJsonIsEmpty = requires(const T& v) {
  { JsonIsEmpty(v) } -> std::convertible_to<bool>;
};

template <class>
inline constexpr bool kAlwaysFalseE = false;

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasJsonIsEmpty<T>) {
    return JsonIsEmpty(v);
  } else if constexpr (HasJsonEncode<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVectorE<T>::value ||
                       IsStringMapE<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Number>) {
    return v.literal.empty();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (IsOptionalE<T>::value) {
    return !v.has_value();
  } else {
    return false;  // records and anything else
  }
}

template <class T>
void EncodeAny(Encoder& e, const T& v);

// What goes before field I's value: ,"name": with the separating comma first. Built at
// compile time when the name needs no escape, otherwise escaped once on first use.
template <class T, std::size_t I>
struct MemberKey {
  static constexpr std::string_view kName = std::get<I>(RecordInfo<T>::fields).name;
  static constexpr bool kAsIs = WrittenAsIs(kName);
  static constexpr std::array<char, kName.size() + 4> kQuoted = [] {
    std::array<char, kName.size() + 4> key{};
    key[0] = ',';
    key[1] = '"';
    for (std::size_t i = 0; i < kName.size(); ++i) key[i + 2] = kName[i];
    key[kName.size() + 2] = '"';
    key[kName.size() + 3] = ':';
    return key;
  }();

  static std::string_view Text() {
    if constexpr (kAsIs) {
      return {kQuoted.data(), kQuoted.size()};
    } else {
      static const std::string escaped = [] {
        std::string key = ",";
        AppendQuoted(key, kName);
        key.push_back(':');
        return key;
      }();
      return escaped;
    }
  }
};

template <class T, std::size_t... K>
constexpr bool AnyOmitEmpty(std::index_sequence<K...>) {
  return (((std::get<K>(RecordInfo<T>::fields).flags & kOmitEmpty) != 0) || ...);
}

// True when no field before I can be left out, so whether I is written first is known.
template <class T, std::size_t I>
inline constexpr bool kPlaceFixed = !AnyOmitEmpty<T>(std::make_index_sequence<I>{});

template <class T, std::size_t... I>
void EncodeFields(Encoder& e, const T& v, std::index_sequence<I...>) {
  bool first = true;
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    constexpr auto& field = std::get<K>(RecordInfo<T>::fields);
    const auto& member = v.*(field.member);
    if constexpr ((field.flags & kOmitEmpty) != 0) {
      if (IsEmpty(member)) return;
    }
    const std::string_view key = MemberKey<T, K>::Text();
    bool at_start = first;
    if constexpr (kPlaceFixed<T, K>) at_start = K == 0;
    e.out().append(at_start ? key.substr(1) : key);
    first = false;
    EncodeAny(e, member);
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

template <class T>
void EncodeAny(Encoder& e, const T& v) {
  std::string& out = e.out();
  if constexpr (HasJsonEncode<T>) {
    JsonEncode(e, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendQuoted(out, v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    AppendQuoted(out, v == nullptr ? std::string_view() : std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    AppendBool(out, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendInteger(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    AppendUnsigned(out, v);
  } else if constexpr (std::is_same_v<T, double>) {
    EncodeDouble(e, v);
  } else if constexpr (std::is_same_v<T, float>) {
    EncodeFloat(e, v);
  } else if constexpr (std::is_same_v<T, Number>) {
    EncodeNumber(e, v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    EncodeRaw(e, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    EncodeValue(e, v);
  } else if constexpr (IsOptionalE<T>::value) {
    if (v) {
      EncodeAny(e, *v);
    } else {
      out.append("null");
    }
  } else if constexpr (IsVectorE<T>::value) {
    out.push_back('[');
    const std::size_t start = out.size();
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        AppendBool(out, item);
      } else {
        EncodeAny(e, item);
      }
      if (first) ReserveLike(out, out.size() - start, v.size() - 1);
      first = false;
    }
    out.push_back(']');
  } else if constexpr (IsStringMapE<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, item] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendQuoted(out, name);
      out.push_back(':');
      EncodeAny(e, item);
    }
    out.push_back('}');
  } else if constexpr (Record<T>) {
    out.push_back('{');
    EncodeFields(e, v, std::make_index_sequence<RecordInfo<T>::size>{});
    out.push_back('}');
  } else {
    static_assert(kAlwaysFalseE<T>, "no JSON encoding for this type: add a JsonEncode hook");
  }
}

}  // namespace detail

template <class T>
void Encoder::Encode(const T& value) {
  detail::EncodeAny(*this, value);
}

// Appends the JSON text of `value` to `out`; see TryMarshal for what cannot be written.
template <class T>
void AppendMarshal(std::string& out, const T& value) {
  Encoder e(out);
  e.Encode(value);
}

// The compact JSON text of `value`, without a trailing line feed.
template <class T>
std::string Marshal(const T& value) {
  std::string out;
  AppendMarshal(out, value);
  return out;
}

// As Marshal, but a value JSON cannot carry (NaN, an infinity, a malformed Number or
// RawMessage) is ErrUnsupportedValue.
template <class T>
core::Result<std::string> TryMarshal(const T& value) {
  std::string out;
  Encoder e(out);
  e.Encode(value);
  if (e.error()) return e.error();
  return out;
}

}  // namespace kavel::platform::jsonx
