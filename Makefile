# Entry points; see README.md.
.PHONY: all deps build test test-default test-asan run plots tank-design format clean fuzz fuzz-build fuzz-long emu emu-timing emu-stress emu-stack sweep-example plant-agreement

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

# Every test, in the optimised build and under the sanitizers.
test: test-default test-asan

# Tests at once: one per processor this make may use (nproc follows
# taskset). Many of them talk to a simulated converter in real time; with
# four times as many at once as processors (8 on a 2-core machine, under the
# sanitizers) they waited for a processor most of the time and could only say
# that the machine was too busy.
TEST_JOBS ?= $(shell nproc)

test-default: deps
	cmake --preset default
	cmake --build --preset default
	ctest --preset default -j$(TEST_JOBS)

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan -j$(TEST_JOBS)

# The libFuzzer targets (clang, sanitizers), each for FUZZ_SECONDS. New inputs
# go to FUZZ_OUT/corpus/<target>; the checked-in seeds in fuzz/corpus/<target>
# are only read. Crashing inputs land in FUZZ_OUT/artifacts. FUZZ_BUILD is
# the build folder (preset "fuzz"; the service tool's windows are not needed),
# FUZZ_OUT the folder of corpus, artifacts and logs; either may be relative
# to the repository root or absolute.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := service monitor params pc_cycle
FUZZ_BUILD ?= build/fuzz
FUZZ_OUT ?= build/fuzz

fuzz-build: deps
	cmake --preset fuzz -B $(FUZZ_BUILD) -DKORVEL_BUILD_GUI=OFF
	cmake --build $(FUZZ_BUILD) --target $(addprefix korvel_fuzz_,$(FUZZ_TARGETS))

fuzz: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_OUT)/corpus/$$t $(FUZZ_OUT)/artifacts; \
		echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
		$(abspath $(FUZZ_BUILD))/fuzz/korvel_fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_OUT)/artifacts/$$t- $(FUZZ_OUT)/corpus/$$t fuzz/corpus/$$t; \
	done

# The long runs: every target at once (one core each, four targets),
# FUZZ_LONG_SECONDS each, the corpus growing in FUZZ_OUT/corpus/<target>.
# Each run's output goes to FUZZ_OUT/long/<target>.log; the table it ends
# with (executions, rate, edges, corpus, findings) is the one in
# docs/reliability.md.
FUZZ_LONG_SECONDS ?= 600

fuzz-long: fuzz-build
	@mkdir -p $(FUZZ_OUT)/long $(FUZZ_OUT)/artifacts
	@for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_OUT)/corpus/$$t; \
		$(abspath $(FUZZ_BUILD))/fuzz/korvel_fuzz_$$t -max_total_time=$(FUZZ_LONG_SECONDS) -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_OUT)/artifacts/$$t- $(FUZZ_OUT)/corpus/$$t fuzz/corpus/$$t \
			> $(FUZZ_OUT)/long/$$t.log 2>&1 & \
	done; wait
	@./fuzz/fuzz_summary.sh $(FUZZ_OUT)/long $(FUZZ_OUT)/artifacts $(FUZZ_TARGETS)

# The simulated converter with the service tool connected to it, or without a
# display the live view of korvelctl (scripts/run.sh). Its parameter page is
# kept in KORVEL_DATA/flash.bin (a new one is a ready demo page), its port
# linked as KORVEL_DATA/tty; closing the window or Ctrl-C ends both.
KORVEL_DATA ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/korvel

run:
	@KORVEL_DATA="$(KORVEL_DATA)" ./scripts/run.sh

# The README's and docs/simulator.md's plots, from the current build: each
# example scenario run in batch with a trace (min/max per row where rows are
# further apart than a tick), then plotted. Traces stay in build/plots.
PLOT_DIR := build/plots
KORVEL_SIM := ./build/default/sim/korvel_sim

plots: deps
	cmake --preset default
	cmake --build --preset default --target korvel_sim
	@mkdir -p $(PLOT_DIR)
	$(KORVEL_SIM) --batch --scenario sim/scenarios/startup.txt --trace $(PLOT_DIR)/startup.csv --trace-interval 1ms
	./scripts/plot-trace.sh $(PLOT_DIR)/startup.csv docs/img/startup.png "Start-up (sim/scenarios/startup.txt)" 1.8 6
	$(KORVEL_SIM) --batch --scenario sim/scenarios/load_step.txt --trace $(PLOT_DIR)/load_step.csv --trace-interval 100us
	./scripts/plot-trace.sh $(PLOT_DIR)/load_step.csv docs/img/load-step.png "Load step 5 A -> 40 A -> 5 A (sim/scenarios/load_step.txt)" 2.95 4.1
	$(KORVEL_SIM) --batch --scenario sim/scenarios/burst.txt --trace $(PLOT_DIR)/burst.csv --trace-interval 1ms
	./scripts/plot-trace.sh $(PLOT_DIR)/burst.csv docs/img/burst.png "Burst at 0.5 A (sim/scenarios/burst.txt)" 2.1 3.5

# A small sweep (sweeps/example.toml, 16 runs of the load step with drawn
# tolerances) on a local Dask cluster of one worker per core, from scratch
# each time; results, table and report in build/sweeps/example. The last line names the report.
# docs/sweeps.md has the large sweeps and the cluster.
sweep-example: deps
	cmake --preset default
	cmake --build --preset default --target korvel_sim
	@rm -rf build/sweeps/example
	@tools/sweep/korvel-sweep sweeps/example.toml --out build/sweeps/example

# The tank design check (docs/tank-design.md): every corner of the input and
# output window solved by first harmonic and cycle by cycle for the plant's
# default tank, the tables on stdout (and in build/tank/tank-design.md), the
# curves as docs/img/tank-curves.png and tank-gain.png. About a minute.
TANK_DIR := build/tank

tank-design: deps
	cmake --preset default
	cmake --build --preset default --target korvel_tank_design
	@mkdir -p $(TANK_DIR)
	./build/default/tools/tank/korvel_tank_design --csv $(TANK_DIR) | tee $(TANK_DIR)/tank-design.md
	/usr/bin/python3 tools/tank/plot_tank.py $(TANK_DIR) docs/img

# The emulated Cortex-M4 converter (docs/emulator.md): run it, measure its
# instructions per tick and pass (about 15 min), the long preemption check,
# and the worst-case stack from the image.
EMU_IMAGE := build/cm4/emu/Korvel_firmware_emu.elf
EMU_SECONDS ?= 1200

emu: build
	./build/default/tools/emu/korvel_emu run $(EMU_IMAGE)

emu-timing: build
	./build/default/tools/emu/korvel_emu $(if $(QUICK),--quick) timing $(EMU_IMAGE) \
		build/default/tools/emu/libkorvel_insn_count.so build/emu-timing.txt

emu-stress: build
	./build/default/tools/emu/korvel_emu stress $(EMU_IMAGE) $(EMU_SECONDS)

emu-stack: build
	./build/default/tools/emu/korvel_stack build/cm4/firmware/Korvel_firmware.elf build/cm4/firmware/CMakeFiles

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build

# The averaged plant model against the switching-cycle one over the good
# input window, set-points and loads, steady and in transients: a Markdown
# table with pass or fail per row (PLANT_AGREEMENT_OUT). Several minutes.
# PLANT_AGREEMENT_ARGS passes more, e.g. "--averaged-plant light_load_ring=1".
PLANT_AGREEMENT_OUT ?= build/plant-agreement.md
PLANT_AGREEMENT_JOBS ?= 3
PLANT_AGREEMENT_ARGS ?=
plant-agreement: deps
	cmake --preset default
	cmake --build --preset default --target korvel_sim korvel_plant_open_loop
	python3 tools/plant_agreement/plant_agreement.py --sim build/default/sim/korvel_sim \
		--jobs $(PLANT_AGREEMENT_JOBS) --out $(PLANT_AGREEMENT_OUT) $(PLANT_AGREEMENT_ARGS)
