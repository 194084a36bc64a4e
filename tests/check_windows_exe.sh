#!/usr/bin/env bash
# Checks that a Windows .exe has the expected format and imports only DLLs that Windows itself has.
# Usage: check_windows_exe.sh EXE FORMAT   (FORMAT as objdump names it: pei-i386, pei-x86-64)
set -euo pipefail
exe=$1
format=$2
if [ ! -e "$exe" ]; then
  # A developer's partial build may skip it; CI must have built it.
  [ "${CI:-}" = true ] && { echo "$exe is not built"; exit 1; }
  echo "$exe is not built: skipped"
  exit 77
fi
dump=$(objdump -p "$exe")
grep -q "file format $format\$" <<<"$dump" || { echo "$exe is not $format"; exit 1; }
status=0
while read -r dll; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | advapi32.dll | ntdll.dll | user32.dll | shell32.dll) echo "imports $dll" ;;
    *) echo "imports $dll, which Windows does not have"; status=1 ;;
  esac
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$dump")
exit $status
