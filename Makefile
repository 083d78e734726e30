# A thin layer over CMake, so that building and testing are one word each.
PREFIX ?= /usr/local
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

FUZZ_SECONDS ?= 20

# The version is written once, in CMakeLists.txt; everything else takes it.
VERSION := $(shell sed -nE 's/^project.vellcopy VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
# Every time stamp in a release artifact is the last commit's, so the same
# commit always gives the same bytes. An unpacked tarball has no history,
# but its files carry that same time. The PKGBUILD is not in the tarball
# (.gitattributes), so a commit that changes only it changes no source: it
# does not count, and the tarball and its checksum stay the same.
SOURCE_COMMIT := $(shell git log -1 --format=%H -- . ':!packaging/arch/PKGBUILD' 2>/dev/null)
ifndef SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH := $(shell git log -1 --format=%ct $(SOURCE_COMMIT) 2>/dev/null || stat -c %Y CMakeLists.txt)
endif
export SOURCE_DATE_EPOCH

.PHONY: all install uninstall check check-plain check-sanitize check-package fuzz bench deb dist clean
.PHONY: rpm release check-aarch64 arch

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)

# Needs only cmake, make and g++: the tests are built when GoogleTest is
# there, and always by `make check`. An install turns them off, so each
# target says what it builds.
all:
	$(CONFIGURE) -UVELL_TESTS -UVELL_BENCH
	cmake --build $(BUILD) -j $(JOBS)

# Each prefix gets a build of its own, made by whoever installs there: a
# `sudo make install` leaves nothing of root's in the build of a user's
# `make install PREFIX=~/.local`, in either order. That build also keeps
# the record of what went into its prefix, for `make uninstall`; so
# `make clean` leaves it (tools/prefix_install.sh names it).
# The prefix is a folder name, taken as written: it reaches the script
# through the environment, unexpanded, since a space, a quote or a `$(`
# in it must neither split it nor run anything, in make or in the shell.
install uninstall: export VELL_INSTALL_PREFIX := $(value PREFIX)

# Builds only what it installs, and ends with the lines that load each part.
install:
	tools/prefix_install.sh install "$(BUILD)" "$(JOBS)"

# Removes what the installs into PREFIX put there: their files, and the
# folders they made that are left empty; stops and disables the user units
# among them, and names the lines the user may have added for them.
uninstall:
	tools/prefix_install.sh uninstall "$(BUILD)"

# Every test: the plain build (with the memcheck runs), the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, a short fuzz run,
# and the install layout, a newcomer's install with every recipe loaded,
# manual pages and Debian package; the .rpm, the
# Arch package and the release files; the black-box suite against the
# aarch64 programs under qemu-user.
check: check-plain check-sanitize fuzz check-package check-aarch64

check-plain:
	$(CONFIGURE) -DVELL_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

check-sanitize:
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELL_SANITIZE=address,undefined -DVELL_TESTS=ON
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	ctest --test-dir $(BUILD)-sanitize --output-on-failure -j $(JOBS)

# Needs root: it runs in a private mount namespace on a tmpfs. Prints the
# tables and draws bench-scaling.svg from the size sweep (gnuplot is
# installed from Debian's packages when missing). The desktop scenarios
# follow when the bridge is built, on a headless sway and on Xvfb, with the
# alternatives' tools (xsel, inotify-tools) installed the same way.
bench:
	$(CONFIGURE) -DVELL_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/bench/vellbench $(BUILD) --tsv $(BUILD)/bench/scaling.tsv $(BENCH_ARGS)
	if [ -x $(BUILD)/vellcopy-desktop ] && [ -x $(BUILD)/bench/vellbench-clipwait ] && [ -x $(BUILD)/bench/vellbench-desktop-reader ]; then \
	  command -v xsel >/dev/null || apt-get install -y -qq --no-install-recommends xsel; \
	  command -v inotifywait >/dev/null || apt-get install -y -qq --no-install-recommends inotify-tools; \
	  $(BUILD)/bench/vellbench-desktop $(BUILD) $(BENCH_DESKTOP_ARGS); \
	else echo "bench: the desktop scenarios need the whole desktop bridge built"; fi
	command -v gnuplot >/dev/null || apt-get install -y -qq --no-install-recommends gnuplot-nox
	bench/plot.sh $(BUILD)/bench/scaling.tsv bench-scaling.svg \
	  "$$(nproc) cores, $$(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1), Linux $$(uname -r | cut -d- -f1), tmpfs, $$(date -u +%F)"

check-package: all deb rpm release
	tests/package/check.sh $(BUILD) $(BUILD)-deb $(VERSION)
	tests/package/install.sh
	tests/package/artifacts.sh $(BUILD)-deb $(BUILD)-rpm $(BUILD)-release $(VERSION)
	tests/package/lint_errors.sh $(BUILD) $(BUILD)-deb $(BUILD)-rpm $(BUILD)-release $(VERSION)

# The Debian package, built for /usr.
deb:
	cmake -S . -B $(BUILD)-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVELL_TESTS=OFF -DVELL_BENCH=OFF -DVELL_DEB=ON -DVELL_DESKTOP=ON
	cmake --build $(BUILD)-deb -j $(JOBS)
	cd $(BUILD)-deb && cpack -G DEB

# The RPM package, built for /usr, with zsh completion where Fedora and
# openSUSE look for it.
rpm:
	cmake -S . -B $(BUILD)-rpm -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVELL_TESTS=OFF -DVELL_BENCH=OFF -DVELL_DESKTOP=ON \
	  -DVELL_ZSH_COMPLETION_DIR=share/zsh/site-functions
	cmake --build $(BUILD)-rpm -j $(JOBS)
	cd $(BUILD)-rpm && cpack -G RPM

# Static programs for each architecture: a tarball, the .deb and the .rpm
# each; the source tarball and the PKGBUILD with its checksum; and one
# SHA256SUMS, in build-release/.
RELEASE_ARCHES ?= x86_64 aarch64
release: dist
	packaging/release.sh $(BUILD)-release $(VERSION) $(BUILD)-dist/vellcopy-$(VERSION).tar.gz $(RELEASE_ARCHES)

# The black-box suite of the release build against the aarch64 programs,
# run through qemu-user.
check-aarch64:
	$(CONFIGURE) -DVELL_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	@command -v aarch64-linux-gnu-g++ >/dev/null || { echo "check-aarch64: skipped: g++-aarch64-linux-gnu is not installed"; exit 0; }; \
	set -x; cmake -S . -B $(BUILD)-aarch64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DVELL_TESTS=OFF -DVELL_BENCH=OFF -DVELL_DESKTOP=ON && \
	cmake --build $(BUILD)-aarch64 -j $(JOBS) && \
	tests/emulated/run.sh $(BUILD) $(BUILD)-aarch64 qemu-aarch64-static --output-on-failure -j $(JOBS)

# The source tarball of exactly the committed tree, and its checksum.
# git archive already writes what makes it reproducible: entries in tree
# order, owner root with uid and gid 0, and the commit's time on every
# entry; gzip -n leaves out the name and time it would add.
dist:
	mkdir -p $(BUILD)-dist
	git archive --format=tar --prefix=vellcopy-$(VERSION)/ $(SOURCE_COMMIT) | gzip -9n > $(BUILD)-dist/vellcopy-$(VERSION).tar.gz
	cd $(BUILD)-dist && sha256sum vellcopy-$(VERSION).tar.gz > SHA256SUMS

# The Arch Linux package, built by makepkg from the source tarball.
arch: dist
	packaging/arch/build.sh $(BUILD)-arch $(BUILD)-dist/vellcopy-$(VERSION).tar.gz

fuzz:
	FUZZ_BUILD=$(CURDIR)/$(BUILD)-fuzz fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-fuzz $(BUILD)-deb $(BUILD)-dist
	rm -rf $(BUILD)-rpm $(BUILD)-release $(BUILD)-aarch64 $(BUILD)-arch
