#!/usr/bin/env bash
# The service runs on jemalloc: the loader binds the binary's and libstdc++'s malloc and free,
# and the binary's mallctl (which turns the idle trim into a jemalloc purge), to libjemalloc,
# and no allocation call of any library to glibc's.
#
#   allocator_test.sh BINARY
set -euo pipefail

binary=$1
fail() { echo "allocator_test: $*" >&2; exit 1; }
[ -x "$binary" ] || fail "no binary at $binary"

bindings=$(LD_DEBUG=bindings "$binary" --version 2>&1 >/dev/null) || fail "$binary --version failed"
name=$(basename "$binary")
for want in "$name:mallctl" "$name:malloc" "$name:free" "libstdc++:malloc"; do
  from=${want%%:*}
  symbol=${want#*:}
  grep -qE "binding file [^ ]*${from//+/\\+}[^ ]* \[0\] to [^ ]*/libjemalloc\.so\.2 \[0\]: normal symbol \`$symbol'" \
    <<<"$bindings" || fail "$from's $symbol is not bound to libjemalloc.so.2"
done
to_glibc=$(grep -E "to [^ ]*/libc\.so\.6 \[0\]: normal symbol \`(malloc|free|calloc|realloc|posix_memalign|aligned_alloc|memalign|valloc)'" \
  <<<"$bindings" || true)
[ -z "$to_glibc" ] || fail "allocations bound to glibc:"$'\n'"$to_glibc"
echo "allocator_test: $name allocates through jemalloc"
