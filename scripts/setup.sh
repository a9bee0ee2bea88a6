#!/usr/bin/env bash
# One-time, idempotent set-up: system libraries, the virtual environment at
# .venv and an editable install of the package with its test extras.
#   --fuzz   also the clang toolchain with libFuzzer and the sanitizer
#            runtimes that `make fuzz` builds with (nothing else needs it)
#   --format only clang-format 19, which `make format` runs, and nothing else
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(g++ make libzstd-dev libxxhash-dev nlohmann-json3-dev libfmt-dev libgtest-dev ccache)
if [[ ${1:-} == --fuzz ]]; then
  DEB_PACKAGES+=(clang-19 libclang-rt-19-dev)
elif [[ ${1:-} == --format ]]; then
  DEB_PACKAGES=(clang-format-19)
fi
missing=()
for pkg in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "please install these Debian packages first: ${missing[*]}" >&2
    exit 1
  fi
fi
if [[ ${1:-} == --format ]]; then
  exit 0
fi

PYTHON=${PYTHON:-python3}
if [[ ! -x .venv/bin/python ]]; then
  "$PYTHON" -m venv .venv
fi
stamp=.venv/.kelvara-deps
if [[ ! -f $stamp || pyproject.toml -nt $stamp ]]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" "cmake>=3.25" ninja pytest scipy \
    "tbb-devel==2023.2.0"
  touch "$stamp"
fi
