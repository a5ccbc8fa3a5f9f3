# Two commands for a newcomer: `make run` and `make test`.
JOBS ?= $(shell nproc)
SHELL := /bin/bash
# $(call timed,what) command: runs the command and prints its wall and CPU
# time, its children's included.
timed = TIMEFORMAT="time of $(1): %R s wall, %U s user, %S s system" && time
RELEASE_DIR := build
TEST_DIR := build-asan
TSAN_DIR := build-tsan

.PHONY: run test setup check-format build build-test build-tsan package bench fuzz fleet fleet-quick clean

setup:
	@bash scripts/setup

# The C++ files against .clang-format; `scripts/check-format --fix` formats them.
check-format: setup
	@scripts/check-format

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF -DAGENT_BENCH=ON

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON

build: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-test: setup $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_TSAN=ON

# The unit tests and their ZooKeeper fixture under ThreadSanitizer.
build-tsan: setup $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target unit_tests zk-test-server

# Builds the optimised agent and starts it on build/etc/cfg.json; Ctrl-C stops it.
run: build
	scripts/demo $(RELEASE_DIR)

# Each phase prints its wall and CPU time. The quick fleet runs on the
# optimised build while the rest builds and runs at lower priority (its
# agents mostly wait); its report comes at the end. The ThreadSanitizer
# build compiles at low priority while the sanitizer suite runs (its tests
# mostly wait on processes, sockets and the clock); then its unit tests run,
# and a data race they report fails the test it happened in.
test: check-format $(RELEASE_DIR)/build.ninja $(TEST_DIR)/build.ninja $(TSAN_DIR)/build.ninja
	@$(call timed,optimised build and package) $(MAKE) --no-print-directory package || exit 1; \
	( $(FLEET_QUICK) ) > $(RELEASE_DIR)/fleet-quick.log 2>&1 & fleet=$$!; \
	$(call timed,sanitizer build) nice -n 5 $(MAKE) --no-print-directory build-test; built=$$?; \
	if [ $$built -ne 0 ]; then pkill -TERM -P $$fleet; wait $$fleet; exit 1; fi; \
	{ $(call timed,ThreadSanitizer build) nice -n 10 $(MAKE) --no-print-directory build-tsan; } \
	  > $(TSAN_DIR)/build.log 2>&1 & tsan=$$!; \
	$(call timed,sanitizer suite) ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS); status=$$?; \
	wait $$tsan; built=$$?; cat $(TSAN_DIR)/build.log; \
	[ $$status -eq 0 ] && [ $$built -eq 0 ] && \
	  $(call timed,ThreadSanitizer suite) ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS); \
	status=$$?; wait $$fleet; fleet_status=$$?; cat $(RELEASE_DIR)/fleet-quick.log; \
	[ $$status -eq 0 ] && [ $$fleet_status -eq 0 ]

# A data centre on this machine: agents in network namespaces against a
# ZooKeeper ensemble and backend stand-ins, through a scenario of faults
# (scripts/fleet; root only). The report is in $(RELEASE_DIR)/fleet/.
FLEET_ARGS ?=
fleet: build
	scripts/fleet --build $(RELEASE_DIR) $(FLEET_ARGS)

# The quick fleet of make test: skipped, with the reason, where this
# machine cannot make network namespaces (no root, no `ip netns`).
FLEET_QUICK = $(call timed,quick fleet) scripts/fleet --quick --build $(RELEASE_DIR) \
	--out $(RELEASE_DIR)/fleet-quick; status=$$?; \
	if [ $$status -eq 77 ]; then echo "quick fleet skipped (see above)"; exit 0; fi; exit $$status
fleet-quick:
	@$(FLEET_QUICK)

# The Debian package, in $(RELEASE_DIR)/.
package: build
	cmake --build $(RELEASE_DIR) --target package

# Speed and memory: Google Benchmark programs on the optimised build.
bench: build
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target benchmarks
	@for b in $(RELEASE_DIR)/bin/bench_*; do "$$b"; done

# Each fuzz target for FUZZ_SECONDS, starting from its seeds; findings go to
# build-fuzz/findings/<target>/, the grown corpus stays in build-fuzz/corpus/.
FUZZ_DIR := build-fuzz
FUZZ_SECONDS ?= 600
fuzz:
	@bash scripts/setup fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DAGENT_FUZZ=ON -DAGENT_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	scripts/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(RELEASE_DIR) $(TEST_DIR) $(TSAN_DIR) $(FUZZ_DIR)
