#!/usr/bin/env bash
# Unpacks Debian's source package PACKAGE into the directory DEST and checks that it holds FILE
# (a path relative to the package's top directory). Uses a private apt configuration with one
# deb-src entry for the main suite, so the machine's own package sources and lists stay as they
# are. The archive is the one the machine's apt sources name for that suite with the component
# main (one-line entries in sources.list and sources.list.d/*.list, deb822 stanzas in
# sources.list.d/*.sources), with the key file its entry names; KAZ_DEBIAN_MIRROR overrides it.
# Does nothing when DEST holds FILE already; DEST appears only complete (unpacked beside it,
# then moved into place).
#   scripts/fetch-debian-source.sh PACKAGE DEST FILE
set -euo pipefail
package=${1:?usage: fetch-debian-source.sh PACKAGE DEST FILE}
dest=${2:?usage: fetch-debian-source.sh PACKAGE DEST FILE}
# apt takes the paths of its private configuration below as absolute.
dest=$(realpath -m "$dest")
file=${3:?usage: fetch-debian-source.sh PACKAGE DEST FILE}
if [ -f "$dest/$file" ]; then
  exit 0
fi
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")

# Prints "URI<tab>KEYFILE" of the first enabled deb or deb-src entry of the machine's apt
# sources for $suite with the component main; KEYFILE is empty when the entry names none.
apt_archive() {
  local list=/etc/apt/sources.list parts=/etc/apt/sources.list.d/
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d 2>/dev/null)"
  local files=()
  [ -f "$list" ] && files+=("$list")
  local f
  for f in "$parts"/*.list; do [ -f "$f" ] && files+=("$f"); done
  local found=
  if [ ${#files[@]} -gt 0 ]; then
    found=$(awk -v suite="$suite" '
    /^[[:space:]]*#/ { next }
    $1 == "deb" || $1 == "deb-src" {
      i = 2; key = ""
      if ($2 ~ /^\[/) {  # [ option=value ... ]
        options = ""
        for (; i <= NF; i++) { options = options " " $i; if ($i ~ /\]$/) { i++; break } }
        if (match(options, /signed-by=[^] ]+/)) key = substr(options, RSTART + 10, RLENGTH - 10)
      }
      if ($(i + 1) != suite) next
      for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i "\t" key; exit }
    }' "${files[@]}")
  fi
  for f in "$parts"/*.sources; do
    [ -n "$found" ] && break
    [ -f "$f" ] || continue
    found=$(awk -v suite="$suite" '
      function stanza(   n, s, c, u, a, b) {
        if (types ~ /(^|[ \t])deb(-src)?([ \t]|$)/ && tolower(enabled) != "no") {
          n = split(suites, s); split(uris, u)
          for (a = 1; a <= n; a++) if (s[a] == suite) {
            m = split(components, c)
            for (b = 1; b <= m; b++) if (c[b] == "main") { print u[1] "\t" (key ~ /^\// ? key : ""); found = 1; exit }
          }
        }
        types = uris = suites = components = key = enabled = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { stanza(); next }
      /^[ \t]/ { next }  # continuation of a field (an inline key): not a key file
      {
        name = tolower(substr($0, 1, index($0, ":") - 1)); value = substr($0, index($0, ":") + 1)
        gsub(/^[ \t]+|[ \t]+$/, "", value)
        if (name == "types") types = value; else if (name == "uris") uris = value
        else if (name == "suites") suites = value; else if (name == "components") components = value
        else if (name == "signed-by") key = value; else if (name == "enabled") enabled = value
      }
      END { if (!found) stanza() }' "$f")
  done
  printf '%s' "$found"
}

key=
if [ -n "${KAZ_DEBIAN_MIRROR:-}" ]; then
  mirror=$KAZ_DEBIAN_MIRROR
else
  archive=$(apt_archive)
  mirror=${archive%%$'\t'*}
  key=${archive#*$'\t'}
  if [ -z "$mirror" ]; then
    echo "fetch-debian-source: the apt sources name no archive for $suite main; set KAZ_DEBIAN_MIRROR" >&2
    exit 1
  fi
fi

parent=$(dirname "$dest")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.$package-source.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts"
if [ -n "$key" ]; then
  echo "deb-src [signed-by=$key] $mirror $suite main" >"$work/sources.list"
else
  echo "deb-src $mirror $suite main" >"$work/sources.list"
fi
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
