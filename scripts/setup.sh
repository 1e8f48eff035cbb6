#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine, and only that. Safe to run
# again: with everything present it changes nothing and does not refresh the
# package lists.
#
#   bash scripts/setup.sh run    what building and running the two programs needs
#   bash scripts/setup.sh [test] that, and every tool the test command uses
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

mode=${1:-test}
case "$mode" in
  run | test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# Building consoledemo (x86-64) and argreport (i386, GTK 2), and the fonts
# its dialog draws with: DejaVu for Latin, Greek and Cyrillic, WenQuanYi Micro
# Hei for Chinese, Japanese and Korean.
packages=(
  build-essential g++ cmake make pkg-config
  g++-multilib libgtk2.0-dev:i386
  fonts-dejavu-core fonts-wqy-microhei
)
if [ "$mode" = test ]; then
  packages+=(
    python3 ca-certificates
    libgtk2.0-dev
    libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
    xvfb xdotool x11-utils
    clang libclang-rt-14-dev valgrind
  )
fi

lists_fresh=0
apt_install() {
  [ "$#" -gt 0 ] || return 0
  if [ "$lists_fresh" = 0 ]; then
    as_root apt-get update -q
    lists_fresh=1
  fi
  as_root apt-get install -y -q --no-install-recommends "$@"
}

# A name without an architecture means the machine's own (or "all"): asked
# bare, dpkg also answers for another architecture's copy, and
# libgtk2.0-dev:i386 from the run set-up would hide a missing libgtk2.0-dev.
native_arch=$(dpkg --print-architecture)
is_installed() {
  if [[ $1 == *:* ]]; then
    dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -qx 'install ok installed'
  else
    dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null |
      grep -Eqx "install ok installed ($native_arch|all)"
  fi
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
  lists_fresh=0
fi

missing=()
for p in "${packages[@]}"; do
  is_installed "$p" || missing+=("$p")
done
apt_install "${missing[@]}"

# Where the kernel cannot start i386 programs they run under qemu-i386.
# shellcheck source=scripts/i386_emulator.sh
source "$(dirname "${BASH_SOURCE[0]}")/i386_emulator.sh"
if [ -n "$(krt_i386_emulator)" ]; then
  is_installed qemu-user || apt_install qemu-user
  # The i386 gdk-pixbuf post-install step could not run its loader query on
  # such a kernel, so 32-bit GTK programs would find no image loaders.
  query=/usr/lib/i386-linux-gnu/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders
  cache=/usr/lib/i386-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders.cache
  if [ -x "$query" ] && ! grep -q libpixbufloader "$cache" 2>/dev/null; then
    as_root qemu-i386 "$query" --update-cache
  fi
fi
if [ "$mode" = run ]; then
  echo "setup: what the programs need is present"
else
  echo "setup: build and test dependencies are present"
fi
