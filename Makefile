# The two commands a new machine needs: `make run` and `make test`. Each installs what is
# missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
PORTABLE_BUILD ?= build-portable
JOBS       ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
ROOT       ?= examples/demo

# A Linux machine without a display gets the service and its URL, without a browser.
ifeq ($(shell uname -s),Linux)
  ifeq ($(DISPLAY)$(WAYLAND_DISPLAY),)
    RUN_FLAGS ?= -no-browser
  endif
endif

.PHONY: all deps deps-bench build build-asan build-portable run test test-fast format format-check bench bundle macos fuzz stress test-systems windows clean

all: build

deps:
	@scripts/deps.sh build test

deps-bench:
	@scripts/deps.sh build test bench

# The newest Boost Debian ships, unpacked by scripts/deps.sh for the tests: the portable-routes
# build (the routes a Mac takes, whose Homebrew has the newest Boost) and the macOS cross builds
# compile against it, the others against the system's. Asked when a build is configured.
NEWER_BOOST := $(CURDIR)/build-deps/boost/usr/include
with_newer_boost = $$(test -f $(NEWER_BOOST)/boost/version.hpp && echo -D$(1)=$(NEWER_BOOST))

$(BUILD)/Makefile:
	cmake -S . -B $(BUILD) $(call with_newer_boost,VESNARO_CROSS_BOOST_INCLUDE_DIR) $(CMAKE_FLAGS)

$(ASAN_BUILD)/Makefile:
	cmake -S . -B $(ASAN_BUILD) -DVESNARO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)

# The routes macOS takes, on this system's calls where it has them (lib/routes.hpp).
$(PORTABLE_BUILD)/Makefile:
	cmake -S . -B $(PORTABLE_BUILD) -DVESNARO_PORTABLE_ROUTES=ON \
	  $(call with_newer_boost,VESNARO_BOOST_INCLUDE_DIR) $(CMAKE_FLAGS)

build: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

build-asan: $(ASAN_BUILD)/Makefile
	cmake --build $(ASAN_BUILD) -j $(JOBS)

build-portable: $(PORTABLE_BUILD)/Makefile
	cmake --build $(PORTABLE_BUILD) -j $(JOBS)

run: deps build
	$(BUILD)/vesnaro-launcher -root $(ROOT) $(RUN_FLAGS)

# The three builds, every test, and no sanitizer report anywhere in the output.
test: deps
	@$(MAKE) --no-print-directory format-check
	@$(MAKE) --no-print-directory build build-asan build-portable
	scripts/run-tests.sh $(BUILD) $(ASAN_BUILD) $(PORTABLE_BUILD)

# The plain build's unit and end-to-end tests, for a quick loop while developing: no fuzz or
# stress runs and no macOS or Windows build (ctest -L fuzz, -L stress, -L browser, -L macos and
# -L windows pick out the suites).
test-fast: build
	scripts/run-tests.sh --label-exclude 'fuzz|stress|macos|windows' -- $(BUILD)

# The formatter is pinned in package.json (installed by deps), so every system gives one verdict.
CLANG_FORMAT ?= node_modules/.bin/clang-format

format:
	$(CLANG_FORMAT) -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	$(CLANG_FORMAT) --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

# Benchmarks side by side with a peer server; see bench/README.md.
bench: deps-bench build
	bench/run.sh $(BUILD)

# The application bundle: build/Vesnaro.app, a universal macOS launcher on a Mac and on Linux
# (cross-built there in $(BUILD)/macos-arm64 and $(BUILD)/macos-x86_64).
bundle: deps $(BUILD)/Makefile
	cmake --build $(BUILD) -j 2 --target bundle

# The macOS cross builds alone (Linux), for checking macOS code.
macos: deps $(BUILD)/Makefile
	cmake --build $(BUILD) -j 2 --target macos

# The Windows launcher, cross-built on Linux: build/windows/vesnaro-launcher.exe.
windows: deps $(BUILD)/Makefile
	cmake --build $(BUILD) -j 2 --target windows

# Fuzz every target for FUZZ_SECONDS each (default 600).
fuzz: deps
	fuzz/run.sh

# Load and fault runs, each bounded and stopping by itself.
stress: deps-bench build
	scripts/stress.sh $(BUILD)

# Fresh Debian 12 and 13 roots, each running make run and make test from a clone of HEAD
# (scripts/test-systems.sh; as root, about an hour). RELEASES picks others.
RELEASES ?= bookworm trixie
test-systems:
	@scripts/deps.sh systems
	scripts/test-systems.sh $(RELEASES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(PORTABLE_BUILD)
