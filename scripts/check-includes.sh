#!/usr/bin/env bash
# Fails when a file under src/ includes one from a layer it may not reach
# (scripts/layers.txt), when a folder of a layer whose folders stay apart
# includes a file of another folder of that layer, when a file sits in a
# folder no layer names, or when
# a header outside platform/gtk/ includes a toolkit header (GTK, GDK, GLib,
# GIO, WebKit, JavaScriptCore, the indicator library).
#
#   scripts/check-includes.sh [src-dir] [layers-file]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
src=${1:-$root/src}
layers=${2:-$root/scripts/layers.txt}
[ -d "$src" ] || { echo "check-includes: no source folder $src" >&2; exit 2; }
[ -f "$layers" ] || { echo "check-includes: no layers list $layers" >&2; exit 2; }

declare -A layer_of_folder=() allowed=() apart=()
while IFS= read -r line; do
  line=${line%%#*}
  [[ $line =~ ^[[:space:]]*$ ]] && continue
  if ! [[ $line =~ ^[[:space:]]*([a-z_]+):([^|]*)\|([^|]*)(\|[[:space:]]*(apart)?[[:space:]]*)?$ ]]; then
    echo "check-includes: $layers: cannot read the line: $line" >&2
    exit 2
  fi
  name=${BASH_REMATCH[1]}
  allowed[$name]=" $name ${BASH_REMATCH[3]} "
  [ -n "${BASH_REMATCH[5]}" ] && apart[$name]=1
  for folder in ${BASH_REMATCH[2]}; do layer_of_folder[$folder]=$name; done
done <"$layers"

# The longest listed folder (or file) of a path relative to src/.
folder_of() {
  local p=$1
  while :; do
    if [ -n "${layer_of_folder[$p]:-}" ]; then echo "$p"; return; fi
    [[ $p == */* ]] || return 0
    p=${p%/*}
  done
}

# The layer of a path relative to src/: that of its longest listed folder.
layer_of() {
  local f
  f=$(folder_of "$1")
  [ -n "$f" ] && echo "${layer_of_folder[$f]}"
  return 0
}

toolkit='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(gtk|gdk|glib|gio|gobject|webkit2?|webkit2gtk|JavaScriptCore|jsc|libayatana-appindicator|libappindicator)[^>]*>'
failures=0
fail() { echo "$1" >&2; failures=$((failures + 1)); }

while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  from_folder=$(folder_of "$rel")
  from=${from_folder:+${layer_of_folder[$from_folder]}}
  if [ -z "$from" ]; then
    fail "src/$rel: its folder is on no line of scripts/layers.txt; add it to its layer"
    continue
  fi
  while IFS=: read -r lineno text; do
    [[ $text =~ \"([^\"]+)\" ]] || continue
    target=${BASH_REMATCH[1]}
    # Includes are written from src/; one that names no listed folder is
    # looked up beside the including file.
    to_folder=$(folder_of "$target")
    if [ -z "$to_folder" ] && [[ $rel == */* ]]; then to_folder=$(folder_of "${rel%/*}/$target"); fi
    [ -z "$to_folder" ] && continue
    to=${layer_of_folder[$to_folder]}
    if [[ ${allowed[$from]} != *" $to "* ]]; then
      fail "src/$rel:$lineno: the $from layer includes \"$target\" from the $to layer, which it may not (scripts/layers.txt)"
    elif [ "$to" = "$from" ] && [ -n "${apart[$from]:-}" ] && [ "$to_folder" != "$from_folder" ]; then
      fail "src/$rel:$lineno: $from_folder/ includes \"$target\" from $to_folder/; the folders of the $from layer stay apart (scripts/layers.txt)"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
  if [[ $rel == *.h || $rel == *.hpp ]] && [ "$(layer_of "$rel")" != gtk ]; then
    while IFS=: read -r lineno text; do
      fail "src/$rel:$lineno: a header outside platform/gtk/ includes a toolkit header: ${text#"${text%%[![:space:]]*}"}"
    done < <(grep -nE "$toolkit" "$file" || true)
  fi
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.in' \) -print0 | sort -z)

if [ "$failures" -gt 0 ]; then
  echo "check-includes: $failures include(s) break the order of scripts/layers.txt" >&2
  exit 1
fi
echo "check-includes: every include under src/ follows scripts/layers.txt"
