#!/usr/bin/env bash
# Fetches the pinned chart libraries, their schema and their licences (listed
# in assets/assets.sha256) into the asset cache, build/assets/ unless
# ORVINTA_ASSETS_DIR names another folder. Each package comes from the npm
# registry that npm itself is configured with. Every file is checked against
# its pinned SHA-256 before it enters the cache; files already present and
# correct are not fetched again. Exits non-zero when a package cannot be
# fetched or a file does not match its sum.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
manifest="$root/assets/assets.sha256"
cache="${ORVINTA_ASSETS_DIR:-$root/build/assets}"

say() { echo "fetch-assets: $*" >&2; }

kinds=() specs=() paths=() sums=()
while read -r kind spec path sum rest; do
  [[ -z "$kind" || "$kind" == \#* ]] && continue
  if [[ -n "$rest" || ! "$sum" =~ ^[0-9a-f]{64}$ || ! "$spec" =~ ^[a-z0-9-]+@[0-9][0-9A-Za-z.+-]*$ ||
    "$path" == *..* || "$path" == /* ]]; then
    say "malformed line in $manifest: $kind $spec $path $sum $rest"
    exit 1
  fi
  kinds+=("$kind") specs+=("$spec") paths+=("$path") sums+=("$sum")
done <"$manifest"

sumOf() { sha256sum "$1" | cut -d' ' -f1; }

# The packages with a file missing from the cache or different from its sum.
stale=()
for i in "${!specs[@]}"; do
  file="$cache/${specs[i]}/${paths[i]}"
  if [[ ! -f "$file" || "$(sumOf "$file")" != "${sums[i]}" ]]; then
    [[ " ${stale[*]} " == *" ${specs[i]} "* ]] || stale+=("${specs[i]}")
  fi
done
if ((${#stale[@]} == 0)); then
  exit 0
fi

if ! command -v npm >/dev/null; then
  say "npm is needed to fetch ${stale[*]}; install Node.js and npm (./scripts/lib/deps.sh does)"
  exit 1
fi

mkdir -p "$cache"
work="$(mktemp -d "$cache/.fetch.XXXXXX")"
trap 'rm -rf "$work"' EXIT

for spec in "${stale[@]}"; do
  say "fetching $spec"
  dir="$work/$spec"
  mkdir -p "$dir/unpacked"
  # Packed in a scratch folder so that npm finds no project of ours to act on.
  if ! (cd "$dir" && npm pack --silent --ignore-scripts "$spec" >/dev/null); then
    say "npm could not fetch $spec"
    exit 1
  fi
  tarballs=("$dir"/*.tgz)
  if ((${#tarballs[@]} != 1)) || [[ ! -f "${tarballs[0]}" ]]; then
    say "npm pack $spec left no single tarball"
    exit 1
  fi
  tar -xzf "${tarballs[0]}" -C "$dir/unpacked"
  for i in "${!specs[@]}"; do
    [[ "${specs[i]}" == "$spec" ]] || continue
    got="$dir/unpacked/package/${paths[i]}"
    if [[ ! -f "$got" ]]; then
      say "$spec has no ${paths[i]}"
      exit 1
    fi
    actual="$(sumOf "$got")"
    if [[ "$actual" != "${sums[i]}" ]]; then
      say "$spec ${paths[i]}: sha-256 $actual, expected ${sums[i]}"
      exit 1
    fi
    target="$cache/$spec/${paths[i]}"
    mkdir -p "$(dirname "$target")"
    # Moved in one step, so that the cache never holds a partly written file.
    cp "$got" "$target.tmp.$$"
    mv -f "$target.tmp.$$" "$target"
  done
done
say "assets ready in $cache"
