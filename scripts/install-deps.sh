#!/usr/bin/env bash
# Installs the Debian packages of deps/debian-packages.txt that are missing.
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

refresh
[ ${#missing[@]} -eq 0 ] && exit 0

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

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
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
