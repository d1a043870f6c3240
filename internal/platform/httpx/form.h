#pragma once

// The standard form encoding of query strings and bodies (application/x-www-form-urlencoded),
// byte for byte as Go's net/url writes it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavel::platform::httpx {

// Escapes for a query name or value: A-Z a-z 0-9 - _ . ~ stay, a space becomes "+",
// every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

// Escapes for one path segment: like QueryEscape, except that a space becomes "%20" and
// $ & + : = @ stay.
std::string PathEscape(std::string_view s);

// Names to lists of values, written with the names in ascending byte order.
class Values {
 public:
  // Appends a value to the name's list.
  void Add(const std::string& name, std::string value);
  // Replaces the name's list with one value.
  void Set(const std::string& name, std::string value);
  // The first value of the name, or "".
  std::string Get(const std::string& name) const;
  bool Has(const std::string& name) const;
  void Del(const std::string& name);
  bool empty() const { return values_.empty(); }

  // "a=1&a=2&b=x+y": names sorted, each name's values in the order added.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// `origin` (no trailing "/") + `escaped_path` + "?" + the encoded query when it has members.
std::string BuildURL(std::string_view origin, std::string_view escaped_path,
                     const Values& query = {});

// The decoded name-value pairs of a raw query ("a=1&b=x+y") in order, read as Go's
// url.ParseQuery reads them: empty pieces are passed over, a piece without "=" has an empty
// value, "+" is a space. nullopt for a broken escape or a ";" in a piece.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw);

}  // namespace kavel::platform::httpx
