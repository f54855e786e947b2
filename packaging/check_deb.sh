#!/usr/bin/env bash
# Checks a built package: lintian finds no error (its other findings are
# shown), the control fields name the project and the computed dependencies,
# and the unpacked tree works: its binary prints the version and compares
# examples/ as the reference build does, and man renders its pages.
#   check_deb.sh DEB VERSION REFERENCE_SEGSIFT
set -euo pipefail
deb=$(realpath "$1")
version=$2
reference=$(realpath "$3")
cd "$(dirname "$0")/.."

fail() {
  echo "check_deb: $*" >&2
  exit 1
}

echo "-- lintian"
status=0
report=$(lintian --fail-on error --display-info "$deb" 2>&1) || status=$?
# Root is what CI runs as; lintian only advises against it.
grep -v '^running with root privileges' <<<"$report" || true
[ "$status" -eq 0 ] || fail "lintian reports errors (status $status)"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = segsift ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
# dpkg-shlibdeps computed them from the binary.
for lib in libc6 libicu libstdc++6; do
  field Depends | grep -q "$lib" || fail "Depends lacks $lib: $(field Depends)"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
for f in usr/bin/segsift \
  usr/share/doc/segsift/DISCLAIMER.md usr/share/doc/segsift/copyright \
  usr/share/doc/segsift/changelog.gz \
  usr/share/doc/segsift/examples/segsift-capture.service \
  usr/share/bash-completion/completions/segsift \
  usr/share/zsh/vendor-completions/_segsift \
  usr/share/man/man1/segsift.1.gz usr/share/man/man1/segsift-batch.1.gz \
  usr/share/man/man1/segsift-capture.1.gz usr/share/man/man1/segsift-compare.1.gz \
  usr/share/man/man1/segsift-send.1.gz; do
  [ -f "$root/$f" ] || fail "the package has no /$f"
done

echo "-- the unpacked binary"
bin=$root/usr/bin/segsift
out=$("$bin" version)
[ "$(head -n1 <<<"$out")" = "segsift $version" ] || fail "version line: $(head -n1 <<<"$out")"
grep -qx "Full disclaimer: /usr/share/doc/segsift/DISCLAIMER.md" <<<"$out" ||
  fail "the version text does not name the packaged disclaimer"
status=0
"$bin" compare examples/old examples/new >"$root/got" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "compare of examples/ ended with $status, not 1"
status=0
"$reference" compare examples/old examples/new >"$root/want" 2>&1 || status=$?
cmp -s "$root/want" "$root/got" || fail "compare of examples/ differs from the reference build"
grep -q '^SUMMARY  matched=4 identical=1 different=3 ' "$root/got" || fail "unexpected report"

echo "-- man"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  err=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$err" ] || fail "man warns on $(basename "$page"): $err"
  text=$(MANWIDTH=80 man -P cat -l "$page" 2>/dev/null)
  grep -q '^NAME' <<<"$text" || fail "$(basename "$page") renders without NAME"
  grep -q "segsift $version" <<<"$text" || fail "$(basename "$page") does not name version $version"
done

echo "-- systemd unit"
if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/bin/segsift|$bin|" "$root/usr/share/doc/segsift/examples/segsift-capture.service" \
    >"$root/segsift-capture.service"
  err=$(MANPATH=$root/usr/share/man systemd-analyze verify "$root/segsift-capture.service" 2>&1) ||
    fail "systemd-analyze verify: $err"
  [ -z "$err" ] || fail "systemd-analyze verify: $err"
fi
echo "package ok: $(basename "$deb")"
