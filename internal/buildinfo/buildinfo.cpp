/*
 * Describes the running binary using values fixed at compile time. Get combines three macros the
 * build may define with the compiler, standard library and target platform detected by the
 * preprocessor, and ToJSON serialises the result. Nothing is probed at run time, so repeated calls
 * to Get give equal values.
 */
#include "internal/buildinfo/buildinfo.h"

#include <version>  // the C++ runtime's version macros

#ifndef KAVEL_VERSION
// A build that defines this itself must pass a quoted string, because Get uses it as an
// expression.
#define KAVEL_VERSION "development"
#endif
#ifndef KAVEL_REVISION
#define KAVEL_REVISION "unknown"
#endif
#ifndef KAVEL_BUILT_AT
#define KAVEL_BUILT_AT "unknown"
#endif

namespace kavel::buildinfo {
namespace {

std::string Dotted(int major, int minor, int patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Taken from the compiler that builds this file, which is the one that builds the binary.
std::string Toolchain() {
#if defined(__clang__)
  // Clang is tested first because it also defines __GNUC__ and would otherwise be reported as gcc.
  std::string out = "clang " + Dotted(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string out = "gcc " + Dotted(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::string out = "unknown compiler";
#endif
#if defined(_LIBCPP_VERSION)
  out += ", libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  // __GLIBCXX__ is a yyyymmdd stamp, not a release number.
  out += ", libstdc++ " + std::to_string(__GLIBCXX__);
#endif
  return out;
}

constexpr const char* OperatingSystem() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

constexpr const char* Processor() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  // __riscv is also defined on 32-bit targets, which fall through to "unknown".
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace

Info Get() {
  // Platform joins both names, for example "linux/amd64"; the std::string wrapper is needed
  // because two C strings cannot be added.
  return Info{
      .Version = KAVEL_VERSION,
      .Revision = KAVEL_REVISION,
      .BuiltAt = KAVEL_BUILT_AT,
      .ToolchainVersion = Toolchain(),
      .Platform = std::string(OperatingSystem()) + "/" + Processor(),
  };
}

std::string ToJSON(const Info& info) { return platform::jsonx::Marshal(info); }

}  // namespace kavel::buildinfo
