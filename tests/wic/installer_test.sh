#!/usr/bin/env bash
# The Windows Installer package under Wine's msiexec, in a fresh prefix made
# here: install, an upgrade to a later version, uninstall. After install a
# plain WIC client of each architecture decodes a PCX and a DCX file and
# another program's values are still its own; after uninstall no decoder is
# found, no file is left and the registry is the one before install.
#
#   installer_test.sh PREFIX SAMPLES MSI NEXT_MSI NEXT_VERSION WICCONV...
#
# WINEARCH=win32 in the environment makes a 32-bit prefix (32-bit Windows);
# X86_MSI names the 32-bit Windows package, which a 64-bit prefix must refuse.
set -uo pipefail
prefix=$1 samples=$2 msi=$3 next_msi=$4 next_version=$5
shift 5
wicconvs=("$@")

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

rm -rf "$prefix"
wineboot --init >/dev/null 2>&1 </dev/null || { echo "FAIL: wineboot"; exit 1; }
wineserver -w
win64=0
[ -d "$prefix/drive_c/windows/syswow64" ] && win64=1
views=(32)
[ $win64 = 1 ] && views=(64 32)

# reg.exe of the prefix in a view: a value's data, or "<none>".
value() {  # view key name ("" for the default)
    local out
    if [ -z "$3" ]; then
        out=$(wine reg query "$2" /ve /reg:"$1" 2>/dev/null </dev/null)
    else
        out=$(wine reg query "$2" /v "$3" /reg:"$1" 2>/dev/null </dev/null)
    fi
    out=$(printf '%s\n' "$out" | tr -d '\r' | grep -m1 'REG_' | sed 's/.*REG_[A-Z_]*    //')
    echo "${out:-<none>}"
}
expect_value() {  # what view key name expected
    local got
    got=$(value "$2" "$3" "$4")
    if [ "$got" = "$5" ]; then ok "$1"; else fail "$1: $3 [$4] is '$got', not '$5'"; fi
}

# What the package may touch, both views, as reg.exe exports it; the
# registration's own trees are the first four.
trees=('HKLM\Software\Classes' 'HKLM\Software\Microsoft\Windows\CurrentVersion\Explorer\KindMap'
       'HKLM\Software\Microsoft\Windows Photo Viewer' 'HKLM\Software\Microsoft\Windows\CurrentVersion\PropertySystem'
       'HKLM\Software\pcxread' 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall')
snapshot() {  # file [number of trees]
    : >"$1"
    local v t i=0
    for v in "${views[@]}"; do
        for t in "${trees[@]:0:${2:-${#trees[@]}}}"; do
            i=$((i + 1))
            echo "== $v $t" >>"$1"
            if wine reg export "$t" "$prefix/snap.reg" /reg:"$v" /y >/dev/null 2>&1 </dev/null; then
                # Less Windows Installer's own record of products, of which
                # Wine's msiexec leaves empty keys.
                iconv -f UTF-16 -t UTF-8 "$prefix/snap.reg" | tr -d '\r' |
                    awk '/^\[/ { skip = $0 ~ /^\[HKEY_LOCAL_MACHINE\\Software\\Classes\\Installer(\]|\\)/ } !skip' >>"$1"
            else
                echo "(absent)" >>"$1"
            fi
        done
    done
    rm -f "$prefix/snap.reg"
}

label() { awk -F/ '{ print $(NF-2) "/" $(NF-1) "/" $NF }' <<<"$1"; }
# Each client decodes both kinds of file, or (after uninstall) finds no decoder.
decode_all() {  # expect: "decodes" or "none"
    local c f out rc
    for c in "${wicconvs[@]}"; do
        for f in pages.dcx rgb24.pcx; do
            rm -f "$prefix"/out*.png
            out=$(wine "$c" "$samples/$f" "$prefix/out.png" 2>&1 </dev/null)
            rc=$?
            if [ "$1" = decodes ]; then
                if [ $rc = 0 ] && grep -q "decoded by PCX/DCX Decoder (pcxread)" <<<"$out" &&
                   { [ -f "$prefix/out.png" ] || [ -f "$prefix/out-003.png" ]; }; then
                    ok "$(label "$c") decodes $f"
                else
                    fail "$c on $f: rc $rc: $out"
                fi
            else
                # WINCODEC_ERR_COMPONENTNOTFOUND
                if [ $rc != 0 ] && grep -q "0x88982F50" <<<"$out"; then
                    ok "$(label "$c") finds no decoder for $f"
                else
                    fail "$c on $f after uninstall: rc $rc: $out"
                fi
            fi
        done
    done
}

notified() {  # log what
    if grep -aq "Action ended .*PcxNotifyShell. Return value 1" "$1"; then
        ok "the shell is told after $2"
    else
        fail "no PcxNotifyShell in the log of $2"
    fi
}

classes='HKLM\Software\Classes'
clsid='{D73814DB-4F1B-4440-9C75-713727711D83}'
thumb='ShellEx\{e357fccd-a995-4576-b01f-234630154e96}'
foreign='{0F0F0F0F-1111-2222-3333-444444444444}'
sys=${views[0]}

# Another program's values, set before install.
wine reg add "$classes\\.pcx" /ve /d UserPaint.pcx /f /reg:$sys >/dev/null 2>&1 </dev/null
wine reg add "$classes\\.pcx" /v "Content Type" /d image/pcx /f /reg:$sys >/dev/null 2>&1 </dev/null
wine reg add "$classes\\SystemFileAssociations\\.dcx\\$thumb" /ve /d "$foreign" /f /reg:$sys >/dev/null 2>&1 </dev/null
# KindMap as Windows has it, never empty (an empty key that loses the
# package's values goes with them).
wine reg add 'HKLM\Software\Microsoft\Windows\CurrentVersion\Explorer\KindMap' /v .jpg /d picture /f /reg:$sys \
    >/dev/null 2>&1 </dev/null
snapshot "$prefix-before.txt"
decode_all none

if [ -n "${X86_MSI:-}" ]; then
    wine msiexec /i "$X86_MSI" /qn </dev/null
    rc=$?
    wineserver -w
    snapshot "$prefix-refused.txt"
    if [ $rc != 0 ] && diff -q "$prefix-before.txt" "$prefix-refused.txt" >/dev/null &&
       [ ! -e "$prefix/drive_c/Program Files (x86)/pcxread WIC decoder" ]; then
        ok "$(basename "$X86_MSI") refuses 64-bit Windows (msiexec: $rc) and changes nothing"
    else
        fail "$(basename "$X86_MSI") on 64-bit Windows: msiexec $rc"
    fi
fi

wine msiexec /i "$msi" /qn /l*v "$prefix/install.log" </dev/null
rc=$?
[ $rc = 0 ] && ok "msiexec /i $(basename "$msi")" || fail "msiexec /i: $rc"
notified "$prefix/install.log" install
pf64="$prefix/drive_c/Program Files/pcxread WIC decoder"
pf32="$prefix/drive_c/Program Files (x86)/pcxread WIC decoder"
[ $win64 = 1 ] || pf32="$prefix/drive_c/Program Files/pcxread WIC decoder"
for f in pcxwic.dll pcxread.dll; do
    [ -f "$pf32/$f" ] && ok "32-bit $f installed" || fail "no $pf32/$f"
    if [ $win64 = 1 ]; then
        [ -f "$pf64/$f" ] && ok "64-bit $f installed" || fail "no $pf64/$f"
    fi
done
if [ $win64 = 1 ]; then
    expect_value "64-bit class" 64 "$classes\\CLSID\\$clsid\\InprocServer32" "" \
        'C:\Program Files\pcxread WIC decoder\pcxwic.dll'
    expect_value "32-bit class" 32 "$classes\\CLSID\\$clsid\\InprocServer32" "" \
        'C:\Program Files (x86)\pcxread WIC decoder\pcxwic.dll'
else
    expect_value "class" 32 "$classes\\CLSID\\$clsid\\InprocServer32" "" \
        'C:\Program Files\pcxread WIC decoder\pcxwic.dll'
fi
expect_value "pattern as binary" ${views[-1]} "$classes\\CLSID\\$clsid\\Patterns\\5" Pattern B168DE3A
expect_value ".dcx Content Type" $sys "$classes\\.dcx" "Content Type" image/x-dcx
expect_value ".pcx PerceivedType" $sys "$classes\\.pcx" PerceivedType image
expect_value "thumbnails under SystemFileAssociations" $sys "$classes\\SystemFileAssociations\\.pcx\\$thumb" "" \
    '{C7657C4A-9F68-40fa-A4DF-96BC08EB3551}'
expect_value "KindMap" $sys 'HKLM\Software\Microsoft\Windows\CurrentVersion\Explorer\KindMap' .dcx picture
expect_value "Photo Viewer" $sys 'HKLM\Software\Microsoft\Windows Photo Viewer\Capabilities\FileAssociations' .pcx \
    PhotoViewer.FileAssoc.Tiff
expect_value "the user's program kept" $sys "$classes\\.pcx" "" UserPaint.pcx
expect_value "another program's Content Type kept" $sys "$classes\\.pcx" "Content Type" image/pcx
expect_value "another program's thumbnail handler kept" $sys "$classes\\SystemFileAssociations\\.dcx\\$thumb" "" \
    "$foreign"
decode_all decodes
snapshot "$prefix-msi.txt" 4

# The later version replaces this one: one product, the later version.
wine msiexec /i "$next_msi" /qn /l*v "$prefix/upgrade.log" </dev/null
rc=$?
[ $rc = 0 ] && ok "msiexec /i $(basename "$next_msi") (upgrade)" || fail "msiexec /i (upgrade): $rc"
products=$(wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:$sys 2>/dev/null \
               </dev/null | tr -d '\r' | grep -c 'DisplayName    REG_SZ    pcxread WIC decoder')
[ "$products" = 1 ] && ok "one product after the upgrade" || fail "$products products after the upgrade"
versions=$(wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /v DisplayVersion \
               /reg:$sys 2>/dev/null </dev/null | tr -d '\r' | grep -c "REG_SZ    $next_version")
[ "$versions" = 1 ] && ok "version $next_version installed" || fail "version $next_version not installed"
expect_value ".pcx PerceivedType after the upgrade" $sys "$classes\\.pcx" PerceivedType image
expect_value "another program's Content Type kept by the upgrade" $sys "$classes\\.pcx" "Content Type" image/pcx
expect_value "another program's thumbnail handler kept by the upgrade" $sys \
    "$classes\\SystemFileAssociations\\.dcx\\$thumb" "" "$foreign"
decode_all decodes

wine msiexec /x "$next_msi" /qn /l*v "$prefix/uninstall.log" </dev/null
rc=$?
[ $rc = 0 ] && ok "msiexec /x" || fail "msiexec /x: $rc"
wineserver -w
notified "$prefix/uninstall.log" uninstall
decode_all none
[ ! -e "$pf32" ] && [ ! -e "$pf64" ] && ok "no file left" || fail "files left: $(ls "$pf32" "$pf64" 2>/dev/null)"
snapshot "$prefix-after.txt"
if diff -u "$prefix-before.txt" "$prefix-after.txt"; then
    ok "the registry is the one before install"
else
    fail "the registry differs from the one before install"
fi

# The package's rows are the table DllRegisterServer writes: the DLLs where
# the package puts them, registered by regsvr32, give the registry that the
# package gave (less the DLLs' record of what they set).
regsvr32s=("C:\\windows\\system32\\regsvr32.exe")
dirs=("$pf32")
if [ $win64 = 1 ]; then
    regsvr32s=("C:\\windows\\system32\\regsvr32.exe" "C:\\windows\\syswow64\\regsvr32.exe")
    dirs=("$pf64" "$pf32")
fi
dlls=("$(dirname "${wicconvs[0]}")")
[ $win64 = 1 ] && dlls+=("$(dirname "${wicconvs[1]}")")
for i in "${!dirs[@]}"; do
    mkdir -p "${dirs[$i]}"
    cp "${dlls[$i]}/pcxwic.dll" "${dlls[$i]}/pcxread.dll" "${dirs[$i]}/"
    wine "${regsvr32s[$i]}" /s "$(wine winepath -w "${dirs[$i]}/pcxwic.dll" 2>/dev/null </dev/null | tr -d '\r')" \
        </dev/null || fail "regsvr32 ${dirs[$i]}/pcxwic.dll"
done
snapshot "$prefix-regsvr32.txt" 4
without_record() {  # the DLL's record value, a REG_MULTI_SZ over continued lines
    awk '/^"pcxwic\.Record"=/ { skip = 1 } skip { if ($0 !~ /\\$/) skip = 0; next } 1' "$1"
}
if diff -u "$prefix-msi.txt" <(without_record "$prefix-regsvr32.txt"); then
    ok "the package wrote what DllRegisterServer writes"
else
    fail "the package's registry differs from DllRegisterServer's"
fi
for i in "${!dirs[@]}"; do
    wine "${regsvr32s[$i]}" /s /u "$(wine winepath -w "${dirs[$i]}/pcxwic.dll" 2>/dev/null </dev/null | tr -d '\r')" \
        </dev/null || fail "regsvr32 /u ${dirs[$i]}/pcxwic.dll"
    rm -rf "${dirs[$i]}"
done

echo "$failures failure(s)"
[ $failures = 0 ]
