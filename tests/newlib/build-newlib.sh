#!/usr/bin/env bash
# Builds newlib 3.3.0 for 32-bit SPARC from Debian's newlib-source, twice: without
# PIC (static programs) and with -fPIC (PIEs and shared objects).  clang compiles,
# llvm-ar archives; nothing is linked, so no linker is named.  The result is kept
# outside the clone, in a cache directory keyed by the digest of this recipe, the
# source tarball and the compiler (comments aside), so that a machine pays the
# build once:
#   <cache>/<digest>/{nopic,pic}/sparc-elf/{include,lib/libc.a,lib/libm.a}
# Prints that directory on its last line.
# Settings (environment): EK_NEWLIB_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/ek-newlib),
# EK_NEWLIB_TARBALL (default /usr/src/newlib/newlib-3.3.0.tar.xz), EK_NEWLIB_JOBS (default 2),
# CLANG, LLVM_AR, LLVM_RANLIB (default: found on PATH).
set -euo pipefail

tarball=${EK_NEWLIB_TARBALL:-/usr/src/newlib/newlib-3.3.0.tar.xz}
cache=${EK_NEWLIB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ek-newlib}
jobs=${EK_NEWLIB_JOBS:-2}
clang=${CLANG:-$(command -v clang || true)}
llvm_ar=${LLVM_AR:-$(command -v llvm-ar || true)}
llvm_ranlib=${LLVM_RANLIB:-$(command -v llvm-ranlib || true)}

die() { echo "build-newlib: $*" >&2; exit 1; }
[ -r "$tarball" ] || die "$tarball not found: install the Debian package newlib-source"
[ -n "$clang" ] && [ -n "$llvm_ar" ] && [ -n "$llvm_ranlib" ] || die "clang, llvm-ar and llvm-ranlib are needed"

digest=$( { grep -v '^[[:space:]]*#' "$0"; sha256sum <"$tarball"; "$clang" --version | head -1; } | sha256sum | cut -c1-16)
dest=$cache/$digest
if [ -f "$dest/complete" ]; then echo "$dest"; exit 0; fi

mkdir -p "$cache"
# One build per digest at a time: a second caller waits for the first and finds it done.
exec 9>"$cache/$digest.lock"
flock 9
if [ -f "$dest/complete" ]; then echo "$dest"; exit 0; fi

work=$(mktemp -d "$cache/$digest.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -xJf "$tarball" -C "$work"
src=$(echo "$work"/newlib-*)

# printf and scanf with long long and C99's length modifiers (%lld, %zu, %hhd),
# as programs expect of a hosted C library.
build() {  # build <variant> <extra compiler flags>
  local variant=$1 pic=$2 dir=$work/build-$1
  mkdir -p "$dir"
  ( cd "$dir"
    "$src/configure" --target=sparc-elf --prefix="$work/out/$variant" \
      --disable-newlib-supplied-syscalls --disable-libgloss --disable-multilib \
      --enable-newlib-io-long-long --enable-newlib-io-c99-formats \
      CC_FOR_TARGET="$clang --target=sparc-unknown-elf -fintegrated-as $pic -ffreestanding" \
      CFLAGS_FOR_TARGET="-g -O2" \
      AR_FOR_TARGET="$llvm_ar" RANLIB_FOR_TARGET="$llvm_ranlib" LD_FOR_TARGET=/bin/false \
      >configure.log 2>&1 || { tail -40 configure.log >&2; exit 1; }
    make -j"$jobs" all-target-newlib >make.log 2>&1 || { tail -60 make.log >&2; exit 1; }
    make install-target-newlib >install.log 2>&1 || { tail -40 install.log >&2; exit 1; } )
  [ -f "$work/out/$variant/sparc-elf/lib/libc.a" ] || die "$variant: no libc.a was installed"
}
build nopic -fno-pic
build pic -fPIC

mkdir -p "$dest"
rm -rf "$dest/nopic" "$dest/pic"
mv "$work/out/nopic" "$work/out/pic" "$dest/"
touch "$dest/complete"
echo "$dest"
