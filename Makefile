# The one entry point: `make run` and `make test` install what is missing, build and go.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake
GEN     := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps configure build test run bench clean

all: build

deps:
	bash scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	$(CMAKE) -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

run: build
	bash scripts/run

bench: configure
	bash scripts/install-deps bench
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target benchmarks
	bash scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD)
