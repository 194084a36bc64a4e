#!/bin/sh
# Runs a 32-bit x86 test program: under qemu-i386 when QEMU_CPU names a processor for it to stand in
# for, natively otherwise. Where the kernel runs no 32-bit programs (NATIVE is not "yes"), a native
# run says so and exits with 77, which CTest shows as a skip; the listing of the tests, which the
# build needs, is then taken under qemu-i386.
# Usage: run-i686.sh NATIVE PROGRAM ARGUMENTS...
native=$1
shift
if [ -n "$QEMU_CPU" ] || { [ "$native" != yes ] && [ "$2" = --gtest_list_tests ]; }; then
  exec qemu-i386 -L /usr/i686-linux-gnu "$@"
fi
if [ "$native" = yes ]; then
  exec "$@"
fi
echo "skipped: this kernel does not run 32-bit x86 programs (QEMU_CPU runs them under qemu-i386)" >&2
exit 77
