#!/usr/bin/env bash
# Runs the README's recipes for reading the listing as they stand there, and reads what they give
# with the tools the README names (those that are installed).
# Usage: recipes.sh FILECSV README [MAN_PAGE]
set -euo pipefail
filecsv=$1
readme=$2
man_page=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/files"
ln -s "$filecsv" "$work/bin/filecsv"
export PATH="$work/bin:$PATH" TZ=UTC
cd "$work/files"

fail() { echo "recipes: $*" >&2; exit 1; }

section() { sed -n '/^#* Reading the listing/,/^## /p' "$readme"; }
mapfile -t recipes < <(section | sed -n 's/^    \(filecsv .*\)$/\1/p')
[ ${#recipes[@]} -eq 3 ] || fail "expected 3 filecsv recipes in the README, found ${#recipes[@]}"
mapfile -t tables < <(section | sed -n 's/^    \(sqlite3 .*\)$/\1/p')
[ ${#tables[@]} -eq 1 ] || fail "expected 1 sqlite3 recipe in the README, found ${#tables[@]}"
# The man page shows the same recipes, letter for letter.
if [ -n "$man_page" ] && command -v man >/dev/null; then
  shown=$(LC_ALL=C MANWIDTH=2000 man -l "$man_page" 2>/dev/null)
  for recipe in "${recipes[@]}" "${tables[@]}"; do
    grep -qF -- "$recipe" <<<"$shown" || fail "the man page lacks: $recipe"
  done
fi

printf 'x\n' > 'a,b.txt'
printf 'y\ny\n' > 'say "hi".txt'
printf 'z\r\nz\r\nz\r\n' > "$(printf 'caf\xc3\xa9.txt')"
printf '\x83\x74\x83\x40\r\n' > "$(printf '\x83\x74.txt')"  # a Shift_JIS name: no UTF-8
printf 'n\n' > "$(printf 'new\nline.txt')"                   # a name with a line end
printf 'c\n' > "$(printf 'cr\r\nlf.txt')"                    # and one with a CR LF
printf '%017d\n' 0 > 'size 18.txt'
printf '%022d\n' 0 > 'size 23.txt'
: > plain.txt
touch -d @0 ./*

# The header converted alone; every record's bytes as filecsv wrote them.
eval "${recipes[0]}" > ../converted
[ "$(head -n 1 ../converted)" = $'ファイル名,ファイルサイズ,最終更新日時,行数,桁数\r' ] ||
  fail "header: $(head -n 1 ../converted)"
filecsv '*' > ../listing
[ "$(tail -n +2 ../converted)" = "$(tail -n +2 ../listing)" ] || fail "records changed"
rm ../converted ../listing

# Split from the right: every name whole, commas and line ends included.
expected=$'1\ta,b.txt\n3\tcaf\xc3\xa9.txt\n1\tcr\r\nlf.txt\n1\tnew\nline.txt\n0\tplain.txt\n2\tsay "hi".txt\n1\tsize 18.txt\n1\tsize 23.txt\n1\t\x83\x74.txt'
[ "$(eval "${recipes[1]}")" = "$expected" ] || fail "split: $(eval "${recipes[1]}" | od -c | head -20)"

# Standard CSV, read by each tool there is.
eval "${recipes[2]}"
[ -s files.csv ] || fail "no files.csv"
names=$'a,b.txt\ncaf\xc3\xa9.txt\ncr\r\nlf.txt\nnew\nline.txt\nplain.txt\nsay "hi".txt\nsize 18.txt\nsize 23.txt\n\x83\x74.txt'
read_by=()
if command -v python3 >/dev/null; then
  got=$(python3 -c 'import csv, sys
with open("files.csv", newline="", encoding="utf-8", errors="surrogateescape") as f:
    rows = list(csv.DictReader(f))
assert all(len(row) == 5 for row in rows), rows
sys.stdout.buffer.write(b"\n".join(row["name"].encode("utf-8", "surrogateescape") for row in rows))')
  [ "$got" = "$names" ] || fail "python csv: $(od -c <<<"$got" | head -20)"
  read_by+=(python3)
fi
if command -v sqlite3 >/dev/null; then
  # Twice, as a user runs it again after a new listing: the table is made anew.
  eval "${tables[0]}"
  eval "${tables[0]}"
  got=$(sqlite3 files.db 'select name from files order by rowid')
  [ "$got" = "$names" ] || fail "sqlite3: $got"
  [ "$(sqlite3 files.db 'select sum(lines) from files')" = 11 ] || fail "sqlite3 lines"
  # Numbers as numbers: sorted by value, not as text.
  got=$(sqlite3 files.db 'select size from files where size > 3 order by size' | tr '\n' ' ')
  [ "$got" = "4 6 9 18 23 " ] || fail "sqlite3 sizes sorted as: $got"
  read_by+=(sqlite3)
fi
if command -v mlr >/dev/null; then
  got=$(mlr --icsv --onidx --ofs tab stats1 -a count,sum -f lines files.csv)
  [ "$got" = $'9\t11' ] || fail "miller: $got"
  read_by+=(mlr)
fi
echo "recipes run; files.csv read by: ${read_by[*]:-no tool installed}"
