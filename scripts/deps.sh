#!/usr/bin/env bash
# Installs whatever the build, the tests and the benchmarks need and is not there yet.
# Package names live in scripts/deps/<manager>-<purpose>[-<concern>].txt, one per line; '#' starts a comment.
# Idempotent: a machine that has everything runs no installer at all.
set -euo pipefail
cd "$(dirname "$0")/.."

purposes=("$@")  # e.g. build test bench; none means build and test
[ ${#purposes[@]} -gt 0 ] || purposes=(build test)

asked_for() {  # purpose... -> true when any of them was asked for
  local purpose
  for purpose in "$@"; do printf '%s\n' "${purposes[@]}" | grep -qx "$purpose" && return 0; done
  return 1
}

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

# A line may name alternatives, "a | b": the first this system's archive offers is taken, so one
# list serves releases that name a package differently. A line already met (any alternative
# installed) asks nothing of the archive.
has_package() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

offered() {  # package -> true when the archive has a version of it to install
  local candidate
  candidate=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

install_debian() {
  local unmet=() line name
  while IFS= read -r line; do
    local met=0
    for name in ${line//|/ }; do has_package "$name" && met=1 && break; done
    [ $met -eq 1 ] || unmet+=("$line")
  done < <(wanted debian | sed -e 's/[[:space:]]*|[[:space:]]*/|/g' -e 's/[[:space:]]*$//' | sort -u)
  # Debian's nodejs comes without npm; a Node.js that carries its own needs none.
  command -v npm >/dev/null 2>&1 || has_package npm || unmet+=("npm")
  [ ${#unmet[@]} -eq 0 ] && return 0

  as_root apt-get update -qq
  local chosen=() lacking=()
  for line in "${unmet[@]}"; do
    local pick=""
    for name in ${line//|/ }; do offered "$name" && pick=$name && break; done
    if [ -n "$pick" ]; then chosen+=("$pick"); else lacking+=("${line//|/ or }"); fi
  done
  if [ ${#lacking[@]} -gt 0 ]; then
    echo "deps: this system's archive offers none of: $(IFS=,; echo "${lacking[*]}" | sed 's/,/; /g')" \
      "(Debian 12 and 13 and Ubuntu 24.04 have them); install them by hand, then run make again" >&2
    exit 1
  fi
  echo "deps: installing ${chosen[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${chosen[@]}"
}

install_brew() {
  local package
  for package in $(wanted brew | sort -u); do
    brew list --formula "$package" >/dev/null 2>&1 || brew install "$package"
  done
}

npm_ci() {  # folder: installs its package-lock.json when node_modules is missing or older
  local folder=$1
  [ -f "$folder/package-lock.json" ] || return 0
  if [ ! -d "$folder/node_modules" ] ||
    [ "$folder/package-lock.json" -nt "$folder/node_modules/.package-lock.json" ]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 \
      npm ci --prefix "$folder" --no-audit --no-fund --loglevel=error
  fi
}

install_npm() {
  # The formatter, the macOS cross compiler (zig, for build and test) and the browser tests'
  # playwright-core and puppeteer-core, which drive the system's browsers; never a browser
  # download. The tests also build the author's check's real works from public packages.
  asked_for build test || return 0
  npm_ci .
  if asked_for test; then npm_ci tests/check/works; fi
}

# make test also builds the project against the newest Boost Debian ships (Debian 13's), header
# only, unpacked into build-deps/boost from the package of the same archive this system uses;
# nothing is installed. Where no Debian archive is configured, that build takes the system's.
newer_boost=build-deps/boost
fetch_newer_boost() {
  [ -f "$newer_boost/usr/include/boost/version.hpp" ] && return 0
  local uri
  uri=$(apt-get indextargets --format '$(LABEL) $(REPO_URI)' 2>/dev/null |
    awk '$1 == "Debian" { print $2; exit }')
  if [ -z "$uri" ]; then
    echo "deps: no Debian archive configured; the newer-Boost build takes the system's Boost" >&2
    return 0
  fi
  local state=build-deps/apt-trixie
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/deb"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main" \
    >"$state/sources.list"
  local apt=(-o Dir::Etc::sourcelist="$PWD/$state/sources.list" -o Dir::Etc::sourceparts=-
    -o Dir::State::Lists="$PWD/$state/lists" -o Dir::Cache="$PWD/$state/cache"
    -o Dir::State::status=/dev/null -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)")
  apt-get "${apt[@]}" update -qq
  local package
  package=$(apt-cache "${apt[@]}" pkgnames libboost1. | grep -E '^libboost1\.[0-9]+-dev$' |
    sort -V | tail -1)
  echo "deps: unpacking $package into $newer_boost"
  (cd "$state/deb" && rm -f ./*.deb && apt-get "${apt[@]}" download -qq "$package")
  rm -rf "$newer_boost"
  dpkg-deb -x "$state"/deb/*.deb "$newer_boost"
  rm -rf "$state"
}

case "$(uname -s)" in
  Linux)
    if command -v apt-get >/dev/null 2>&1; then
      install_debian
      if asked_for test; then fetch_newer_boost; fi
    else
      echo "deps: not a Debian system; install by hand: $(wanted debian | sort -u | tr '\n' ' ')" >&2
    fi ;;
  Darwin) install_brew ;;
esac
install_npm
