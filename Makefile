# make run   installs what is missing, builds, and starts the shell (under Xvfb without a display)
# make test  installs what is missing, builds, and runs every test, then the unit and
#            integration tests again under AddressSanitizer+UBSan and ThreadSanitizer
#            (first of all, scripts/check-layers: no include may point up a layer, and
#            scripts/check-alone: each file of the core compiles on its own, as without batches)
# make bench builds and runs the benchmarks
# make sanitize runs the unit and integration tests under ASan+UBSan and TSan
# make install builds the shell alone and installs it for the user: PREFIX (default ~/.local),
#   DESTDIR (COMPONENT=trial installs the trial build of `make run` instead)
# make uninstall removes what make install put in place in PREFIX (and DESTDIR)
BUILD ?= build
PREFIX ?= $(HOME)/.local
COMPONENT ?=
JOBS ?= $(shell nproc)

SANITIZERS ?= address thread
# The sanitizer builds' unit and integration tests mostly wait (on their children, servers
# and timers): one keeps a core busy about a fifth of its run, so three run for every core.
SANITIZE_TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))
# Line tables are all a test run's backtraces need; full debug information triples the
# objects and the time to write them. Sanitizer builds also optimise less: their runs look
# for faults, not speed. UBSan's checks (built with ASan) more than double the compile time
# at -O1, and -Og halves it again while keeping the checks that need an optimiser; TSan
# compiles fast at -O1 and runs much slower below it.
OPT_FLAGS ?= -O2 -g1 -DNDEBUG
SANITIZE_OPT_FLAGS_address ?= -Og -g1 -DNDEBUG
SANITIZE_OPT_FLAGS_thread ?= -O1 -g1 -DNDEBUG
# What make run starts: the shell, its trial build, and the demo distribution's programs.
RUN_TARGETS ?= lumexa lumexa_trial orvane lumexa_dist_tool
# What the build folder is made with: the commands that test or run the demo build the tests,
# the benchmarks and the trial builds, and treat warnings as errors. `make install` builds the
# shell alone, with the packages that needs (and leaves the warning setting as it was).
FEATURES ?= -DLUMEXA_BUILD_TESTS=ON -DLUMEXA_BUILD_BENCH=ON -DLUMEXA_BUILD_TRIAL=ON -DLUMEXA_WERROR=ON
BUILD_TARGETS ?=
DEPS ?=
install: FEATURES = -DLUMEXA_BUILD_TESTS=OFF -DLUMEXA_BUILD_BENCH=OFF \
  -DLUMEXA_BUILD_TRIAL=$(if $(filter trial,$(COMPONENT)),ON,OFF)
install: BUILD_TARGETS = $(if $(filter trial,$(COMPONENT)),lumexa_trial,lumexa)
install: DEPS = $(if $(filter trial,$(COMPONENT)),build trial,build)
# The prefix made absolute by the shell: make's abspath would split it at a space.
ABS_PREFIX = prefix="$(PREFIX)"; case "$$prefix" in /*) ;; *) prefix="$(CURDIR)/$$prefix" ;; esac

.PHONY: deps configure build test sanitize $(addprefix sanitize-,$(SANITIZERS)) run bench install uninstall clean

deps:
	./scripts/install-deps $(DEPS)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(OPT_FLAGS)" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(OPT_FLAGS)" $(FEATURES)

build: configure
	cmake --build $(BUILD) -j $(JOBS) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS))

test: build
	./scripts/check-layers
	./scripts/check-alone $(BUILD)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) sanitize

# The unit and integration tests again under AddressSanitizer+UBSan and ThreadSanitizer,
# one after the other.
sanitize: deps
	set -e; for s in $(SANITIZERS); do $(MAKE) --no-print-directory sanitize-$$s; done

$(addprefix sanitize-,$(SANITIZERS)): sanitize-%: deps
	cmake -S . -B $(BUILD)-$* -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMEXA_SANITIZE=$* -DLUMEXA_BUILD_BENCH=OFF -DLUMEXA_WERROR=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZE_OPT_FLAGS_$*)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(SANITIZE_OPT_FLAGS_$*)"
	cmake --build $(BUILD)-$* -j $(JOBS) --target lumexa_unit_tests lumexa_integration_tests lumexa_url_probe
	cd $(BUILD)-$* && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j $(SANITIZE_TEST_JOBS) -L 'unit|integration' --timeout 600

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	./scripts/run $(BUILD)

bench: build
	./scripts/bench $(BUILD)

install: build
	$(ABS_PREFIX); DESTDIR="$(DESTDIR)" cmake --install "$(BUILD)" --prefix "$$prefix" \
	  $(if $(COMPONENT),--component $(COMPONENT))

# Needs no build folder: the install left its record in the prefix.
uninstall:
	$(ABS_PREFIX); DESTDIR="$(DESTDIR)" cmake -DPREFIX="$$prefix" -P "$(CURDIR)/cmake/uninstall.cmake"

clean:
	rm -rf $(BUILD) $(addprefix $(BUILD)-,$(SANITIZERS))
