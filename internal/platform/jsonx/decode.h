#pragma once

// Decoding JSON into C++ values.
//
//   DecodeBounded(input, target, limit): the strict reader for documents from outside.
//     Admits one JSON object of at most `limit` bytes of valid UTF-8, nested at most 64
//     deep, with no two member names of one object equal after lower-casing, and
//     decodes it in the same pass, refusing members a record does not declare. It
//     refuses exactly what AdmitBounded refuses and what the decoding does. Every
//     refusal is ErrInvalidJSON.
//   Unmarshal(input, target): the lenient reader. Any JSON value; unknown members are
//     ignored (unless options say otherwise), a later duplicate wins, invalid UTF-8 in
//     strings becomes U+FFFD. Errors: ErrSyntax, ErrMismatch, or a hook's own error.
//
// Targets and their JSON:
//   std::string            string; null leaves it unchanged
//   bool                   true/false; null leaves it unchanged
//   integral types         a number without fraction or exponent, within the type's range
//   double, float          a number within the type's range (too small reads as 0)
//   Number                 a number, kept as its literal
//   RawMessage             any value, kept as its exact source text ("null" included)
//   Value                  any value
//   std::optional<T>       null resets it; anything else is decoded as T
//   std::vector<T>         array; null empties it
//   std::map<std::string, T>  object, any member names; null empties it
//   records (fields.h)     object; null leaves the record unchanged
//
// Types of your own: declare, in the type's namespace,
//   core::Error JsonDecode(jsonx::Decoder& d, MyType& out);
// It must read exactly one value, usually through d.Decode(some_builtin) or
// d.PeekKind(); any error it returns refuses the document. See encode.h for writing.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/platform/jsonx/errors.h"
#include "internal/platform/jsonx/fields.h"
#include "internal/platform/jsonx/reader.h"
#include "internal/platform/jsonx/value.h"

namespace kavel::platform::jsonx {

// Largest limit DecodeBounded accepts.
inline constexpr std::size_t kMaxBoundedLimit = 1048576;
// Nesting bound of Unmarshal, far above any real document, so no input can exhaust the
// stack.
inline constexpr int kMaxUnmarshalDepth = 512;

struct UnmarshalOptions {
  // Refuse members a record does not declare, at any depth (Go's DisallowUnknownFields).
  bool refuse_unknown_members = false;
};

// The state of one decoding pass. Hooks for custom types receive it.
class Decoder {
 public:
  struct Options {
    bool refuse_unknown = false;
    int max_depth = kMaxUnmarshalDepth;  // nested arrays and objects
    bool input_is_utf8 = false;          // already checked, so strings need no repair
    // Admits the document as it goes, by the strict pass's rules (see StrictRules).
    bool strict = false;
  };
  Decoder(std::string_view input, Options options) : reader_(input), options_(options) {
    if (options.strict) strict_.emplace();
  }

  // The kind of the next value, without reading it.
  Kind PeekKind();
  // Decodes the next value into `value` by the rules above.
  template <class T>
  core::Error Decode(T& value);

  // The rest is the machinery of the templates below.
  enum class Step : std::uint8_t { kItem, kEnd, kFail };
  enum class Open : std::uint8_t { kNull, kOpen, kFail };

  Reader& reader() { return reader_; }
  bool refuse_unknown() const { return options_.refuse_unknown; }
  // Reads null (kNull), the opening token `open` (kOpen, one level deeper) or fails.
  Open Begin(TokenKind open);
  // After "[": whether an element follows; at "]" leaves the level.
  Step FirstElement();
  Step NextElement();
  // After "{": the next member's name (valid until the next read), or the end.
  Step FirstMember(std::string_view& name);
  Step NextMember(std::string_view& name);
  // Reads null when it is next.
  bool ConsumeNull();
  bool SkipValue(std::string_view* text = nullptr);
  bool Enter();
  void Leave() { --depth_; }
  // Appends the content of a string token.
  void AppendText(const Token& t, std::string& out);
  // Records the first error and returns false (true for success).
  bool Fail(const core::Error& err);
  bool Mismatch() { return Fail(ErrMismatch); }
  // The error for an unexpected token: a syntax error, or a value of the wrong kind.
  bool Unexpected(const Token& t);
  core::Error error() const { return err_ ? err_ : ErrSyntax; }
  bool AtEnd() { return reader_.AtEnd(); }

 private:
  Step ReadName(std::string_view& name);
  // Under the strict rules, whether a container at this depth may hold an item.
  bool MayHoldItem();

  Reader reader_;
  Options options_;
  std::optional<StrictRules> strict_;
  int depth_ = 0;
  std::string scratch_;
  core::Error err_;
};

namespace detail {

bool DecodeText(Decoder& d, std::string& out);
bool DecodeBool(Decoder& d, bool& out);
bool DecodeSigned(Decoder& d, long long min, long long max, long long& out, bool& set);
bool DecodeUnsigned(Decoder& d, unsigned long long max, unsigned long long& out, bool& set);
bool DecodeDouble(Decoder& d, double& out);
bool DecodeFloat(Decoder& d, float& out);
bool DecodeNumber(Decoder& d, Number& out);
bool DecodeRaw(Decoder& d, RawMessage& out);
bool DecodeValue(Decoder& d, Value& out);
// Index of the field a member name selects: exact match first, then Go's folding. The exact
// search starts at `expected` (members mostly come in the order of the fields); field names
// are distinct, so where it starts changes no answer.
std::size_t MatchField(const std::string_view* names, std::size_t count, std::string_view name,
                       std::size_t expected = 0);
// The admission of DecodeBounded on its own: limit, size, UTF-8, "{" first, the structural
// walk and nothing after the value.
bool AdmitBounded(std::string_view input, std::size_t limit);
// The steps of it that come before the walk, which a strict decoder does as it goes.
bool AdmitShape(std::string_view input, std::size_t limit);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept HasJsonDecode = requires(Decoder& d, T& v) {
  { JsonDecode(d, v) } -> std::same_as<core::Error>;
};

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
bool DecodeAny(Decoder& d, T& v);

template <class T, std::size_t... I>
bool DecodeFieldAt(Decoder& d, T& v, std::size_t index, std::index_sequence<I...>) {
  constexpr auto& fields = RecordInfo<T>::fields;
  bool ok = false;
  (void)((index == I && ((ok = DecodeAny(d, v.*(std::get<I>(fields).member))), true)) || ...);
  return ok;
}

template <class T>
bool DecodeRecord(Decoder& d, T& v) {
  using Info = RecordInfo<T>;
  switch (d.Begin(TokenKind::kBeginObject)) {
    case Decoder::Open::kNull:
      return true;
    case Decoder::Open::kFail:
      return false;
    case Decoder::Open::kOpen:
      break;
  }
  std::string_view name;
  std::size_t expected = 0;
  for (auto step = d.FirstMember(name);; step = d.NextMember(name)) {
    if (step != Decoder::Step::kItem) return step == Decoder::Step::kEnd;
    const std::size_t index = MatchField(Info::names.data(), Info::size, name, expected);
    if (index >= Info::size) {
      if (d.refuse_unknown()) return d.Mismatch();
      if (!d.SkipValue()) return false;
      continue;
    }
    expected = index + 1;
    if (!DecodeFieldAt(d, v, index, std::make_index_sequence<Info::size>{})) return false;
  }
}

template <class T>
bool DecodeAny(Decoder& d, T& v) {
  if constexpr (HasJsonDecode<T>) {
    return d.Fail(JsonDecode(d, v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeText(d, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(d, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    long long n = 0;
    bool set = false;
    if (!DecodeSigned(d, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n, set)) {
      return false;
    }
    if (set) v = static_cast<T>(n);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    unsigned long long n = 0;
    bool set = false;
    if (!DecodeUnsigned(d, std::numeric_limits<T>::max(), n, set)) return false;
    if (set) v = static_cast<T>(n);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    return DecodeDouble(d, v);
  } else if constexpr (std::is_same_v<T, float>) {
    return DecodeFloat(d, v);
  } else if constexpr (std::is_same_v<T, Number>) {
    return DecodeNumber(d, v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return DecodeRaw(d, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return DecodeValue(d, v);
  } else if constexpr (IsOptional<T>::value) {
    if (d.ConsumeNull()) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return DecodeAny(d, *v);
  } else if constexpr (IsVector<T>::value) {
    switch (d.Begin(TokenKind::kBeginArray)) {
      case Decoder::Open::kNull:
        v.clear();
        return true;
      case Decoder::Open::kFail:
        return false;
      case Decoder::Open::kOpen:
        break;
    }
    v.clear();
    for (auto step = d.FirstElement();; step = d.NextElement()) {
      if (step != Decoder::Step::kItem) return step == Decoder::Step::kEnd;
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        bool b = false;
        if (!DecodeBool(d, b)) return false;
        v.push_back(b);
      } else {
        v.emplace_back();
        if (!DecodeAny(d, v.back())) return false;
      }
    }
  } else if constexpr (IsStringMap<T>::value) {
    switch (d.Begin(TokenKind::kBeginObject)) {
      case Decoder::Open::kNull:
        v.clear();
        return true;
      case Decoder::Open::kFail:
        return false;
      case Decoder::Open::kOpen:
        break;
    }
    std::string_view name;
    for (auto step = d.FirstMember(name);; step = d.NextMember(name)) {
      if (step != Decoder::Step::kItem) return step == Decoder::Step::kEnd;
      std::string key(name);
      typename T::mapped_type element{};
      if (!DecodeAny(d, element)) return false;
      v.insert_or_assign(std::move(key), std::move(element));
    }
  } else if constexpr (Record<T>) {
    return DecodeRecord(d, v);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON decoding for this type: add a JsonDecode hook");
  }
}

template <class T>
struct IsObjectTarget : std::bool_constant<Record<T> || IsStringMap<T>::value ||
                                           std::is_same_v<T, Value> || HasJsonDecode<T>> {};
template <class T>
struct IsObjectTarget<std::optional<T>> : IsObjectTarget<T> {};

}  // namespace detail

template <class T>
core::Error Decoder::Decode(T& value) {
  if (detail::DecodeAny(*this, value)) return {};
  return error();
}

template <class T>
core::Error DecodeBounded(std::string_view input, T& target, std::size_t limit) {
  static_assert(detail::IsObjectTarget<T>::value,
                "DecodeBounded reads one object: decode into a record, a map or a Value");
  if (!detail::AdmitShape(input, limit)) return ErrInvalidJSON;
  // Admitted while decoded: the strict rules bound the nesting to 65 levels, the depth
  // bound here keeps the decoder's own recursion bounded on its face.
  Decoder d(input,
            {.refuse_unknown = true, .max_depth = 65, .input_is_utf8 = true, .strict = true});
  if (!detail::DecodeAny(d, target) || !d.AtEnd()) return ErrInvalidJSON;
  return {};
}

template <class T>
core::Error Unmarshal(std::string_view input, T& target, UnmarshalOptions options = {}) {
  Decoder d(input, {.refuse_unknown = options.refuse_unknown_members,
                    .max_depth = kMaxUnmarshalDepth,
                    .input_is_utf8 = false});
  if (!detail::DecodeAny(d, target)) return d.error();
  if (!d.AtEnd()) return ErrSyntax;
  return {};
}

}  // namespace kavel::platform::jsonx
