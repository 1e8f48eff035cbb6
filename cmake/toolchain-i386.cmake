# 32-bit (i386) build on an x86-64 Debian host with g++-multilib and the i386
# development packages. When the kernel cannot execute i386 binaries, tests and
# programs run through qemu-i386 (decided in i386_emulator.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Programs and tests run through qemu-i386 where the kernel cannot start them.
include(${CMAKE_CURRENT_LIST_DIR}/i386_emulator.cmake)
krt_i386_emulator(_krt_emulator)
if(_krt_emulator)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_krt_emulator})
endif()
