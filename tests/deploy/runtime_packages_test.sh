#!/usr/bin/env bash
# The image's runtime stage must hold every Debian package whose shared libraries the binary
# loads: a library missing there makes the container exit 127 at start, while the build stage,
# which has every package, never notices. Proven here without a container daemon: the
# libraries the loader resolves for the built binary (ldd, recursively) are mapped to their
# packages with dpkg -S, and each must be on the runtime stage's install line, be pulled in by
# one of those packages' dependencies, or be in every Debian image already.
#
#   runtime_packages_test.sh BINARY CONTAINERFILE
set -euo pipefail

binary=$1
containerfile=$2

# In debian:12-slim before any install (Priority required or essential).
base_image="libc6 libgcc-s1 libstdc++6 zlib1g libzstd1 liblzma5 libbz2-1.0 libcrypt1"

fail() { echo "runtime_packages_test: $*" >&2; exit 1; }
[ -x "$binary" ] || fail "no binary at $binary"
[ -r "$containerfile" ] || fail "cannot read $containerfile"
command -v dpkg-query >/dev/null || fail "dpkg-query is needed (a Debian host)"

# The runtime stage is the last FROM; its packages are the words after "apt-get install"
# up to the next "&&", options left out. Continuation lines are joined first.
listed=$(grep -v '^[[:space:]]*#' "$containerfile" |
  awk '/^FROM / { stage = "" } { stage = stage $0 "\n" } END { printf "%s", stage }' |
  sed -e ':a' -e '/\\$/N; s/\\\n//; ta' |
  grep -o 'apt-get install[^&]*' | sed 's/apt-get install//' | tr -s ' \t' '\n' |
  grep -v '^-' | grep -v '^$' | sort -u || true)
[ -n "$listed" ] || fail "no apt-get install line in the last stage of $containerfile"

# What the listed packages bring along: their Depends and Pre-Depends, recursively, the
# first of each set of alternatives (the one apt installs), as installed on this host.
declare -A have=()
queue=()
for p in $listed $base_image; do have[$p]=1; queue+=("$p"); done
while ((${#queue[@]})); do
  p=${queue[0]}
  queue=("${queue[@]:1}")
  deps=$(dpkg-query -W -f='${Pre-Depends}, ${Depends}' "$p" 2>/dev/null || true)
  IFS=',' read -ra items <<<"$deps"
  for item in "${items[@]}"; do
    first=${item%%|*}
    name=$(echo "$first" | sed -e 's/([^)]*)//g' -e 's/:any//' | tr -d ' ')
    if [ -z "$name" ] || [ -n "${have[$name]:-}" ]; then continue; fi
    have[$name]=1
    queue+=("$name")
  done
done

# Every library the loader finds, with the package that owns its file (merged /usr: a file
# may be registered under /lib or /usr/lib, and under its link name or the real one). One
# dpkg -S for all the names, since each call reads the whole package database.
libs=$(ldd "$binary" | awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }' | sort -u)
[ -n "$libs" ] || fail "ldd found no libraries for $binary"
declare -A candidates=()
for lib in $libs; do
  real=$(readlink -f "$lib")
  list=""
  for path in "$lib" "$real"; do
    for alt in "$path" "${path/#\/usr\/lib\//\/lib\/}" "${path/#\/lib\//\/usr\/lib\/}"; do
      list+=" $alt"
    done
  done
  candidates[$lib]=$list
done
mapfile -t paths < <(printf '%s\n' "${candidates[@]}" | tr -s ' ' '\n' | grep . | sort -u)
declare -A owner=()
while IFS= read -r line; do
  pkg=${line%%: *}
  owner[${line#*: }]=${pkg%%:*}
done < <(dpkg -S "${paths[@]}" 2>/dev/null || true)

missing=0
checked=0
for lib in $libs; do
  pkg=""
  for path in ${candidates[$lib]}; do
    pkg=${owner[$path]:-}
    [ -z "$pkg" ] || break
  done
  [ -n "$pkg" ] || { echo "no Debian package owns $lib" >&2; missing=1; continue; }
  checked=$((checked + 1))
  if [ -z "${have[$pkg]:-}" ]; then
    echo "$lib comes from $pkg, which the runtime stage does not install" >&2
    missing=1
  fi
done
((checked)) || fail "no library could be mapped to a package"
if ((missing)); then
  echo "runtime_packages_test: add the packages above to the apt-get install line of the runtime stage in $containerfile" >&2
  exit 1
fi
echo "runtime_packages_test: all $checked libraries of $(basename "$binary") are installed by the runtime stage"
