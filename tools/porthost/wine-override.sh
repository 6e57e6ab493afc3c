#!/usr/bin/env bash
# Part of porthost's set-up in a Wine prefix. Wine's SetupAPI knows no physical-device-object name,
# which KVTPort.dll asks for when its device is added, so porthost.exe loads the stand-in
# fake\setupapi.dll first. Wine lets the driver's imports use that already-loaded module only when
# the program's DLL override says setupapi=native,builtin. This writes that override for
# porthost.exe alone (HKCU\Software\Wine\AppDefaults\porthost.exe\DllOverrides); every other
# program of the prefix keeps Wine's own SetupAPI.
# Usage: wine-override.sh <wine-env-dir>   (the build tree's wine/ folder)
set -eu
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
exec "$scripts/wine-run" "$1" reg add 'HKCU\Software\Wine\AppDefaults\porthost.exe\DllOverrides' \
  /v setupapi /t REG_SZ /d native,builtin /f
