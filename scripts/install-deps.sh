#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and benchmarks with.
# Idempotent: when everything is present it only checks and returns. WITH_TESTS=0 installs only
# what building the service with the tests off needs (the image's build stage).
set -euo pipefail

# The service itself, built with -DKAVEL_TESTS=OFF.
packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  libssl-dev libutf8proc-dev prometheus-cpp-dev libhiredis-dev
)
# The tests, the fakes' servers, the sanitizer and fuzz builds, lint and the benchmarks.
if [ "${WITH_TESTS:-1}" = 1 ]; then
  packages+=(
    git ca-certificates openssl
    libgtest-dev libgmock-dev googletest libbenchmark-dev nlohmann-json3-dev
    clang-16 libclang-rt-16-dev clang-format clang-tidy-16
    curl wrk nginx-light procps prometheus
    redis-server redis-sentinel
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "installing: ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser test drives Debian's chromium through playwright-core; no browser download.
if [ "${WITH_BROWSER:-1}" = 1 ]; then
  browser_missing=()
  command -v chromium >/dev/null 2>&1 || browser_missing+=(chromium)
  command -v node >/dev/null 2>&1 || browser_missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || browser_missing+=(npm)
  # Glyphs for the dashboard's Simplified Chinese, so its screenshots show text, not boxes.
  if ! dpkg-query -W -f='${Status}' fonts-noto-cjk 2>/dev/null | grep -q 'install ok installed'; then
    browser_missing+=(fonts-noto-cjk)
  fi
  if ((${#browser_missing[@]})); then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    echo "installing: ${browser_missing[*]}" >&2
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${browser_missing[@]}"
  fi

  # playwright-core as pinned by tests/browser/package-lock.json; reinstalled when the lock
  # is newer than what npm last installed.
  browser_dir="$(cd "$(dirname "$0")/../tests/browser" && pwd)"
  installed_lock="$browser_dir/node_modules/.package-lock.json"
  if [ ! -f "$installed_lock" ] || [ "$browser_dir/package-lock.json" -nt "$installed_lock" ]; then
    echo "installing the browser test's npm packages" >&2
    (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

# The OpenAPI lint's Redocly CLI, as pinned by tests/openapi/package-lock.json.
if [ "${WITH_DOCS_LINT:-1}" = 1 ]; then
  lint_missing=()
  command -v node >/dev/null 2>&1 || lint_missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || lint_missing+=(npm)
  if ((${#lint_missing[@]})); then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    echo "installing: ${lint_missing[*]}" >&2
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${lint_missing[@]}"
  fi
  lint_dir="$(cd "$(dirname "$0")/../tests/openapi" && pwd)"
  installed_lock="$lint_dir/node_modules/.package-lock.json"
  if [ ! -f "$installed_lock" ] || [ "$lint_dir/package-lock.json" -nt "$installed_lock" ]; then
    echo "installing the OpenAPI lint's npm packages" >&2
    (cd "$lint_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
