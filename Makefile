# The two commands: `make run` and `make test`. Each installs what is missing,
# fetches and prepares the model once, builds out of tree and then runs.
BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all run test test-isa bench quality screenshots deps configure build clean format format-check \
        sanitize tsan fuzz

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

# The executor's, the model's, parvel-cut's and the analysis' tests again, under each
# instruction set of ISAS below this machine's own (ONEDNN_MAX_CPU_ISA caps what oneDNN uses).
ISAS ?= AVX2 SSE41
test-isa: build
	scripts/isa-stages $(BUILD) $(JOBS) $(ISAS)

# The panel in its main states, rendered offscreen by the real widgets and model.
screenshots: build
	$(BUILD)/tests/parvel-screenshots docs/screenshots

bench: build
	$(BUILD)/bench/run-benchmarks $(BUILD)/bench.json

# The quality set's scores: a benchmark, not a test. Cut-outs and labels of every case go to
# $(BUILD)/quality, the scorer's full report to $(BUILD)/quality/scores.txt; its totals are shown.
QUALITY_DIR ?= $(CURDIR)/../shared/quality
QUALITY_OUT  = $(BUILD)/quality
quality: build
	@# The scorer needs numpy and OpenCV for Python, and only it.
	@/usr/bin/python3 -c 'import cv2, numpy' 2>/dev/null || scripts/install-deps python3-opencv
	@test -f $(QUALITY_DIR)/score.py || \
	    { echo "no quality set at $(QUALITY_DIR): set QUALITY_DIR"; exit 1; }
	rm -rf $(QUALITY_OUT)
	mkdir -p $(QUALITY_OUT)/composites $(QUALITY_OUT)/instances
	@# A case without a cut-out is the scorer's to count, so a failed image does not stop it.
	-$(BUILD)/src/cli/parvel-cut --labels -o $(QUALITY_OUT)/composites $(QUALITY_DIR)/composites/*.jpg
	-$(BUILD)/src/cli/parvel-cut --labels -o $(QUALITY_OUT)/instances $(QUALITY_DIR)/instances/*.jpg
	/usr/bin/python3 $(QUALITY_DIR)/score.py $(QUALITY_OUT) > $(QUALITY_OUT)/scores.txt
	@grep -e '^total' -e '^# problem' $(QUALITY_OUT)/scores.txt || cat $(QUALITY_OUT)/scores.txt

clean:
	rm -rf $(BUILD)

CXX_SOURCES = $$(git ls-files '*.cpp' '*.h' '*.mm')

format:
	clang-format -i $(CXX_SOURCES)

format-check:
	@clang-format --dry-run --Werror $(CXX_SOURCES) || \
	    { echo "clang-format differs from the sources above: run 'make format'"; exit 1; }

# The checks (see CMakePresets.json): every test under AddressSanitizer and UBSan, the threaded
# ones under ThreadSanitizer, and the image loading under libFuzzer.
sanitize: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# FUZZ_SECONDS in all, on FUZZ_JOBS processes. New inputs are kept in build-fuzz/fuzz/corpus,
# failing ones in fuzz/findings/. Inputs stay small (FUZZ_MAX_LEN): a photograph-sized input
# costs a photograph's decode, and the minute would go on a few thousand of them.
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 1
FUZZ_MAX_LEN ?= 4096
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	mkdir -p build-fuzz/fuzz/corpus fuzz/findings
	QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	    build-fuzz/fuzz/parvel-fuzz-load -max_total_time=$(FUZZ_SECONDS) \
	    -rss_limit_mb=2048 -timeout=10 -max_len=$(FUZZ_MAX_LEN) -artifact_prefix=fuzz/findings/ \
	    $(if $(filter-out 1,$(FUZZ_JOBS)),-fork=$(FUZZ_JOBS)) \
	    build-fuzz/fuzz/corpus build-fuzz/fuzz/seeds
