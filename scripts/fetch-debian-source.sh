#!/usr/bin/env bash
# Unpacks Debian's source package PACKAGE into the directory DEST and checks that it holds FILE
# (a path relative to the package's top directory). Uses a private apt configuration with one
# deb-src entry for the main suite, so the machine's own package sources and lists stay as they
# are. Does nothing when DEST holds FILE already; DEST appears only complete (unpacked beside
# it, then moved into place).
#   scripts/fetch-debian-source.sh PACKAGE DEST FILE
set -euo pipefail
package=${1:?usage: fetch-debian-source.sh PACKAGE DEST FILE}
dest=${2:?usage: fetch-debian-source.sh PACKAGE DEST FILE}
file=${3:?usage: fetch-debian-source.sh PACKAGE DEST FILE}
if [ -f "$dest/$file" ]; then
  exit 0
fi
mirror=${KAZ_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")

parent=$(dirname "$dest")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.$package-source.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts"
echo "deb-src $mirror $suite main" >"$work/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache=$work/cache"
  -o "APT::Sandbox::User=$(id -un)"
  -q
)
apt-get "${apt_options[@]}" update >/dev/null
(cd "$work" && apt-get "${apt_options[@]}" source --only-source "$package" >/dev/null)
src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "$package-*" | head -n 1)
if [ -z "$src" ] || [ ! -f "$src/$file" ]; then
  echo "fetch-debian-source: no $file in the $package source package" >&2
  exit 1
fi
rm -rf "$dest"
mv "$src" "$dest"
