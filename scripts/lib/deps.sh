#!/usr/bin/env bash
# deps.sh [program|tests]
#
# Installs the Debian packages that are missing (one "apt-get update" first,
# and nothing at all when none is missing), then fetches the chart libraries
# (scripts/fetch-assets.sh, with npm). "program" (the default) installs what
# building and running the program needs; "tests" adds what the checks need:
# GoogleTest and Google Benchmark, valijson (the schema checks' reference),
# clang-19 for the fuzzers, clang-format, Chromium for the page tests, and the
# Node.js packages of the tests from their lock files (the MCP client of the
# server tests, the browser test's driver).
# Runs as root, or through sudo where that exists. Everything it prints goes
# to standard error. Exits non-zero when an install or the fetch fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
what="${1:-program}"

say() { echo "deps: $*" >&2; }

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libre2-dev libicu-dev libyaml-dev libtomlplusplus-dev libcurl4-openssl-dev
  libfmt-dev libssl-dev libboost-dev
  # npm checks the registry's certificate against the system's authorities,
  # which a bare image lacks when recommended packages are left out.
  ca-certificates
)
case "$what" in
  program) ;;
  tests)
    packages+=(
      libgtest-dev libgmock-dev libbenchmark-dev libvalijson-dev libcpp-httplib-dev
      clang-19 libclang-rt-19-dev clang-format
      # The browser test opens the pages in it, headless.
      chromium
    )
    ;;
  *)
    say "unknown set \"$what\" (program or tests)"
    exit 2
    ;;
esac
# A machine may carry its own Node.js with its own npm; Debian's npm conflicts
# with that, so these two are asked for only when the commands are missing.
# The program needs npm only to fetch the chart libraries it embeds.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg -s "$package" 2>/dev/null | grep -q '^Status: install ok installed$'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  if ((EUID == 0)); then
    sudo=()
  elif command -v sudo >/dev/null; then
    sudo=(sudo)
  else
    say "not root and no sudo: cannot install ${missing[*]}"
    exit 1
  fi
  say "installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q update >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get -q install -y --no-install-recommends "${missing[@]}" >&2
fi

"$root/scripts/fetch-assets.sh"

[[ "$what" == tests ]] || exit 0

# The Node.js packages the tests drive (the official MCP client, the browser
# driver), exactly as their lock files pin them (npm ci checks every package
# against its integrity hash; no install scripts run). Each is installed
# again only when its lock file changed.
for folder in tests/mcpserver/client tests/render/browser; do
  dir="$root/$folder"
  stamp="$dir/node_modules/.orvinta-installed-lock"
  if ! cmp -s "$dir/package-lock.json" "$stamp" 2>/dev/null; then
    say "installing the test packages of $folder"
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
