# make demo  — install what is missing, build, set up a workstation from examples/ and refresh it
# make test  — install what is missing, build, run every test
# make sanitize — the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer
BUILD ?= build
JOBS ?= $(shell nproc)
# WERROR=ON makes every warning an error (the CI builds do); CMAKE_ARGS adds cache settings.
WERROR ?= OFF
CMAKE_ARGS ?=

.PHONY: all deps build test sanitize strict fuzz-smoke demo bench clean

all: build

deps:
	@sh scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWKS_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

sanitize: deps
	cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DWKS_SANITIZE=ON -DWKS_BENCH=OFF -DWKS_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build build-san -j $(JOBS)
	cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The workstation's targets built by clang with -Wshadow -Wconversion, every warning an error.
strict: deps
	cmake -S . -B build-strict -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DWKS_STRICT=ON -DWKS_WERROR=ON -DWKS_BENCH=OFF $(CMAKE_ARGS)
	cmake --build build-strict -j $(JOBS) --target wks deskctl UPMLAN

# A short run of every fuzz target (clang), FUZZ_SECONDS each.
fuzz-smoke: deps
	WERROR=$(WERROR) JOBS=$(JOBS) sh scripts/fuzz-smoke

demo: build
	sh scripts/demo $(BUILD)

bench: build
	sh scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) build-san build-strict build-fuzz
