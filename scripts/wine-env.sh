# Sourced by the scripts that run the Windows build under Wine: the project's
# prefix (made on first use), debug output off, no Mono or Gecko prompts.
# A WINEPREFIX already set is kept.
export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/windows/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -d "$WINEPREFIX" ]; then
    echo "== making the Wine prefix $WINEPREFIX" >&2
    wineboot --init >/dev/null 2>&1
fi
