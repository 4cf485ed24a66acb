# The README's commands. `make test` is what CI runs.
JOBS       ?= $(shell nproc)
BUILD_TEST ?= build/test
BUILD_REL  ?= build/release
BUILD_FUZZ ?= build/fuzz
CMAKE_GEN  := -G Ninja
export CCACHE_SLOPPINESS := pch_defines,time_macros
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# `make build TARGETS="brisel_tools_tests"` builds only those targets (default: everything).
TARGETS    ?=

.PHONY: deps configure build test bench fuzz clean

deps:
	@bash scripts/install-deps.sh

$(BUILD_TEST)/build.ninja:
	cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZANTLE_SANITIZE=ON

configure: deps $(BUILD_TEST)/build.ninja

build: configure
	cmake --build $(BUILD_TEST) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

test: build
	cd $(BUILD_TEST) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B $(BUILD_REL) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZANTLE_TESTS=OFF -DZANTLE_BENCH=ON
	cmake --build $(BUILD_REL) -j $(JOBS)
	@for b in $(BUILD_REL)/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DZANTLE_TESTS=OFF -DZANTLE_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS)

clean:
	rm -rf build
