#!/usr/bin/env bash
# Installs a build into a temporary prefix, staged through DESTDIR as a
# packager does, and checks what the desktop and a terminal find there: the
# layout, the desktop entry and the software centre's description against the
# freedesktop validators, the manual page and the shell completion against the
# tool's own help, and the installed command-line tool reading a PDF from
# another directory, with its PDF module and brand profile found from the
# installed layout only.
#   install_test.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
id=com.tarnwick.documents
prefix=/opt/tarnwick
DESTDIR="$tmp/stage" cmake --install "$build" --prefix "$prefix" >/dev/null
root="$tmp/stage$prefix"

# ---- layout ----
stray=$(cd "$tmp/stage" && find . -mindepth 1 -not -path ".$prefix/*" -not -type d)
[[ -z $stray ]] || fail "installed outside the prefix: $stray"
[[ $(ls "$root/bin") == $'tarnwick-cli\ntarnwick-documents' ]] || fail "bin/ holds: $(ls "$root/bin")"
for f in bin/tarnwick-documents bin/tarnwick-cli; do
  [[ -f $root/$f && -x $root/$f ]] || fail "missing program $f"
done
for f in lib/tarnwick-documents/tarnwick-pdf.so lib/tarnwick-documents/brand/tarnwick.json share/applications/$id.desktop \
  share/metainfo/$id.metainfo.xml share/icons/hicolor/scalable/apps/$id.svg \
  share/man/man1/tarnwick-cli.1.gz share/bash-completion/completions/tarnwick-cli; do
  [[ -f $root/$f ]] || fail "missing $f"
done
for size in 16 24 32 48 64 128 256 512; do
  png=$root/share/icons/hicolor/${size}x$size/apps/$id.png
  [[ -f $png ]] || fail "missing the ${size}px icon"
  # The PNG header's width and height, big-endian 32-bit numbers at bytes 16 and 20.
  read -r w h < <(od -An -tu4 --endian=big -j16 -N8 "$png")
  [[ $w == "$size" && $h == "$size" ]] || fail "the ${size}px icon is ${w}x$h"
done
if command -v readelf >/dev/null; then
  ! readelf -d "$root/bin/tarnwick-cli" | grep -qE 'RPATH|RUNPATH' || fail "tarnwick-cli keeps a build path"
fi

# ---- the desktop's validators ----
desktop-file-validate "$root/share/applications/$id.desktop"
appstreamcli validate --no-net "$root/share/metainfo/$id.metainfo.xml" >/dev/null ||
  appstreamcli validate --no-net "$root/share/metainfo/$id.metainfo.xml"
grep -qx "Icon=$id" "$root/share/applications/$id.desktop" || fail "the entry names another icon"
grep -qx "Exec=tarnwick-documents" "$root/share/applications/$id.desktop" || fail "Exec"

# ---- manual page and completion cover every command and option of --help ----
cli=$root/bin/tarnwick-cli
help=$("$cli" --help)
commands=$(sed -n '/^Commands:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z]\+\) .*/\1/p')
options=$(grep -o -- '--[a-z-]\+' <<<"$help" | sort -u)
[[ $(wc -w <<<"$commands") -ge 8 ]] || fail "could not read the commands from --help"
warnings=$(zcat "$root/share/man/man1/tarnwick-cli.1.gz" | groff -man -ww -z -Tascii 2>&1)
[[ -z $warnings ]] || fail "the manual page: $warnings"
manual=$(zcat "$root/share/man/man1/tarnwick-cli.1.gz" | groff -man -Tascii -P-cbou 2>/dev/null)
for word in $commands $options; do
  grep -qw -- "$word" <<<"$manual" || fail "the manual page does not mention $word"
done

# Completes the words given (the last is the one being typed); prints the choices.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tarnwick_cli
           printf "%s\n" "${COMPREPLY[@]}"' _ \
    "$root/share/bash-completion/completions/tarnwick-cli" "$@"
}
[[ $(complete_words tarnwick-cli "" | sort) == $(sort <<<"$commands") ]] ||
  fail "completion of commands: $(complete_words tarnwick-cli "")"
all_options=$(for c in $commands; do complete_words tarnwick-cli "$c" x -; done
  complete_words tarnwick-cli -)
for o in $options; do
  [[ $o == --help || $o == --version ]] && continue
  grep -qx -- "$o" <<<"$all_options" || fail "completion never offers $o"
done
while IFS='|' read -r words expected; do
  read -ra w <<<"$words"
  [[ $words == *' ' ]] && w+=("")
  got=$(complete_words tarnwick-cli "${w[@]}" | sort | paste -sd' ')
  [[ $got == "$expected" ]] || fail "completing '$words': '$got', expected '$expected'"
done <<'CASES'
f|find folders
--|--help --library --version
--library x.db s|scan skipped status
find q --|--json --library --limit
find --limit |
scan -|--force --library
ask q --p|--passages
CASES

# ---- the installed tool, run from another directory ----
export HOME="$tmp/home" DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$HOME/.config/tarnwick-documents" "$tmp/docs" "$tmp/elsewhere/brand"
echo '{"answer_backend": "off", "dense_enabled": false}' >"$HOME/.config/tarnwick-documents/settings.json"

# A one-page PDF in the standard Helvetica font, its cross-reference table
# pointing at each object's byte offset.
make_pdf() {
  local content="BT /F1 12 Tf 72 720 Td ($2) Tj ET" out offsets=() xref i o
  local objects=(
    "<< /Type /Catalog /Pages 2 0 R >>"
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>"
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
    "<< /Length ${#content} >>"$'\nstream\n'"$content"$'\nendstream')
  out=$'%PDF-1.4\n'
  for i in "${!objects[@]}"; do
    offsets+=("${#out}")
    out+="$((i + 1)) 0 obj"$'\n'"${objects[i]}"$'\nendobj\n'
  done
  xref=${#out}
  out+=$'xref\n'"0 $((${#objects[@]} + 1))"$'\n0000000000 65535 f \n'
  for o in "${offsets[@]}"; do printf -v line '%010d 00000 n \n' "$o"; out+=$line; done
  out+=$'trailer\n'"<< /Size $((${#objects[@]} + 1)) /Root 1 0 R >>"$'\nstartxref\n'"$xref"$'\n%%EOF\n'
  printf '%s' "$out" >"$1"
}
make_pdf "$tmp/docs/harbour.pdf" "The lighthouse keeper logs every ship"
odd="$tmp/odd \$(touch pwned)"
mkdir -p "$odd"

cd "$tmp/elsewhere"
db=$tmp/library.sqlite3
"$cli" --library "$db" add "$tmp/docs" >/dev/null
"$cli" --library "$db" add "$odd" >/dev/null
"$cli" --library "$db" scan >/dev/null
found=$("$cli" --library "$db" find "lighthouse keeper" --json)
grep -q '"path": "[^"]*/docs/harbour.pdf"' <<<"$found" || fail "find: $found"
grep -q '"page": 1' <<<"$found" || fail "find gave no page: $found"
[[ $("$cli" --library "$db" skipped) == "No skipped files." ]] ||
  fail "skipped: $("$cli" --library "$db" skipped)"

# Registered folders are offered for `remove` exactly as they are named,
# never expanded as shell words.
PATH="$root/bin:$PATH" complete_words tarnwick-cli --library "$db" remove "$tmp/o" >"$tmp/choices"
[[ $(cat "$tmp/choices") == "$odd" ]] || fail "completing remove: $(cat "$tmp/choices")"
[[ ! -e pwned ]] || fail "completion ran a folder's name as a command"

# The brand profile comes from the installed run-time folder, not from brand/
# in the current directory.
echo '{"app_name": "Installed Papers"}' >"$root/lib/tarnwick-documents/brand/probe.json"
echo '{"app_name": "Stray Papers"}' >brand/probe.json
status=$(TWKD_BRAND=probe "$cli" --library "$db" status)
[[ $status == "Installed Papers 0.1.0"* ]] || fail "status under the probe brand: $status"

# Without its installed reader helper and PDF module the tool cannot read
# PDFs, even with copies of them in the current directory.
mv "$root/lib/tarnwick-documents/tarnwick-pdf.so" ./tarnwick-pdf.so
mv "$root/lib/tarnwick-documents/tarnwick-reader" ./tarnwick-reader
scanned=$("$cli" --library "$db" scan --force 2>&1)
[[ $scanned == *"harbour.pdf"*"the reader could not start"* ]] ||
  fail "without the reader: $scanned"
echo "install layout: ok"
