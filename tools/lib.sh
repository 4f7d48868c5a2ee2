# Plumbing shared by the shell tools and .ci/run, sourced as
#   . "$(dirname "$0")/lib.sh"      (from tools/)
# Sourcing it moves to the package root and sets $root to it, so that a
# tool can name the package's files relative to the root. It defines:
#   make_work NAME            a scratch folder in $work, removed at exit
#   apt_install PKG...        Debian packages that are missing, where it can
#   install_private LIB MK    a copy of the tree installed into library LIB
# The functions return a status rather than exit, so that callers with and
# without `set -e` can both use them.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd) || exit 1
cd "$root" || exit 1

# make_work NAME: creates the scratch folder $work (tavu-NAME.XXXXXX under
# $TMPDIR) and removes it when the shell exits, unless keep_work=true by then
# (to leave a failing input for the user to replay, say). One per shell: the
# EXIT trap is this folder's.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/tavu-$1.XXXXXX") || return 1
  trap '[ "${keep_work:-false}" = true ] || rm -rf "$work"' EXIT
}

# apt_install PKG...: installs those of the Debian packages that are not
# installed yet, when running as root with apt-get; otherwise does nothing.
# It never fails: the caller checks for what it needs afterwards and says
# what is missing. Should the packages not install together (one unknown to
# this release, say), they are tried one by one.
apt_install() {
  [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 || return 0
  local p missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  export DEBIAN_FRONTEND=noninteractive
  if [ -z "${apt_updated:-}" ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    apt_updated=1
  fi
  apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 && return 0
  for p in "${missing[@]}"; do
    apt-get install -y -qq "$p" >/dev/null 2>&1 || true
  done
  return 0
}

# install_private LIB MAKEVARS [LOG]: copies the work tree (uncommitted
# changes included, build products and .git left out) into a fresh folder
# under $work and installs it from there into the library LIB, so that no
# object file lands in the work tree or carries over from another build.
# MAKEVARS is a file of make variables given as R_MAKEVARS_USER: the
# package's src/Makevars applies as it stands and the user's ~/.R/Makevars
# not at all; an empty MAKEVARS keeps R's usual files. The install log goes
# to LOG (default $work/install-NAME.log, NAME the library's folder name) and
# is printed on failure. Docs and the test load are skipped: R CMD check
# covers them, and every caller loads the package next.
install_private() {
  local lib=$1 makevars=$2 log=${3:-$work/install-$(basename "$1").log}
  local src
  src=$(mktemp -d "$work/tree.XXXXXX") || return 1
  tar -C "$root" --exclude=.git --exclude='*.o' --exclude='*.so' \
    --exclude='*.dll' --exclude='*.Rcheck' -cf - . | tar -C "$src" -xf - ||
    return 1
  mkdir -p "$lib" || return 1
  if ! (
    export MAKEFLAGS=${MAKEFLAGS:--j$(nproc)}
    [ -z "$makevars" ] || export R_MAKEVARS_USER="$makevars"
    R CMD INSTALL --no-test-load --no-docs -l "$lib" "$src"
  ) >"$log" 2>&1; then
    cat "$log"
    echo "install_private: could not install into $lib" >&2
    return 1
  fi
  rm -rf "$src"
}
