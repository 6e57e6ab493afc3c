#!/usr/bin/env bash
# The test bed's sound device, in both directions: our ALSA I/O plugin (tools/alsa), built for
# this host, appends played frames to <env-dir>/sound/play.raw and serves capture from
# <env-dir>/sound/capture.raw, paced in real time. Safe to run again: it rebuilds the plugin
# only when its source is newer.
# Usage: sound-setup.sh <env-dir>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
env_dir=$(mkdir -p "$1" && cd "$1" && pwd)
sound=$env_dir/sound
src=$here/../tools/alsa/kvt_file_pcm.c
lib=$sound/libasound_module_pcm_kvtfile.so
mkdir -p "$env_dir/home" "$sound"
if [ ! -f "$lib" ] || [ "$src" -nt "$lib" ]; then
  # -DPIC: ALSA refuses to load a plugin built without it.
  cc -shared -fPIC -DPIC -O2 -Wall -o "$lib.tmp" "$src" -lasound
  mv "$lib.tmp" "$lib"
fi
touch "$sound/play.raw"
cat >"$env_dir/home/.asoundrc.tmp" <<ASOUND
pcm_type.kvtfile {
  lib "$lib"
}
pcm.!default {
  type kvtfile
  playback "$sound/play.raw"
  capture "$sound/capture.raw"
  speed 1
}
ASOUND
mv "$env_dir/home/.asoundrc.tmp" "$env_dir/home/.asoundrc"
