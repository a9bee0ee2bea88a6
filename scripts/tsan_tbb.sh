#!/usr/bin/env bash
# Builds oneTBB with ThreadSanitizer from Debian's source package into
# build/tbb-tsan/install, for `make tsan`: the task pool's own worker threads
# are then instrumented and checked like every other thread. Only libtbb is
# built (no tbbmalloc, no tests). Idempotent: a finished install made by this
# same script is reused; anything else under build/tbb-tsan is redone.
#   usage: scripts/tsan_tbb.sh [JOBS]
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

jobs=${1:-$(nproc)}
root=$PWD/build/tbb-tsan
prefix=$root/install
stamp=$prefix/.kelvara-tsan
script_hash=$(sha256sum "$self" | cut -d' ' -f1)
if [[ -f $stamp && $(sed -n 2p "$stamp") == "$script_hash" ]]; then
  echo "oneTBB with TSan: reusing $(sed -n 1p "$stamp") in $prefix"
  exit 0
fi

for pkg in xz-utils; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    if [[ $(id -u) -ne 0 ]]; then
      echo "please install the Debian package $pkg first" >&2
      exit 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$pkg" >/dev/null
  fi
done

echo "Building oneTBB with TSan into $prefix (once; a few minutes)."
# Runs a step with its output in a log under build/tbb-tsan, shown if it fails.
logged() {
  local log=$root/$1.log
  shift
  "$@" >"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "failed: $*; full log in $log" >&2; exit 1; }
}
rm -rf "$root"
mkdir -p "$root/apt/lists/partial" "$root/apt/cache/archives/partial" "$root/download"

# Source entries for the Debian archives apt already uses for packages, kept
# in a private apt state under build/ so that the system's sources and lists
# stay as they are. apt checks the download against the signed index.
debian_archives() {
  apt-get indextargets 'Created-By: Packages' 'Label: Debian' --format '$(REPO_URI) $(RELEASE)' | sort -u
}
archives=$(debian_archives)
if [[ -z $archives ]]; then
  apt-get update -qq
  archives=$(debian_archives)
fi
if [[ -z $archives ]]; then
  echo "no Debian archive is configured for apt; cannot fetch oneTBB's source" >&2
  exit 1
fi
while read -r uri release; do
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $release main"
done <<<"$archives" >"$root/apt/sources.list"
apt_private=(-o "Dir::Etc::SourceList=$root/apt/sources.list" -o "Dir::Etc::SourceParts=$root/apt/none"
  -o "Dir::State::Lists=$root/apt/lists" -o "Dir::Cache=$root/apt/cache" -o Debug::NoLocking=1
  -o APT::Sandbox::User=root)
logged apt-update apt-get "${apt_private[@]}" update
(cd "$root/download" && logged apt-source apt-get "${apt_private[@]}" source --download-only onetbb)

orig=$(ls "$root"/download/onetbb_*.orig.tar.*)
version=$(basename "$orig" | sed -E 's/^onetbb_(.*)\.orig\.tar\..*$/\1/')
mkdir -p "$root/src"
tar -xf "$orig" -C "$root/src" --strip-components=1

# GCC's TSan runtime, as the tests use; the library links it itself so that it
# loads into any instrumented program. Frame pointers keep TSan's stacks whole.
logged configure .venv/bin/cmake -S "$root/src" -B "$root/build" -G Ninja -Wno-dev -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_CXX_FLAGS=-fno-omit-frame-pointer -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF \
  -DTBBMALLOC_BUILD=OFF -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON
logged build .venv/bin/cmake --build "$root/build" -j "$jobs"
logged install .venv/bin/cmake --install "$root/build"

printf '%s\n%s\n' "Debian's oneTBB $version" "$script_hash" >"$stamp"
echo "oneTBB with TSan: built Debian's oneTBB $version in $prefix"
