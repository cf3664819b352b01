#!/usr/bin/env bash
# wine_run.sh ends with its program and passes on its output and exit status, even when a process
# the program left behind holds that output open (as Wine's services do for a program that started
# the server). A stand-in for Wine leaves such a process: read straight, the output would stay open
# for its minute.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill "$(cat "$work/left" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT
cat >"$work/wine" <<'SCRIPT'
#!/usr/bin/env bash
sleep 60 &
echo $! >"$WORK/left"
echo "out: $1"
echo "err: $1" >&2
exit "$1"
SCRIPT
fail=0
for status in 0 7; do
  start=$SECONDS
  got=$(WORK=$work bash "$here/wine_run.sh" bash "$work/wine" "$status"; echo "status $?")
  took=$((SECONDS - start))
  want=$(printf 'out: %s\nerr: %s\nstatus %s' "$status" "$status" "$status")
  if [ "$got" != "$want" ]; then
    echo "FAIL: program status $status: got '$got', want '$want'"
    fail=1
  fi
  if [ "$took" -gt 20 ]; then
    echo "FAIL: program status $status: the run ended ${took} s after the program"
    fail=1
  fi
  kill "$(cat "$work/left")" 2>/dev/null || true
done

# Wine failing to start the program (a status, not a line printed) is run once more, and once
# only; a program that printed and failed is not run again.
cat >"$work/flaky" <<'SCRIPT'
#!/usr/bin/env bash
n=$(( $(cat "$WORK/runs" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$WORK/runs"
[ "$n" -ge "$1" ] || exit 1
echo "ran"
exit 3
SCRIPT
for case in "2 ran,status 3,2" "9 status 1,2" "1 ran,status 3,1"; do
  first=${case%% *} rest=${case#* }
  rm -f "$work/runs"
  got=$(WORK=$work bash "$here/wine_run.sh" bash "$work/flaky" "$first" 2>/dev/null;
        echo "status $?")
  got="$(echo "$got" | paste -sd,),$(cat "$work/runs")"
  if [ "$got" != "$rest" ]; then
    echo "FAIL: a program that prints from run $first on: got '$got', want '$rest'"
    fail=1
  fi
done
[ $fail = 0 ] && echo "wine_run.sh: passed"
exit $fail
