#!/usr/bin/env bash
# Tries the README's two commands on a fresh, minimal Debian 12 made with debootstrap, exactly as a
# new user would run them: as root, and as a plain user who has sudo. Prints each command's time
# and result, and removes everything it made (mounts, the chroot) however it ends.
#   scripts/fresh-trial.sh                 both commands, as root and as the plain user
#   scripts/fresh-trial.sh --main-only     only the main job (the render of the example piece)
#   scripts/fresh-trial.sh --as root|user  only one of the two users
# Needs root, the network to the Debian archive and a few minutes; it is not part of CI. A clean
# clone of this checkout's HEAD is what goes in: commit what you want tried.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
main_only=0
who=(root user)
while [ $# -gt 0 ]; do
  case "$1" in
    --main-only) main_only=1 ;;
    --as) shift; who=("$1") ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-trial: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ "$(id -u)" -eq 0 ] || { echo "fresh-trial: run as root (debootstrap and chroot need it)" >&2; exit 2; }
command -v debootstrap >/dev/null || apt-get install -y -qq --no-install-recommends debootstrap >&2

mirror=${FRESH_TRIAL_MIRROR:-http://deb.debian.org/debian}
# The .debs debootstrap fetched are kept between trials: the system it makes is still new each time.
cache=/var/cache/corvane-fresh-trial
mkdir -p "$cache"
root=$(mktemp -d /var/tmp/corvane-fresh-trial.XXXXXX)
chmod 0755 "$root"  # the chroot's "/": a plain user must get in

mounted=()
cleanup() {
  local m p
  # Leave no server behind: the tests start PulseAudio and Xvfb inside the chroot.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  sleep 1
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[i]}
    umount -l "$m" 2>/dev/null || true
  done
  # Only remove the tree once nothing of the host is mounted inside it.
  if ! grep -q " $root/" /proc/mounts; then
    rm -rf --one-file-system "$root"
    rm -f "$root.results"
  else
    echo "fresh-trial: left $root (still mounted)" >&2
  fi
}
trap cleanup EXIT INT TERM

step() {  # step NAME COMMAND...: runs a command, prints its wall time and result
  local name=$1 start rc
  shift
  start=$(date +%s)
  echo "== $name" >&2
  set +e
  "$@"
  rc=$?
  set -e
  printf '%-44s %6ss  %s\n' "$name" "$(($(date +%s) - start))" "$([ $rc -eq 0 ] && echo passed || echo "FAILED ($rc)")" \
    | tee -a "$results" >&2
  return 0
}

results=$root.results
: > "$results"
echo "fresh-trial: making Debian 12 in $root" >&2
step "debootstrap bookworm (minbase)" debootstrap --variant=minbase --cache-dir="$cache" \
  bookworm "$root" "$mirror" >/dev/null
for m in proc sys dev dev/pts; do
  mount --bind "/$m" "$root/$m"
  mounted+=("$root/$m")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
# What a fresh Debian 12 machine has that minbase leaves out: sudo for the plain user, and the
# locale and certificates every installed system carries.
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  sudo ca-certificates >/dev/null
chroot "$root" useradd -m -s /bin/bash trial
echo 'trial ALL=(ALL) NOPASSWD: ALL' > "$root/etc/sudoers.d/trial"
chmod 0440 "$root/etc/sudoers.d/trial"

# A clean clone of HEAD for each user, as a download would give it.
git clone -q --no-hardlinks "$here" "$root/root/corvane"
git clone -q --no-hardlinks "$here" "$root/home/trial/corvane"
rm -rf "$root/root/corvane/.git" "$root/home/trial/corvane/.git"
chroot "$root" chown -R trial:trial /home/trial/corvane

commands=("bash scripts/render-example.sh")
[ $main_only -eq 1 ] || commands+=("bash scripts/test.sh")
for u in "${who[@]}"; do
  for c in "${commands[@]}"; do
    if [ "$u" = root ]; then
      step "root: $c" chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
        bash -lc "cd /root/corvane && $c"
    else
      step "user with sudo: $c" chroot "$root" su - trial -c "cd ~/corvane && $c"
    fi
    dir=$root/root/corvane
    [ "$u" = root ] || dir=$root/home/trial/corvane
    echo "   disk: checkout $(du -sh "$dir" | cut -f1), installed system $(du -sh --exclude=./root --exclude=./home -x "$root" 2>/dev/null | cut -f1)" \
      | tee -a "$results" >&2
  done
done
echo "== results" >&2
cat "$results"
failed=0
grep -q FAILED "$results" && failed=1
exit $failed
