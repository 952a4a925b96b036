# Thin wrapper over CMake for the two README commands.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all deps configure build test run clean test-asan test-tsan fuzz bench

all: build

deps:
	@tools/install-deps

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

configure: deps
	@$(CONFIGURE)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# A display is looked for before anything is installed or built, and only the program, the
# simulator and their resources are built (the tests are left to `make test`).
run:
	@tools/run-demo --check-display
	@tools/install-deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target Verdanix vxsim vxresources
	@tools/run-demo $(BUILD)

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON -DVX_CORE_ONLY=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS) -L unit

# The tests of the instrument link and the simulator (label "link") under ThreadSanitizer; any
# report fails the test that made it. `vxlinktests` builds every test of the label.
test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_TSAN=ON -DVX_CORE_ONLY=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target vxlinktests
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -L link

# libFuzzer targets (clang), each run for FUZZ_SECONDS over its seeds in fuzz/corpus/<name>
# (the target's name, with or without its "_fuzz" ending); new finds go to build-fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_FUZZ=ON -DVX_CORE_ONLY=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@for f in fuzz/*_fuzz.cpp; do n=$$(basename $$f .cpp); mkdir -p build-fuzz/corpus/$$n; \
	  seeds=""; for s in fuzz/corpus/$$n fuzz/corpus/$${n%_fuzz}; do [ -d $$s ] && seeds="$$seeds $$s"; done; \
	  [ -n "$$seeds" ] || echo "fuzz: $$n has no seed folder under fuzz/corpus"; \
	  echo "fuzz: $$n for $(FUZZ_SECONDS) s, seeds:$${seeds:- none}"; \
	  build-fuzz/$$n -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    build-fuzz/corpus/$$n $$seeds || exit 1; done

# Benchmarks (speed goals live here, never in tests).
bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target $$(cd bench 2>/dev/null && ls *_bench.cpp | sed 's/\.cpp$$//; s/^/bench_/')
	@for b in $(BUILD)/bench_*; do if [ -f "$$b" ] && [ -x "$$b" ]; then "$$b" || exit 1; fi; done

clean:
	rm -rf $(BUILD)
