# make run   - install what is missing, build, and start Merivane with the
#              sample back end (under Xvfb when there is no display)
# make test  - install what is missing, build, and run every test, then the
#              sanitizer runs (make test-sanitizers)
BUILD ?= build
JOBS ?= 2

.PHONY: all deps build run test test-sanitizers fuzz clean install

all: build

deps:
	./scripts/install-deps.sh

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
	$(MAKE) test-sanitizers

test-sanitizers: deps
	JOBS=$(JOBS) ./scripts/sanitizer-tests.sh build-asan build-tsan

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) build-fuzz build-asan build-tsan
