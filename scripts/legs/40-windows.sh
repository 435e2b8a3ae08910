#!/usr/bin/env bash
# The Windows build: TAVRIXKELDEDIVARER.dll cross-compiled with MinGW-w64 (x86_64), its export
# table, imports and resources read back with objdump and windres, then its suite run under Wine
# (wine64), headless, against servers on loopback.
. "$(dirname "$0")/../lib.sh"
kel_need_packages cmake make mingw-w64 mingw-w64-tools wine64 googletest

triple=x86_64-w64-mingw32
dir=$KEL_ROOT/build/windows
dll=$dir/module/TAVRIXKELDEDIVARER.dll
export WINEPREFIX=$dir/wineprefix
wineserver=/usr/lib/wine/wineserver64
# The service port built into the test DLL; its tests listen there on 127.0.0.1.
port=${KEL_WINDOWS_TEST_PORT:-47801}

results=()
failures=0
check() {
  local name=$1
  shift
  if "$@"; then
    results+=("pass  $name")
  else
    results+=("FAIL  $name")
    failures=$((failures + 1))
  fi
}

summary() {
  echo "== Windows leg summary"
  printf '  %s\n' "${results[@]}"
  echo "  $((${#results[@]} - failures)) passed, $failures failed"
}

# The export table: exactly the seven names with their ordinals, base 1, under the module name.
check_exports() {
  local table
  table=$("$triple-objdump" -p "$dll")
  local expected actual
  expected=$(printf '%s\n' "1 KelSpeech" "2 KelSpeechFileDownload" "3 KelSoundRecorderStart" \
    "4 KelSoundRecorderStop" "5 DllCanUnloadNow" "6 DllGetClassObject" "7 DllRegisterServer")
  # "[   4] DllCanUnloadNow" in the name pointer table: index 4 is ordinal 5 with base 1.
  actual=$(echo "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^\s*\[\s*\([0-9]*\)\] \(.*\)$/\1 \2/p' | awk '{print $1 + 1, $2}' | sort -n)
  local ok=0
  [ "$actual" = "$expected" ] || { echo "export names:"; echo "$actual"; ok=1; }
  grep -q 'Export Address Table -- Ordinal Base 1$' <<<"$table" || { echo "ordinal base"; ok=1; }
  [ "$(echo "$table" | sed -n '/Export Address Table -- Ordinal Base/,/^$/p' | grep -c 'Export RVA')" = 7 ] ||
    { echo "not 7 exported addresses"; ok=1; }
  grep -qE '^Name\s+[0-9a-f]+ TAVRIXKELDEDIVARER.dll$' <<<"$table" || { echo "module name"; ok=1; }
  return $ok
}

# Imports: system DLLs only, nothing of the compiler's runtime.
check_imports() {
  local bad
  bad=$("$triple-objdump" -p "$dll" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
    grep -vxE 'kernel32.dll|user32.dll|ws2_32.dll|wininet.dll|winmm.dll|msvcrt.dll' || true)
  [ -z "$bad" ] || { echo "unexpected imports: $bad"; return 1; }
}

# Resources: string 101, the version block and the type library, all in U.S. English (9, 1).
check_resources() {
  local rc ok=0
  rc=$("$triple-windres" -J coff -i "$dll" -O rc)
  [ "$(grep '^LANGUAGE' <<<"$rc" | sort -u)" = "LANGUAGE 9, 1" ] || { echo "languages"; ok=1; }
  local line
  while IFS= read -r line; do
    grep -qF -- "$line" <<<"$rc" || { echo "missing: $line"; ok=1; }
  done <<'LINES'
101, "Windows sockets initialization failed."
1 "TYPELIB"
1 VERSIONINFO
FILEVERSION 1, 0, 0, 1
PRODUCTVERSION 1, 0, 0, 1
FILEFLAGSMASK 0x3f
FILEOS 0x4
FILETYPE 0x2
BLOCK "040904B0"
VALUE "CompanyName", ""
VALUE "FileDescription", "TavrixKelDedivArer DLL"
VALUE "FileVersion", "1, 0, 0, 1"
VALUE "InternalName", "TavrixKelDedivArer"
VALUE "LegalCopyright", "
VALUE "LegalTrademarks", ""
VALUE "OLESelfRegister", ""
VALUE "OriginalFilename", "TavrixKelDedivArer.DLL"
VALUE "ProductName", "TavrixKelDedivArer Dynamic Link Library"
VALUE "ProductVersion", "1, 0, 0, 1"
VALUE "Translation", 0x409, 1200
LINES
  return $ok
}

build() {
  cmake -S "$KEL_ROOT" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$KEL_ROOT/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_BUILD_BENCH=OFF -DKEL_SERVICE_HOST=127.0.0.1 \
    -DKEL_SERVICE_PORT="$port" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j "$KEL_JOBS" >>"$dir.log" 2>&1 || { tail -n 60 "$dir.log"; return 1; }
}

# A fresh prefix takes some seconds; one server then serves every test program, and goes 30 s
# after the last one (or at once, when the suite is done). Wine's own processes get no terminal
# and no pipe of ours.
wine_tests() {
  local started=$SECONDS
  "$KEL_ROOT/tests/windows/run-under-wine.sh" "$WINEPREFIX" cmd /c exit 0 >/dev/null 2>&1 || true
  timeout 10 "$wineserver" -p30 </dev/null >/dev/null 2>&1 || true
  echo "== Wine prefix ready in $((SECONDS - started)) s"
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$KEL_JOBS" --timeout 300 || status=1
  timeout 30 "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  return $status
}

mkdir -p "$(dirname "$dir")"
if check "cross-build with MinGW-w64" build; then
  check "export table: seven names, ordinals 1 to 7 (objdump)" check_exports
  check "imports: system DLLs only (objdump)" check_imports
  check "resources in 0x0409: strings, version, type library (windres)" check_resources
  check "suite under Wine" wine_tests
fi
summary
[ "$failures" -eq 0 ]
# Nothing this leg started may outlive it.
kel_no_processes_left
