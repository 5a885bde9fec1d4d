# Sourced by scripts/run.sh and scripts/test.sh: the repository root and a
# configure-and-build step shared by both.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# ccache keys on absolute paths unless told where the tree starts; with this a
# fresh clone in another folder reuses the objects of an earlier one.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# The targets precompile their common headers; ccache caches the files that
# use a precompiled header only when told to tolerate its timestamps.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

# configure_and_build <build folder> [--target <target>] <cmake options...>
# Configures with Ninja and builds everything (or only the target named), in
# parallel; all output goes to standard error.
configure_and_build() {
  local dir="$1" target=()
  shift
  if [[ "${1:-}" == --target ]]; then
    target=(--target "$2")
    shift 2
  fi
  cmake -S "$root" -B "$dir" -G Ninja "$@" >&2
  cmake --build "$dir" "${target[@]}" >&2
}
