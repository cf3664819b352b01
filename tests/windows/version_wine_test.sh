#!/usr/bin/env bash
# `corvane-cli.exe -V` under Wine says the release the installer records (the project's version)
# and repeats, one warning a line, every library the build links from an older source than the
# Linux build's (the dependency prefix's FALLBACKS), so that nobody ships such a build unknowingly.
#   version_wine_test.sh CORVANE_CLI_EXE WINE RELEASE FALLBACKS_FILE
set -uo pipefail
exe=$1 wine=$2 release=$3 fallbacks=$4
out=$(WINEDEBUG=-all "$wine" "$exe" -V 2>&1 | tr -d '\r')
echo "$out"
fails=0
grep -q "^corvane-cli $release\( (build [^)]*)\)\?$" <<<"$out" || { echo "FAIL: no 'corvane-cli $release' line"; fails=1; }
want=0
if [ -f "$fallbacks" ]; then
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    want=$((want + 1))
    grep -qxF "warning: this build links $line, older than the Linux build's" <<<"$out" ||
      { echo "FAIL: the fallback '$line' is not repeated"; fails=1; }
  done <"$fallbacks"
fi
got=$(grep -c '^warning: this build links' <<<"$out")
[ "$got" = "$want" ] || { echo "FAIL: $got warnings for $want fallbacks"; fails=1; }
exit $fails
