#!/usr/bin/env bash
# Tries the README's commands on a fresh, minimal Debian 12 made with debootstrap, exactly as a
# new user would run them: as root, and as a plain user who has sudo, each on a system of its own
# (so the plain user's set-up really installs through sudo). Each gets the code as the README
# says (git installed, then a clone), then runs the main job and the test command; the Windows
# build, when the tree has it, runs on a fresh system of its own (the Linux commands' packages
# would hide what its own set-up misses). Prints each command's time, result and disk, and
# removes everything it made (mounts, the systems) however it ends. JOBS, when set, is passed to
# the commands (each uses every core without it).
#   scripts/fresh-trial.sh                 every command, as root and as the plain user
#   scripts/fresh-trial.sh --main-only     only getting the code and the main job (the render)
#   scripts/fresh-trial.sh --windows-only  only getting the code and the Windows build
#   scripts/fresh-trial.sh --linux-only    only getting the code, the main job and the tests
#   scripts/fresh-trial.sh --as root|user  only one of the two users
# Needs root, the network to the Debian archive and a few minutes; it is not part of CI. A clone
# of this checkout's HEAD is what the users get: commit what you want tried. The archives are the
# ones this machine's apt sources name (FRESH_TRIAL_MIRROR: another mirror for the main archive).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
main_only=0
windows_only=0
linux_only=0
who=(root user)
while [ $# -gt 0 ]; do
  case "$1" in
    --main-only) main_only=1 ;;
    --windows-only) windows_only=1 ;;
    --linux-only) linux_only=1 ;;
    --as) shift; who=("$1") ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-trial: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ $((main_only + linux_only)) -ge 1 ] && [ $windows_only -eq 1 ]; then
  echo "fresh-trial: --windows-only excludes --main-only and --linux-only" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "fresh-trial: run as root (debootstrap and chroot need it)" >&2; exit 2; }
command -v debootstrap >/dev/null || apt-get install -y -qq --no-install-recommends debootstrap >&2

# Each Debian 12 suite comes from the archive this machine's apt sources use for it, so no
# address is written here.
site_of() {  # site_of SUITE
  apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(SITE)' 2>/dev/null |
    awk -v suite="$1" '$1 == "deb" && $2 == suite { print $3; exit }'
}
mirror=${FRESH_TRIAL_MIRROR:-$(site_of bookworm)}
security=$(site_of bookworm-security)
updates=$(site_of bookworm-updates)
[ -n "$updates" ] || updates=$mirror  # the updates suite lives in the main archive
if [ -z "$mirror" ] || [ -z "$security" ]; then
  echo "fresh-trial: this machine's apt sources name no archive for bookworm or for" \
    "bookworm-security; an installed Debian 12 has both (FRESH_TRIAL_MIRROR names the main one)" >&2
  exit 2
fi

# The .debs debootstrap fetched are kept between trials: the system it makes is still new each time.
cache=/var/cache/corvane-fresh-trial
mkdir -p "$cache"
base=$(mktemp -d /var/tmp/corvane-fresh-trial.XXXXXX)
chmod 0755 "$base"
results=$base/results
: > "$results"

mounted=()
roots=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
}
mount_host() {  # mount_host ROOT: the host's /proc, /sys and /dev inside a system
  local m
  for m in proc sys dev dev/pts; do
    mount --bind "/$m" "$1/$m"
    mounted+=("$1/$m")
  done
  # A booted Debian has a shared-memory folder of its own, which Python's process pools and the
  # sound server use; the bind of /dev above leaves it out. The bind is made private first, so
  # that on a host whose mounts propagate the system's own folder never covers the host's.
  mount --make-private "$1/dev"
  mkdir -p "$1/dev/shm"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$1/dev/shm"
  mounted+=("$1/dev/shm")
}
kill_in() {  # kill_in ROOT: ends every process left running inside a system
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  return 0
}
cleanup() {
  local r
  # Leave no server behind: the tests start PulseAudio and Xvfb inside the systems.
  for r in "${roots[@]}"; do kill_in "$r"; done
  sleep 1
  unmount_all
  # Only remove the systems once nothing of the host is mounted inside them.
  if ! grep -q " $base/" /proc/mounts; then
    rm -rf --one-file-system "$base"
  else
    echo "fresh-trial: left $base (still mounted)" >&2
  fi
}
trap cleanup EXIT INT TERM

step() {  # step NAME COMMAND...: runs a command, prints its wall time and result, returns its code
  local name=$1 start rc
  shift
  start=$(date +%s)
  echo "== $name" >&2
  set +e
  "$@"
  rc=$?
  set -e
  printf '%-52s %6ss  %s\n' "$name" "$(($(date +%s) - start))" \
    "$([ $rc -eq 0 ] && echo passed || echo "FAILED ($rc)")" | tee -a "$results" >&2
  return $rc
}

# One minimal Debian 12, made once and copied for each user, so each starts on a new system.
sys=$base/system
mkdir "$sys"
chmod 0755 "$sys"  # the system's "/": a plain user must get in
roots+=("$sys")
echo "fresh-trial: making Debian 12 in $sys" >&2
step "debootstrap bookworm (minbase)" debootstrap --variant=minbase --cache-dir="$cache" \
  bookworm "$sys" "$mirror" >/dev/null
# The sources of an installed Debian 12: the release, its security updates and its updates.
{
  echo "deb $mirror bookworm main"
  echo "deb $security bookworm-security main"
  echo "deb $updates bookworm-updates main"
} > "$sys/etc/apt/sources.list"
cp /etc/resolv.conf "$sys/etc/resolv.conf"
# An installed system knows its own name (sudo looks it up).
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" > "$sys/etc/hosts"
mount_host "$sys"
# What a fresh Debian 12 machine has that minbase leaves out: its updates, sudo for the plain
# user, and the certificates every installed system carries.
in_sys() { chroot "$sys" env DEBIAN_FRONTEND=noninteractive "$@"; }
in_sys apt-get update -qq
in_sys apt-get upgrade -y -qq >/dev/null
in_sys apt-get install -y -qq --no-install-recommends sudo ca-certificates >/dev/null
in_sys apt-get clean
chroot "$sys" useradd -m -s /bin/bash trial
# Without a password, since no one types here; sudo keeps a log, so the trial shows it was used.
printf 'trial ALL=(ALL) NOPASSWD: ALL\nDefaults logfile=/var/log/sudo.log\n' \
  > "$sys/etc/sudoers.d/trial"
chmod 0440 "$sys/etc/sudoers.d/trial"
unmount_all

# Each trial: a fresh system, the code got as the README says, then its commands in order.
trials=()
[ $windows_only -eq 1 ] || trials+=(linux)
[ $main_only -eq 1 ] || [ $linux_only -eq 1 ] || trials+=(windows)
commands_of() {  # commands_of TRIAL: the README's commands that trial runs
  case "$1" in
    linux)
      echo "bash scripts/render-example.sh"
      [ $main_only -eq 1 ] || echo "bash scripts/test.sh"
      ;;
    windows) echo "bash scripts/windows/build.sh" ;;
  esac
}
jobs_env=""
[ -z "${JOBS:-}" ] || jobs_env="JOBS=$JOBS "

for u in "${who[@]}"; do
  for trial in "${trials[@]}"; do
    root=$base/$u-$trial
    cp -a "$sys" "$root"
    roots+=("$root")
    mount_host "$root"
    # The project's repository as a server offers it: a bare clone of HEAD, owned by the user who
    # clones it (git refuses a repository of another owner).
    git clone -q --bare --no-hardlinks "$here" "$root/srv/corvane.git"
    case "$u" in
      root)
        home=/root label="root"
        run() { chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb bash -lc "$1"; }
        get="apt-get install -y -qq git >/dev/null && git clone -q /srv/corvane.git corvane"
        ;;
      user)
        home=/home/trial label="user with sudo"
        chroot "$root" chown -R trial:trial /srv/corvane.git
        run() { chroot "$root" su - trial -c "$1"; }
        get="sudo apt-get install -y -qq git >/dev/null && git clone -q /srv/corvane.git corvane"
        ;;
      *) echo "fresh-trial: --as takes root or user, not $u" >&2; exit 2 ;;
    esac
    label="$label ($trial system)"
    # The README's way to the code, then its commands in the clone; a command after a failed one
    # still runs, and shows what else is broken.
    if step "$label: get the code (git, clone)" run "cd ~ && $get"; then
      while IFS= read -r c; do
        if [ "$trial" = windows ] && [ ! -f "$root$home/corvane/scripts/windows/build.sh" ]; then
          echo "$label: $c: not in this tree, skipped" | tee -a "$results" >&2
          continue
        fi
        step "$label: $c" run "cd ~/corvane && $jobs_env$c" || true
        # The installed system without the homes and the repository: what the packages took.
        echo "   disk: checkout $(du -sh "$root$home/corvane" | cut -f1)," \
          "home $(du -sh "$root$home" | cut -f1)," \
          "installed system $(cd "$root" && du -sh -x --exclude=./root --exclude=./home --exclude=./srv . 2>/dev/null | cut -f1)" \
          | tee -a "$results" >&2
      done < <(commands_of "$trial")
    fi
    if [ "$u" = user ]; then
      used=$(cat "$root/var/log/sudo.log" 2>/dev/null | grep -c 'COMMAND=' || true)
      echo "   sudo: ${used:-0} commands run through sudo" \
        | tee -a "$results" >&2
    fi
    kill_in "$root"
    sleep 1
    unmount_all
    # A finished system is removed at once (each takes gigabytes), once nothing is mounted in it.
    grep -q " $root/" /proc/mounts || rm -rf --one-file-system "$root"
  done
done
echo "== results" >&2
cat "$results"
failed=0
grep -q FAILED "$results" && failed=1
exit $failed
