# Teko: `make run` installs what is missing, builds the program alone and starts it; `make test` and
# `make bench` build everything (tests and benchmarks too) and run them. `make sanitize` builds a second tree
# under AddressSanitizer and UndefinedBehaviorSanitizer (clang), runs the C++ tests there and each fuzz target
# briefly from its seeds; `make fuzz` runs only the fuzz targets, longer. `make install` builds the program and
# installs it with its launcher and icons for the desktop (per user: PREFIX=~/.local; DESTDIR stages it below a
# folder); `make uninstall` takes it away.
BUILD ?= build
PREFIX ?= $(HOME)/.local
DESTDIR ?=
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

FUZZ_SECONDS ?= 120
SANITIZE_FUZZ_SECONDS ?= 10

.PHONY: deps configure build run install uninstall test test-cpp test-web bench sanitize fuzz clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target teko
	./$(BUILD)/teko $(ARGS)

install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target teko desktop_icons
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" bash scripts/install.sh install $(BUILD)

uninstall:
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" bash scripts/install.sh uninstall $(BUILD)

test: build
	@bash scripts/run-tests.sh $(BUILD)

bench: build
	@bash scripts/run-benches.sh $(BUILD)

sanitize: deps
	@FUZZ_SECONDS=$(SANITIZE_FUZZ_SECONDS) bash scripts/run-sanitized.sh $(BUILD)-san all

fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-sanitized.sh $(BUILD)-san fuzz

clean:
	rm -rf $(BUILD) $(BUILD)-san
