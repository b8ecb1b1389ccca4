#!/usr/bin/env bash
# Installs the Debian packages of deps/debian-packages.txt that are missing.
# For the Windows build it also adds the i386 architecture (Wine's 32-bit
# side) and a deb-src entry beside each Debian deb entry, so that
# scripts/debian-sources.sh can fetch Debian's source packages.
# Installing needs root, or sudo; without either (or when apt-get fails) it
# names what is missing, prints the command to run and exits non-zero.
# Runs apt-get update at most once, and only when something is missing.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

list=deps/debian-packages.txt

wanted() {
    sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$'
}

# One line per wanted package that is not fully installed: its name, and
# dpkg's state when dpkg knows it (a package left half-way by an interrupted
# install shows as "unpacked", "half-configured", ...).
not_installed() {
    local pkg status
    while read -r pkg; do
        status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)
        case "$status" in
        *" installed") ;;
        "" | *" not-installed" | *" config-files") echo "$pkg" ;;
        *) echo "$pkg ${status##* }" ;;
        esac
    done < <(wanted)
}

refresh() {
    mapfile -t lines < <(not_installed)
    missing=() unfinished=()
    local line
    for line in "${lines[@]}"; do
        missing+=("${line%% *}")
        [ "$line" != "${line%% *}" ] && unfinished+=("$line")
    done
}

# explain WHY: what to run by hand, then exit 1.
explain() {
    {
        echo "install-deps.sh: $1"
        echo "missing Debian packages: ${missing[*]}"
        if [ ${#unfinished[@]} -gt 0 ]; then
            echo "left unfinished by an earlier install (package state): ${unfinished[*]}"
            echo "finish those first, as root:  dpkg --configure -a"
        fi
        echo "install them as root (or with sudo in front of each command):"
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
    } >&2
    exit 1
}

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
    echo "install-deps.sh: dpkg-query or apt-get not found: this script installs Debian packages." >&2
    echo "install the packages listed in $list with your system's package manager." >&2
    exit 1
fi

# Source entries: one deb-src stanza per deb stanza of Debian's own sources
# file; none when some deb-src entry is already enabled.
deb_src_file=/etc/apt/sources.list.d/zeph-deb-src.sources
has_deb_src() {
    grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/
}
make_deb_src() {
    local from=/etc/apt/sources.list.d/debian.sources
    if [ -f "$from" ]; then
        sed -n '/^Types:/,$p' "$from" | sed -e 's/^Types:.*/Types: deb-src/'
    elif [ -f /etc/apt/sources.list ]; then
        grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /'
    fi
}

need_i386=0
if wanted | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
    need_i386=1
fi
need_src=0
has_deb_src || need_src=1

refresh
[ ${#missing[@]} -eq 0 ] && [ $need_i386 -eq 0 ] && [ $need_src -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 ||
        explain "installing packages needs root or sudo; this user is not root and sudo is not installed"
    # sudo may ask for a password only where someone can type it.
    if ! sudo -n true 2>/dev/null && ! [ -t 0 ]; then
        explain "installing packages needs root; sudo wants a password and there is no terminal to ask for it"
    fi
    sudo=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
if [ $need_i386 -eq 1 ]; then
    echo "adding the i386 architecture (32-bit Wine)"
    "${sudo[@]}" dpkg --add-architecture i386 || explain "dpkg --add-architecture i386 failed"
fi
if [ $need_src -eq 1 ]; then
    entries=$(make_deb_src)
    if [ -n "$entries" ]; then
        echo "adding deb-src entries ($deb_src_file)"
        if [ ${#sudo[@]} -eq 0 ]; then
            printf '%s\n' "$entries" >"$deb_src_file"
        else
            printf '%s\n' "$entries" | sudo tee "$deb_src_file" >/dev/null
        fi || explain "could not write $deb_src_file"
    else
        echo "install-deps.sh: no Debian deb entry found to mirror as deb-src; the Windows build cannot fetch sources" >&2
    fi
fi
if [ ${#missing[@]} -eq 0 ]; then
    "${sudo[@]}" apt-get update -qq || explain "apt-get update failed"
    exit 0
fi
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq ||
    explain "apt-get update failed (no permission to lock apt's files, or the package index is unreachable); nothing was installed"
if ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    before=("${missing[@]}")
    refresh
    [ ${#missing[@]} -eq 0 ] && exit 0
    done_now=()
    for pkg in "${before[@]}"; do
        [[ " ${missing[*]} " == *" $pkg "* ]] || done_now+=("$pkg")
    done
    [ ${#done_now[@]} -gt 0 ] && echo "install-deps.sh: installed before apt-get failed: ${done_now[*]}" >&2
    explain "apt-get install failed"
fi
refresh
[ ${#missing[@]} -eq 0 ] || explain "apt-get install reported success, yet these are still missing"
