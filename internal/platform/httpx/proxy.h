#pragma once

// Which proxy a call goes through, from the environment as operators set it for any program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::platform::httpx {

struct Proxy {
  std::string name;  // what is looked up: the host, IPv6 addresses without brackets
  std::uint16_t port = 0;
  std::string authorization;  // the Proxy-Authorization value, empty without credentials
  bool usable = true;         // false: a scheme or form no tunnel can be made through
};

// HTTPS_PROXY, HTTP_PROXY and ALL_PROXY (each lower case first, as other tools read them) and
// NO_PROXY, read once.
class ProxySettings {
 public:
  static ProxySettings FromEnvironment();

  // The proxy a call to the host `name` (no brackets) goes through, if any.
  const Proxy* For(bool https, std::string_view name) const;

 private:
  bool Bypassed(std::string_view name) const;

  std::optional<Proxy> http_;
  std::optional<Proxy> https_;
  bool bypass_all_ = false;
  std::vector<std::string> bypass_;  // lower case, without a leading dot
};

// `value` as a proxy: "[http://][user[:password]@]host[:port]", port 1080 unless given.
Proxy ParseProxy(std::string_view value);

}  // namespace kavel::platform::httpx
