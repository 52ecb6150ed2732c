# make demo  — install what is missing, build, set up a workstation from examples/ and refresh it
# make test  — install what is missing, build, run every test
# make sanitize — the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# make bench — the scale benchmark (BENCH_BASE=DIR/bin runs another build beside it) and the
#              micro-benchmarks
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test sanitize demo bench clean

all: build

deps:
	@sh scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

sanitize: deps
	cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DWKS_SANITIZE=ON -DWKS_BENCH=OFF
	cmake --build build-san -j $(JOBS)
	cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

demo: build
	sh scripts/demo $(BUILD)

bench: build
	BENCH_BASE=$(BENCH_BASE) sh scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) build-san
