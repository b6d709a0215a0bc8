# Thin wrapper over CMake presets; every target installs and builds what it needs.
PRESET ?= default
BUILD   = build/$(PRESET)
JOBS   ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test run run-basic run-ifprobe bench fuzz screenshot clean

all: build

deps:
	@scripts/deps

# Configuring every time is cheap and picks up folders added since the last run.
configure: deps
	@mkdir -p build && cmake --preset $(PRESET) > $(BUILD).configure.log 2>&1 || { cat $(BUILD).configure.log; exit 1; }

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test runs inside a private network namespace: none can reach the
# machine's own network.
test: build
	scripts/in-netns ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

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

# Builds the libFuzzer targets (clang preset `fuzz`) and runs each executable
# found in build/fuzz/fuzz/ for FUZZ_SECONDS, in a private network namespace,
# on a working corpus build/fuzz/corpus/NAME seeded from fuzz/corpus/NAME.
fuzz: deps
	cmake --preset fuzz
	cmake --build build/fuzz -j $(JOBS)
	@found=0; \
	for t in build/fuzz/fuzz/*; do \
	  [ -f "$$t" ] && [ -x "$$t" ] || continue; \
	  found=1; name=$$(basename "$$t"); seeds=; \
	  [ -d "fuzz/corpus/$$name" ] && seeds="fuzz/corpus/$$name"; \
	  mkdir -p "build/fuzz/corpus/$$name"; \
	  echo "== $$name: $(FUZZ_SECONDS) s"; \
	  scripts/in-netns "$$t" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    "build/fuzz/corpus/$$name" $$seeds || exit 1; \
	done; \
	[ $$found = 1 ] || echo "no fuzz targets in build/fuzz/fuzz yet"

screenshot: build
	scripts/screenshot

clean:
	rm -rf build
