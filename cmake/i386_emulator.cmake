# Whether this machine runs i386 programs natively or through qemu-i386: the
# one place the build decides it. The i386 toolchain file sets
# CMAKE_CROSSCOMPILING_EMULATOR from it; CTest then puts that emulator in
# front of every test command, and the tests that start programs themselves
# read it too (tests/CMakeLists.txt). scripts/i386_emulator.sh makes the same
# decision for the shell scripts.
#
#   krt_i386_emulator(<variable>) sets <variable> to the qemu-i386 path, or to
#   the empty string when the kernel starts i386 programs itself.
function(krt_i386_emulator out)
  # The i386 loader answers --version when the kernel can run it natively.
  execute_process(COMMAND /lib/ld-linux.so.2 --version
                  RESULT_VARIABLE native OUTPUT_QUIET ERROR_QUIET)
  if(native EQUAL 0)
    set(${out} "" PARENT_SCOPE)
  else()
    find_program(KRT_QEMU_I386 qemu-i386 REQUIRED)
    set(${out} ${KRT_QEMU_I386} PARENT_SCOPE)
  endif()
endfunction()
