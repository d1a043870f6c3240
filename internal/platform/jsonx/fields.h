#pragma once

// Declaring the JSON members of a record once, for both decoding and writing:
//
//   struct Device {
//     std::string id;
//     std::optional<std::string> name;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(jsonx::Field("id", &Device::id),
//                              jsonx::Field("name", &Device::name, jsonx::kOmitEmpty));
//     }
//   };
//
// Members are written in the order listed and matched on reading by name: the exact
// name first, otherwise case-insensitively as Go's encoding/json does.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace kavel::platform::jsonx {

// Leave the member out when writing if its value is empty as Go's omitempty has it:
// false, 0, "", an empty list, map, raw value or number, nullopt, a null Value.
// A record is never empty.
inline constexpr unsigned kOmitEmpty = 1;

template <class Owner, class Member>
struct FieldDef {
  using owner_type = Owner;
  using member_type = Member;
  std::string_view name;
  Member Owner::*member;
  unsigned flags;
};

template <class Owner, class Member>
constexpr FieldDef<Owner, Member> Field(std::string_view name, Member Owner::*member,
                                        unsigned flags = 0) {
  return {name, member, flags};
}

// A record is a class with a static JsonFields() listing its members.
template <class T>
concept Record = requires {
  T::JsonFields();
};

namespace detail {

template <class Tuple, std::size_t... I>
constexpr auto FieldNames(const Tuple& fields, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields).name...};
}

template <std::size_t N>
constexpr bool Distinct(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

template <Record T>
struct RecordInfo {
  static constexpr auto fields = T::JsonFields();
  static constexpr std::size_t size = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  static constexpr auto names = FieldNames(fields, std::make_index_sequence<size>{});
  static_assert(Distinct(names), "two members of a record share a JSON name");
};

}  // namespace detail

}  // namespace kavel::platform::jsonx
