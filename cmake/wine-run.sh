#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARG...]: runs a cross-built Windows program under Wine, as ctest's
# emulator, in the Wine prefix PREFIX (the build folder's own, never ~/.wine). The prefix is
# made on first use without the network: no Mono or Gecko download prompt.
set -e
export WINEPREFIX="$1"
shift
export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG="${WINEDEBUG:--all}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
exec wine "$@"
