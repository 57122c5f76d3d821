# kavno: `make demo` runs the demo, `make test` builds everything and runs every test under every CPython >= 3.12.
SHELL := bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

# One "X.Y /path/to/python" line per CPython >= 3.12, newest last. .venv is the newest's venv, .venv-X.Y the others'.
FIND_PYTHONS := tools/find-pythons
VENV := .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp
HOST_BUILD := build/host
HOST := $(HOST_BUILD)/kavno_host
# Warnings are errors where this is ON (CI sets it); every CMake configure and pip build below takes it.
export KAVNO_WERROR ?= OFF
CMAKE_CONFIGURE = -G Ninja -DKAVNO_WERROR=$(KAVNO_WERROR)

# for_each_python COMMANDS: runs COMMANDS once per Python with $$version, $$python and $$venv set; the first that
# fails stops the loop and fails the target (a loop's status is otherwise only its last pass's).
define for_each_python
	found=$$($(FIND_PYTHONS)); newest=$$(tail -n 1 <<<"$$found" | cut -d' ' -f1); \
	while read -r version python; do \
	  if [ "$$version" = "$$newest" ]; then venv=$(VENV); else venv=.venv-$$version; fi; \
	  { $(1); } || exit 1; \
	done <<<"$$found"
endef

# install_into VENV PYTHON TEST_EXTENSION EXTRAS: makes or refreshes the venv and installs kavno with EXTRAS.
install_into = tools/make-venv $(1) $(2) && \
	KAVNO_TEST_EXTENSION=$(3) $(1)/bin/python -m pip install --quiet --no-build-isolation ".[$(4)]"
# The tiers each venv runs (tests/python/tiers.py), and the extras they need: the newest CPython runs them all.
EVERY_TIER := native,child_process,engine,tooling
PER_PYTHON_TIERS := native,child_process
NEWEST_EXTRAS := test,tooling

.PHONY: pictures sweep producer-example dist dist-check test build demo clean check-python venvs cpp-test python-test host test-asan test-valgrind fuzz bench bench-venvs bench-ir bench-report

check-python:
	@if [ -z "$$($(FIND_PYTHONS))" ]; then \
	  echo "kavno needs CPython 3.12 or later, and none was found on PATH or under \$$(pyenv root)/versions." >&2; \
	  echo "Install one, for example with 'pyenv install 3.13' or 'apt-get install python3.13-dev python3.13-venv'." >&2; \
	  exit 1; \
	fi

build: check-python
	python=$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f2); $(call install_into,$(VENV),$$python,OFF,$(NEWEST_EXTRAS))

venvs: check-python
	$(call for_each_python,echo "== kavno for CPython $$version ($$venv)" && began=$$SECONDS && \
	  if [ "$$venv" = $(VENV) ]; then extras=$(NEWEST_EXTRAS); else extras=test; fi && \
	  $(call install_into,$$venv,$$python,ON,$$extras) && \
	  echo "== kavno for CPython $$version took $$((SECONDS - began)) s")

cpp-test: check-python
	python=$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f2); tools/make-venv $(VENV) $$python
	$(PY) -m cmake -S . -B $(CPP_BUILD) $(CMAKE_CONFIGURE) -DKAVNO_PYTHON=OFF -DKAVNO_TESTING=ON >/dev/null
	$(PY) -m cmake --build $(CPP_BUILD)
	$(VENV)/bin/ctest --test-dir $(CPP_BUILD) --output-on-failure

# The demo engine, built as a framework builder builds one: from the headers and CMake package that kavno's wheel
# installed in .venv (installed there first if it is missing), linking libpython and nothing of kavno's.
host: check-python
	python=$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f2); tools/make-venv $(VENV) $$python
	$(PY) -c 'import kavno' 2>/dev/null || $(MAKE) build
	$(PY) -m cmake -S examples -B $(HOST_BUILD) $(CMAKE_CONFIGURE) -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	$(PY) -m cmake --build $(HOST_BUILD)

# The tests run in tiers (tests/python/tiers.py): the native and child-process tiers under every CPython, the engine
# and tooling tiers once, under the newest; each run on both cores (pytest-xdist), its tiers' test time held to their
# budgets in pyproject.toml. What ran goes to build/test-summary, which tools/test-summary prints.
# The leak check's counted rounds would repeat the same code of kavno's on every CPython: they run under the newest
# one and the free-threaded one (which releases records its own way); under the others the marked tests' bodies run
# again with their references probed.
SUMMARY := build/test-summary
PYTEST = -m pytest -p no:cacheprovider -n 2
python-test: venvs host
	rm -rf $(SUMMARY)
	$(call for_each_python,echo "== tests under CPython $$version" && began=$$SECONDS && \
	  if [ "$$venv" = $(VENV) ]; then tiers=$(EVERY_TIER); else tiers=$(PER_PYTHON_TIERS); fi && \
	  leak_check=$$([ "$$venv" = $(VENV) ] || [[ "$$version" == *t ]] && echo counted || echo references) && \
	  budget=$$([ "$$venv" = $(VENV) ] && echo newest || { [[ "$$version" == *t ]] && echo free-threaded || echo plain; }) && \
	  KAVNO_TIERS=$$tiers KAVNO_HOST=$(CURDIR)/$(HOST) KAVNO_LEAK_CHECK=$$leak_check KAVNO_TEST_BUDGET=$$budget \
	    KAVNO_TEST_SUMMARY=$(SUMMARY)/$$version.json $$venv/bin/python $(PYTEST) && \
	  echo "== tests under CPython $$version took $$((SECONDS - began)) s")
	$(PY) tools/test-summary $(SUMMARY)

# The third-party extension of examples/producer-extension, built as its users would build it: from the kavno
# wheel of this checkout (made from .venv's build, so nothing of kavno's is compiled again), in pip's isolated build
# environment, with no package index (a local wheelhouse). Then the README's framework-builder and sweep commands,
# word for word in one copy of the checkout: one fresh install of kavno from source, each in its own fresh venv.
WHEELHOUSE := build/wheelhouse
PRODUCER_VENV := .venv-producer
producer-example: check-python
	python=$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f2); tools/make-venv $(VENV) $$python
	rm -rf $(WHEELHOUSE)/kavno
	$(PY) -m pip wheel --quiet --no-deps --no-build-isolation -w $(WHEELHOUSE)/kavno .
	[ -f $(WHEELHOUSE)/tools/.complete ] || { $(PY) -m pip download --quiet --dest $(WHEELHOUSE)/tools \
	  "scikit-build-core>=0.11" "nanobind>=2" cmake ninja "pytest>=8" && touch $(WHEELHOUSE)/tools/.complete; }
	python=$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f2); rm -rf $(PRODUCER_VENV) && $$python -m venv $(PRODUCER_VENV)
	$(PRODUCER_VENV)/bin/python -m pip install --quiet --no-index --find-links $(WHEELHOUSE)/kavno \
	  --find-links $(WHEELHOUSE)/tools './examples/producer-extension[test]'
	$(PRODUCER_VENV)/bin/python -m pytest -p no:cacheprovider -q examples/producer-extension/tests
	python=$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f2); \
	  tools/follow-readme $$python "Built and run in a fresh virtual environment" '^71200\.0$$' \
	    "From a fresh clone (or \`make sweep\`" '^sweep: 24 backtests, 6,000,000 bars on 2 workers in '

test: cpp-test python-test producer-example

demo: build host
	$(PY) examples/quickstart.py
	@echo
	$(HOST)

# The module, the test extension, the demo engine and the C++ tests built with AddressSanitizer and UBSan; the
# tiers whose native code they can watch (native, child processes, which inherit the runtime, and the engine) run
# with the runtime preloaded and the interpreter's own allocator off, so that use-after-free of Python objects
# cannot hide in its pools. Leak detection is off for the interpreter (it keeps memory at exit) and on for the C++
# tests, which replay the fuzz corpora too.
SANITIZE := address,undefined
ASAN_VENV := .venv-asan
# The C++ runtime is preloaded with it: the interpreter itself links none, and the sanitizer's __cxa_throw must find
# the real one when it starts, or the first C++ exception thrown in an extension stops the process.
ASAN_RUNTIME = $$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)
# Reports go to files (build/asan-reports, one a process) that the run prints when it fails: pytest captures the
# standard error of the tests, and a report written there dies with the process.
ASAN_REPORTS := build/asan-reports
ASAN_ENV = LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:log_path=$(CURDIR)/$(ASAN_REPORTS)/asan \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(CURDIR)/$(ASAN_REPORTS)/ubsan

ASAN_TIERS := native,child_process,engine
test-asan: check-python
	python=$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f2); tools/make-venv $(ASAN_VENV) $$python
	KAVNO_TEST_EXTENSION=ON $(ASAN_VENV)/bin/python -m pip install --quiet --no-build-isolation \
	  -Cbuild-dir=build/asan -Ccmake.define.KAVNO_SANITIZE=$(SANITIZE) '.[test]'
	$(ASAN_VENV)/bin/python -m cmake -S . -B build/cpp-asan $(CMAKE_CONFIGURE) -DKAVNO_PYTHON=OFF -DKAVNO_TESTING=ON \
	  -DKAVNO_SANITIZE=$(SANITIZE) >/dev/null
	$(ASAN_VENV)/bin/python -m cmake --build build/cpp-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(ASAN_VENV)/bin/ctest --test-dir build/cpp-asan --output-on-failure
	$(ASAN_VENV)/bin/python -m cmake -S examples -B build/host-asan $(CMAKE_CONFIGURE) -DKAVNO_SANITIZE=$(SANITIZE) \
	  -DPython_EXECUTABLE=$(CURDIR)/$(ASAN_VENV)/bin/python >/dev/null
	$(ASAN_VENV)/bin/python -m cmake --build build/host-asan
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	$(ASAN_ENV) KAVNO_TIERS=$(ASAN_TIERS) KAVNO_HOST=$(CURDIR)/build/host-asan/kavno_host \
	  KAVNO_TEST_BUDGET=asan KAVNO_TEST_SUMMARY=$(SUMMARY)/asan.json $(ASAN_VENV)/bin/python $(PYTEST) || \
	  { for report in $(ASAN_REPORTS)/*; do [ -f "$$report" ] && cat "$$report"; done; exit 1; }
	@if [ -n "$$(ls $(ASAN_REPORTS))" ]; then cat $(ASAN_REPORTS)/*; echo "a sanitizer reported (above)" >&2; exit 1; fi

# The native tier under memcheck, under the newest CPython (whose venv make test made), with the interpreter's
# allocator off; any error fails the run. memcheck follows no child process, so the tiers that run kavno only in
# children stay out; the tier runs as two shards, one a core, each its own process under valgrind.
MEMCHECK = PYTHONMALLOC=malloc valgrind --quiet --error-exitcode=99 --track-origins=no --leak-check=no \
	--suppressions=tools/valgrind-python.supp
test-valgrind: check-python
	python=$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f2); tools/make-venv $(VENV) $$python
	$(PY) -c 'import _kavno_testing' 2>/dev/null || { $(call install_into,$(VENV),$$python,ON,$(NEWEST_EXTRAS)); }
	mkdir -p build/memcheck
	for shard in 1 2; do \
	  KAVNO_TIERS=native KAVNO_SHARD=$$shard/2 KAVNO_TEST_BUDGET=memcheck \
	    KAVNO_TEST_SUMMARY=$(SUMMARY)/memcheck-$$shard.json $(MEMCHECK) $(PY) -m pytest -p no:cacheprovider -x -q \
	    > build/memcheck/shard-$$shard.log 2>&1 & \
	done; \
	failed=0; for shard in 1 2; do wait -n || failed=1; done; \
	for shard in 1 2; do echo "== memcheck shard $$shard of 2"; cat build/memcheck/shard-$$shard.log; done; \
	exit $$failed

# libFuzzer on the pure core, FUZZ_SECONDS per target, two targets at a time (one a core); it needs clang with its
# libFuzzer runtime. New inputs go to build/fuzz/corpus; tests/fuzz/corpus holds the committed seeds that
# `make test` replays.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := rfc3339 writer calendar rounding utf8 arrow
fuzz: check-python
	python=$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f2); tools/make-venv $(VENV) $$python
	@if ! command -v clang++ >/dev/null || ! clang++ -fsanitize=fuzzer -x c++ - -o /dev/null <<<'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' 2>/dev/null; then \
	  echo "make fuzz needs clang++ with its libFuzzer runtime; on Debian: apt-get install clang libclang-rt-14-dev" >&2; \
	  exit 1; \
	fi
	CXX=clang++ $(PY) -m cmake -S . -B build/fuzz $(CMAKE_CONFIGURE) -DKAVNO_PYTHON=OFF -DKAVNO_TESTING=ON -DKAVNO_FUZZ=ON >/dev/null
	$(PY) -m cmake --build build/fuzz
	printf '%s\n' $(FUZZ_TARGETS) | xargs -P 2 -I{} sh -c 'mkdir -p build/fuzz/corpus/{} && \
	  build/fuzz/tests/fuzz/fuzz_{} -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -max_len=4096 \
	    build/fuzz/corpus/{} tests/fuzz/corpus/{} > build/fuzz/{}.log 2>&1 || { cat build/fuzz/{}.log; exit 1; }'
	for target in $(FUZZ_TARGETS); do \
	  echo "== fuzz_$$target for $(FUZZ_SECONDS) s"; \
	  grep -E '^(stat::number_of_executed_units|stat::peak_rss|Done|==|SUMMARY|.*property failed)' build/fuzz/$$target.log; \
	  echo "corpus: $$(ls build/fuzz/corpus/$$target | wc -l) inputs"; \
	done

# kavno against its peers (installed from PyPI into .venv-bench-X.Y, one per CPython; setuptools for the peers
# that come as source where a free-threaded build has no wheel), timed with the contenders
# interleaved in one process (`make bench`) and counted in instructions under callgrind (`make bench-ir`); the
# results stay in build/bench-results, `make bench-report` turns them into docs/performance.md.
BENCH_RESULTS := build/bench-results
BENCH_FLAGS ?=
BENCH_PY = .venv-bench-$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f1)/bin/python
# A free-threaded CPython is timed without the GIL, as it runs; a peer that does not declare itself safe without it
# (ciso8601) would turn it on.
NO_GIL_FOR_FREE_THREADED = env $$([[ "$$version" == *t ]] && echo PYTHON_GIL=0)
bench-venvs: check-python
	$(call for_each_python,tools/make-venv .venv-bench-$$version $$python && \
	  .venv-bench-$$version/bin/python -m pip install --quiet setuptools && \
	  KAVNO_TEST_EXTENSION=ON .venv-bench-$$version/bin/python -m pip install --quiet --no-build-isolation \
	    -Cbuild-dir=build/bench-$$version '.[bench]')

bench: bench-venvs host
	mkdir -p $(BENCH_RESULTS)
	$(call for_each_python,echo "== time per call under CPython $$version" && \
	  $(NO_GIL_FOR_FREE_THREADED) .venv-bench-$$version/bin/python benchmarks/timing.py $(BENCH_FLAGS) \
	    -o $(BENCH_RESULTS)/timing-$$version.json)
	$(BENCH_PY) benchmarks/engine.py $(HOST) --time -o $(BENCH_RESULTS)/timing-$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f1).json
	$(HOST) --log 0 > $(BENCH_RESULTS)/host.txt
	rm -f $(BENCH_RESULTS)/sweep*.md
	$(call for_each_python,if [ "$$venv" = $(VENV) ] || [[ "$$version" == *t ]]; then \
	  echo "== the Python backtest and the sweep under CPython $$version" && \
	  .venv-bench-$$version/bin/python benchmarks/sweep.py -o $(BENCH_RESULTS)/sweep-$$version.md; fi)
	$(BENCH_PY) benchmarks/peers.py -o $(BENCH_RESULTS)/peers.md
	$(BENCH_PY) benchmarks/report.py table $(BENCH_RESULTS)

# The demo engine is counted (and in `make bench` timed) against the Python backtest under the CPython it is built
# against, the newest.
bench-ir: bench-venvs host
	@command -v valgrind >/dev/null || { echo "make bench-ir needs valgrind (apt-get install valgrind)" >&2; exit 1; }
	mkdir -p $(BENCH_RESULTS)
	$(call for_each_python,echo "== instructions per call under CPython $$version" && \
	  .venv-bench-$$version/bin/python benchmarks/ir.py -o $(BENCH_RESULTS)/ir-$$version.json)
	$(BENCH_PY) benchmarks/engine.py $(HOST) -o $(BENCH_RESULTS)/ir-$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f1).json
	$(BENCH_PY) benchmarks/report.py table $(BENCH_RESULTS)

bench-report:
	$(BENCH_PY) benchmarks/report.py markdown $(BENCH_RESULTS)

# The README's pictures (docs/backtest.png, docs/sweep.png), drawn again from generated bars.
pictures: build
	$(PY) examples/generate.py build/pictures/backtest --bars 6000 --instruments BTCUSDT >/dev/null
	$(PY) examples/backtest.py build/pictures/backtest/BTCUSDT.parquet --log 0 --plot docs/backtest.png
	$(PY) examples/generate.py build/pictures/sweep --bars 20000 --instruments BTCUSDT,ETHUSDT,SOLUSDT >/dev/null
	$(PY) examples/sweep.py build/pictures/sweep --grid fast=5,10,20,40 --grid slow=60,120,240 --serial --quiet \
	  --out build/pictures/sweep.parquet --plot docs/sweep.png

# examples/sweep.py on a local cluster of two workers over freshly generated bars (build/sweep).
sweep: build
	$(PY) examples/generate.py build/sweep/data --bars 250000 >/dev/null
	cd build/sweep && ../../$(PY) ../../examples/sweep.py data --out sweep.parquet

# One manylinux2014 (glibc 2.17) wheel per CPython found (free-threaded builds included) and an sdist, from the checkout as it
# is (tools/build-wheels says how they are built).
dist: check-python
	tools/build-wheels dist

# Each wheel into a fresh venv of its CPython, with the test and tooling extras (named through a variable: a comma
# in the text of a $(call) would split its argument), and the suite run against it (the tests that
# need the test-only extension, which no wheel ships, skip); the sdist built with that extension and its own tests
# run from it unpacked.
dist-check: dist
	for wheel in dist/*.whl; do tools/check-wheel $$wheel; done
	.venv-dist/bin/python tools/symbol_versions.py dist/*.whl
	rm -rf build/dist-check; mkdir -p build/dist-check
	$(call for_each_python,echo "== the wheel for CPython $$version" && \
	  abi=cp$${version/./}; wheel=$$(ls dist/kavno-*-$${abi%t}-$$abi-*.whl) && \
	  $$python -m venv build/dist-check/wheel-$$version && \
	  build/dist-check/wheel-$$version/bin/python -m pip install --quiet "$$wheel[$(NEWEST_EXTRAS)]" && \
	  build/dist-check/wheel-$$version/bin/python -m pytest -q -p no:cacheprovider)
	python=$$($(FIND_PYTHONS) | tail -n 1 | cut -d' ' -f2); \
	$$python -m venv build/dist-check/sdist && \
	KAVNO_TEST_EXTENSION=ON build/dist-check/sdist/bin/python -m pip install --quiet "$$(ls dist/*.tar.gz)[test,tooling]" && \
	tar -xzf dist/*.tar.gz -C build/dist-check && \
	cd build/dist-check/kavno-*/ && ../sdist/bin/python -m pytest -q -p no:cacheprovider

clean:
	rm -rf build .venv .venv-* dist .hypothesis
