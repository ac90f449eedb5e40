# Set-up, build and test in one place: every target installs what is missing.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
VENV := .venv
VPY := $(VENV)/bin/python
APT_PACKAGES := g++ cmake make libgtest-dev libzmq3-dev ccache

# CPython 3.13: python3.13 on PATH when it runs, else the newest 3.13 under the pyenv root.
PYTHON313 := $(shell \
  if python3.13 -c 'import sys' >/dev/null 2>&1; then command -v python3.13; \
  else ls -d $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1; fi)

.PHONY: all deps venv build test run bench clean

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
	$(VPY) -m pip install -q 'pybind11>=3,<4' numpy pytest pyzmq scikit-build-core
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

run: build
	$(BUILD)/kelvra-router --verbose

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && { echo "== $$b"; "$$b"; }; done
	@for b in bench/bench_*.py; do [ -f "$$b" ] && { echo "== $$b"; PYTHONPATH=$(abspath $(BUILD)) $(VPY) "$$b"; }; done

clean:
	rm -rf $(BUILD)
