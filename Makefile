# The README's commands. `make` builds; `make test` is what CI runs.
JOBS       ?= $(shell nproc)
BUILD_TEST ?= build/test
BUILD_REL  ?= build/release
BUILD_FUZZ ?= build/fuzz
CMAKE_GEN  := -G Ninja
# Warnings as errors. The test build always treats them so (it is the developers' build, and CI's);
# the release, `make run` and fuzz builds only with WERROR=ON (CI sets it), so that a compiler
# version that warns of something new still builds the program and the benchmarks for a user.
WERROR     ?= OFF
export CCACHE_SLOPPINESS := pch_defines,time_macros
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# `make build TARGETS="brisel_tools_tests"` builds only those targets (default: everything).
TARGETS    ?=
# Seconds each fuzz target runs in `make fuzz-run`, and how many run at once.
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 1
# `make fuzz FUZZ_RELEASE=1` builds the fuzz programs as release does (NDEBUG, optimised) with the
# standard library's own checks on, in a folder of its own.
FUZZ_RELEASE ?=
ifneq ($(FUZZ_RELEASE),)
BUILD_FUZZ := build/fuzz-release
FUZZ_CONFIG := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS
else
FUZZ_CONFIG := -DCMAKE_BUILD_TYPE=Debug
endif

.DEFAULT_GOAL := build
.PHONY: deps configure build test release-build bench fuzz fuzz-run run-build run e2e e2e-bench demo clean

# The packages `make test` needs (the other commands install their own).
deps:
	@bash scripts/install-deps.sh build test

# Configures once; again only for a folder made before warnings were an option (its cache would
# keep them off).
configure:
	@{ test -f $(BUILD_TEST)/build.ninja && grep -qs '^ZANTLE_WERROR:BOOL=ON' $(BUILD_TEST)/CMakeCache.txt; } || \
	  cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZANTLE_SANITIZE=ON -DZANTLE_WERROR=ON

# The sanitizer build: libraries, tests, benchmarks and fuzz-corpus replays. Installs nothing.
build: configure
	cmake --build $(BUILD_TEST) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

# ctest's -j counts half cores: a test that computes holds two, a namespace test that mostly waits
# on its nodes holds one (cmake/ZantleTargets.cmake, ZANTLE_TEST_CPU), so JOBS cores run 2 x JOBS.
test: deps
	@$(MAKE) --no-print-directory build
	cd $(BUILD_TEST) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $$(( 2 * $(JOBS) )) --timeout 600

# One Release folder for `make bench`, `make e2e-bench` and `make run`. It configures the tests'
# targets too (the end-to-end bench runs on the test network's harness and drives `zantle_driven`,
# the program with the driver socket) but builds only the programs asked for; `zantle` itself never
# has the driver. `make release-build` (CI) builds all of them.
BENCH_TARGETS := zantle_bench zantle_ui_bench zantle_ui_profile_bench zantle_ui_pairing_bench zantle_ui_timers_bench
E2E_BENCH_TARGETS := zantle_e2e_bench brisel_test_node zantle_driven
REL_TARGETS ?= $(BENCH_TARGETS) $(E2E_BENCH_TARGETS) zantle
release-build:
	@bash scripts/install-deps.sh bench
	cmake -S . -B $(BUILD_REL) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZANTLE_TESTS=ON -DZANTLE_BENCH=ON \
	  -DZANTLE_WERROR=$(WERROR)
	cmake --build $(BUILD_REL) -j $(JOBS) --target $(REL_TARGETS)

bench:
	@$(MAKE) --no-print-directory release-build REL_TARGETS="$(BENCH_TARGETS)"
	$(BUILD_REL)/bench/zantle_bench --benchmark_min_time=0.2
	$(BUILD_REL)/ui/zantle_ui_bench --benchmark_min_time=0.2
	QT_QPA_PLATFORM=offscreen QT_QUICK_CONTROLS_STYLE=Basic $(BUILD_REL)/ui/zantle_ui_profile_bench --benchmark_min_time=0.2
	QT_QPA_PLATFORM=offscreen QT_QUICK_CONTROLS_STYLE=Basic $(BUILD_REL)/ui/zantle_ui_pairing_bench --benchmark_min_time=0.2
	$(BUILD_REL)/ui/zantle_ui_timers_bench --benchmark_min_time=0.2

fuzz:
	@bash scripts/install-deps.sh fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) $(FUZZ_CONFIG) \
	  -DZANTLE_TESTS=OFF -DZANTLE_FUZZ=ON -DZANTLE_WERROR=$(WERROR)
	cmake --build $(BUILD_FUZZ) -j $(JOBS)

# Runs every fuzz target for FUZZ_SECONDS from its seed corpus, FUZZ_PARALLEL at once; new inputs
# land in $(BUILD_FUZZ)/corpus/<target>/ (merge the useful ones into fuzz/corpus/ with -merge=1),
# each target's output in $(BUILD_FUZZ)/logs/<target>.log, a crashing input in $(BUILD_FUZZ)/crashes/.
fuzz-run: fuzz
	@mkdir -p $(BUILD_FUZZ)/logs $(BUILD_FUZZ)/crashes
	@ls $(BUILD_FUZZ)/fuzz/fuzz_* | xargs -P $(FUZZ_PARALLEL) -I{} sh -c 'f={}; name=$${f##*/fuzz_}; \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$name fuzz/corpus/$$name; echo "== $$name"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=1 \
	    -artifact_prefix=$(BUILD_FUZZ)/crashes/$$name- $(BUILD_FUZZ)/corpus/$$name fuzz/corpus/$$name \
	    >$(BUILD_FUZZ)/logs/$$name.log 2>&1 || { echo "!! $$name failed"; exit 1; }'

# Builds the program (Release, no driver socket) in the release folder and starts it (ZANTLE_HOME,
# when set, holds its state). `make run-build` only builds it.
run-build:
	@$(MAKE) --no-print-directory release-build REL_TARGETS=zantle

run: run-build
	$(BUILD_REL)/app/zantle

# The end-to-end network (root: network namespaces): a bootstrap node found through dnsmasq's signed
# TXT record, E2E_NODES whole nodes and the `zantle` programs under Xvfb, one namespace each; built in
# the test build. Logs and screenshots of a failed run stay in E2E_RUN (ZANTLE_E2E_KEEP=1 keeps all);
# every scenario's screenshots also go to E2E_SHOTS, which a passing run leaves in place.
E2E_NODES ?= 20
E2E_RUN   ?= /tmp
E2E_SHOTS ?= $(E2E_RUN)/zantle-e2e-shots
# The nodes inherit these: a small quarantine keeps twenty ASan nodes within a desktop's memory.
E2E_ASAN  ?= detect_leaks=0:quarantine_size_mb=32
E2E_TARGETS := zantle_driven brisel_test_node zantle_e2e zantle_e2e_demo
e2e: deps
	@test "$$(id -u)" = 0 || { echo "make e2e needs root (it makes network namespaces)"; exit 1; }
	@$(MAKE) --no-print-directory build TARGETS="$(E2E_TARGETS)"
	ZANTLE_E2E_NODES=$(E2E_NODES) ZANTLE_E2E_RUN=$(E2E_RUN) ZANTLE_E2E_SHOTS=$(E2E_SHOTS) ASAN_OPTIONS=$(E2E_ASAN) \
	  $(BUILD_TEST)/e2e/zantle_e2e --gtest_color=no

# The network's figures (root): raw UDP floor, DHT set/get p50/p95 and RPCs, idle RSS and CPU per
# node, a 64-node network's convergence; Release nodes. Figures also in $(E2E_RUN)/zantle-e2e-bench.txt.
# E2E_DELAY_MS=20 delays each host's link 20 ms each way (a real network's round trips); the report
# then gives each operation in raw UDP round trips too.
E2E_DELAY_MS ?= 0
e2e-bench: deps
	@test "$$(id -u)" = 0 || { echo "make e2e-bench needs root (it makes network namespaces)"; exit 1; }
	@bash scripts/install-deps.sh e2e
	@$(MAKE) --no-print-directory release-build REL_TARGETS="$(E2E_BENCH_TARGETS)"
	ZANTLE_E2E_RUN=$(E2E_RUN) $(BUILD_REL)/e2e/zantle_e2e_bench --nodes $(E2E_NODES) --delay-ms $(E2E_DELAY_MS) \
	  --out $(E2E_RUN)/zantle-e2e-bench.txt

# The same network with two programs for a person to try; Enter or Ctrl+C stops it and removes
# everything it made. With DISPLAY set the windows open there, otherwise on Xvfb displays it prints.
demo: deps
	@test "$$(id -u)" = 0 || { echo "make demo needs root (it makes network namespaces)"; exit 1; }
	@$(MAKE) --no-print-directory build TARGETS="$(E2E_TARGETS)"
	ZANTLE_E2E_NODES=$(E2E_NODES) ZANTLE_E2E_RUN=$(E2E_RUN) ASAN_OPTIONS=$(E2E_ASAN) $(BUILD_TEST)/e2e/zantle_e2e_demo

clean:
	rm -rf build
