# Teko: `make run` installs what is missing, builds and starts the program; `make test` runs every test.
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

run: build
	./$(BUILD)/teko $(ARGS)

test: build
	@bash scripts/run-tests.sh $(BUILD)

bench: build
	@bash scripts/run-benches.sh $(BUILD)

clean:
	rm -rf $(BUILD)
