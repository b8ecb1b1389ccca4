#!/usr/bin/env bash
# wine-dress.sh PREFIX
# Makes the windows of the 32-bit Wine prefix PREFIX look like windows on
# Xvfb, which has no window manager: Wine draws their captions and frames
# itself (X11 Driver "Decorated" = N), with its own Marlett (the caption
# buttons) and Tahoma (the dialog font), which Debian's Wine does not find by
# itself. Once per prefix (marker file .zeph-dressed); copies of a dressed
# prefix are dressed. wine-run.sh calls it for the prepared prefix.
set -uo pipefail
prefix=$1
[ -f "$prefix/.zeph-dressed" ] && exit 0
if [ -d /usr/share/wine/fonts ]; then
    cp -f /usr/share/wine/fonts/*.ttf "$prefix/drive_c/windows/Fonts/" 2>/dev/null
fi
export WINEARCH=win32 WINEDEBUG=-all WINEPREFIX=$prefix
unset DISPLAY
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1 ||
    { echo "wine-dress.sh: the prefix $prefix took no settings" >&2; exit 1; }
wineserver -w
touch "$prefix/.zeph-dressed"
