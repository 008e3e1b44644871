#!/usr/bin/env bash
# Installs whatever the build, the tests and the benchmarks need and is not there yet.
# Package names live in scripts/deps/<manager>-<purpose>[-<concern>].txt, one per line; '#' starts a comment.
# Idempotent: a machine that has everything runs no installer at all.
set -euo pipefail
cd "$(dirname "$0")/.."

purposes=("$@")  # e.g. build test bench; none means build and test
[ ${#purposes[@]} -gt 0 ] || purposes=(build test)

wanted() {  # manager -> package names for the chosen purposes
  local manager=$1 purpose
  for purpose in "${purposes[@]}"; do
    local list
    for list in scripts/deps/"$manager-$purpose"*.txt; do
      [ -f "$list" ] && sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$list"
    done
  done
  return 0
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_debian() {
  local missing=() package
  for package in $(wanted debian | sort -u); do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "deps: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

install_brew() {
  local package
  for package in $(wanted brew | sort -u); do
    brew list --formula "$package" >/dev/null 2>&1 || brew install "$package"
  done
}

install_npm() {
  # The macOS cross compiler (zig, for build and test) and the browser tests' playwright-core
  # and puppeteer-core, which drive the system's browsers; never a browser download.
  if [ -f package-lock.json ] && printf '%s\n' "${purposes[@]}" | grep -qxE 'build|test'; then
    if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
      PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 \
        npm ci --no-audit --no-fund --loglevel=error
    fi
  fi
}

case "$(uname -s)" in
  Linux)
    if command -v apt-get >/dev/null 2>&1; then install_debian; else
      echo "deps: not a Debian system; install by hand: $(wanted debian | sort -u | tr '\n' ' ')" >&2
    fi ;;
  Darwin) install_brew ;;
esac
install_npm
