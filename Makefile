# The two commands: `make run` and `make test` (plus `make bench`).
JOBS ?= $(shell nproc)
BUILD_DEV  := build/dev
BUILD_TEST := build/test
BUILD_REL  := build/release

.PHONY: all run test bench deps build build-test build-release clean fuzz

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DEV) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVO_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DEV) -j $(JOBS)

run: build
	@scripts/run-dev $(BUILD_DEV)

build-test: deps
	@cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVO_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_TEST) -j $(JOBS)

test: build-test
	@scripts/test-all $(BUILD_TEST)

build-release:
	@scripts/install-deps --bench
	@cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_BUILD_TESTS=OFF -DHALVO_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD_REL) -j $(JOBS)

bench: build-release
	@scripts/bench-all $(BUILD_REL)

clean:
	rm -rf build
