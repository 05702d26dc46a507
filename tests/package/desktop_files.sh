#!/usr/bin/env bash
# Checks the desktop files of a share/ folder (the build tree's or an
# installed one): the launcher entry and the AppStream metainfo are clean for
# their validators, the entry names the mark and the window class the window
# reports, and the hicolor theme holds the mark the page shows.
#   desktop_files.sh <share folder> <source folder> <expected Exec>
set -euo pipefail
share=$1 source=$2 exec=$3
id=com.solvanloom.quillmar
entry=$share/applications/$id.desktop
metainfo=$share/metainfo/$id.metainfo.xml
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# Clean: no error, warning or hint.
if ! out=$(desktop-file-validate "$entry" 2>&1) || [ -n "$out" ]; then fail "desktop-file-validate $entry: $out"; fi
if ! out=$(appstreamcli validate --no-net --pedantic --explain "$metainfo" 2>&1); then fail "appstreamcli: $out"; fi

key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Name)" = "Quillmar for Solvan" ] || fail "Name is '$(key Name)'"
[ "$(key Exec)" = "$exec" ] || fail "Exec is '$(key Exec)', not '$exec'"
[ "$(key Icon)" = "$id" ] || fail "Icon is '$(key Icon)'"
[ "$(key StartupWMClass)" = "$id" ] || fail "StartupWMClass is '$(key StartupWMClass)'"
[ "$(key Categories)" = "Development;" ] || fail "Categories is '$(key Categories)'"
[ "$(key StartupNotify)" = "true" ] || fail "StartupNotify is '$(key StartupNotify)'"

# The metainfo's release is the version the application reports.
version=$(sed -n 's/.*version_text = "\([^"]*\)".*/\1/p' "$source/src/main/app_config.cpp")
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "the metainfo launches no $id.desktop"

# The screenshot it names is kept in share/quillmar, of the size it says.
png_size() { od -An -tu1 -j16 -N8 "$1" 2>/dev/null | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
shot=$(sed -n 's/.*<image type="source" width="\([0-9]*\)" height="\([0-9]*\)".*/\1x\2/p' "$metainfo")
[ -n "$shot" ] && [ "$(png_size "$share/quillmar/screenshots/workspace.png")" = "$shot" ] ||
  fail "share/quillmar/screenshots/workspace.png is not the metainfo's $shot screenshot"

# The theme's mark is the page's: the same spiral on the same tile.
svg=$share/icons/hicolor/scalable/apps/$id.svg
mark() { grep -o ' d="[^"]*"' "$1" | head -1; }
[ -n "$(mark "$svg")" ] && [ "$(mark "$svg")" = "$(mark "$source/web/src/ui/AppMark.tsx")" ] ||
  fail "the icon's spiral differs from the page's mark"
for size in 16 24 32 48 64 128 256 512; do
  png=$share/icons/hicolor/${size}x$size/apps/$id.png
  got=$(png_size "$png")
  [ "$got" = "${size}x$size" ] || fail "$png is '${got:-missing}'"
done
exit $failed
