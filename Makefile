# make run   installs what is missing, builds, and starts the shell (under Xvfb without a display)
# make test  installs what is missing, builds, and runs every test
# make bench builds and runs the benchmarks
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run bench clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	./scripts/run $(BUILD)

bench: build
	./scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD)
