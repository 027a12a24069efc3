#!/usr/bin/env bash
# scripts/demo without a display: a clear message and a non-zero exit, before any build.
set -uo pipefail
demo=$1
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$demo" 2>&1)
status=$?
if [ "$status" -eq 0 ]; then
  echo "scripts/demo exited 0 without a display" >&2
  exit 1
fi
if ! grep -q "acdesk needs a display: run under a desktop session or xvfb-run scripts/demo" <<<"$out"; then
  echo "unexpected output: $out" >&2
  exit 1
fi
echo "ok: $out"

# A bad value of --exit-after names itself, also before any build.
out=$("$demo" --exit-after soon 2>&1)
status=$?
if [ "$status" -eq 0 ] || ! grep -q -- "--exit-after takes a number of seconds, not 'soon'" <<<"$out"; then
  echo "bad --exit-after: exit $status, output: $out" >&2
  exit 1
fi
echo "ok: $out"
