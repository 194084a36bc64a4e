#!/usr/bin/env bash
# Runs COMMAND with 32-bit Wine ready: a 32-bit prefix booted in WINEPREFIX and one Wine server kept
# for the whole command, since starting one for each program costs seconds.
# Where this kernel runs 32-bit x86 programs, Wine runs natively. Where it refuses them, every 32-bit
# program runs through QEMU (qemu-i386 10; bookworm's 7.2 hangs as Wine starts), registered with
# binfmt_misc inside a private user namespace only, so nothing of the host changes. Where neither
# can work, says why and exits with 77, which CTest shows as a skip.
# Usage: run_wine32.sh WINE WINESERVER QEMU COMMAND...
#        run_wine32.sh --why WINE QEMU   (says whether, and how, 32-bit Wine runs here)
set -uo pipefail
SKIPPED=77

# The first version qemu-i386 starts Wine with.
QEMU_NEEDED=10

# Says how 32-bit Wine runs here: "native" or "qemu"; or says why it cannot and fails.
how_wine32_runs() {
  local wine=$1 qemu=$2 version
  if [ ! -e "$wine" ]; then
    echo "32-bit Wine is not installed ($wine)" >&2
    return 1
  fi
  # The kernel's refusal is bash's 126; Wine's own answer to no arguments does not matter.
  "$wine" </dev/null >/dev/null 2>&1
  if [ $? -ne 126 ]; then
    echo native
    return 0
  fi
  version=$("$qemu" --version 2>/dev/null | sed -n '1s/^qemu-i386 version \([0-9]*\)\..*/\1/p')
  if [ -z "$version" ] || [ "$version" -lt "$QEMU_NEEDED" ]; then
    echo "this kernel does not run 32-bit x86 programs, and no qemu-i386 $QEMU_NEEDED or later" \
         "is at $qemu (scripts/install-deps puts one there)" >&2
    return 1
  fi
  if ! unshare --user --map-root-user --mount --pid --fork --mount-proc true 2>/dev/null; then
    echo "this kernel does not run 32-bit x86 programs, and this user may not make the user" \
         "namespace that qemu-i386 would run them in" >&2
    return 1
  fi
  echo qemu
}

# Inside the namespace: 32-bit ELF programs of either kind (fixed or position-independent) go to
# qemu-i386, opened now (F) so the path need not be seen later, with the program's own argv[0] (P)
# and its set-id bits honoured (C).
register_qemu() {
  local qemu=$1
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || {
    echo "this kernel does not run 32-bit x86 programs, and has no binfmt_misc of a user" \
         "namespace's own (it came in Linux 6.7)" >&2
    return 1
  }
  printf '%s' ':filecsv-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':POCF' \
    >/proc/sys/fs/binfmt_misc/register
}

# Boots the prefix, keeps one server for COMMAND, runs it, and stops the server.
run_with_server() {
  local wine=$1 wineserver=$2 status
  shift 2
  mkdir -p "$WINEPREFIX" || return 1
  "$wineserver" --kill 2>/dev/null
  "$wineserver" --wait
  # The server's output goes nowhere, or whoever reads this command's output would wait for it.
  "$wineserver" --persistent=600 >/dev/null 2>&1 || return 1
  if ! "$wine" wineboot --init >/dev/null 2>&1; then
    echo "32-bit Wine could not boot its prefix $WINEPREFIX" >&2
    "$wineserver" --kill 2>/dev/null
    return 1
  fi
  "$@"
  status=$?
  "$wineserver" --kill 2>/dev/null
  return $status
}

if [ "${1:-}" = --why ]; then
  how=$(how_wine32_runs "$2" "$3") || exit $SKIPPED
  echo "32-bit Wine runs here: $how" >&2
  exit 0
fi
if [ "${1:-}" = --inside ]; then
  shift
  register_qemu "$3" || exit $SKIPPED
  wine=$1 wineserver=$2
  shift 3
  run_with_server "$wine" "$wineserver" "$@"
  exit
fi

wine=$1 wineserver=$2 qemu=$3
if ! how=$(how_wine32_runs "$wine" "$qemu" 2>&1); then
  echo "skipped: $how" >&2
  exit $SKIPPED
fi
shift 3
if [ "$how" = native ]; then
  run_with_server "$wine" "$wineserver" "$@"
  exit
fi
# A /proc of the namespace's own, or qemu-i386 would not know /proc/self/exe for the program's, and
# Wine, which finds its libraries from there, would look beside qemu-i386.
exec unshare --user --map-root-user --mount --pid --fork --mount-proc \
  bash "$0" --inside "$wine" "$wineserver" "$qemu" "$@"
