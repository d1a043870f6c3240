/*
 * Reads the proxy environment variables into a ProxySettings and answers, for each host, which
 * proxy a call should use. FromEnvironment parses the proxy values with ParseProxy and splits the
 * bypass list into normalised entries. For then picks the proxy by scheme and consults Bypassed,
 * which compares addresses by network and names by domain suffix. Both sides of that comparison
 * must be normalised alike: lower case, no trailing dot, no brackets.
 */
#include "internal/platform/httpx/proxy.h"

#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>

#include "internal/core/ascii.h"
#include "internal/core/strings.h"

namespace kavel::platform::httpx {

namespace {

namespace ip = boost::asio::ip;

constexpr std::uint16_t kDefaultProxyPort = 1080;

// A variable set to the empty string counts as unset, so an empty lower-case name falls through to
// the upper-case one.
std::optional<std::string> Env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

std::string Base64(std::string_view bytes) {
  // Base64 gives 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a closing
  // NUL. Five bytes need 8 + 1 = 9; the resize below drops the NUL again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Whether `name`, an address, lies in `entry`, an address or a network in CIDR notation.
bool InNetwork(const ip::address& address, std::string_view entry) {
  boost::system::error_code ec;
  if (entry.find('/') == std::string_view::npos) {
    const ip::address other = ip::make_address(entry, ec);
    return !ec && other == address;
  }
  // An entry of the other address family fails to parse here, which sets `ec` and gives no match.
  if (address.is_v4()) {
    const ip::network_v4 net = ip::make_network_v4(entry, ec);
    return !ec &&
           ip::make_network_v4(address.to_v4(), net.prefix_length()).canonical() == net.canonical();
  }
  const ip::network_v6 net = ip::make_network_v6(entry, ec);
  return !ec &&
         ip::make_network_v6(address.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

}  // namespace

Proxy ParseProxy(std::string_view value) {
  Proxy proxy;
  std::string text(core::TrimSpace(value));
  // Without a scheme, "proxy:3128" would be read as a URL whose scheme is "proxy".
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || core::ascii::ToLower(parsed->scheme()) != "http" ||
      parsed->encoded_host().empty() || parsed->host_type() == boost::urls::host_type::ipvfuture ||
      parsed->encoded_host().find('%') != std::string_view::npos) {
    // A bad value still yields a Proxy, marked unusable, so For can hand it to the caller instead
    // of answering as if no proxy were set.
    proxy.usable = false;
    return proxy;
  }
  const boost::urls::url_view& url = *parsed;
  proxy.name = url.encoded_host_address();
  proxy.port = kDefaultProxyPort;
  if (const std::string_view port = url.port(); !port.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole port must be consumed and lie in 1 to 65535; a number too large for `p` comes back
    // as an error in `ec`.
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
      proxy.usable = false;
      return proxy;
    }
    proxy.port = static_cast<std::uint16_t>(p);
  }
  if (url.has_userinfo()) {
    // The user and password are percent-decoded before encoding. A user without a password gives
    // "user:", colon included.
    proxy.authorization = "Basic " + Base64(std::string(url.user()) + ":" + url.password());
  }
  return proxy;
}

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings s;
  const std::optional<std::string> all = Env("all_proxy", "ALL_PROXY");
  // The scheme's own variable wins; the common one only fills in when that is unset.
  if (auto v = Env("http_proxy", "HTTP_PROXY"); v || all) s.http_ = ParseProxy(v ? *v : *all);
  if (auto v = Env("https_proxy", "HTTPS_PROXY"); v || all) s.https_ = ParseProxy(v ? *v : *all);
  if (auto v = Env("no_proxy", "NO_PROXY")) {
    std::string_view rest = *v;
    while (!rest.empty()) {
      // Commas and spaces both separate, so "a, .b" yields "a", an empty entry that is dropped
      // below, and "b".
      const std::size_t cut = std::min(rest.find_first_of(", "), rest.size());
      std::string entry = core::ascii::ToLower(rest.substr(0, cut));
      rest.remove_prefix(std::min(cut + 1, rest.size()));
      if (entry == "*") s.bypass_all_ = true;
      if (entry.starts_with('.')) entry.erase(0, 1);
      if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
      if (entry.ends_with('.')) entry.pop_back();
      if (!entry.empty()) s.bypass_.push_back(std::move(entry));
    }
  }
  return s;
}

bool ProxySettings::Bypassed(std::string_view name) const {
  if (bypass_all_) return true;
  std::string host = core::ascii::ToLower(name);
  if (host.ends_with('.')) host.pop_back();
  boost::system::error_code ec;
  // `ec` decides how the host is compared: an address only against addresses and networks, a name
  // only by its text.
  const ip::address address = ip::make_address(host, ec);
  for (const std::string& entry : bypass_) {
    if (!ec) {
      if (InNetwork(address, entry)) return true;
      continue;
    }
    // The byte before the suffix must be a dot: entry "example.com" covers "api.example.com" but
    // not "myexample.com".
    if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                          host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

const Proxy* ProxySettings::For(bool https, std::string_view name) const {
  // Null means a direct call. The pointer refers into these settings, so they must outlive its
  // use.
  const std::optional<Proxy>& proxy = https ? https_ : http_;
  if (!proxy || Bypassed(name)) return nullptr;
  return &*proxy;
}

}  // namespace kavel::platform::httpx
