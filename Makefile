# make demo  — install what is missing, build the programs, set up a workstation from examples/
#              and refresh it
# make test  — install what is missing, build, run every test
# make sanitize — the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# make deb   — the Debian package (build-deb/deskrefresh_VERSION_ARCH.deb)
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test sanitize demo bench deb clean

all: build

deps:
	@sh scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The package test builds the tree once more and tests no sanitized code: left out here.
sanitize: deps
	cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DWKS_SANITIZE=ON -DWKS_BENCH=OFF
	cmake --build build-san -j $(JOBS)
	cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS) -LE package

# Only what the demo runs: the programs and the requester module.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target deskrefresh deskctl UPMLAN
	sh scripts/demo $(BUILD)

bench: build
	sh scripts/bench $(BUILD)

deb: deps
	cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
	cmake --build build-deb -j $(JOBS)
	cd build-deb && cpack -G DEB

clean:
	rm -rf $(BUILD) build-san build-deb
