# Sourced by the scripts that run the Windows build under Wine: the project's
# prefix (made on first use) and cmake/wine.env (debug output off, no Mono or
# Gecko prompts), the same environment CTest gives the tests under Wine.
# A WINEPREFIX already set is kept.
_pcx_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$_pcx_root/build/windows/wineprefix}
while IFS= read -r _pcx_setting; do
    case "$_pcx_setting" in
    [A-Za-z_]*=*) export "$_pcx_setting" ;;
    esac
done <"$_pcx_root/cmake/wine.env"
unset _pcx_root _pcx_setting
if [ ! -d "$WINEPREFIX" ]; then
    echo "== making the Wine prefix $WINEPREFIX" >&2
    wineboot --init >/dev/null 2>&1
fi
