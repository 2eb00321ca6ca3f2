# Everyday entry points. Each target does its own set-up on a fresh Debian 12 machine.
PRESET ?= release
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)

# The Windows executable (cross-built with mingw-w64) and its tests under wine.
WINDOWS_BUILD := build/windows
# `make test` runs the Windows tests too (WINDOWS_TESTS=0 leaves them out);
# the sanitizer run leaves them out.
WINDOWS_TESTS ?= 1
WINEPREFIX_TESTS := $(abspath $(WINDOWS_BUILD))/wineprefix

# The fuzz targets (libFuzzer, sanitizers): `make test` runs each briefly over
# its seeds; `make fuzz` runs each for FUZZ_SECONDS (FUZZ_TARGETS: a subset),
# or until FUZZ_RUNS executions when that comes first.
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 300
FUZZ_TARGETS ?=
FUZZ_RUNS ?= -1

.PHONY: all bootstrap configure build publisher run test test-asan bench package clean windows windows-all windows-installer fuzz fuzz-build

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja: | bootstrap
	cmake --preset $(PRESET)

configure: bootstrap
	cmake --preset $(PRESET)

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# velkar-publish alone, for a sync server's machine: build/publisher/velkar-publish
# (installs only the publisher's own build dependencies).
PUBLISHER_BUILD := build/publisher
publisher:
	@VELKAR_BOOTSTRAP_PUBLISHER=1 scripts/bootstrap
	cmake -S . -B $(PUBLISHER_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKAR_PUBLISHER_ONLY=ON >/dev/null
	cmake --build $(PUBLISHER_BUILD) -j $(JOBS) --target velkar-publish
	@echo "velkar-publish: $(PUBLISHER_BUILD)/velkar-publish"

# Without VELKAR_SYNC_URL, a local demo (sample series served by nginx); with it, Velkar alone.
run: build
	@if [ -n "$$VELKAR_SYNC_URL" ]; then exec $(BUILD)/velkar; else exec scripts/demo $(BUILD); fi

ifeq ($(WINDOWS_TESTS),1)
# The Linux suite drives velkar.exe under wine too; then the Windows unit
# tests run under wine. The prefix's wineserver is ended either way.
test: export VELKAR_BOOTSTRAP_WINDOWS = 1
test: build windows-all fuzz-build
	@status=0; \
	VELKAR_WINDOWS_BUILD=$(abspath $(WINDOWS_BUILD)) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || status=1; \
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS) || status=1; \
	ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS) || status=1; \
	WINEPREFIX=$(WINEPREFIX_TESTS) wineserver -k 2>/dev/null || true; \
	exit $$status
else
test: build fuzz-build
	@status=0; \
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || status=1; \
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS) || status=1; \
	exit $$status
endif

fuzz-build: bootstrap $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target velkar_fuzzers

$(FUZZ_BUILD)/build.ninja: | bootstrap
	cmake --preset fuzz

fuzz: fuzz-build
	FUZZ_RUNS=$(FUZZ_RUNS) scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

test-asan:
	$(MAKE) test PRESET=asan WINDOWS_TESTS=0

# velkar.exe lands in build/windows/.
windows: export VELKAR_BOOTSTRAP_WINDOWS = 1
windows: bootstrap $(WINDOWS_BUILD)/build.ninja
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target velkar velkar_console
	@echo "Windows executables: $(WINDOWS_BUILD)/velkar.exe (no console) and $(WINDOWS_BUILD)/velkar.com (command line)"

# The installer and the portable zip: build/windows/velkar-setup-<version>.exe
# and build/windows/velkar-<version>-portable.zip. (Configured again so that a
# build folder made before makensis was installed gets the target.)
windows-installer: export VELKAR_BOOTSTRAP_WINDOWS = 1
windows-installer: bootstrap
	cmake --preset windows >/dev/null
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target installer
	@ls $(WINDOWS_BUILD)/velkar-setup-*.exe $(WINDOWS_BUILD)/velkar-*-portable.zip

# The executables, the installer and the Windows unit tests.
windows-all: export VELKAR_BOOTSTRAP_WINDOWS = 1
windows-all: bootstrap $(WINDOWS_BUILD)/build.ninja
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

$(WINDOWS_BUILD)/build.ninja: | bootstrap
	cmake --preset windows

bench: export VELKAR_BOOTSTRAP_BENCH = 1
bench: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velkar velkar_benches
	bench/run $(BUILD)

# A Debian package of what cmake --install places, in $(BUILD).
package: build
	cmake --build $(BUILD) --target package

clean:
	rm -rf build
