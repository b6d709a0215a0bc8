# SPDX-License-Identifier: MIT
# Thin wrapper over CMake presets; every target installs and builds what it needs.
PRESET ?= default
BUILD   = build/$(PRESET)
JOBS   ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test tidy run run-basic run-ifprobe bench fuzz fuzz-campaign screenshot package package-test clean

all: build

deps:
	@scripts/deps

# Configuring every time is cheap and picks up folders added since the last run.
configure: deps
	@mkdir -p build && cmake --preset $(PRESET) > $(BUILD).configure.log 2>&1 || { cat $(BUILD).configure.log; exit 1; }

# BUILD_TARGETS builds only those targets (e.g. the tests-LABEL targets of
# tests/CMakeLists.txt) instead of everything.
BUILD_TARGETS ?=
build: configure
	cmake --build $(BUILD) -j $(JOBS)$(if $(strip $(BUILD_TARGETS)), --target $(BUILD_TARGETS))

# Every test runs inside a private network namespace: none can reach the
# machine's own network. TEST_JOBS tests run at once (default JOBS); many of
# them mostly wait (programs started in namespaces, a browser, peers), so
# twice the cores keeps the cores busy (CI does so).
TEST_JOBS ?= $(JOBS)
test: build
	scripts/in-netns ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) $(CTEST_ARGS)

# clang-tidy with the checks of .clang-tidy over every source of ours
# (scripts/tidy; compile commands from build/tidy, configured with clang), and
# the licence line at the top of each (scripts/spdx --check). Both run; any
# warning or missing line fails. TIDY_PATHS limits clang-tidy to some files or
# folders.
TIDY_PATHS ?=
tidy: deps
	@scripts/spdx --check; spdx=$$?; \
	scripts/tidy -j $(JOBS) $(TIDY_PATHS); tidy=$$?; \
	[ $$spdx = 0 ] && [ $$tidy = 0 ]

run: build
	scripts/run veltrane

run-basic: build
	scripts/run veltrane-basic

run-ifprobe: build
	scripts/run ifprobe

# In-process benchmarks; with E2E=1 also the end-to-end floods (several minutes).
bench:
	$(MAKE) build PRESET=release
	scripts/bench

# Builds the libFuzzer targets (clang preset `fuzz`) and runs each program of
# build/fuzz/fuzz/ for FUZZ_SECONDS, in a private network namespace, on a
# working corpus build/fuzz/corpus/NAME seeded from fuzz/corpus/NAME, with the
# dictionary fuzz/NAME.dict when there is one (fuzz/run). A finding is written
# to build/fuzz/artifacts/, ends that program's run and fails the target once
# the others have run. FUZZ_PARALLEL programs run at once (one core each);
# FUZZ_ARGS adds libFuzzer options (e.g. -fork=4); FUZZ_TARGETS limits the run
# to some programs.
FUZZ_TARGETS ?=
FUZZ_ARGS ?=
FUZZ_PARALLEL ?= 1
fuzz: deps
	@mkdir -p build && cmake --preset fuzz > build/fuzz.configure.log 2>&1 || { cat build/fuzz.configure.log; exit 1; }
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	@FUZZ_ARGS="$(FUZZ_ARGS)" fuzz/run $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

# A campaign on the release-like fuzz build (preset `fuzz-release`: -O3, UBSan,
# no ASan): every program (or FUZZ_TARGETS) to CAMPAIGN_RUNS executions, at
# most CAMPAIGN_SECONDS each, CAMPAIGN_PARALLEL at once on CAMPAIGN_WORKERS
# processes each, in a private network namespace; ends with the table (see
# fuzz/campaign).
CAMPAIGN_RUNS ?= 5000000
CAMPAIGN_SECONDS ?= 3600
CAMPAIGN_PARALLEL ?= 3
CAMPAIGN_WORKERS ?= 1
fuzz-campaign: deps
	fuzz/campaign -n $(CAMPAIGN_RUNS) -t $(CAMPAIGN_SECONDS) -j $(CAMPAIGN_PARALLEL) -w $(CAMPAIGN_WORKERS) -b $(JOBS) $(FUZZ_TARGETS)

screenshot: build
	scripts/screenshot

# Debian packages of the release build, installed under /usr, in
# build/package/packages/ (packaging/build-packages).
package: deps
	JOBS=$(JOBS) packaging/build-packages

# Installs those packages into a fresh minimal Debian 12 (made once with
# debootstrap, kept in build/package-test/) and checks them there, the service
# in private network namespaces; then lintian. As root.
package-test: deps
	packaging/package-test

clean:
	rm -rf build
