#!/usr/bin/env bash
# Builds the Debian package of a built tree, unpacks it into a temporary
# root, checks its layout and starts the unpacked application under Xvfb on
# a session bus of its own: the window opens with the mark as its icon, and
# the page's first commands reach the core.
#   deb_smoke.sh <build folder> <source folder> <Debian version>
set -euo pipefail
build=$1 source=$2 version=$3
id=com.solvanloom.quillmar
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-deb-XXXXXX")
app=
cleanup() {
  [ -n "$app" ] && kill -KILL "$app" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The package of what is built; cpack's own build step finds it up to date.
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$work/out/quillmar_${version}_amd64.deb
[ -f "$deb" ] || { ls "$work/out"; echo "FAIL: no $deb" >&2; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quillmar ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
for library in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libsodium23 libcurl4 ca-certificates; do
  [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
# Node.js comes with the package, in share/quillmar.
[[ "$depends" != *nodejs* ]] || fail "Depends asks for nodejs: $depends"

# Everything under /usr, in the FHS places.
outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v -e '^\./$' -e '^\./usr/' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"
root=$work/root
dpkg-deb -x "$deb" "$root"
[ "$(ls "$root/usr/bin")" = quillmar ] || fail "usr/bin holds '$(ls "$root/usr/bin" | tr '\n' ' ')', not quillmar alone"
[ -x "$root/usr/bin/quillmar" ] || fail "usr/bin/quillmar is not executable"
[ -x "$root/usr/share/quillmar/solvan-host/node/bin/node" ] || fail "the pinned Node.js is not in usr/share/quillmar"
for file in solvan-host/host.mjs solvan-host/pin-receipt.json screenshots/workspace.png; do
  [ -f "$root/usr/share/quillmar/$file" ] || fail "usr/share/quillmar/$file is missing"
done
"$source/tests/package/desktop_files.sh" "$root/usr/share" "$source" /usr/bin/quillmar || fail "the installed desktop files"

# The unpacked application, started as the launcher would, with a fresh home.
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
mkdir -p "$XDG_DATA_HOME"
cat >"$work/start.sh" <<'START'
#!/usr/bin/env bash
# Runs under the bus and the display: starts the application and reports
# what it shows, line by line, in $work/seen.
set -u
root=$1 work=$2 id=$3
"$root/usr/bin/quillmar" >"$work/app.log" 2>&1 &
app=$!
echo "$app" >"$work/pid"
wait_for() {  # wait_for <seconds> <command…>
  local end=$((SECONDS + $1)); shift
  while ! "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) && kill -0 "$app" 2>/dev/null || return 1
    sleep 0.2
  done
}
if wait_for 90 xdotool search --onlyvisible --pid "$app"; then
  win=$(xdotool search --onlyvisible --pid "$app" | head -1)
  echo "window $(xdotool getwindowname "$win")" >>"$work/seen"
  xprop -id "$win" WM_CLASS >>"$work/seen"
  # The sizes of the icon's images.
  echo "icons $(xprop -id "$win" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')" >>"$work/seen"
fi
# The page reconciles its what's-new record as it starts: a command of its
# own that the core answers by writing the record.
if wait_for 90 test -f "$XDG_DATA_HOME/$id/whats-new-state.v1.json"; then echo "page command" >>"$work/seen"; fi
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner "$id" >>"$work/seen" 2>&1
kill -TERM "$app" 2>/dev/null
# An exit request: the page is asked and quits while no agent works.
wait_for 45 bash -c "! kill -0 $app" || kill -KILL "$app" 2>/dev/null
wait "$app" 2>/dev/null
echo "exited" >>"$work/seen"
START
chmod +x "$work/start.sh"
touch "$work/seen"
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" "$work/start.sh" "$root" "$work" "$id" || true
seen=$(cat "$work/seen")
grep -qx "window Quillmar for Solvan" <<<"$seen" || fail "no window opened"
grep -q "WM_CLASS(STRING) = \"$id\", \"$id\"" <<<"$seen" || fail "the window's class is not $id"
grep -q "^icons Icon (16 x 16) .*Icon (128 x 128)" <<<"$seen" || fail "the window's icon is not the mark from usr/share/icons"
grep -qx "page command" <<<"$seen" || fail "no command of the page reached the core"
grep -q "(true,)" <<<"$seen" || fail "the application did not own $id on the session bus"
grep -qx "exited" <<<"$seen" || fail "the application did not end"
if ((failed)); then
  echo "--- what the smoke start saw:"; echo "$seen"
  echo "--- the application's output:"; tail -50 "$work/app.log" 2>/dev/null || true
fi
exit $failed
