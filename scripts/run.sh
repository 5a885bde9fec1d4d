#!/usr/bin/env bash
# Installs what is missing, builds the release configuration in build/release
# and runs the program with the given arguments. Standard output belongs to
# the program: everything the set-up and the build print goes to standard
# error.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/build.sh"

"$root/scripts/lib/deps.sh" program
configure_and_build "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DORVINTA_TESTS=OFF

program="$root/build/release/orvinta"
if [[ ! -x "$program" ]]; then
  echo "orvinta: the command line is not built yet; built the libraries only" >&2
  exit 0
fi
exec "$program" "$@"
