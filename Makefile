# make demo  — install what is missing, build the programs, set up a workstation from examples/
#              and refresh it
# make test  — install what is missing, build, run every test
# make sanitize — the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer,
#                 libldap loaded at run time as the package loads it
# make deb   — the Debian package (build-deb/deskrefresh_VERSION_ARCH.deb)
# make bench — the scale benchmark (BENCH_BASE=DIR/bin runs another build beside it) and the
#              micro-benchmarks; BENCH_STORM=yes (or its options) adds the logon storm
BUILD ?= build
JOBS ?= $(shell nproc)
# WERROR=ON makes every warning an error (the CI builds do); CMAKE_ARGS adds cache settings.
WERROR ?= OFF
CMAKE_ARGS ?=

.PHONY: all deps configure build test sanitize strict fuzz-smoke demo bench deb clean

all: build

deps:
	@sh scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWKS_WERROR=$(WERROR) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The package test and the README's blocks build the tree once more and test no sanitized
# code: left out here (make test runs both).
sanitize: deps
	cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DWKS_SANITIZE=ON -DWKS_SANITIZE_LOADED=ON -DWKS_BENCH=OFF \
	  -DWKS_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build build-san -j $(JOBS)
	cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS) -LE 'package|readme'

# The workstation's targets built by clang with -Wshadow -Wconversion, every warning an error.
strict: deps
	cmake -S . -B build-strict -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DWKS_STRICT=ON -DWKS_WERROR=ON -DWKS_BENCH=OFF $(CMAKE_ARGS)
	cmake --build build-strict -j $(JOBS) --target wks deskctl deskrefresh UPMLAN

# A short run of every fuzz target (clang), FUZZ_SECONDS each.
fuzz-smoke: deps
	WERROR=$(WERROR) JOBS=$(JOBS) sh scripts/fuzz-smoke

# Only what the demo runs: the programs and the requester module.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target deskrefresh deskctl UPMLAN
	sh scripts/demo $(BUILD)

bench: build
	BENCH_BASE=$(BENCH_BASE) BENCH_STORM=$(BENCH_STORM) sh scripts/bench $(BUILD)

# Only what packaging/build-depends lists: the tests' packages are not needed for a package.
deb:
	@sh scripts/install-deps --build
	cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
	cmake --build build-deb -j $(JOBS)
	cd build-deb && cpack -G DEB

clean:
	rm -rf $(BUILD) build-san build-strict build-fuzz build-deb
