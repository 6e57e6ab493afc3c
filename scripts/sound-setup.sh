#!/usr/bin/env bash
# The test bed's sound device: playback appends to a file, capture comes from /dev/zero.
set -eu
env_dir=$1
mkdir -p "$env_dir/home" "$env_dir/sound"
cat >"$env_dir/home/.asoundrc" <<ASOUND
pcm.!default {
  type file
  slave.pcm "null"
  file "$env_dir/sound/play.raw"
  format "raw"
}
ASOUND
