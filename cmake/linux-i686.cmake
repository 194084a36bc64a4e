# Cross-compiles for 32-bit x86 Linux with Debian's i686 toolchain. The tests run natively where the
# kernel runs 32-bit x86 programs (tests/CMakeLists.txt asks it), and under qemu-i386's user
# emulation where it does not, or where QEMU_CPU in the environment names a processor for it to
# stand in for: coreduo has SSE2 and no AVX, max has AVX2.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /usr/i686-linux-gnu)
# The program and its tests are linked statically: qemu-i386 7.2 hangs when a dynamically linked
# 32-bit program starts its first thread, and runs a static one's threads.
set(FILECSV_LINK_STATIC ON)
