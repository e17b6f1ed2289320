#!/usr/bin/env bash
# Installs, on Debian, whichever of the named tools and libraries are
# missing: as root with apt-get, otherwise by asking the user to.
# Usage: install_build_tools.sh [gtest] [mingw] [windows] [arm64] [package]
#                               [checkers] [plot] [image] [container]
#                               [manifest] [proxies]
# (mingw: the cross compilers; windows: those and what runs the .exe files;
# arm64: the arm64 cross compiler, Debian's arm64 C and C++ libraries, from
# which the arm64 package's dependencies are computed, and qemu; image: what
# builds the container image; container: that and what runs it; manifest:
# node, and Kubernetes' API schema for it from npm's registry; proxies: the
# proxies echo_bench's tests put in front of the server, and the
# third-party echo servers its capacity search is checked against)
set -euo pipefail

missing=()
foreign=()
# The manifest's check reads Kubernetes' API schema (kubernetes-models) and
# the manifest (yaml) from here, at the versions that
# tests/packaging/kubernetes_schema/package-lock.json pins, every dependency
# included (tests/packaging/CMakeLists.txt names the same folder).
schema_pins=$(cd "$(dirname "$0")/../tests/packaging/kubernetes_schema" && pwd)
schema_dir=/usr/local/lib/echo-server-tests/kubernetes_schema
schema_missing=
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v ninja >/dev/null || missing+=(ninja-build)
# echo_bench's interval logs: zlib compresses them, libcrypto writes base64.
[ -e /usr/include/zlib.h ] || missing+=(zlib1g-dev)
[ -e /usr/include/openssl/evp.h ] || missing+=(libssl-dev)
mingw() {
  command -v i686-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-i686-posix)
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
  # zlib for echo_bench.exe's interval logs.
  [ -e /usr/x86_64-w64-mingw32/include/zlib.h ] || missing+=(libz-mingw-w64-dev)
}
for extra in "$@"; do
  case "$extra" in
    gtest)
      [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
      # HdrHistogram's reference implementation reads echo_bench's logs.
      [ -e /usr/share/java/hdrhistogram.jar ] || missing+=(libhdrhistogram-java)
      command -v java >/dev/null || missing+=(openjdk-17-jre-headless)
      # echo_bench's network tests: a firewall rule that drops SYNs, and
      # routes, in namespaces of their own.
      command -v iptables >/dev/null || [ -x /usr/sbin/iptables ] || missing+=(iptables)
      # The tests that listen or connect bring up the loopback of a network
      # of their own (tests/support/own_network.sh).
      command -v ip >/dev/null || [ -x /usr/sbin/ip ] || missing+=(iproute2)
      ;;
    mingw) mingw ;;
    windows)
      mingw
      [ -x /usr/lib/wine/wine64 ] || missing+=(wine wine64)
      # The 32-bit .exe runs under Debian's 32-bit Wine, whose loader qemu
      # emulates (this kernel cannot run 32-bit code); the i686 cross
      # compiler builds the helper libraries preloaded into it (gcc's 32-bit
      # multilib cannot be installed beside the arm64 cross compiler).
      [ -x /usr/lib/wine/wine ] || { missing+=(wine32:i386); foreign+=(i386); }
      command -v qemu-i386 >/dev/null || missing+=(qemu-user)
      command -v i686-linux-gnu-gcc >/dev/null || missing+=(gcc-i686-linux-gnu)
      dpkg -s libc6-dev-i386-cross >/dev/null 2>&1 || missing+=(libc6-dev-i386-cross)
      # A test holds the 32-bit program's end up to see Wine kill it late.
      command -v strace >/dev/null || missing+=(strace)
      # The zip test reads the version resource of each .exe.
      /usr/bin/python3 -c 'import pefile' 2>/dev/null || missing+=(python3-pefile)
      ;;
    arm64)
      command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
      for library in libc6 libstdc++6 libgcc-s1 zlib1g-dev libssl-dev; do
        dpkg -s "$library:arm64" >/dev/null 2>&1 || { missing+=("$library:arm64"); foreign+=(arm64); }
      done
      command -v qemu-aarch64 >/dev/null || missing+=(qemu-user)
      ;;
    package)
      command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
      # CPack tells the programs among the packaged files with it.
      command -v file >/dev/null || missing+=(file)
      # The package's checks: lintian, the manual pages' renderer and the
      # service unit's analyser.
      command -v lintian >/dev/null || missing+=(lintian)
      command -v groff >/dev/null || missing+=(groff-base)
      command -v man >/dev/null || missing+=(man-db)
      command -v systemd-analyze >/dev/null || missing+=(systemd)
      # And the programs' hardening.
      command -v hardening-check >/dev/null || missing+=(devscripts)
      # What names the file that differs between two builds of a package.
      command -v diffoscope >/dev/null || missing+=(diffoscope-minimal)
      ;;
    checkers)
      command -v clang-tidy >/dev/null || missing+=(clang-tidy)
      command -v cppcheck >/dev/null || missing+=(cppcheck)
      command -v valgrind >/dev/null || missing+=(valgrind)
      # Failing system calls injected into the running server.
      command -v fiu-run >/dev/null || missing+=(fiu-utils)
      ;;
    image)
      # The container image: umoci builds it, from files alone.
      command -v umoci >/dev/null || missing+=(umoci)
      ;;
    container)
      # The image's tests: podman, with runc (crun refuses these machines'
      # cgroups) and catatonit (the pause process of the pods that
      # `podman kube play` makes), and the checks of the programs' hardening.
      command -v umoci >/dev/null || missing+=(umoci)
      command -v podman >/dev/null || missing+=(podman)
      command -v runc >/dev/null || missing+=(runc)
      command -v catatonit >/dev/null || missing+=(catatonit)
      command -v hardening-check >/dev/null || missing+=(devscripts)
      # The Job's test reads the manifests.
      /usr/bin/python3 -c 'import yaml' 2>/dev/null || missing+=(python3-yaml)
      ;;
    manifest)
      command -v node >/dev/null || missing+=(nodejs)
      command -v npm >/dev/null || missing+=(npm)
      # Installed when the pins it was installed from are these.
      cmp -s "$schema_pins/package-lock.json" "$schema_dir/installed.json" ||
        schema_missing=yes
      ;;
    proxies)
      # echo_bench in front of real proxies: HAProxy in TCP mode, nginx's
      # stream module (a package of its own). The tests start them in
      # namespaces of their own; the packages' own services are not wanted.
      [ -x /usr/sbin/haproxy ] || missing+=(haproxy)
      [ -x /usr/sbin/nginx ] || missing+=(nginx)
      [ -e /usr/lib/nginx/modules/ngx_stream_module.so ] || missing+=(libnginx-mod-stream)
      # Echo servers not of this project for the capacity search's field
      # checks: socat, and xinetd's internal echo (which writes its echo in
      # pieces without TCP_NODELAY).
      command -v socat >/dev/null || missing+=(socat)
      [ -x /usr/sbin/xinetd ] || missing+=(xinetd)
      ;;
    plot)
      # echo_bench/plot/echo_bench_plot, with Debian's own python3 (not another one on PATH).
      /usr/bin/python3 -c 'import matplotlib' 2>/dev/null || missing+=(python3-matplotlib)
      ;;
    *) echo "unknown tool: $extra" >&2; exit 2 ;;
  esac
done

[ ${#missing[@]} -eq 0 ] && [ -z "$schema_missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  if [ ${#missing[@]} -ne 0 ]; then
    first=
    for arch in $(printf '%s\n' "${foreign[@]}" | sort -u); do
      first+="dpkg --add-architecture $arch, "
    done
    first=${first:+"${first}apt-get update, then "}
    echo "Missing: ${missing[*]}. Install them (${first}apt-get install ${missing[*]}) and run again." >&2
  fi
  [ -z "$schema_missing" ] ||
    echo "Missing: Kubernetes' API schema in $schema_dir. Install it ($0 manifest as root) and run again." >&2
  exit 1
fi
if [ ${#missing[@]} -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  for arch in $(printf '%s\n' "${foreign[@]}" | sort -u); do
    dpkg --add-architecture "$arch"
  done
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
  # The proxies' packages start and enable their services where they can.
  if printf '%s\n' "${missing[@]}" | grep -qxE 'haproxy|nginx|libnginx-mod-stream|xinetd'; then
    "$(dirname "$0")/stop_proxy_services.sh"
  fi
fi
if [ -n "$schema_missing" ]; then
  rm -rf "$schema_dir"
  mkdir -p "$schema_dir"
  cp "$schema_pins/package.json" "$schema_pins/package-lock.json" "$schema_dir/"
  (cd "$schema_dir" && npm ci --omit=dev --no-audit --no-fund --loglevel=error) ||
    { echo "Kubernetes' API schema could not be installed (npm ci)" >&2; exit 1; }
  # Written last: what the pins name is all there.
  cp "$schema_pins/package-lock.json" "$schema_dir/installed.json"
fi
