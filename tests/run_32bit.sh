#!/usr/bin/env bash
# Runs COMMAND where this kernel runs the 32-bit x86 program PROGRAM (the i686 Linux build, or 32-bit
# Wine's loader); where the program is not installed or the kernel refuses 32-bit programs, says so
# and exits with 77, which CTest shows as a skip.
# Usage: run_32bit.sh PROGRAM WHAT COMMAND...
program=$1 what=$2
shift 2
if [ ! -e "$program" ]; then
  echo "skipped: $what is not installed ($program)" >&2
  exit 77
fi
# The kernel's refusal is bash's 126; the program's own answer to no arguments does not matter.
"$program" </dev/null >/dev/null 2>&1
if [ $? -eq 126 ]; then
  echo "skipped: this kernel does not run 32-bit x86 programs, $what among them" >&2
  exit 77
fi
exec "$@"
