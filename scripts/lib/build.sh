# Sourced by scripts/run.sh and scripts/test.sh: the repository root and a
# configure-and-build step shared by both.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# ccache keys on absolute paths unless told where the tree starts; with this a
# fresh clone in another folder reuses the objects of an earlier one.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# configure_and_build <build folder> <cmake options...>
# Configures with Ninja and builds
# everything, in parallel; all output goes to standard error.
configure_and_build() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >&2
  cmake --build "$dir" >&2
}
