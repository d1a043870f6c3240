#pragma once

// What was built, from what, and with which toolchain: answered by --version and shown on
// the operations dashboard.

#include <string>
#include <tuple>

#include "internal/platform/jsonx/jsonx.h"

namespace kavel::buildinfo {

struct Info {
  std::string Version;           // "development" unless the build sets KAVEL_VERSION
  std::string Revision;          // "unknown" unless the build sets KAVEL_REVISION
  std::string BuiltAt;           // "unknown" unless the build sets KAVEL_BUILT_AT
  std::string ToolchainVersion;  // compiler and C++ runtime, e.g. "gcc 12.2.0, libstdc++ 20230528"
  std::string Platform;          // operating system and processor as Go names them: "linux/amd64"

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("version", &Info::Version),
                           jsonx::Field("revision", &Info::Revision),
                           jsonx::Field("built_at", &Info::BuiltAt),
                           jsonx::Field("toolchain_version", &Info::ToolchainVersion),
                           jsonx::Field("platform", &Info::Platform));
  }
};

// The information of this binary.
Info Get();

// One compact JSON object, members in field order, "<", ">" and "&" escaped; no line feed.
std::string ToJSON(const Info& info);

}  // namespace kavel::buildinfo
