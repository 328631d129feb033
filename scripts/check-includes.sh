#!/usr/bin/env bash
# Fails when a file under src/ includes one from a layer it may not reach
# (scripts/layers.txt), when a folder of a layer whose folders stay apart
# includes a file of another folder of that layer, when a file reaches out
# of src/ by a relative path (the tests' doubles live in tests/ and must
# never be built into the product), when a file sits in a folder no layer
# names, or when
# a header outside platform/gtk/ includes a toolkit header (GTK, GDK, GLib,
# GIO, WebKit, JavaScriptCore, the indicator library).
#
#   scripts/check-includes.sh [src-dir] [layers-file]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
src=${1:-$root/src}
layers=${2:-$root/scripts/layers.txt}
[ -d "$src" ] || { echo "check-includes: no source folder $src" >&2; exit 2; }
src=$(cd "$src" && pwd)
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

# The functions below answer in a variable rather than on standard output:
# the check calls them for every include, and a subshell each time doubled
# its run.

# The longest listed folder (or file) of a path relative to src/, in
# `folder` (empty when none is listed).
folder_of() {
  local p=$1
  folder=
  while :; do
    if [ -n "${layer_of_folder[$p]:-}" ]; then folder=$p; return 0; fi
    [[ $p == */* ]] || return 0
    p=${p%/*}
  done
}

# A path relative to src/ for `path` (absolute), its "." and ".." folded, in
# `relative`; empty when it lies outside src/.
src_relative() {
  local part parts out=()
  IFS=/ read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    case $part in
      '' | .) ;;
      ..) [ ${#out[@]} -gt 0 ] && unset 'out[${#out[@]}-1]' ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  local joined="/${out[*]}"
  relative=
  [[ $joined == "$src"/* ]] && relative=${joined#"$src"/}
  return 0
}

# Whether an include beside `rel` names a path that leaves src/ (and does
# not come back into it).
leaves_src() {
  local rel=$1 target=$2 dir=
  [[ $target == *..* ]] || return 1
  [[ $rel == */* ]] && dir=${rel%/*}
  src_relative "$src/${dir:+$dir/}$target"
  [ -z "$relative" ]
}

# The file under src/ an include names, as the compiler finds it, in
# `resolved`: beside the including file first, then from src/. Where neither
# file is there, a path from src/ that names a listed folder wins, as the
# build's include path would take it.
included_path() {
  local rel=$1 target=$2 beside from_src dir=
  [[ $rel == */* ]] && dir=${rel%/*}
  src_relative "$src/${dir:+$dir/}$target"
  beside=$relative
  src_relative "$src/$target"
  from_src=$relative
  resolved=$beside
  if [ -n "$beside" ] && [ -e "$src/$beside" ]; then return 0; fi
  if [ -n "$from_src" ] && [ -e "$src/$from_src" ]; then resolved=$from_src; return 0; fi
  if [ -n "$from_src" ]; then
    folder_of "$from_src"
    [ -n "$folder" ] && resolved=$from_src
  fi
  return 0
}

toolkit='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(gtk|gdk|glib|gio|gobject|webkit2?|webkit2gtk|JavaScriptCore|jsc|libayatana-appindicator|libappindicator)[^>]*>'
failures=0
fail() { echo "$1" >&2; failures=$((failures + 1)); }

while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  folder_of "$rel"
  from_folder=$folder
  from=${from_folder:+${layer_of_folder[$from_folder]}}
  if [ -z "$from" ]; then
    fail "src/$rel: its folder is on no line of scripts/layers.txt; add it to its layer"
    continue
  fi
  while IFS=: read -r lineno text; do
    [[ $text =~ \"([^\"]+)\" ]] || continue
    target=${BASH_REMATCH[1]}
    if leaves_src "$rel" "$target"; then
      fail "src/$rel:$lineno: includes \"$target\" from outside src/, which the product may not"
      continue
    fi
    included_path "$rel" "$target"
    to_folder=
    if [ -n "$resolved" ]; then
      folder_of "$resolved"
      to_folder=$folder
    fi
    [ -z "$to_folder" ] && continue
    to=${layer_of_folder[$to_folder]}
    if [[ ${allowed[$from]} != *" $to "* ]]; then
      fail "src/$rel:$lineno: the $from layer includes \"$target\" from the $to layer, which it may not (scripts/layers.txt)"
    elif [ "$to" = "$from" ] && [ -n "${apart[$from]:-}" ] && [ "$to_folder" != "$from_folder" ]; then
      fail "src/$rel:$lineno: $from_folder/ includes \"$target\" from $to_folder/; the folders of the $from layer stay apart (scripts/layers.txt)"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
  if [[ $rel == *.h || $rel == *.hpp ]] && [ "$from" != gtk ]; then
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
