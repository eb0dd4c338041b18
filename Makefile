# Entry points for users. Each one first runs the install script, so a fresh
# Debian machine needs nothing else.
#
#   make image KERNEL=<file> OUT=<file>   build a boot image from a kernel file
#   make run                              build with the probe kernel and boot it in QEMU,
#                                         through QEMU's loader and through EDK2
#   make test                             every test: unit, host, system
#   make inspect IMAGE=<file>             print an image's layout
#   make host-tools                       build/host/bin/xzdecode and the other host tools

PYTHON := /usr/bin/python3
JOBS ?= $(shell nproc)
OUT ?= build/tavik.img

.PHONY: deps image run test inspect host-tools source-tests unit-tests host-tests system-tests \
        build-image build-unit build-host clean

deps:
	@JOBS=$(JOBS) bash scripts/install-deps.sh

build-image: deps
	@cmake --preset image >/dev/null
	@cmake --build --preset image -j $(JOBS)

build-unit: deps
	@cmake --preset unit >/dev/null
	@cmake --build --preset unit -j $(JOBS)

build-host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

host-tools: build-host

image: build-image
	@test -n "$(KERNEL)" || { echo "make image: say which kernel: make image KERNEL=<file> OUT=<file>" >&2; exit 2; }
	@$(PYTHON) tools/mkimage.py --build build/image --kernel "$(KERNEL)" --out "$(OUT)"

run: build-image
	@$(PYTHON) tests/system/run_probe.py --build build/image --both

inspect:
	@test -n "$(IMAGE)" || { echo "make inspect: say which image: make inspect IMAGE=<file>" >&2; exit 2; }
	@$(PYTHON) tools/layout_check.py --inspect "$(IMAGE)"

# Checks of the sources themselves (the include rule); they need no build.
source-tests: deps
	@$(PYTHON) -m pytest -q -p no:cacheprovider tests/source

unit-tests: build-unit
	@ctest --preset unit

host-tests: build-host
	@ctest --preset host

system-tests: build-image
	@$(PYTHON) -m pytest -q -p no:cacheprovider tests/image tests/system

test: source-tests unit-tests host-tests system-tests

clean:
	rm -rf build/image build/unit build/host
