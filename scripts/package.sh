#!/usr/bin/env bash
# Builds the Debian packages: dist/vantoric_<version>_<arch>.deb for amd64, arm64 or both (the
# default). arm64 is cross-built with Debian's multiarch packages (crossbuild-essential-arm64
# and the :arm64 -dev packages, installed by scripts/setup.sh package). VANTORIC_VERSION sets
# the version (default: the build's, 2026.11.5). Every build goes through ccache, in
# build-pkg-<arch>/.
#
# A package holds /usr/bin/vantoric (stripped), the unit made from the same template as the one
# `relay install` writes but running `vantoric relay --no-update` (the package manager owns the
# program), the man page, bash completion, copyright and changelog. Installing enables and
# starts the service; removing stops it and keeps /var/lib/vantoric-relay; purging deletes it.
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-all} in
  amd64 | arm64) archs=("$1") ;;
  all) archs=(amd64 arm64) ;;
  *)
    echo "usage: scripts/package.sh [amd64|arm64|all]" >&2
    exit 2
    ;;
esac

die() { echo "package: $*" >&2; exit 1; }

./scripts/setup.sh package

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The flags map the checkout's path away, so another clone's build hits the same cache entries.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
flags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# The changelog's date is the last commit's, so the same tree makes the same package.
when=$(git log -1 --format=%aD 2>/dev/null || date -R)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date -d "$when" +%s)}
maintainer="vantoric <packages@vantoric.app>"
mkdir -p dist

for arch in "${archs[@]}"; do
  dir=build-pkg-$arch
  cross=() strip=strip
  if [[ $arch == arm64 ]]; then
    cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/packaging/aarch64-linux-gnu.cmake")
    strip=aarch64-linux-gnu-strip
  fi
  ./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" -DVANTORIC_TESTS=OFF -DVANTORIC_PHONE=OFF \
    ${VANTORIC_VERSION:+-DVANTORIC_VERSION=$VANTORIC_VERSION} "${cross[@]}"
  version=$(sed -n 's/^VANTORIC_VERSION:STRING=//p' "$dir/CMakeCache.txt")
  [[ -n $version ]] || die "$dir/CMakeCache.txt names no VANTORIC_VERSION"

  root=$dir/deb
  rm -rf "$root"
  install -D -m 0755 "$dir/vantoric" "$root/usr/bin/vantoric"
  "$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/vantoric"

  unit=$root/lib/systemd/system/vantoric-relay.service
  mkdir -p "$(dirname "$unit")"
  sed -e 's|%HEADER%|# Installed by the vantoric package, which also owns /usr/bin/vantoric.|' \
    -e 's|%EXEC_START%|/usr/bin/vantoric relay --no-update|' \
    -e '/^# The self-update replaces files/d' -e '/^ReadWritePaths=%PROGRAM_DIR%$/d' \
    src/relay/install/vantoric-relay.service.in >"$unit"
  chmod 0644 "$unit"
  ! grep -q '%[A-Z_]*%' "$unit" || die "the unit template has a field this script does not fill"

  mkdir -p "$root/usr/share/man/man1" "$root/usr/share/doc/vantoric"
  gzip -9n <packaging/vantoric.1 >"$root/usr/share/man/man1/vantoric.1.gz"
  install -D -m 0644 packaging/vantoric.bash-completion \
    "$root/usr/share/bash-completion/completions/vantoric"
  install -m 0644 packaging/copyright "$root/usr/share/doc/vantoric/copyright"
  printf 'vantoric (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$version" "$version" "$maintainer" "$when" | gzip -9n >"$root/usr/share/doc/vantoric/changelog.gz"
  chmod 0644 "$root/usr/share/man/man1/vantoric.1.gz" "$root/usr/share/doc/vantoric/changelog.gz"

  # Depends from the shared libraries the program links, as dpkg-shlibdeps finds them for the
  # package's architecture.
  shl=$dir/shlibdeps
  rm -rf "$shl" && mkdir -p "$shl/debian"
  printf 'Source: vantoric\n\nPackage: vantoric\nArchitecture: any\n' >"$shl/debian/control"
  depends=$(cd "$shl" && eval "$(dpkg-architecture -a"$arch" -s 2>/dev/null)" &&
    dpkg-shlibdeps -O -e"$PWD/../deb/usr/bin/vantoric" | sed -n 's/^shlibs:Depends=//p')
  [[ -n $depends ]] || die "dpkg-shlibdeps found no libraries for the $arch program"

  mkdir -p "$root/DEBIAN"
  install -m 0755 packaging/postinst packaging/prerm packaging/postrm "$root/DEBIAN/"
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  cat >"$root/DEBIAN/control" <<CONTROL
Package: vantoric
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Recommends: ffmpeg, gstreamer1.0-nice, gstreamer1.0-plugins-bad, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good
Section: net
Priority: optional
Homepage: https://vantoric.app/
Description: watch and control the computers of a home from a phone
 vantoric is one program with two roles. On every computer of a home it is a
 set of small commands (status, scan, claude, hook, wake) that print one line
 of JSON each. On one computer it also runs as the relay, the service
 vantoric-relay: phones pair with it and talk to it over an encrypted channel;
 every round it reads each machine over SSH and its KVM (PiKVM, JetKVM), keeps
 24 hours of history and pushes the home's state to the phones that watch.
 .
 The GStreamer and ffmpeg packages it recommends take the JetKVMs' pictures.
CONTROL
  (cd "$root" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/md5sums" "$root/DEBIAN/control"
  out=dist/vantoric_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
  echo "package: $out ($(stat -c %s "$out") bytes)"
done
