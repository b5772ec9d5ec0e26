# Teko: `make run` installs what is missing, builds the program alone and starts it; `make test` and
# `make bench` build everything (tests and benchmarks too) and run them.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-cpp test-web bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target teko
	./$(BUILD)/teko $(ARGS)

test: build
	@bash scripts/run-tests.sh $(BUILD)

bench: build
	@bash scripts/run-benches.sh $(BUILD)

clean:
	rm -rf $(BUILD)
