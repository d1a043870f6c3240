#pragma once

// Provider origin settings, with the origin each stands for or nullopt when it must be
// refused. Configuration and every provider client constructor are tested against this one
// table, so a value the configuration accepts can never fail at assembly. Header only.

#include <optional>
#include <string>
#include <vector>

namespace kavel::testsupport::providerfakes {

struct OriginCase {
  std::string text;
  std::optional<std::string> origin;
};

inline const std::vector<OriginCase>& OriginCases() {
  static const std::vector<OriginCase> cases = {
      {"https://dueros.example.com", "https://dueros.example.com"},
      {"https://dueros.example.com/", "https://dueros.example.com"},
      {"HTTPS://Example.com", "https://Example.com"},
      {"Https://example.com:443/", "https://example.com:443"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://[::1]:9443/", "https://[::1]:9443"},
      {"https://h:08443", "https://h:8443"},
      {"https://h:", "https://h"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://open_api.example", "https://open_api.example"},
      // Internationalised names only in their ASCII form: nothing on the way converts them.
      {"https://b\xC3\xBC"
       "cher.example",
       std::nullopt},
      {"https://b%C3%BC"
       "cher.example/",
       std::nullopt},
      {"https://\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95", std::nullopt},
      {"http://example.com", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"https://example.com/api", std::nullopt},
      {"https://example.com//", std::nullopt},
      {"https://example.com/%2F", std::nullopt},
      {"https://example.com?x=1", std::nullopt},
      {"https://example.com?", std::nullopt},
      {"https://example.com#top", std::nullopt},
      {"https://example.com#", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"https://h:0", std::nullopt},
      {"https://h:65536", std::nullopt},
      {"https://h:123456", std::nullopt},
      {"https://h:x", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://a!b.example", std::nullopt},
      {"https://\xFF.example", std::nullopt},
      {"https://[fe80::1%25en0]", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
  };
  return cases;
}

}  // namespace kavel::testsupport::providerfakes
