# make run   - install what is missing, build, and start Merivane with the
#              sample back end (under Xvfb when there is no display)
# make test  - install what is missing, build, and run every test, then the
#              unit and integration tests built with clang and libc++ under
#              AddressSanitizer and UndefinedBehaviorSanitizer (make
#              test-clang) and the threaded ones under ThreadSanitizer (make
#              test-sanitizers)
# make test-quick - build and run the unit and integration tests only (the
#              edit-test loop: no fuzzing, page or end-to-end runs)
# make release VERSION=… SIGNING_KEY=… UPDATE_ENDPOINT=… UPDATE_PUBKEY=… DOWNLOAD_BASE=…
#            - a signed release archive and latest.json in dist/ (see README)
# make deb   - a .deb package for administrators in dist/ (MAINTAINER=… for
#              its Maintainer field)
BUILD ?= build
JOBS ?= 2
# The unit and integration tests spend half their time waiting on children
# and sockets: twice as many at once as there are compile jobs kept both
# cores busy and passed (three times as many starved a log-flood test).
QUICK_TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# Paths in the compiler cache are taken relative to the checkout, so that a
# second clone or build directory of the same sources hits the cache too.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: all deps deps-build build run test test-quick test-clang test-sanitizers fuzz clean install release deb

all: build

deps:
	./scripts/install-deps.sh

# What a release and a package need: the build's system packages alone, so
# that they build offline once those are installed.
deps-build:
	./scripts/install-deps.sh --build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./scripts/run.sh $(BUILD)/merivane

fuzz: deps
	./tests/fuzz/run_fuzzers.sh build-fuzz

test: build
	@if [ -x tests/fuzz/run_fuzzers.sh ]; then ./tests/fuzz/run_fuzzers.sh build-fuzz; fi
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 900
	$(MAKE) test-clang
	$(MAKE) test-sanitizers

test-clang: deps
	JOBS=$(JOBS) ./scripts/clang-tests.sh build-clang

test-sanitizers: deps
	JOBS=$(JOBS) ./scripts/sanitizer-tests.sh build-tsan

test-quick: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j$(JOBS) --target quick_tests
	cd $(BUILD) && ctest --output-on-failure -j$(QUICK_TEST_JOBS) --timeout 300 -L '^(unit|integration)$$'

install: build
	cmake --install $(BUILD)

# Settings given on the command line reach the scripts through the
# environment.
release: deps-build
	./scripts/release.sh

deb: deps-build
	./scripts/deb.sh

clean:
	rm -rf $(BUILD) $(BUILD)-e2e-release $(BUILD)-package-deb build-fuzz build-asan build-tsan build-clang
