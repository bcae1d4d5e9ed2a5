# Corvath Lumora: the two commands a new user types are `make run` and `make test`.
JOBS ?= $(shell nproc)
.PHONY: deps build test run bench asan asan-test tsan tsan-test fuzz windows windows-build windows-test windows-check windows-uia-check demo screenshots clean

deps:
	@tools/deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

test: build
	@tools/ctest.sh --preset default

run: build
	@tools/run.sh

bench: build
	@tools/bench.sh

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

asan-test: asan
	@tools/ctest.sh --preset asan

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)

tsan-test: tsan
	@tools/ctest.sh --preset tsan

fuzz: deps
	@tools/fuzz.sh

# Windows: `make windows` builds the whole program (Qt and the libraries cross-built from Debian's
# sources once, into a cache), its folder as installed and its NSIS installer; `make windows-check`
# also runs it, its demo, its tests and the installer under wine.
windows: deps
	@JOBS=$(JOBS) tools/windows-app.sh

# The Qt-free layers alone, cross-built with mingw-w64 (static), and their tests run under wine.
windows-build: deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

windows-test: windows-build
	@tools/windows-test.sh

windows-check: deps
	@JOBS=$(JOBS) tools/windows-check.sh

# The Windows test program under wine 10 (Debian 13's, in a cached root: wine 8 has no UI
# Automation client), with what wine's client offers probed first. Needs root.
windows-uia-check: deps
	@JOBS=$(JOBS) tools/uia-wine10.sh

demo: build
	@tools/demo.sh $(ARGS)

screenshots: build
	@tools/screenshots.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows build-windows-app
