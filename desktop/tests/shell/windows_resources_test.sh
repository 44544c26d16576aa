#!/bin/sh
# Compiles the Windows resource script with the MinGW resource compiler and checks what it holds.
set -eu
src=$1
out=$2
cd "$src"
x86_64-w64-mingw32-windres --preprocessor=cpp -I. -i quilban-tovik.rc -O coff -o "$out/quilban-tovik-res.o"
dump=$(x86_64-w64-mingw32-windres --preprocessor=cpp -I. -i quilban-tovik.rc -O rc)
fail() { echo "windows resources: $1" >&2; exit 1; }
printf '%s\n' "$dump" | grep -q '^32512 14 /\* RT_GROUP_ICON' || fail "no icon group 32512"
printf '%s\n' "$dump" | grep -q 'Has 6 elements' || fail "the icon group does not hold six images"
for size in 020 030 040 060 100 000; do
  pat=$(printf '"\\%s\\%s\\000\\000", 1, 32,' "$size" "$size")
  printf '%s\n' "$dump" | grep -qF "$pat" || fail "no 32-bit image of size code $size"
done
printf '%s\n' "$dump" | grep -q 'FILEVERSION 0, 1, 0, 0' || fail "file version"
printf '%s\n' "$dump" | grep -q 'PRODUCTVERSION 0, 1, 0, 0' || fail "product version"
for v in '"FileDescription", "QUILBANtovik"' '"ProductName", "QUILBANtovik"' '"FileVersion", "0.1.0"' '"ProductVersion", "0.1.0"'; do
  printf '%s\n' "$dump" | grep -qF "$v" || fail "missing $v"
done
printf '%s\n' "$dump" | grep -q '^1 24 ' || fail "no manifest"
grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' quilban-tovik.manifest || fail "manifest"
echo "windows resources: ok"
