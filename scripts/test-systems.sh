#!/usr/bin/env bash
# The two commands on fresh systems: for each Debian release named (default: bookworm trixie,
# Debian 12 and 13), a minimal root made by debootstrap with only git and make added, a clone of
# this repository's HEAD inside it, then `make run` (its installs, its build, the ready line, the
# page answering, Ctrl+C ending it with status 0) and `make test` in a network namespace of its
# own. Roots live in build-systems/<release> and are kept for a look until the next run.
# Linux, as root. Prints one line per step and a summary with the times; exit status 0 only when
# every release passed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)
top=$repo/build-systems
mkdir -p "$top"

[ "$(id -u)" -eq 0 ] || { echo "test-systems: run as root (debootstrap, chroot, mounts)" >&2; exit 2; }

# The host's own Debian archive and security archive, so the roots fetch where the host does.
archive_uri() {  # label -> URI of the host's source with that label, or nothing
  apt-get indextargets --format '$(LABEL) $(REPO_URI)' 2>/dev/null |
    awk -v label="$1" '$1 == label { print $2; exit }'
}
archive=$(archive_uri Debian)
security=$(archive_uri Debian-Security)

mounted_below() { findmnt -rn -o TARGET | awk -v root="$1/" 'index($0, root) == 1'; }

unmount_root() {
  local root=$1 target
  # Deepest first; a mount still busy is detached lazily, so nothing of the host stays reachable
  # below the root.
  for target in $(mounted_below "$root" | sort -r); do
    umount "$target" 2>/dev/null || umount -l "$target"
  done
}

remove_root() {
  local root=$1
  [ -e "$root" ] || return 0
  unmount_root "$root"
  if [ -n "$(mounted_below "$root")" ]; then
    echo "test-systems: $root still has mounts below it; not removing it" >&2
    exit 1
  fi
  rm -rf --one-file-system "$root"
}

make_root() {  # release root
  local release=$1 root=$2
  debootstrap --variant=minbase --include=git,make,ca-certificates "$release" "$root" \
    ${archive:+"$archive"} >"$root.debootstrap.log" 2>&1 ||
    { tail -5 "$root.debootstrap.log" >&2; return 1; }
  # A standard install's sources: the release, its updates and its security archive.
  local uri=${archive:-$(awk '/^deb /{ print $2; exit }' "$root/etc/apt/sources.list")}
  {
    echo "deb $uri $release main"
    echo "deb $uri $release-updates main"
    [ -z "$security" ] || echo "deb $security $release-security main"
  } >"$root/etc/apt/sources.list"
  # The root trusts what the host trusts (a re-signing proxy on the way, say).
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >>"$root.debootstrap.log" 2>&1
  fi
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
  git clone -q --no-local "$repo" "$root/root/vesnaro"
}

# Runs a shell line in the root's clone, as a fresh login would, with the host's proxy settings.
in_root() {  # root command
  local root=$1 name pass=()
  for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -z "${!name:-}" ] || pass+=("$name=${!name}")
  done
  # Node.js reads only its own certificates unless told.
  [ -z "${NODE_EXTRA_CA_CERTS:-}" ] || pass+=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
  chroot "$root" env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${pass[@]}" \
    sh -c "cd /root/vesnaro && $2"
}

descendants() {  # pid -> every process below it
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}

launcher_below() {  # pid -> the launcher somewhere below it, once it runs
  local pid
  for pid in $(descendants "$1"); do
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in */vesnaro-launcher) echo "$pid"; return ;; esac
  done
}

# make run as a player would: installs and builds, then serves the demo until Ctrl+C. Passes when
# the ready line comes, the page answers, and make ends with status 0 after the interrupt.
check_make_run() {  # root log
  local root=$1 log=$2 url="" launcher="" status=0
  in_root "$root" 'make run' >"$log" 2>&1 &
  local make_pid=$!
  while kill -0 "$make_pid" 2>/dev/null; do
    url=$(sed -n 's/^VESNARO_WEB_URL=//p' "$log" | head -1)
    [ -z "$url" ] || break
    sleep 2
  done
  [ -n "$url" ] || { wait "$make_pid" || true; echo "no ready line"; return 1; }
  for _ in $(seq 50); do
    launcher=$(launcher_below "$make_pid")
    [ -z "$launcher" ] || break
    sleep 0.1
  done
  if ! curl -fsS --max-time 10 -o /dev/null "$url"; then
    echo "the page at $url did not answer"
    status=1
  fi
  if [ -n "$launcher" ]; then kill -INT "$launcher"; else echo "no launcher process found"; status=1; fi
  wait "$make_pid" || { echo "make run ended with status $?"; return 1; }
  return $status
}

summary=()
failed=0
for release in "${releases[@]}"; do
  root=$top/$release
  trap 'unmount_root "$root"' EXIT
  remove_root "$root"
  rm -f "$root".*.log
  echo "test-systems: $release: making the root"
  start=$(date +%s)
  if ! make_root "$release" "$root"; then
    summary+=("$release: the root could not be made (see $root.debootstrap.log)")
    failed=1
    continue
  fi
  made=$(date +%s)

  echo "test-systems: $release: make run"
  if reason=$(check_make_run "$root" "$root.run.log"); then
    run_result="passed"
  else
    run_result="FAILED: $reason (see $root.run.log)"
    failed=1
  fi
  ran=$(date +%s)

  echo "test-systems: $release: make test"
  # The installs are done by now; the tests bind the playback ports in a namespace of their own.
  if unshare -n bash -c "ip link set lo up && $(declare -f in_root); in_root '$root' 'make test'" \
    >"$root.test.log" 2>&1; then
    test_result="passed"
  else
    test_result="FAILED (see $root.test.log)"
    failed=1
  fi
  tested=$(date +%s)
  unmount_root "$root"
  trap - EXIT
  counts=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$root.test.log" | sed 's/.*, //' |
    paste -sd ';' - | sed 's/;/; /g')
  summary+=("$release: root $((made - start)) s; make run $run_result, $((ran - made)) s to the\
 ready line and stop; make test $test_result, $((tested - ran)) s (${counts:-no counts})")
done

printf 'test-systems: %s\n' "${summary[@]}"
exit $failed
