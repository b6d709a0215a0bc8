# Thin wrapper over CMake presets; every target installs and builds what it needs.
PRESET ?= default
BUILD   = build/$(PRESET)
JOBS   ?= $(shell nproc)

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

bench:
	$(MAKE) build PRESET=release
	scripts/bench

screenshot: build
	scripts/screenshot

clean:
	rm -rf build
