# shellcheck shell=bash
# Sourced by the scripts that start i386 programs (setup.sh, run-programs.sh):
# the one place they decide whether such a program needs qemu-i386. The build
# decides the same in cmake/i386_emulator.cmake.
#
#   krt_i386_emulator   prints "qemu-i386" when the kernel cannot start i386
#                       programs itself, nothing when it can.
krt_i386_emulator() {
  # The i386 loader answers --version when the kernel can run it natively;
  # otherwise starting it fails (exec format error).
  /lib/ld-linux.so.2 --version >/dev/null 2>&1 || echo qemu-i386
}
