#!/usr/bin/env bash
# Installs the Debian packages given as arguments when any of them is missing. Only what is named:
# recommended packages are left out (Debian's npm alone would pull in some 350 more).
set -euo pipefail
missing=()
for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
((${#missing[@]})) || exit 0
echo "packages: installing ${missing[*]} from Debian (about a minute)" >&2
export DEBIAN_FRONTEND=noninteractive
install() { apt-get install -y -q --no-install-recommends "${missing[@]}" >&2; }
install || { apt-get update -q >&2 && install; }
