# Everyday entry points. Each target does its own set-up on a fresh Debian 12 machine.
PRESET ?= release
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)

.PHONY: all bootstrap configure build run test test-asan bench package clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja: | bootstrap
	cmake --preset $(PRESET)

configure: bootstrap
	cmake --preset $(PRESET)

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Without VELKAR_SYNC_URL, a local demo (sample series served by nginx); with it, Velkar alone.
run: build
	@if [ -n "$$VELKAR_SYNC_URL" ]; then exec $(BUILD)/velkar; else exec scripts/demo $(BUILD); fi

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	$(MAKE) test PRESET=asan

bench: export VELKAR_BOOTSTRAP_BENCH = 1
bench: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velkar velkar_benches
	bench/run $(BUILD)

# A Debian package of what cmake --install places, in $(BUILD).
package: build
	cmake --build $(BUILD) --target package

clean:
	rm -rf build
