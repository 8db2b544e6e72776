#!/usr/bin/env bash
# Checks a built KelmOVServiceAgent.dll with the cross tools: file type, exports, version resource, imports.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
default_dll=$repo_root/build/windows/VandrelServiceAgent/KelmOVServiceAgent.dll

usage() {
    cat <<EOF
Usage: $(basename "$0") [DLL]

Checks the Windows build of the agent module without building anything:
  - a PE32+ x86-64 DLL;
  - its export table names the module and exports exactly the functions of VandrelServiceAgent/KelmOVServiceAgent.def
    by name, ordinal base 1, ordinals 1..N in name order, no empty slot, no forwarder, DllMain not exported;
  - one version resource: the version of project() in CMakeLists.txt in the fixed part and in the FileVersion
    and ProductVersion strings, VFT_DLL, VOS_NT_WINDOWS32, no file flags, one US English Unicode string table,
    InternalName and OriginalFilename;
  - it imports system DLLs only (no C++ runtime DLLs), and none of the functions that start threads, take TLS
    slots or add exception handlers;
  - hardening: ASLR with high-entropy addresses and DEP, stack protection, no build time in the file header
    or the export table;
  - no symbol table and no DWARF in the DLL: they are in DLL.debug beside it, which its .gnu_debuglink
    names, with a CRC-32 that matches;
  - it holds no path of the source tree (ASCII or UTF-16 strings).
Prints one "ok: ..." or "FAIL: ..." line per check and exits 1 if any check fails, 2 on a usage error.

DLL defaults to build/windows/VandrelServiceAgent/KelmOVServiceAgent.dll in the repository.
Needs x86_64-w64-mingw32-objdump, -objcopy and -nm (package binutils-mingw-w64-x86-64) and python3.
EOF
}

case "${1:-}" in
-h | --help)
    usage
    exit 0
    ;;
-*)
    echo "$(basename "$0"): unknown option '$1'" >&2
    usage >&2
    exit 2
    ;;
esac
if (($# > 1)); then
    echo "$(basename "$0"): expected at most one DLL path" >&2
    exit 2
fi
dll=${1:-$default_dll}

objdump=x86_64-w64-mingw32-objdump
objcopy=x86_64-w64-mingw32-objcopy
nm=x86_64-w64-mingw32-nm
for tool in "$objdump" "$objcopy" "$nm" strings python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "$(basename "$0"): $tool not found; scripts/build-windows.sh installs it" >&2
        exit 2
    fi
done
if [[ ! -f $dll ]]; then
    echo "$(basename "$0"): no such file: $dll (scripts/build-windows.sh builds it)" >&2
    exit 2
fi

# What the build was given: the export definition's module and names, and the project's version.
def_file=$repo_root/VandrelServiceAgent/KelmOVServiceAgent.def
expected_module=$(awk '$1 == "LIBRARY" { print $2; exit }' "$def_file")
# In ascending name order, so that ordinal i + 1 belongs to the i-th name.
mapfile -t expected_exports < <(awk '/^EXPORTS/ { names = 1; next } names && NF { print $1 }' "$def_file" | LC_ALL=C sort)
expected_version=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9.]*\).*/\1/p' "$repo_root/CMakeLists.txt")
if [[ -z $expected_module || ${#expected_exports[@]} -eq 0 || -z $expected_version ]]; then
    echo "$(basename "$0"): cannot read the module, exports or version from $def_file and CMakeLists.txt" >&2
    exit 2
fi
system_dll_patterns=(
    KERNEL32.dll ADVAPI32.dll RPCRT4.dll CRYPT32.dll bcrypt.dll ole32.dll msvcrt.dll ucrtbase.dll
    'api-ms-win-crt-*.dll'
)

failures=0
ok() { echo "ok: $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# Long findings (a DLL exporting everything) are cut, so that each check stays one readable line.
shorten() {
    if ((${#1} > 300)); then echo "${1:0:300}..."; else echo "$1"; fi
}
# check DESCRIPTION ACTUAL EXPECTED
check() {
    if [[ $2 == "$3" ]]; then ok "$1: $2"; else fail "$1 (found '$(shorten "$2")', expected '$3')"; fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! "$objdump" -p "$dll" >"$work/headers" 2>"$work/objdump.err"; then
    fail "objdump cannot read $dll: $(head -n 1 "$work/objdump.err")"
    exit 1
fi

# File type.
file_format=$(sed -n 's/.*file format \(.*\)$/\1/p' "$work/headers" | head -n 1)
check "file format is PE for x86-64" "$file_format" pei-x86-64
magic=$(awk '$1 == "Magic" { print $2; exit }' "$work/headers")
check "optional header is PE32+" "$magic" 020b
characteristics=$(awk '$1 == "Characteristics" { print $2; exit }' "$work/headers")
if [[ -n $characteristics ]] && (((characteristics & 0x2000) != 0)); then
    ok "image is a DLL"
else
    fail "image is a DLL (characteristics '${characteristics:-none}' lack IMAGE_FILE_DLL)"
fi

# Export table, as objdump prints it: the address table by biased ordinal, the name table by unbiased index.
sed -n '/^The Export Tables/,/^The Function Table/p' "$work/headers" >"$work/exports"
export_module=$(awk '$1 == "Name" && NF == 3 { print $3; exit }' "$work/exports")
check "export table names the module" "$export_module" "$expected_module"
ordinal_base=$(awk '/^Ordinal Base/ { print $3; exit }' "$work/exports")
check "ordinal base" "$ordinal_base" 1

awk '/\+base\[/ {
        ordinal = $0; sub(/.*\+base\[ */, "", ordinal); sub(/\].*/, "", ordinal)
        rva = $0; sub(/.*\+base\[ *[0-9]+\] */, "", rva)
        print ordinal, rva
    }' "$work/exports" >"$work/address_table"
# objdump lists only the used slots of the address table; an empty one (such as ordinal 0 under base 0) shows in
# the table's size alone.
address_table_size=$(awk '$1 == "Export" && $2 == "Address" && $3 == "Table" && NF == 4 { print $4; exit }' "$work/exports")
check "address table size" "$((16#${address_table_size:-0}))" "${#expected_exports[@]}"
expected_slots=$(for i in "${!expected_exports[@]}"; do echo "$((i + 1))"; done)
actual_slots=$(awk '$3 == "Export" && $2 !~ /^0+$/ { print $1 }' "$work/address_table")
if [[ $actual_slots == "$expected_slots" && $(wc -l <"$work/address_table") -eq ${#expected_exports[@]} ]]; then
    ok "address table holds ordinals 1..${#expected_exports[@]}, each exported code (no empty slot, no forwarder)"
else
    fail "address table holds ordinals 1..${#expected_exports[@]}, each exported code; found: $(shorten "$(tr '\n' ';' <"$work/address_table")")"
fi

awk -v base="${ordinal_base:-0}" '
    /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
    names && /^[ \t]*\[ *[0-9]+\] / {
        index_text = $0; sub(/^[ \t]*\[ */, "", index_text); sub(/\].*/, "", index_text)
        print index_text + base, $NF
    }
    names && /^$/ { names = 0 }' "$work/exports" >"$work/named_exports"
expected_named=$(for i in "${!expected_exports[@]}"; do echo "$((i + 1)) ${expected_exports[$i]}"; done)
actual_names=$(awk '{ print $2 }' "$work/named_exports" | sort | paste -sd ' ')
expected_names=$(printf '%s\n' "${expected_exports[@]}" | sort | paste -sd ' ')
check "exports exactly the names of the .def" "$actual_names" "$expected_names"
check "ordinals 1..${#expected_exports[@]} follow name order" "$(tr '\n' ';' <"$work/named_exports")" "$(echo "$expected_named" | tr '\n' ';')"
if [[ ! -s $work/named_exports ]]; then
    fail "DllMain is not exported (no export name table found)"
elif grep -qw DllMain "$work/named_exports"; then
    fail "DllMain is not exported"
else
    ok "DllMain is not exported"
fi

# Version resource.
resource_rva=$(awk '$1 == "Entry" && $2 == "2" { print "0x" $3; exit }' "$work/headers")
resource_size=$(awk '$1 == "Entry" && $2 == "2" { print "0x" $4; exit }' "$work/headers")
if [[ -z $resource_rva ]] || ((resource_size == 0)); then
    fail "version resource present (the image has no resource directory)"
elif "$objcopy" -O binary --only-section=.rsrc "$dll" "$work/rsrc" 2>"$work/objcopy.err" && [[ -s $work/rsrc ]] &&
    python3 "$repo_root/scripts/pe_version_info.py" "$work/rsrc" "$resource_rva" >"$work/version" 2>"$work/version.err"; then
    version_field() { sed -n "s/^$1=//p" "$work/version" | head -n 1; }
    check "one version resource" "$(version_field version_resources)" 1
    check "fixed file info signature" "$(version_field signature)" 0xfeef04bd
    check "fixed FileVersion" "$(version_field fixed_file_version)" "$expected_version"
    check "fixed ProductVersion" "$(version_field fixed_product_version)" "$expected_version"
    check "file type VFT_DLL" "$(version_field file_type)" 0x2
    check "file OS VOS_NT_WINDOWS32" "$(version_field file_os)" 0x40004
    check "no file flags" "$(version_field file_flags)" 0x0
    string_tables=$(version_field string_tables)
    check "one string table, US English in the Unicode code page" "${string_tables^^}" 040904B0
    first_string_table=${string_tables%%,*}
    check "translation US English, Unicode" "$(version_field translations)" 0x0409:1200
    while read -r name expected; do
        check "string $name" "$(version_field "string\\.$first_string_table\\.$name")" "$expected"
    done <<EOF
FileVersion $expected_version
ProductVersion $expected_version
InternalName VandrelServiceAgent.dll
OriginalFilename KelmOVServiceAgent.dll
EOF
else
    fail "version resource readable: $(cat "$work/objcopy.err" "$work/version.err" 2>/dev/null | head -n 1)"
fi

# Imports.
imports=$(sed -n 's/^[ \t]*DLL Name: //p' "$work/headers")
foreign=()
for imported in $imports; do
    allowed=0
    for pattern in "${system_dll_patterns[@]}"; do
        # shellcheck disable=SC2053  # the pattern is a glob on purpose
        if [[ ${imported,,} == ${pattern,,} ]]; then allowed=1; fi
    done
    if ((allowed == 0)); then foreign+=("$imported"); fi
done
if [[ -z $imports ]]; then
    fail "imports system DLLs only (no import table found)"
elif ((${#foreign[@]} == 0)); then
    ok "imports system DLLs only: $(paste -sd ' ' <<<"$imports")"
else
    fail "imports system DLLs only; not system DLLs: ${foreign[*]}"
fi

# What would stay in a host after FreeLibrary: a runtime that starts threads, takes TLS slots or adds exception
# handlers of its own (the POSIX threads emulation of the static runtime does all three).
lingering=()
for function in AddVectoredExceptionHandler AddVectoredContinueHandler SetUnhandledExceptionFilter TlsAlloc \
    FlsAlloc CreateThread _beginthread _beginthreadex; do
    if grep -qE "^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+$function\$" "$work/headers"; then
        lingering+=("$function")
    fi
done
if ((${#lingering[@]} == 0)); then
    ok "imports nothing that outlives FreeLibrary (threads, TLS slots, exception handlers)"
else
    fail "imports nothing that outlives FreeLibrary; imports ${lingering[*]}"
fi

# Hardening, and the symbols and DWARF in a debug file of their own beside the DLL.
debug_file=$dll.debug
if python3 "$repo_root/scripts/pe_hardening.py" "$dll" >"$work/hardening" 2>"$work/hardening.err"; then
    hardening_field() { sed -n "s/^$1=//p" "$work/hardening" | head -n 1; }
    dll_characteristics=$(hardening_field dll_characteristics)
    # IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA 0x20, DYNAMIC_BASE 0x40, NX_COMPAT 0x100.
    if (((dll_characteristics & 0x160) == 0x160)); then
        ok "ASLR with high-entropy addresses, and DEP: DllCharacteristics $dll_characteristics"
    else
        fail "ASLR with high-entropy addresses, and DEP (DllCharacteristics $dll_characteristics lacks some of 0x160)"
    fi
    check "no build time in the file header" "$(hardening_field time_stamp)" 0
    export_time=$(awk '/^Time\/Date stamp/ { print $3; exit }' "$work/exports")
    check "no build time in the export table" "$((16#${export_time:-ff}))" 0
    check "no symbol table" "$(hardening_field symbol_count)" 0
    check "no DWARF sections" "$(hardening_field debug_sections)" none
    check "names its debug file" "$(hardening_field debuglink)" "${debug_file##*/}"
    check "the debug file beside it is the one it names (CRC-32)" "$(hardening_field debug_file_crc)" \
        "$(hardening_field debuglink_crc)"
else
    fail "PE headers readable: $(head -n 1 "$work/hardening.err")"
fi
# The stack protector's failure routine is linked in only for code compiled to call it.
if [[ -f $debug_file ]] && "$nm" "$debug_file" >"$work/debug_symbols" 2>/dev/null &&
    grep -qE ' T __stack_chk_fail$' "$work/debug_symbols"; then
    ok "stack protection: its code calls __stack_chk_fail"
else
    fail "stack protection: no __stack_chk_fail among the symbols of ${debug_file##*/}"
fi

# Build paths: sources name themselves by their path in the tree, never by where the tree was (here or elsewhere).
strings -a "$dll" >"$work/strings"
strings -a -e l "$dll" >>"$work/strings"
grep -F -e "$repo_root/" -e /VandrelServiceAgent/ "$work/strings" >"$work/build_paths" || true
if [[ ! -s $work/build_paths ]]; then
    ok "holds no path of the source tree"
else
    fail "holds no path of the source tree; found $(wc -l <"$work/build_paths"), such as $(head -n 1 "$work/build_paths")"
fi

if ((failures > 0)); then
    echo "$failures check(s) failed for $dll"
    exit 1
fi
echo "all checks passed for $dll"
