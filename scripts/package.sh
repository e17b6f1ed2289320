#!/usr/bin/env bash
# Builds the installable packages into build/package/:
#   scripts/package.sh deb       echo-server_VERSION_ARCH.deb (echo_server,
#                                echo_bench and echo_bench_plot under
#                                /usr/bin, their manual pages, the documents,
#                                the service unit)
#   scripts/package.sh deb-arm64 echo-server_VERSION_arm64.deb, the same
#                                cross-built for Linux on arm64
#   scripts/package.sh windows   echo-server-VERSION-win32.zip and -win64.zip
#                                (echo_server.exe, echo_bench.exe,
#                                echo_bench_plot.py, README.txt, LEAME.txt,
#                                LICENSE.txt)
#   scripts/package.sh oci       echo-server-VERSION-oci.tar, a container
#                                image from scratch as an OCI archive (both
#                                programs, the shared libraries they load,
#                                the licence texts), which `podman load -i`
#                                names localhost/echo-server:VERSION
#
# The same commit gives the same packages, bit for bit, wherever and
# whenever it is built: every time stamp in them is the commit's (or
# SOURCE_DATE_EPOCH's, when set), and modes do not follow the caller's umask.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    { echo "not a git checkout: set SOURCE_DATE_EPOCH to the sources' date" >&2; exit 2; }
fi
export SOURCE_DATE_EPOCH
kind=${1:-deb}
out=$PWD/build/package

# A Release tree of the given toolchain (none: the native one), packed.
pack() {
  local dir=$1 toolchain=${2:-}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DECHO_TESTS=OFF \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE=$toolchain} >/dev/null
  cmake --build "$dir" >/dev/null
  (cd "$dir" && cpack -B "$out" >/dev/null)
}

# The image: from scratch, one layer, built with umoci from a root of the
# programs as the .deb has them (the same hardened Release build, echo_bench
# with its C++ runtime linked in so that only the C library comes along),
# the libraries the loader finds for them, at the paths it looks in, and
# the copyright files of our package and of the C library's. Every time in
# it is SOURCE_DATE_EPOCH, and the archive is packed in a fixed order with
# fixed owners and modes.
oci_image() {
  local dir=$1
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DECHO_TESTS=OFF \
    -DECHO_STATIC_CXX_RUNTIME=ON >/dev/null
  cmake --build "$dir" >/dev/null
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
  local work=$dir/image
  rm -rf "$work"
  mkdir -p "$work"
  cmake --install "$dir" --prefix "$work/staged" --strip >/dev/null

  # Not root, umoci unpacks keeping the owners aside (repack reads them back).
  local rootless=()
  [ "$(id -u)" -eq 0 ] || rootless=(--rootless)
  umoci init --layout "$work/layout"
  umoci new --image "$work/layout:$version"
  umoci unpack "${rootless[@]}" --image "$work/layout:$version" "$work/bundle" >/dev/null
  local root=$work/bundle/rootfs
  mkdir -p "$root/usr/bin" "$root/usr/share/doc/echo-server"
  cp "$work/staged/bin/echo_server" "$work/staged/bin/echo_bench" "$root/usr/bin/"
  cp packaging/copyright "$root/usr/share/doc/echo-server/copyright"
  local library package
  for library in $(ldd "$root/usr/bin/echo_server" "$root/usr/bin/echo_bench" |
    sed -n 's|^[[:space:]]*\(.*=> \)\{0,1\}\(/[^ ]*\) (0x.*|\2|p' | sort -u); do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
    package=$(dpkg -S "$library" | sed 's/:.*//')
    mkdir -p "$root/usr/share/doc/$package"
    cp "/usr/share/doc/$package/copyright" "$root/usr/share/doc/$package/"
  done
  # echo_bench carries libcrypto's base64 linked in: its licence comes too.
  mkdir -p "$root/usr/share/doc/libssl-dev"
  cp /usr/share/doc/libssl-dev/copyright "$root/usr/share/doc/libssl-dev/"
  find "$root" -type d -exec chmod 755 {} +
  find "$root" -type f -exec chmod go-w,a+r {} +
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

  [ -e "$root/lib64/ld-linux-x86-64.so.2" ] || [ -e "$root/lib/ld-linux-aarch64.so.1" ] ||
    { echo "no loader found for the image's programs" >&2; exit 1; }
  local created
  created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
  umoci repack --image "$work/layout:$version" --history.created "$created" \
    --history.created_by "scripts/package.sh oci" "$work/bundle"
  local about=(
    org.opencontainers.image.title=echo-server
    "org.opencontainers.image.description=Console TCP echo server on port 9001 (echo_server, the command), with echo_bench, which checks every echoed byte"
    "org.opencontainers.image.version=$version"
    org.opencontainers.image.licenses=MIT
    "org.opencontainers.image.created=$created")
  local settings=(--created "$created" --architecture "$(dpkg --print-architecture)" --os linux
    --config.user 10001:10001 --config.env PATH=/usr/bin
    --config.cmd echo_server --config.exposedports 9001/tcp
    --config.stopsignal SIGTERM --config.workingdir /)
  local item
  for item in "${about[@]}"; do
    settings+=(--config.label "$item" --manifest.annotation "$item")
  done
  umoci config --image "$work/layout:$version" --no-history "${settings[@]}"
  umoci gc --layout "$work/layout"
  # Loaded, the image takes the name written here: podman takes one image,
  # so one name, from an OCI archive.
  local index=$work/layout/index.json
  sed -e "s|\"org.opencontainers.image.ref.name\":\"$version\"|\"org.opencontainers.image.ref.name\":\"localhost/echo-server:$version\"|" \
    "$index" >"$index.named"
  mv "$index.named" "$index"
  grep -q "localhost/echo-server:$version" "$index" ||
    { echo "the image could not be named" >&2; exit 1; }
  find "$work/layout" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  mkdir -p "$out"
  tar --create --file "$out/echo-server-$version-oci.tar" --directory "$work/layout" \
    --sort=name --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX \
    --mtime="@$SOURCE_DATE_EPOCH" --format=ustar oci-layout index.json blobs
}

case "$kind" in
  deb)
    scripts/install_build_tools.sh package
    pack build/package-deb
    ;;
  deb-arm64)
    scripts/install_build_tools.sh package arm64
    pack build/package-deb-arm64 cmake/aarch64-linux-gnu.cmake
    ;;
  windows)
    scripts/install_build_tools.sh mingw
    pack build/package-win32 cmake/mingw-i686.cmake
    pack build/package-win64 cmake/mingw-x86_64.cmake
    ;;
  oci)
    scripts/install_build_tools.sh image
    oci_image build/package-oci
    ;;
  *) echo "usage: $0 deb|deb-arm64|windows|oci" >&2; exit 2 ;;
esac
rm -rf "$out/_CPack_Packages"
find "$out" -maxdepth 1 \( -name '*.deb' -o -name '*.zip' -o -name '*-oci.tar' \) | sort
