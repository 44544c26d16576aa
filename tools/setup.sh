#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, and the page's npm
# packages. Does nothing for what is already there, so it is cheap to run before every build.
# Usage: tools/setup.sh [--no-npm]
set -euo pipefail
cd "$(dirname "$0")/.."

APT=(apt-get -y -q -o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive

# Packages for the host (amd64).
PKGS=(
  build-essential cmake ninja-build pkg-config file git ca-certificates python3
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl libnghttp2-dev nghttp2-client libsqlite3-dev sqlite3
  libssh-dev libcurl4-openssl-dev curl libargon2-dev
  libwebkit2gtk-4.1-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  xvfb webkit2gtk-driver xauth dbus-x11 xclip
  openssh-server openssh-client sudo sshpass putty-tools iproute2 util-linux procps psmisc
  shellcheck binutils-mingw-w64-x86-64
  crossbuild-essential-arm64 qemu-user-static
  qemu-system-x86 qemu-utils debootstrap debian-archive-keyring e2fsprogs
  chromium
  nginx-light wrk jq
)
# Cross -dev packages the static arm64 node links against.
ARM64_PKGS=(libssl-dev:arm64 libnghttp2-dev:arm64 libsqlite3-dev:arm64 libboost1.81-dev:arm64)

need=()
# One line per installed architecture: a Multi-Arch package present for amd64 and arm64 prints two.
installed() { dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed; }
for p in "${PKGS[@]}"; do installed "$p" || need+=("$p"); done
# Node.js and npm may come with the machine from another packaging; take Debian's only when absent.
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
for p in "${ARM64_PKGS[@]}"; do installed "$p" || need+=("$p"); done

if ((${#need[@]})); then
  echo "setup: installing ${need[*]}"
  "${APT[@]}" update
  "${APT[@]}" install --no-install-recommends "${need[@]}"
fi

# Run arm64 programs directly, as systemd-binfmt does at boot where qemu-user-static is installed:
# the aarch64 test host then runs the whole deploy of the arm64 node, its own provision included.
# The fixed-binary flag keeps the emulator reachable from inside the test hosts' mount namespaces.
binfmt=/proc/sys/fs/binfmt_misc
if [[ $(uname -m) != aarch64 && -f /usr/lib/binfmt.d/qemu-aarch64.conf && ! -e $binfmt/qemu-aarch64 ]]; then
  [[ -e $binfmt/register ]] || mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
  if [[ -e $binfmt/register ]]; then
    grep -v '^#' /usr/lib/binfmt.d/qemu-aarch64.conf >"$binfmt/register" 2>/dev/null ||
      echo "setup: could not register the arm64 emulator; arm64 programs run only through qemu-aarch64-static"
  fi
fi

# npm projects: the page, and the WebDriver client of the GUI end-to-end test.
if [[ ${1:-} != --no-npm ]]; then
  for dir in page tests/e2e/gui; do
    [[ -f $dir/package-lock.json ]] || continue
    if [[ ! -d $dir/node_modules || $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
    fi
  done
fi
echo "setup: ok"
