#!/usr/bin/env bash
# Builds the Debian package from a build tree with cpack, lists it, and checks
# its name, control fields and contents. The package is left in
# BUILD_DIR/package-check/ for a look.
#   package_test.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C
build=$(cd "$1" && pwd)
out=$build/package-check
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
rm -rf "$out"
mkdir -p "$out"
# gzip rather than the release package's xz: the test build's programs are
# large and this is only a check.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"
  fail "cpack"
}
debs=("$out"/tarnwick-documents_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "no single package in $out: ${debs[*]}"
deb=${debs[0]}
version=$(dpkg-deb --field "$deb" Version)
arch=$(dpkg-deb --field "$deb" Architecture)
[[ $(basename "$deb") == "tarnwick-documents_${version}_$arch.deb" ]] || fail "file name $deb"
[[ $arch == "$(dpkg --print-architecture)" ]] || fail "architecture $arch"

echo "== $(basename "$deb")"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb" | tee "$out/contents.txt"

depends=$(dpkg-deb --field "$deb" Depends)
# Worked out from the linked libraries, plus the ones opened at run time.
for p in libc6 libqt6widgets6 libpoppler-cpp0v5 libcurl4 libzip4 libssl3 libsecret-1-0; do
  grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
done
paths=$(awk '{print $6}' "$out/contents.txt")
for f in ./usr/bin/tarnwick-documents ./usr/bin/tarnwick-cli \
  ./usr/lib/tarnwick-documents/tarnwick-pdf.so ./usr/lib/tarnwick-documents/brand/tarnwick.json \
  ./usr/share/applications/com.tarnwick.documents.desktop \
  ./usr/share/metainfo/com.tarnwick.documents.metainfo.xml \
  ./usr/share/icons/hicolor/scalable/apps/com.tarnwick.documents.svg \
  ./usr/share/icons/hicolor/48x48/apps/com.tarnwick.documents.png \
  ./usr/share/man/man1/tarnwick-cli.1.gz ./usr/share/bash-completion/completions/tarnwick-cli; do
  grep -qxF "$f" <<<"$paths" || fail "the package lacks $f"
done
! grep -v '^\./usr/' <<<"$paths" | grep -qv '^\./$' || fail "files outside /usr"
# Programs executable by everyone, every other file readable by everyone and
# writable by root only.
awk '$6 ~ /\/usr\/bin\/./ && $1 != "-rwxr-xr-x" { exit 1 }' "$out/contents.txt" ||
  fail "a program without mode 755"
awk '$1 ~ /^-/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x" { exit 1 }' "$out/contents.txt" ||
  fail "a file with an unusual mode"
echo "package: ok"
