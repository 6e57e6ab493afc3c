#!/usr/bin/env bash
# Makes the private Wine prefix under <env-dir> once; a stamp file marks a finished prefix,
# so an interrupted creation starts again from scratch.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine-env.sh" "$1"
[ -f "$kvt_env/prefix.stamp" ] && exit 0
exec 8>"$kvt_env/prefix.lock"
flock 8
[ -f "$kvt_env/prefix.stamp" ] && exit 0
rm -rf "$WINEPREFIX"
"$here/sound-setup.sh" "$kvt_env"
{
  wineboot -i
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f
  wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /t REG_SZ /d alsa /f
  wineserver -w
} >"$kvt_env/prefix.log" 2>&1 8>&- || { cat "$kvt_env/prefix.log" >&2; exit 1; }
touch "$kvt_env/prefix.stamp"
