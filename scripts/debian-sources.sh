#!/usr/bin/env bash
# debian-sources.sh DEST PACKAGE...
# Fetches Debian's source packages of the libraries the Windows build compiles
# itself (Debian has no mingw build of them) and unpacks each, Debian's patches
# applied, into DEST/PACKAGE. Prints nothing and fetches nothing for a package
# already unpacked. Needs a deb-src entry (scripts/install-deps.sh adds one).
set -euo pipefail
dest=$1
shift
mkdir -p "$dest"
cd "$dest"
for pkg in "$@"; do
    [ -f "$pkg/.unpacked" ] && continue
    rm -rf "$pkg" "$pkg.tmp"
    mkdir "$pkg.tmp"
    (
        cd "$pkg.tmp"
        apt-get source --download-only -qq "$pkg" >/dev/null 2>apt.err || {
            cat apt.err >&2
            echo "debian-sources.sh: apt-get source $pkg failed (is there a deb-src entry? run scripts/install-deps.sh)" >&2
            exit 1
        }
        dsc=$(ls ./*.dsc | head -n 1)
        dpkg-source --no-check -x "$dsc" src >/dev/null
    )
    mv "$pkg.tmp/src" "$pkg"
    rm -rf "$pkg.tmp"
    touch "$pkg/.unpacked"
done
