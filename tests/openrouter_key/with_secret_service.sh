#!/usr/bin/env bash
# Runs the command given under a private D-Bus session with an unlocked
# gnome-keyring Secret Service of its own (a fresh HOME/XDG data folder), so
# keychain tests never touch the user's keyring.
# Usage: dbus-run-session -- with_secret_service.sh <command…>
set -euo pipefail
scratch=$(mktemp -d)
# The daemon ends with the private bus that dbus-run-session closes.
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
# --unlock creates the login keyring with the password read from stdin.
printf 'quillmar-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
export QUILLMAR_PRIVATE_SECRET_SERVICE=1
"$@"
