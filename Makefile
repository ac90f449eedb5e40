# Set-up, build and test in one place: every target installs what is missing.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
VENV := .venv
VPY := $(VENV)/bin/python
APT_PACKAGES := g++ cmake make libgtest-dev libzmq3-dev ccache
# Peers of the pub/sub benchmark; `make bench` only.
BENCH_APT_PACKAGES := redis-server nats-server
BENCH_PIP_PACKAGES := redis hiredis nats-py

# CPython 3.13: python3.13 on PATH when it runs, else the newest 3.13 under the pyenv root.
PYTHON313 := $(shell \
  if python3.13 -c 'import sys' >/dev/null 2>&1; then command -v python3.13; \
  else ls -d $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1; fi)

.PHONY: all deps venv build test run stubs bench bench-deps clean check check-deps check-sanitizers check-tsan check-fuzz valgrind

all: build

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(VPY):
	@if [ -z "$(PYTHON313)" ]; then echo "CPython 3.13 not found: install python3.13 (on PATH or under the pyenv root)"; exit 1; fi
	$(PYTHON313) -m venv $(VENV)

$(VENV)/.installed: $(VPY)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q 'pybind11>=3,<4' numpy pytest pyzmq scikit-build-core 'pybind11-stubgen>=2.5,<4'
	touch $@

venv: $(VENV)/.installed

$(BUILD)/CMakeCache.txt: | deps venv
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir)

build: deps venv $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	KELVRA_BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(abspath $(BUILD)) $(VPY) -m pytest -q

# Only what it starts: the daemon, and the module that the examples import.
run: deps venv $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kelvra-router pykelvra
	$(BUILD)/kelvra-router --verbose

# The type stub shipped in the wheel, regenerated from the built module
# (tests/python/test_stubs.py fails while it is out of date).
stubs: deps venv $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target pykelvra
	PYTHONPATH=$(abspath $(BUILD)) $(VPY) tools/generate_stubs.py

$(VENV)/.bench-installed: $(VENV)/.installed
	$(VPY) -m pip install -q $(BENCH_PIP_PACKAGES)
	touch $@

bench-deps: deps venv $(VENV)/.bench-installed
	@missing=""; for p in $(BENCH_APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

# Every benchmark prints its own ratios; none of them is a test.
bench: build bench-deps
	@uptime
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && { echo "== $$b"; "$$b"; }; done
	@for b in bench/bench_*.py; do [ -f "$$b" ] && { echo "== $$b"; \
	  KELVRA_BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(abspath $(BUILD)) $(VPY) "$$b"; }; done

clean:
	rm -rf $(BUILD)

# ---- Hardening: `make check` runs the C++ and Python suites (soak tests in
# their long form) on an AddressSanitizer + UndefinedBehaviorSanitizer build,
# the threaded tests on a ThreadSanitizer build, then every libFuzzer target
# for a fixed number of runs over its seed corpus.
# Any sanitizer report, leak, crash or fuzzer finding fails it.
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
VALGRIND_BUILD ?= build-valgrind
CHECK_APT_PACKAGES := clang libclang-rt-14-dev llvm valgrind
SANITIZER_LOGS = $(abspath $(ASAN_BUILD))/sanitizer-logs
# Python is not instrumented: the gcc runtime is preloaded into it, with
# libstdc++ so that ASan finds the real __cxa_throw it intercepts.
ASAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
# Reports go to files (one per process, daemons included) so none is lost to
# a captured stream; each stage fails on any error report in them (tests that
# allocate absurd sizes on purpose leave warnings only).
SANITIZER_ENV = \
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$(SANITIZER_LOGS)/asan \
  LSAN_OPTIONS=suppressions=$(abspath tests/sanitizer/lsan.supp):print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(SANITIZER_LOGS)/ubsan
SANITIZER_VERDICT = if grep -qsE "ERROR:|SUMMARY:|runtime error" $(SANITIZER_LOGS)/*; then cat $(SANITIZER_LOGS)/*; exit 1; fi
# Its timing assumes an uninstrumented daemon: the statistics table it reads
# is printed before a sanitized daemon has read the whole flood.
CHECK_PYTEST_DESELECT := --deselect tests/python/test_daemon.py::test_a_client_that_stops_reading_does_not_slow_the_others
# Runs per fuzz target, sized so the fuzz stage takes a few minutes here.
FUZZ_SEED ?= 1
FUZZ_RUNS_fuzz_dictionary ?= 1000000
FUZZ_RUNS_fuzz_reader_tensor ?= 300000
FUZZ_RUNS_fuzz_subscriber ?= 100000
FUZZ_RUNS_fuzz_stream_reader ?= 10000
FUZZ_RUNS_fuzz_router ?= 4000
FUZZ_TARGETS := fuzz_dictionary fuzz_reader_tensor fuzz_subscriber fuzz_stream_reader fuzz_router

# ThreadSanitizer: the threaded C++ tests and the threaded Python tests, the
# latter against the instrumented module with the runtime preloaded into the
# (uninstrumented) interpreter. Suppressions name only code outside this
# project, each with its reason, in tests/sanitizer/tsan.supp.
TSAN_BUILD ?= build-tsan
TSAN_LOGS = $(abspath $(TSAN_BUILD))/sanitizer-logs
TSAN_PRELOAD = $(shell g++ -print-file-name=libtsan.so)
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(abspath tests/sanitizer/tsan.supp):log_path=$(TSAN_LOGS)/tsan
TSAN_CTEST := 'Threads|InterruptedIO'
TSAN_PYTEST := tests/python/test_threads.py
TSAN_VERDICT = if grep -qsE "WARNING: ThreadSanitizer|ERROR: ThreadSanitizer" $(TSAN_LOGS)/*; then cat $(TSAN_LOGS)/*; exit 1; fi

check: check-sanitizers check-tsan check-fuzz

check-deps: deps
	@missing=""; for p in $(CHECK_APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(ASAN_BUILD)/CMakeCache.txt: | check-deps venv
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_SANITIZE=ON -DKELVRA_BUILD_BENCH=OFF \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir)

check-sanitizers: check-deps venv $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	rm -rf $(SANITIZER_LOGS) && mkdir -p $(SANITIZER_LOGS)
	cd $(ASAN_BUILD) && env $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) || { cat $(SANITIZER_LOGS)/* 2>/dev/null; exit 1; }
	@$(SANITIZER_VERDICT)
	env $(SANITIZER_ENV) LD_PRELOAD="$(ASAN_PRELOAD)" KELVRA_SOAK=1 \
	  KELVRA_BUILD_DIR=$(abspath $(ASAN_BUILD)) PYTHONPATH=$(abspath $(ASAN_BUILD)) \
	  $(VPY) -m pytest -q --capture=sys $(CHECK_PYTEST_DESELECT) || { cat $(SANITIZER_LOGS)/* 2>/dev/null; exit 1; }
	@$(SANITIZER_VERDICT)
	@echo "sanitizers: no reports"

$(TSAN_BUILD)/CMakeCache.txt: | check-deps venv
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_SANITIZE_THREAD=ON -DKELVRA_BUILD_BENCH=OFF \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir)

check-tsan: check-deps venv $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_transport test_client pykelvra kelvra-router
	rm -rf $(TSAN_LOGS) && mkdir -p $(TSAN_LOGS)
	cd $(TSAN_BUILD) && env $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -R $(TSAN_CTEST) || { cat $(TSAN_LOGS)/* 2>/dev/null; exit 1; }
	@$(TSAN_VERDICT)
	env $(TSAN_ENV) LD_PRELOAD="$(TSAN_PRELOAD)" \
	  KELVRA_BUILD_DIR=$(abspath $(TSAN_BUILD)) PYTHONPATH=$(abspath $(TSAN_BUILD)) \
	  $(VPY) -m pytest -q --capture=sys $(TSAN_PYTEST) || { cat $(TSAN_LOGS)/* 2>/dev/null; exit 1; }
	@$(TSAN_VERDICT)
	@echo "thread sanitizer: no reports"

$(FUZZ_BUILD)/CMakeCache.txt: | check-deps
	cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++

check-fuzz: check-deps $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for run in $(foreach t,$(FUZZ_TARGETS),$(t):$(FUZZ_RUNS_$(t))); do \
	  fuzz/run.sh $(FUZZ_BUILD) $${run%%:*} $${run##*:} $(FUZZ_SEED) || exit 1; \
	done

# Memcheck over the C++ test binaries and a fast subset of the Python tests
# (see tests/sanitizer/valgrind.md); not part of `make check`.
VALGRIND_PYTEST ?= tests/python/test_messages.py tests/python/test_tensors.py tests/python/test_loop.py \
  tests/python/test_client.py tests/python/test_pubsub.py
$(VALGRIND_BUILD)/CMakeCache.txt: | check-deps venv
	cmake -S . -B $(VALGRIND_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_BUILD_BENCH=OFF \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir)

valgrind: check-deps venv $(VALGRIND_BUILD)/CMakeCache.txt
	cmake --build $(VALGRIND_BUILD) -j $(JOBS)
	@for t in $(VALGRIND_BUILD)/tests/cpp/test_*; do \
	  [ -f "$$t" ] && [ -x "$$t" ] || continue; \
	  echo "== $$t"; \
	  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
	    --suppressions=tests/sanitizer/valgrind.supp --quiet $$t --gtest_brief=1 || exit 1; \
	done
	PYTHONMALLOC=malloc KELVRA_BUILD_DIR=$(abspath $(VALGRIND_BUILD)) PYTHONPATH=$(abspath $(VALGRIND_BUILD)) \
	  valgrind --tool=memcheck --error-exitcode=99 --leak-check=no --suppressions=tests/sanitizer/valgrind.supp \
	  --quiet $(VPY) -m pytest -q -p no:cacheprovider $(VALGRIND_PYTEST)
