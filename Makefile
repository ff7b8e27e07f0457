# The two commands: `make run` and `make test` (plus `make bench`).
JOBS ?= $(shell nproc)
BUILD_DEV  := build/dev
BUILD_TEST := build/test
BUILD_REL  := build/release

.PHONY: all run run-local test bench deps build build-test build-release clean fuzz tsan

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DEV) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVO_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DEV) -j $(JOBS)

run: build
	@scripts/run-dev $(BUILD_DEV)

# The program against the local fake cloud, seeded and signed in (scripts/run-local).
run-local: build
	@scripts/run-local $(BUILD_DEV)

BUILD_TEST_CMDS = cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVO_SANITIZE=ON >/dev/null && \
	cmake --build $(BUILD_TEST) -j $(JOBS)

build-test: deps
	@$(BUILD_TEST_CMDS)

# The suites' node packages are installed beside the build (scripts/test-all installs them
# again, with their errors, when that failed).
test: deps
	@scripts/install-test-packages >/dev/null 2>&1 & packages=$$!; \
	$(BUILD_TEST_CMDS); built=$$?; \
	wait $$packages && export HALVO_TEST_PACKAGES=installed; \
	[ $$built -eq 0 ] && scripts/test-all $(BUILD_TEST)

build-release:
	@scripts/install-deps --bench
	@cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_BUILD_TESTS=OFF -DHALVO_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD_REL) -j $(JOBS)

bench: build-release
	@scripts/bench-all $(BUILD_REL)

clean:
	rm -rf build

# The request-path fuzzer (clang, libFuzzer): `make fuzz`, `make fuzz FUZZ_SECONDS=600`.
FUZZ_SECONDS ?= 60
BUILD_FUZZ := build/fuzz
fuzz:
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVO_FUZZ=ON -DHALVO_BUILD_DESKTOP=OFF -DHALVO_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target net_fuzz
	@mkdir -p $(BUILD_FUZZ)/corpus
	@$(BUILD_FUZZ)/backend/net/net_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -artifact_prefix=$(BUILD_FUZZ)/ -rss_limit_mb=4096 \
	  $(BUILD_FUZZ)/corpus backend/net/fuzz_seeds

# The thread-safety checks under ThreadSanitizer (not part of `make test`): the child-process
# helper and saving API keys while children start on other threads.
BUILD_TSAN := build/tsan
tsan: deps
	@cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVO_TSAN=ON -DHALVO_BUILD_DESKTOP=OFF >/dev/null
	@cmake --build $(BUILD_TSAN) -j $(JOBS) --target process_test routers_test
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD_TSAN)/common/process/process_test
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD_TSAN)/backend/vexo/routers/routers_test --gtest_filter='ApiKeysRace.*'
