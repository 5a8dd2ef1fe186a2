# The project's commands. Each target installs what is missing first (scripts/install-deps).
SHELL := /bin/bash
.DEFAULT_GOAL := build

BUILD_DIR ?= build/release
TEST_DIR ?= build/test
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 30
JOBS ?= $(shell nproc)

# A fresh clone in another folder reuses the compiler cache: paths are made relative to here.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: deps build run test fuzz clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKIV_MIMALLOC=ON -DKIV_SANITIZE=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The example site (examples/) on http://127.0.0.1:8080, in the foreground until Ctrl-C. The
# configuration's relative paths are taken from the working directory: this one.
run: build
	@echo "make run: serving examples/ on http://127.0.0.1:8080 (Ctrl-C stops it)"
	exec $(BUILD_DIR)/kivd/kivd -c examples/kiv.conf

test: deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DKIV_SANITIZE=ON -DKIV_MIMALLOC=OFF
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

fuzz: deps
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DKIV_FUZZ=ON -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	FUZZ_JOBS=$(or $(FUZZ_JOBS),$(JOBS)) scripts/run-fuzzers $(FUZZ_DIR)/fuzz $(FUZZ_SECONDS) $(FUZZ_DIR)/findings

clean:
	rm -rf build
