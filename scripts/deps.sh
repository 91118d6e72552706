#!/usr/bin/env bash
# Installs the Debian packages that are missing from the lists named on the
# command line (build, test, bench, fuzz). Does nothing, quickly, when
# everything is there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()
for list in "$@"; do
  while read -r line; do
    line=${line%%#*}
    [ -n "${line// /}" ] || continue
    if [[ $line == \?* ]]; then
      read -r cmd pkgs <<<"${line#\?}"
      command -v "$cmd" >/dev/null 2>&1 && continue
      for p in $pkgs; do missing+=("$p"); done
      continue
    fi
    for p in $line; do
      if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
      fi
    done
  done <"$here/packages-$list.txt"
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
