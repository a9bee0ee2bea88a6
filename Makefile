# make demo: set up if needed, build, run the quick-start example.
# make test: set up if needed, build, run the C++ tests (CTest) and pytest.
PY := .venv/bin/python
BUILD := build/py
JOBS ?= $(shell nproc)
# EXTRAS: optional dependency groups installed with the package, e.g. [bench].
EXTRAS :=
PIP_BUILD = $(PY) -m pip install -q --no-build-isolation -e '.$(EXTRAS)' \
	-Ccmake.define.KELVARA_TESTS=ON -Cbuild.verbose=false

.PHONY: setup build demo test test-cpp test-python asan tsan fuzz fuzz-seeds bench-peers format clean

setup:
	@bash scripts/setup.sh

build: setup
	@echo "Building kelvara into .venv: the first build takes a few minutes and prints nothing until it ends."
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP_BUILD)

demo: build
	$(PY) examples/quickstart.py

test-cpp: build
	.venv/bin/ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	$(PY) -m pytest -q tests/python

test: test-cpp test-python

# The C++ tests under AddressSanitizer and UBSan, in their own build tree.
asan: setup
	.venv/bin/cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARA_PYTHON=OFF \
		-DKELVARA_TESTS=ON -DKELVARA_SANITIZE=ON
	.venv/bin/cmake --build build/asan -j $(JOBS)
	.venv/bin/ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# The C++ tests under ThreadSanitizer, in their own build tree (optimised, with
# debug lines: the parallel tests are slow under TSan otherwise). They link a
# oneTBB built with TSan from Debian's source (scripts/tsan_tbb.sh, built once
# into build/tbb-tsan and reused), so every thread is checked, the task pool's
# workers included; no race report is suppressed.
tsan: setup
	bash scripts/tsan_tbb.sh $(JOBS)
	.venv/bin/cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARA_PYTHON=OFF \
		-DKELVARA_TESTS=ON -DKELVARA_TSAN=ON -DTBB_ROOT=$(CURDIR)/build/tbb-tsan/install -UTBB_DIR
	.venv/bin/cmake --build build/tsan -j $(JOBS)
	.venv/bin/ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

# libFuzzer targets of tests/fuzz, built with clang under ASan and UBSan in
# their own build tree, each run for FUZZ_SECONDS (FUZZ_PARALLEL at once).
# New inputs go to build/fuzz/corpus, failing ones to build/fuzz/artifacts;
# copy a failing input to tests/fuzz/regressions/<target>/ once it is fixed.
FUZZ_SECONDS ?= 600
FUZZ_PARALLEL ?= 1
FUZZ_TARGETS ?=
fuzz:
	bash scripts/setup.sh --fuzz
	.venv/bin/cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
		-DKELVARA_PYTHON=OFF -DKELVARA_FUZZ=ON
	.venv/bin/cmake --build build/fuzz -j $(JOBS)
	bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

# Rewrites the seed corpora from the current writers.
fuzz-seeds: build
	$(BUILD)/fuzz_write_seeds tests/fuzz/corpus

# Training speed, accuracy and memory against XGBoost and LightGBM (run by hand;
# installs the peers as the optional extra `bench`). PEERS_ARGS go to the script.
bench-peers: EXTRAS := [bench]
bench-peers: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP_BUILD)
	$(PY) bench/peers/run.py $(PEERS_ARGS)

# Formats the C++ sources in place by .clang-format, with clang-format 19
# (pinned: another version formats some lines differently), which
# `scripts/setup.sh --format` installs if missing.
CLANG_FORMAT := clang-format-19
FORMAT_TREES := src python/src tests/cpp tests/fuzz tests/bombs
format:
	bash scripts/setup.sh --format
	{ find $(FORMAT_TREES) -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.inc' \) -print0; \
	  find bench -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0; } \
	  | xargs -0 -P $(JOBS) -n 16 $(CLANG_FORMAT) -i --style=file

clean:
	rm -rf build
