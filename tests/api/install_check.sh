#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds the plain C
# host against it through pkg-config alone, then runs it on the installed
# library.
# Usage: install_check.sh <cmake> <build dir> <C compiler> <c_host.c> [extra compiler flags...]
set -euo pipefail

CMAKE="$1" BUILD="$2" CC="$3" SOURCE="$4"
shift 4

PREFIX="$(mktemp -d "${TMPDIR:-/tmp}/varnek-install.XXXXXX")"
trap 'rm -rf "$PREFIX"' EXIT

"$CMAKE" --install "$BUILD" --prefix "$PREFIX" >/dev/null

test -f "$PREFIX/include/varnek/varnek.h" || { echo "header not installed" >&2; exit 1; }
PC="$(find "$PREFIX" -name varnek.pc -path '*/pkgconfig/*' | head -n1)"
test -n "$PC" || { echo "varnek.pc not installed" >&2; exit 1; }

export PKG_CONFIG_PATH="$(dirname "$PC")"
export PKG_CONFIG_LIBDIR="$PKG_CONFIG_PATH"  # never fall back to a system copy
FLAGS="$(pkg-config --cflags --libs varnek)"
echo "pkg-config: $FLAGS"
LIBDIR="$(pkg-config --variable=libdir varnek)"
case "$LIBDIR" in
  "$PREFIX"/*) ;;
  *) echo "varnek.pc names libdir $LIBDIR, outside the prefix $PREFIX" >&2; exit 1 ;;
esac
test -e "$LIBDIR/libvarnek.so" || { echo "no libvarnek.so in $LIBDIR" >&2; exit 1; }

# shellcheck disable=SC2086 # FLAGS is a list of options
"$CC" -std=c11 "$@" -o "$PREFIX/c_host" "$SOURCE" $FLAGS

# The program must find the installed library, not the build tree's.
LD_LIBRARY_PATH="$LIBDIR" ldd "$PREFIX/c_host" | grep -F "$LIBDIR/libvarnek.so" >/dev/null \
  || { echo "c_host does not load the installed library" >&2; LD_LIBRARY_PATH="$LIBDIR" ldd "$PREFIX/c_host" >&2; exit 1; }
LD_LIBRARY_PATH="$LIBDIR" "$PREFIX/c_host"
echo "installed library works from a pkg-config build"
