# Rows of bench/run, sourced by it in the directory of FILES small files: the listing as kernels
# before 6.9, 5.6 and 5.9 (and sandboxes) give it, each call refused by the suite's seccomp filter;
# small directories, where the program's own start counts; and the first byte before big files.
refuse=$bin/tests/refuse_calls
if [ -x "$refuse" ]; then
  own_floor=()
  [ -x "$bin/bench/cached_floor" ] && own_floor=("$bin/bench/cached_floor" . ring "$(nproc)" own)
  for refused in pidfd_thread pidfd_thread,pidfd_getfd; do
    [ ${#own_floor[@]} -eq 0 ] || "$timer" "$pairs" "$files files, $refused refused, vs floor (batched, own tables)" \
      -a "$refuse" "$refused" "$filecsv" '*.txt' -b "${own_floor[@]}"
    "$timer" "$pairs" "$files files, $refused refused, vs the pidfd way" \
      -a "$refuse" "$refused" "$filecsv" '*.txt' -b "$filecsv" '*.txt'
  done
  command -v rg >/dev/null && "$timer" "$pairs" "$files files, pidfd_thread refused, vs rg -c ''" \
    -a "$refuse" pidfd_thread "$filecsv" '*.txt' -b rg -c --no-ignore --hidden '' .
  # Without close_range a copied table is closed as /proc lists it, at any descriptor limit.
  (ulimit -n "$(ulimit -Hn)" && "$timer" "$pairs" "$files files, close_range refused, limit $(ulimit -Hn), vs close_range" \
    -a "$refuse" close_range "$filecsv" '*.txt' -b "$filecsv" '*.txt')
else
  skipped="$skipped${skipped:+; }older kernels: build/dev/tests/refuse_calls is not built"
fi

# Small directories: the default against one thread and against find, whose start is all it does.
small=$(mktemp -d)
for count in 10 100 1000; do
  mkdir "$small/$count"
  (cd "$small/$count" && for ((i = 0; i < count; ++i)); do printf 'line one\nline two\n' >"f$i.txt"; done)
  (cd "$small/$count" &&
    "$timer" "$pairs" "$count files vs 1 thread" -a env FILECSV_THREADS= "$filecsv" '*.txt' \
      -b env FILECSV_THREADS=1 "$filecsv" '*.txt' &&
    "$timer" "$pairs" "$count files vs find -maxdepth 1 -printf" -a "$filecsv" '*.txt' \
      -b find . -maxdepth 1 -type f -printf '%f,%s,%TY/%Tm/%Td %TH:%TM\n')
done
rm -rf "$small"

# The first byte: 20 small files, then the corpus's big file three times over (links, cached), at
# one thread, four and the default; the median of PAIRS runs, as a share of the whole run.
first=$(mktemp -d)
for ((i = 10; i < 30; ++i)); do printf 'a\nb\n' >"$first/a$i"; done
for big in z1 z2 z3; do ln "$dir/short-lf.txt" "$first/$big" 2>/dev/null || cp "$dir/short-lf.txt" "$first/$big"; done
first_byte() {  # THREADS: "first-byte-ms whole-ms" of one run
  local start first_at
  start=$(date +%s%N)
  FILECSV_THREADS=$1 "$filecsv" "$first/*" | { head -c 1 >/dev/null; first_at=$(date +%s%N); cat >/dev/null
    echo "$(((first_at - start) / 1000)) $((($(date +%s%N) - start) / 1000))"; }
}
for threads in 1 4 ""; do
  runs=$(for ((n = 0; n < pairs; ++n)); do first_byte "$threads"; done)
  echo "| first byte, 20 small then 3 big, ${threads:-default} threads | $(sort -n <<<"$runs" |
    awk '{f[NR] = $1; w[NR] = $2} END {m = int((NR + 1) / 2); printf "%.3f | %.3f | %.3f |", f[m] / 1e6, w[m] / 1e6, f[m] / w[m]}') first / whole |"
done
rm -rf "$first"
