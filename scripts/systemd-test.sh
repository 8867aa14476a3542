#!/usr/bin/env bash
# Tests under a real systemd: a Debian 12 root made once by debootstrap and kept in
# /var/cache/vantoric-test/ (VANTORIC_TEST_CACHE), booted with systemd as PID 1 in an
# ephemeral systemd-nspawn container with a private network, once for `relay install` of the
# program built in BUILD (default build-test/, its vantoric-testkeys, which trusts the test
# update key) and once for the amd64 package in dist/. Then the arm64 program of
# build-pkg-arm64/ runs under qemu-aarch64-static.
#
#   scripts/systemd-test.sh [BUILD]
#
# Needs root. Every container is stopped by its pid and its copy of the root removed, also on
# failure. Waits poll a condition (systemctl is-active and the like) with a generous bound.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}

say() { echo "systemd-test: $*"; }
die() {
  echo "systemd-test: FAILED: $*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || die "needs root"
[[ -x $build/vantoric-testkeys ]] || die "$build/vantoric-testkeys is missing: build with the tests"
deb=$(ls dist/vantoric_*_amd64.deb 2>/dev/null | tail -1)
[[ -n $deb ]] || die "no dist/vantoric_*_amd64.deb: run scripts/package.sh first"

# The root, made once: its name carries what it holds, so a change makes a new one.
cache=${VANTORIC_TEST_CACHE:-/var/cache/vantoric-test}
include=systemd,systemd-sysv,dbus,libssh-4,libcurl4,python3,man-db
root=$cache/bookworm-$(echo "$include" | sha256sum | cut -c1-12)
work=$(mktemp -d /tmp/vantoric-systemd-XXXXXX)
nspawn=""
cleanup() {
  if [[ -n $nspawn ]]; then stop_nspawn; fi
  rm -rf "$work"
}
# SIGTERM asks nspawn to shut the container down; one that is still starting may miss it, so it
# is asked again until nspawn has ended (and removed its copy of the root), then killed.
stop_nspawn() {
  local i
  for ((i = 0; i < 60; i++)); do
    kill -0 "$nspawn" 2>/dev/null || break
    ((i % 10)) || kill -TERM "$nspawn" 2>/dev/null || true
    sleep 1
  done
  kill -KILL "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
  nspawn=""
}
trap cleanup EXIT

if [[ ! -d $root ]]; then
  mkdir -p "$cache"
  say "making the Debian root $root (once)"
  tmp=$(mktemp -d "$cache/.making-XXXXXX")
  if ! debootstrap --variant=minbase --include="$include" bookworm "$tmp" \
    http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1; then
    tail -20 "$work/debootstrap.log" >&2
    rm -rf "$tmp"
    die "debootstrap failed"
  fi
  mv "$tmp" "$root"
fi

# Polls until the command succeeds, for at most bound seconds.
wait_for() {
  local what=$1 bound=$2
  shift 2
  local i
  for ((i = 0; i < bound * 5; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  die "$what (not within ${bound} s)"
}

leader=""
# Boots an ephemeral container with $work at /srv/vt and waits until systemd is up in it.
boot() {
  local name=$1
  systemd-nspawn --quiet --ephemeral --private-network --register=no --keep-unit \
    -D "$root" --machine="$name" --bind-ro="$work:/srv/vt" --boot >"$work/$name.console" 2>&1 &
  nspawn=$!
  leader=""
  local i
  for ((i = 0; i < 300; i++)); do
    kill -0 "$nspawn" 2>/dev/null || die "the container $name did not start: $(tail -5 "$work/$name.console")"
    # nspawn's child is the container's systemd once the copy of the root is made.
    leader=$(ps --ppid "$nspawn" -o pid=,comm= | awk '$2 == "systemd" { print $1; exit }' || true)
    [[ -z $leader ]] || break
    sleep 0.2
  done
  [[ -n $leader ]] || die "the container $name has no init"
  wait_for "systemd in $name is up" 120 system_up
}
# Until its bus is there, systemctl in the container cannot ask.
system_up() {
  local state
  state=$(timeout 60 nsenter -t "$leader" -m -u -i -n -p -- systemctl is-system-running --wait)
  [[ $state == running || $state == degraded ]]
}
# Stops the container: systemd shuts down, nspawn removes its copy of the root.
halt() { stop_nspawn; }
# Runs a command inside the container.
inside() {
  nsenter -t "$leader" -m -u -i -n -p -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 "$@"
}
active() { inside systemctl is-active --quiet vantoric-relay.service; }
inactive() { ! active; }
journal_has() { inside journalctl -u vantoric-relay.service -o cat | grep -qF "$1"; }
# The restart after a kill: a new main process, counted as a restart, serving again.
restarted_from() {
  local pid
  pid=$(inside systemctl show -P MainPID vantoric-relay.service)
  [[ $pid != 0 && $pid != "$1" && $(inside systemctl show -P NRestarts vantoric-relay.service) -ge 1 ]] && active
}
expect_out() {
  local want=$1 got=$2
  [[ $got == *"$want"* ]] || die "expected \"$want\" in: $got"
}
version_of() { inside "$1" version; }
feed_up() { inside python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$1/latest.json')"; }

# A release the service takes: the same program with its version bytes changed (same length,
# so nothing else moves); and one that answers "version" but does not start.
mkdir -p "$work/good" "$work/bad"
cp "$build/vantoric-testkeys" "$work/vantoric"
old=$("$work/vantoric" version | cut -d' ' -f2)
[[ ${#old} -ge 5 ]] || die "cannot read the version of $build/vantoric-testkeys"
next=${old%.*}.$((${old##*.} + 1))
[[ ${#next} == "${#old}" ]] || die "no version above $old of the same length for the patched copy"
python3 - "$work/vantoric" "$work/good/vantoric" "$old" "$next" <<'PY'
import sys
src, dst, old, new = sys.argv[1:]
data = open(src, "rb").read()
old_b, new_b = old.encode() + b"\0", new.encode() + b"\0"
if data.count(old_b) < 1:
    sys.exit("the version is not in the program")
open(dst, "wb").write(data.replace(old_b, new_b))
PY
chmod 0755 "$work/good/vantoric"
[[ $("$work/good/vantoric" version) == "vantoric $next" ]] || die "the patched program does not say $next"
broken=${old%%.*}.12.999999
printf '#!/bin/sh\n[ "$1" = version ] && { echo "vantoric %s"; exit 0; }\nexit 1\n' "$broken" >"$work/bad/vantoric"
chmod 0755 "$work/bad/vantoric"
tools/release tests/testdata/update_key.pem "$next" "$work/feed-good" linux-amd64="$work/good/vantoric" >/dev/null
tools/release tests/testdata/update_key.pem "$broken" "$work/feed-bad" linux-amd64="$work/bad/vantoric" >/dev/null
cp "$deb" "$work/"

start=$SECONDS
say "relay install under systemd"
boot "vt-install-$$"
out=$(inside /srv/vt/vantoric relay install)
expect_out "Installed and started the service vantoric-relay.service" "$out"
wait_for "the installed service is active" 60 active
wait_for "the journal has the start line" 60 journal_has "version $old, relay "
pid=$(inside systemctl show -P MainPID vantoric-relay.service)
t=$SECONDS
inside sh -c "kill -9 $pid"
wait_for "the service restarts after kill -9" 60 restarted_from "$pid"
say "restarted $((SECONDS - t)) s after kill -9"

# The release that does not start is rolled back.
inside systemd-run --quiet --unit=feed-bad python3 -m http.server 8001 --bind 127.0.0.1 --directory /srv/vt/feed-bad
wait_for "the feed answers" 30 feed_up 8001
if out=$(inside env VANTORIC_UPDATE_ADDRESSES=http://127.0.0.1:8001/ vantoric relay update --restart-service 2>&1); then
  die "an update that does not start succeeded: $out"
fi
expect_out "vantoric-relay.service did not come up on the new binary" "$out"
expect_out "the old binary is back in place" "$out"
[[ $(version_of /usr/local/lib/vantoric/vantoric) == "vantoric $old" ]] || die "the old program is not back"
wait_for "the service is active again on the old program" 60 active
# The release that starts is installed and the service restarted on it. The kill, the failed
# release and its roll-back used up the unit's four starts a day: an owner resets the count.
inside systemctl reset-failed vantoric-relay.service
inside systemd-run --quiet --unit=feed-good python3 -m http.server 8002 --bind 127.0.0.1 --directory /srv/vt/feed-good
wait_for "the feed answers" 30 feed_up 8002
out=$(inside env VANTORIC_UPDATE_ADDRESSES=http://127.0.0.1:8002/ vantoric relay update --restart-service 2>&1) ||
  die "the update failed: $out"
expect_out "installed $next over $old; vantoric-relay.service restarted" "$out"
[[ $(version_of /usr/local/lib/vantoric/vantoric) == "vantoric $next" ]] || die "the new program is not in place"
wait_for "the journal has the new start line" 60 journal_has "version $next, relay "
active || die "the service is not active on the new program"

out=$(inside vantoric relay uninstall)
expect_out "Stopped and removed the service vantoric-relay.service" "$out"
inactive || die "the service still runs after uninstall"
inside test ! -e /etc/systemd/system/vantoric-relay.service || die "the unit is still there"
inside test -d /var/lib/vantoric-relay || die "uninstall removed the state"
inside test -x /usr/local/lib/vantoric/vantoric || die "uninstall removed the program"
halt
say "relay install: passed in $((SECONDS - start)) s"

start=$SECONDS
say "the amd64 package under systemd"
boot "vt-package-$$"
# The container has no network: the recommended GStreamer and ffmpeg packages stay out.
inside apt-get install -y -q --no-install-recommends "/srv/vt/$(basename "$deb")" >"$work/apt.log" 2>&1 || die "apt install: $(tail -5 "$work/apt.log")"
wait_for "the packaged service is active" 60 active
wait_for "the journal has the start line" 60 journal_has "relay "
expect_out "/usr/bin/vantoric relay --no-update" "$(inside systemctl show -P ExecStart vantoric-relay.service)"
inside systemctl is-enabled --quiet vantoric-relay.service || die "the packaged service is not enabled"
expect_out "vantoric - watch and control the computers of a home" "$(inside man -P cat vantoric 2>/dev/null)"
inside test -f /usr/share/bash-completion/completions/vantoric || die "no bash completion"
inside apt-get remove -y -q vantoric >"$work/apt.log" 2>&1 || die "apt remove: $(tail -5 "$work/apt.log")"
inactive || die "the service still runs after remove"
inside test ! -e /usr/bin/vantoric || die "remove left the program"
inside test -f /var/lib/vantoric-relay/identity.pem || die "remove did not keep the state"
inside apt-get purge -y -q vantoric >"$work/apt.log" 2>&1 || die "apt purge: $(tail -5 "$work/apt.log")"
inside test ! -e /var/lib/vantoric-relay || die "purge kept the state"
halt
say "package: passed in $((SECONDS - start)) s"

arm=build-pkg-arm64/vantoric
if [[ -x $arm ]]; then
  start=$SECONDS
  say "the arm64 program under qemu-aarch64-static"
  run() { qemu-aarch64-static "$arm" "$@"; }
  [[ $(run version) == vantoric\ * ]] || die "arm64 version"
  run help | grep -q '^usage: vantoric' || die "arm64 help"
  run status --json | python3 -c 'import json,sys; d=json.load(sys.stdin); assert "mem_total_bytes" in d' ||
    die "arm64 status --json"
  out=$(run relay key --state "$work/arm-state" 2>/dev/null)
  expect_out "ssh-ed25519 " "$out"
  expect_out "Relay fingerprint: SHA256:" "$out"
  say "arm64: passed in $((SECONDS - start)) s"
fi
# The arm64 unit tests under emulation (VANTORIC_ARM64_TESTS=0 leaves them out), through CTest,
# whose emulator for this build is qemu-aarch64-static. An emulated test may start native
# programs (sshd, mosquitto, Python peers), but not an arm64 one without binfmt_misc, which
# this leaves alone; so out go the tests that run the program itself (or its capture child, or
# a library preloaded into sshd, or itself again for a death test), the one that reads how a
# failed start is reported, which qemu's emulated posix_spawn reports as exit status 127, and
# those of the Windows build under Wine, which test no arm64 program (under emulation the
# service test's phone found nothing listening in the namespace).
tests=build-arm64-test
if [[ ${VANTORIC_ARM64_TESTS:-1} == 1 ]]; then
  [[ -x $tests/vantoric_tests ]] || die "$tests is missing: cross-build the tests first (scripts/test.sh does)"
  start=$SECONDS
  say "the arm64 unit tests under qemu-aarch64-static"
  out=(PairProgram PhoneKeysProcessTest PhonePairProcess RelayCrash RelayServerTest ServingLock
    SetHomeProcessTest StateFitProcessTest StoreProcessTest captureProgram claudeCommand
    findStart findStartLoopback hookCommand jetCaptureProcessTest jetMQTTProcessTest
    jetProcessTest kvmProcessTest linkProcess neighbourNamespace noJetProcessTest
    relayMQTTCommand relayMQTTEndToEnd scanNamespace wakeNet wakeNowhere WindowsMachineTest
    WindowsRelayFind WindowsRelayTest WindowsServiceTest WindowsUpdateTest
    lockOrder.aLockTakenAgainstTheOrderStopsTheProcess
    RunProgram.reportsHowTheProgramEnded
    captureChild.keyframeFromAnotherWebRTCStackBetweenNamespaces
    JournalPriority.FailureLinesCarryThePriorityOnlyInTheJournal
    PhoneKeysSSHTest.FileWhoseReadBreaksPartWayIsNeverReplaced
    records.consoleCommandsPrintTheirLinesAndExitCodes relayInstall.theCommandLine
    runRelayService.theProgramTalksToSystemd
    relayStore.plantedLinksInTheStateDirectoryAreRefused
    updateTest.theNextUpdateRemovesWhatAKilledOneLeft updateTest.theProgramUpdatesItself
    WatchSSHTest.SignsInReportsNumbersAndKeepsTheConnection
    WatchSSHTest.MachineWithoutCatIsReadThroughItsOwnStatusCommand
    WatchSSHTest.OversizedClaudeOutputIsDropped ReleaseTool.PublishesTheProgramStripped)
  # A name that matches no test any more would silently let a renamed one in or out.
  names=$(ctest --test-dir "$tests" -N | sed -n 's/^ *Test *#[0-9]*: //p')
  for n in "${out[@]}"; do
    grep -Eq "(^|/)${n//./\\.}([./]|\$)" <<<"$names" || die "the arm64 exclusions name $n, which no test has"
  done
  # CMake's regular expressions take at most nine groups: alternatives only.
  exclude=$(printf '^%s[./]|^%s$|/%s[./]|/%s$|' $(for n in "${out[@]//./[.]}"; do echo "$n $n $n $n"; done))
  ctest --test-dir "$tests" --output-on-failure --no-tests=error -j "$(nproc)" \
    -E "${exclude%|}" >"$work/arm64-tests.log" 2>&1 || {
    tail -40 "$work/arm64-tests.log"
    die "the arm64 unit tests failed"
  }
  say "arm64 unit tests: $(grep -Eo '[0-9]+ tests passed|[0-9]+% tests passed.*' "$work/arm64-tests.log" | tail -1), in $((SECONDS - start)) s"
fi
say "all passed"
