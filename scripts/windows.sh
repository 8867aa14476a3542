#!/usr/bin/env bash
# The Windows form, cross-built on Debian 12 with MinGW-w64 and tested under Wine. Run as root
# from the checkout.
#
#   scripts/windows.sh build [DIR]   installs the toolchain, builds the libraries (below) and
#                                    cross-builds DIR/vantoric.exe and DIR/vantoric_tests.exe
#                                    (DIR defaults to build-windows)
#   scripts/windows.sh test [DIR]    that, then runs the Windows tests under Wine in a fresh
#                                    prefix
#
# Debian ships no MinGW builds of OpenSSL, libssh, libcurl or GoogleTest, so they are built from
# Debian's own source packages into a cache outside the checkout
# (VANTORIC_WINDOWS_CACHE, default /var/cache/vantoric-windows/<key>), where the key is the
# source versions, the compiler's version and this script with the toolchain file: nothing
# changed, nothing is rebuilt.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD

cmd=${1:-test}
dir=${2:-build-windows}
case $cmd in
  build | test) ;;
  *)
    echo "usage: scripts/windows.sh build|test [build dir]" >&2
    exit 2
    ;;
esac

cache_root=${VANTORIC_WINDOWS_CACHE:-/var/cache/vantoric-windows}
toolchain=$checkout/cmake/mingw-w64-x86_64.cmake
jobs=${VANTORIC_WINDOWS_JOBS:-6}
wine=/usr/lib/wine/wine64
sources=(openssl libssh curl googletest)

./scripts/setup.sh windows

# A deb-src list of our own beside the system's, on the mirror apt already uses.
aptdir=$cache_root/apt
mkdir -p "$aptdir/lists/partial"
apt_opts=(-o "Dir::Etc::SourceList=$aptdir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$aptdir/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o APT::Sandbox::User=root)
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
if [[ -z $mirror ]]; then
  mirror=$(sed -n 's/^deb  *\(\[[^]]*\] *\)\?\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null |
    head -1)
fi
mirror=${mirror:-http://deb.debian.org/debian}
echo "deb-src $mirror bookworm main" >"$aptdir/sources.list.new"
if ! cmp -s "$aptdir/sources.list.new" "$aptdir/sources.list" ||
  [[ -z $(find "$aptdir/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 2>/dev/null) ]]; then
  mv "$aptdir/sources.list.new" "$aptdir/sources.list"
  apt-get "${apt_opts[@]}" update -qq
else
  rm -f "$aptdir/sources.list.new"
fi

# name -> its .dsc, and from it the version
declare -A dsc
for s in "${sources[@]}"; do
  dsc[$s]=$(apt-get "${apt_opts[@]}" source --print-uris "$s" 2>/dev/null |
    sed -n "s/^'[^']*' \(${s}_[^ ]*\.dsc\) .*/\1/p" | head -1)
  if [[ -z ${dsc[$s]} ]]; then
    echo "windows.sh: no source package $s on $mirror" >&2
    exit 1
  fi
done
key=$({
  for s in "${sources[@]}"; do echo "${dsc[$s]}"; done
  dpkg-query -W -f='${Version}\n' nlohmann-json3-dev
  x86_64-w64-mingw32-g++-posix --version | head -1
  cat "$0" "$toolchain"
} | sha256sum | cut -c1-16)
prefix=$cache_root/$key

build_deps() {
  work=$(mktemp -d "$cache_root/build.XXXXXX")
  # A failed build leaves no half-filled prefix behind.
  trap 'rm -rf "$work" "$prefix.new"' EXIT
  rm -rf "$prefix.new"
  local p=$prefix.new
  mkdir -p "$p"
  cd "$work"
  for s in "${sources[@]}"; do
    apt-get "${apt_opts[@]}" source --download-only -qq "$s" >/dev/null
    # Unpacked with Debian's patches applied. apt checked the files against the signed index;
    # the .dsc's own signature cannot be checked without Debian's keyrings, which is all
    # dpkg-source would warn about.
    dpkg-source -x "${dsc[$s]}" "src-$s" >"$work/unpack-$s.log" 2>&1 ||
      { cat "$work/unpack-$s.log" >&2; return 1; }
  done
  # Each step's output goes to a log of its own, shown when the step fails.
  quiet() {
    local log=$work/$1.log
    shift
    "$@" >"$log" 2>&1 || { tail -40 "$log" >&2; return 1; }
  }
  local cm=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVANTORIC_WINDOWS_DEPS="$p"
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$p" -DBUILD_SHARED_LIBS=OFF)
  (
    cd src-openssl
    quiet openssl-configure ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
      no-shared no-tests --prefix="$p" --libdir=lib
    quiet openssl-build make -j"$jobs" build_libs
    quiet openssl-install make install_dev
  )
  quiet libssh-configure cmake -S src-libssh -B b-libssh "${cm[@]}" -DWITH_ZLIB=OFF \
    -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DWITH_NACL=OFF -DOPENSSL_ROOT_DIR="$p" \
    -DOPENSSL_USE_STATIC_LIBS=ON
  quiet libssh-build cmake --build b-libssh -j"$jobs"
  quiet libssh-install cmake --install b-libssh
  quiet curl-configure cmake -S src-curl -B b-curl "${cm[@]}" -DCURL_USE_OPENSSL=ON \
    -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$p" -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_ZLIB=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  quiet curl-build cmake --build b-curl -j"$jobs"
  quiet curl-install cmake --install b-curl
  quiet googletest-configure cmake -S src-googletest -B b-googletest "${cm[@]}" -DBUILD_GMOCK=ON \
    -DINSTALL_GTEST=ON
  quiet googletest-build cmake --build b-googletest -j"$jobs"
  quiet googletest-install cmake --install b-googletest
  # nlohmann-json is headers only: Debian's package serves as it is.
  mkdir -p "$p/include" "$p/share/cmake"
  cp -r /usr/include/nlohmann "$p/include/"
  cp -r /usr/share/cmake/nlohmann_json "$p/share/cmake/"
  cd "$checkout"
  rm -rf "$work"
  mv "$p" "$prefix"
  trap - EXIT
}

if [[ ! -d $prefix ]]; then
  start=$SECONDS
  echo "windows.sh: building the Windows libraries into $prefix"
  build_deps
  echo "windows.sh: the libraries took $((SECONDS - start)) s"
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$checkout} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
# The libraries' paths are kept in CMake's cache: a folder configured against another version
# of them starts afresh.
if [[ -f $dir/CMakeCache.txt ]] &&
  ! grep -q "^VANTORIC_WINDOWS_DEPS:[A-Z]*=$prefix\$" "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DVANTORIC_WINDOWS_DEPS="$prefix" -DVANTORIC_TESTS=ON -DVANTORIC_PHONE=OFF "${launcher[@]}" \
  >/dev/null
cmake --build "$dir" -j"$jobs"

[[ $cmd == test ]] || exit 0

# A fresh prefix per run, ended by its own wineserver -k.
WINEPREFIX=$(mktemp -d /tmp/vantoric-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$wine" wineboot -i >/dev/null 2>&1 || true
# Shards in parallel in the one prefix; each shard's output is shown when it fails.
shards=${VANTORIC_WINDOWS_SHARDS:-4}
out=$(mktemp -d)
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$wine" "$dir/vantoric_tests.exe" --gtest_brief=1 \
    >"$out/$i" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "windows.sh: shard $i of the Windows tests failed:"
    cat "$out/$i"
  fi
done
summary=$(cat "$out"/* | grep -E '^\[  (PASSED|SKIPPED|FAILED)' || true)
echo "$summary"
rm -rf "$out"
exit $failed
