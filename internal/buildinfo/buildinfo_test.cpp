#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <version>

namespace kavel::buildinfo {
namespace {

TEST(Get, CarriesTheBuildConstantsAndToolchain) {
  const Info info = Get();
  EXPECT_EQ(info.Version, KAVEL_VERSION);
  EXPECT_EQ(info.Revision, KAVEL_REVISION);
  EXPECT_EQ(info.BuiltAt, KAVEL_BUILT_AT);
  // This test is built by the same compiler and runtime as the library.
#if defined(__clang__)
  EXPECT_EQ(info.ToolchainVersion.rfind("clang " + std::to_string(__clang_major__) + ".", 0), 0u)
      << info.ToolchainVersion;
#else
  EXPECT_EQ(info.ToolchainVersion.rfind("gcc " + std::to_string(__GNUC__) + ".", 0), 0u)
      << info.ToolchainVersion;
#endif
#if defined(__GLIBCXX__)
  EXPECT_NE(info.ToolchainVersion.find(", libstdc++ " + std::to_string(__GLIBCXX__)),
            std::string::npos)
      << info.ToolchainVersion;
#endif
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(info.Platform, "linux/amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(info.Platform, "linux/arm64");
#endif
}

TEST(ToJSON, WritesMembersInOrderWithHTMLEscapes) {
  const Info info{
      .Version = "1.2.0 <rc1>",
      .Revision = "a1b2&c3",
      .BuiltAt = "2024-05-01T10:00:00Z",
      .ToolchainVersion = "gcc 12.2.0, libstdc++ 20230528",
      .Platform = "linux/amd64",
  };
  EXPECT_EQ(
      ToJSON(info),
      R"({"version":"1.2.0 \u003crc1\u003e","revision":"a1b2\u0026c3",)"
      R"("built_at":"2024-05-01T10:00:00Z","toolchain_version":"gcc 12.2.0, libstdc++ 20230528",)"
      R"("platform":"linux/amd64"})");
}

TEST(ToJSON, EmptyInfoKeepsEveryMember) {
  EXPECT_EQ(ToJSON(Info{}),
            R"({"version":"","revision":"","built_at":"","toolchain_version":"","platform":""})");
}

}  // namespace
}  // namespace kavel::buildinfo
