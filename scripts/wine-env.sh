# Sourced: the private Wine environment that lives under a build tree.
# Usage: . wine-env.sh <env-dir>
kvt_env=$(mkdir -p "$1" && cd "$1" && pwd)
export HOME=$kvt_env/home
export WINEPREFIX=$kvt_env/prefix
export XDG_CONFIG_HOME=$kvt_env/xdg/config
export XDG_CACHE_HOME=$kvt_env/xdg/cache
export XDG_DATA_HOME=$kvt_env/xdg/data
export XDG_RUNTIME_DIR=$kvt_env/xdg/run
# The wineserver socket path must stay under 108 bytes: keep TMPDIR short.
export TMPDIR=/tmp/kvt-$(printf '%s' "$kvt_env" | cksum | cut -d' ' -f1)
export WINEARCH=win64
# KVT_WINEDEBUG overrides it for one diagnostic run, e.g. KVT_WINEDEBUG=err+all,+process,+seh.
export WINEDEBUG=${KVT_WINEDEBUG:--all}
# winedbg off: a crashing program ends at once with its exception instead of a debugger that holds
# the test's output open until its time-out.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# Sourced before every test program: no process when all are there already.
if [ ! -d "$HOME" ] || [ ! -d "$XDG_CONFIG_HOME" ] || [ ! -d "$XDG_CACHE_HOME" ] || [ ! -d "$XDG_DATA_HOME" ] ||
   [ ! -d "$XDG_RUNTIME_DIR" ] || [ ! -d "$TMPDIR" ]; then
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
  chmod 700 "$XDG_RUNTIME_DIR"
fi
