# The two commands: `make run` and `make test`. Each installs what is missing,
# fetches and prepares the model once, builds out of tree and then runs.
BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all run test bench screenshots deps configure build clean format

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/app/parvel

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The panel in its main states, rendered offscreen by the real widgets and model.
screenshots: build
	$(BUILD)/tests/parvel-screenshots docs/screenshots

bench: build
	$(BUILD)/bench/run-benchmarks $(BUILD)/bench.json

clean:
	rm -rf $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.mm')
