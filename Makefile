# A thin layer over CMake, so that building and testing are one word each.
PREFIX ?= /usr/local
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

FUZZ_SECONDS ?= 20

.PHONY: all install check check-plain check-sanitize check-package fuzz bench deb clean

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)

# Needs only cmake, make and g++: the tests are built when GoogleTest is
# there, and always by `make check`.
all:
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# Every test: the plain build (with the memcheck runs), the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, a short fuzz run,
# and the install layout, manual pages and Debian package.
check: check-plain check-sanitize fuzz check-package

check-plain:
	$(CONFIGURE) -DVELL_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

check-sanitize:
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELL_SANITIZE=address,undefined -DVELL_TESTS=ON
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	ctest --test-dir $(BUILD)-sanitize --output-on-failure -j $(JOBS)

# Needs root: it runs in a private mount namespace on a tmpfs.
bench: all
	$(BUILD)/bench/vellbench $(BUILD) $(BENCH_ARGS)

check-package: all deb
	tests/package/check.sh $(BUILD) $(BUILD)-deb

# The Debian package, built for /usr.
deb:
	cmake -S . -B $(BUILD)-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVELL_TESTS=OFF -DVELL_BENCH=OFF -DVELL_DEB=ON
	cmake --build $(BUILD)-deb -j $(JOBS)
	cd $(BUILD)-deb && cpack -G DEB

fuzz:
	FUZZ_BUILD=$(CURDIR)/$(BUILD)-fuzz fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-fuzz $(BUILD)-deb
