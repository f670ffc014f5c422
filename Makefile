# The front door. Every target first installs what is missing (tools/bootstrap.sh).
#   make test   build natively, under the sanitizers and for Windows, and run every suite
#   make dll    build QELALTF.dll, 32- and 64-bit (build/windows/bin/, build/windows64/bin/)
#   make demo   extract the bundled sample document through the real DLL under Wine
#   make fuzz-long   fuzz the whole road for FUZZ_SECONDS (default 600), keeping what it finds
#   make fuzz-pe-long   fuzz the reader of Windows module files for FUZZ_SECONDS, likewise
#   make bench  benchmark the add-in beside its floor, natively and under Wine, both widths (docs/performance.md)
#   make dist   the release: dist/QELALTF-<version>-<arch>.zip and its -debug.zip (a symbol store)
#               for each architecture, dist/QELALTF-<version>-src.zip and dist/SHA256SUMS;
#               SIGN_CERT=cert.pem SIGN_KEY=key.pem signs the binaries, SIGN_TIMESTAMP_URL=URL
#               timestamps the signatures, SUPPORT_CONTACT=... is where README.txt sends crash dumps
#   make reproducible   build the release twice in two folders and compare every file of every zip
#   make format   apply .clang-format to every C and C++ file; make test-format lists the ones that differ

SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Where the presets build: build/<preset> unless told otherwise (make test BUILD_ROOT=/tmp/b).
BUILD_ROOT ?= build

# Each suite set is a target of its own so that one can be run alone: make test-windows.
TEST_TARGETS := test-native test-asan test-windows test-windows64
# Reliability: concurrency under ThreadSanitizer, a bounded fuzz run, the module suite under valgrind,
# and the fuzz corpus through the add-in natively and under Wine, told alike.
TEST_TARGETS += test-tsan test-fuzz test-valgrind test-replay
# A bounded fuzz run of the reader of Windows module files.
TEST_TARGETS += test-fuzz-pe
# The release of every architecture, signed with a throwaway certificate and timestamped by an
# authority of the check's own on 127.0.0.1, held to its layout; and two builds of it from copies of
# the sources in different folders give the same bytes.
TEST_TARGETS += test-release test-reproducible
# Every C and C++ file as .clang-format lays it out.
TEST_TARGETS += test-format

.PHONY: all bootstrap test dll demo clean $(TEST_TARGETS)
.PHONY: fuzz-long fuzz-pe-long
.PHONY: bench
.PHONY: dist release-check reproducible format test-format test-windows-repeat

all: dll

bootstrap:
	@tools/bootstrap.sh

test: bootstrap
	@$(MAKE) --no-print-directory $(TEST_TARGETS)

# The presets say how each tree is configured and built; make calls them with the tree in
# $(BUILD_ROOT)/<preset>. A workflow preset would be one call, but it takes no build folder, and
# so no BUILD_ROOT: hence one call per step. A test preset cannot be pointed at another tree
# either (ctest --preset runs the tests of build/<preset> whatever --test-dir says), so the suites
# run with the test presets' options spelled here: output on failure, two at a time, and for
# tsan the concurrency suite alone.
# $(call tree,PRESET[,TARGETS]) configures the preset's tree and builds it (or only TARGETS);
# $(call suites,PRESET) runs its tests.
tree = cmake --preset $(1) -B $(BUILD_ROOT)/$(1) >/dev/null && \
  cmake --build $(BUILD_ROOT)/$(1) -j $(JOBS)$(if $(2), --target $(2))
suites = ctest --test-dir $(BUILD_ROOT)/$(1) --output-on-failure -j 2$(if $(filter tsan,$(1)), -L concurrency)
# A Windows tree's suites under Wine; the tree's wineserver, kept running for them, is ended
# afterwards whatever they answered. Starts that Wine could not make, and wine-run made again,
# are listed after them.
windows_suites = status=0; rm -f $(BUILD_ROOT)/$(1)/wine-run.log; $(call suites,$(1)) || status=$$?; \
  $(BUILD_ROOT)/$(1)/wine-run --stop; \
  if [ -s $(BUILD_ROOT)/$(1)/wine-run.log ]; then echo "wine-run: starts Wine could not make, made again:"; \
    cat $(BUILD_ROOT)/$(1)/wine-run.log; fi; exit $$status

test-native test-asan: test-%: bootstrap
	$(call tree,$*)
	$(call suites,$*)

WINDOWS_PRESETS := windows windows64

# test-windows64: the same suites for the 64-bit build, in a 64-bit Wine prefix of its own.
test-windows test-windows64: test-%: bootstrap
	$(call tree,$*)
	$(call windows_suites,$*)

# Every Windows suite N times in the same trees, to show that none fails by chance:
# make test-windows-repeat N=30. Each run is one ctest of each tree; a run fails when any suite does.
N ?= 10
test-windows-repeat: bootstrap
	@set -e; for preset in $(WINDOWS_PRESETS); do $(call tree,$$preset) >/dev/null; done
	@start=$$(date +%s); failed=0; \
	for run in $$(seq 1 $(N)); do \
	  for preset in $(WINDOWS_PRESETS); do \
	    log=$(BUILD_ROOT)/$$preset/repeat-$$run.log; \
	    if $(call suites,$$preset) >$$log 2>&1; then rm -f $$log; \
	    else failed=$$((failed + 1)); echo "run $$run, $$preset: FAILED (log: $$log)"; grep -E '\*\*\*|Failed|error' $$log | head -5; fi; \
	  done; \
	done; \
	for preset in $(WINDOWS_PRESETS); do $(BUILD_ROOT)/$$preset/wine-run --stop; done; \
	echo "test-windows-repeat: $(N) runs of every Windows suite ($(WINDOWS_PRESETS)) in $$(( $$(date +%s) - start )) s"; \
	echo "repeat: $$(( $(N) * $(words $(WINDOWS_PRESETS)) - failed )) passed, $$failed failed"; \
	[ $$failed -eq 0 ]

dll: bootstrap
	$(call tree,windows,QELALTF QELTEXT)
	$(call tree,windows64,QELALTF QELTEXT)
	@echo "QELALTF.dll, 32-bit: $(BUILD_ROOT)/windows/bin/QELALTF.dll (beside the stand-in QELTEXT.dll)"
	@echo "QELALTF.dll, 64-bit: $(BUILD_ROOT)/windows64/bin/QELALTF.dll (beside the stand-in QELTEXT.dll)"

# The host tool runs the sample down the whole road: qelhost.exe, QELALTF.dll, the stand-in
# QELTEXT.dll, all under Wine.
demo: bootstrap
	$(call tree,windows,qelhost)
	@echo "--- qelhost.exe extract samples/sample.qel, through $(BUILD_ROOT)/windows/bin/QELALTF.dll under Wine:"
	@$(BUILD_ROOT)/windows/wine-run $(BUILD_ROOT)/windows/bin/qelhost.exe extract samples/sample.qel

# The concurrency suite alone, under ThreadSanitizer.
test-tsan: bootstrap
	$(call tree,tsan,addin_reliability_tests)
	$(call suites,tsan)

# The fuzz target (clang, libFuzzer, ASan and UBSan) from the seeds in fuzz/corpus. What it finds
# goes to $(BUILD_ROOT)/fuzz/corpus, never into the seeds; a failing input to $(BUILD_ROOT)/fuzz/.
FUZZ_RUNS ?= 30000
FUZZ_SECONDS ?= 600
define fuzz_run
	$(call tree,fuzz,qelaltf_fuzz)
	mkdir -p $(BUILD_ROOT)/fuzz/corpus
	$(BUILD_ROOT)/fuzz/bin/qelaltf_fuzz $(1) -artifact_prefix=$(BUILD_ROOT)/fuzz/ $(BUILD_ROOT)/fuzz/corpus fuzz/corpus
endef

test-fuzz: bootstrap
	$(call fuzz_run,-runs=$(FUZZ_RUNS) -seed=1)

fuzz-long: bootstrap
	$(call fuzz_run,-max_total_time=$(FUZZ_SECONDS))

# The reader of Windows module files (hostkit/pe_image) under libFuzzer, from seeds made of the
# Windows trees' add-in, conversion library and qelhost, as released and signed (fuzz/pe_image_seeds.sh).
# An input read for longer than 5 s, or a single allocation over 64 MB, is a failure as a fault is.
# What it finds goes to $(BUILD_ROOT)/fuzz/pe-corpus; a failing input to $(BUILD_ROOT)/fuzz/pe-*.
PE_FUZZ_RUNS ?= 100000
define pe_fuzz_run
	$(call tree,fuzz,pe_image_fuzz)
	@set -e; for preset in $(WINDOWS_PRESETS); do $(call tree,$$preset,QELALTF QELTEXT qelhost); done
	fuzz/pe_image_seeds.sh $(BUILD_ROOT)/fuzz/pe-seeds $(addprefix $(BUILD_ROOT)/,$(WINDOWS_PRESETS))
	mkdir -p $(BUILD_ROOT)/fuzz/pe-corpus
	$(BUILD_ROOT)/fuzz/bin/pe_image_fuzz $(1) -timeout=5 -malloc_limit_mb=64 -artifact_prefix=$(BUILD_ROOT)/fuzz/pe- \
	  $(BUILD_ROOT)/fuzz/pe-corpus $(BUILD_ROOT)/fuzz/pe-seeds
endef

test-fuzz-pe: bootstrap
	$(call pe_fuzz_run,-runs=$(PE_FUZZ_RUNS) -seed=1)

fuzz-pe-long: bootstrap
	$(call pe_fuzz_run,-max_total_time=$(FUZZ_SECONDS))

# The fuzz corpus (the seeds and what fuzz runs kept) through the add-in module of the native, the
# 32-bit and the 64-bit tree, with each input's host side (the document, the source's answers, a
# failing Allocate): each input keeps to what a host must be told, and the three trees tell the
# host the same text and the same reasons for every input. Lines and differences land in
# $(BUILD_ROOT)/replay.
REPLAY_TREES := native $(WINDOWS_PRESETS)
test-replay: bootstrap
	@set -e; for preset in $(REPLAY_TREES); do $(call tree,$$preset,qelaltf_replay); done
	mkdir -p $(BUILD_ROOT)/fuzz/corpus
	fuzz/compare_replays.sh $(BUILD_ROOT)/replay $(addprefix $(BUILD_ROOT)/,$(REPLAY_TREES)) -- \
	  fuzz/corpus $(BUILD_ROOT)/fuzz/corpus

# The main module suite of the native build under valgrind memcheck: any error fails.
test-valgrind: test-native
	valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
	  $(BUILD_ROOT)/native/bin/addin_module_tests --gtest_brief=1

# Benchmarks, never part of make test: qelaltf_bench (each comparison's sides interleaved) natively
# and for both Windows widths under Wine with ANSI code page 932, each tree's wineserver ended
# afterwards. Figures, tables and the chart land in $(BUILD_ROOT)/bench: native.*, wine.* (32-bit)
# and wine64.*.
# BENCH_FLAGS passes options on, e.g. BENCH_FLAGS="--sizes=1,16 --repetitions=3".
BENCH_OUT = $(BUILD_ROOT)/bench
bench: bootstrap
	$(call tree,native,qelaltf_bench)
	@set -e; for preset in $(WINDOWS_PRESETS); do $(call tree,$$preset,qelaltf_bench); done
	mkdir -p $(BENCH_OUT)
	@# Real Japanese text for the reader: the Japanese manual pages that Debian's base packages
	@# (dpkg, apt, passwd, ...) ship, in CP932.
	find /usr/share/man/ja -name '*.gz' | LC_ALL=C sort | xargs zcat | iconv -f UTF-8 -t CP932 -c \
	  > $(BENCH_OUT)/cjk-cp932.txt
	@echo "--- native"
	set -o pipefail; $(BUILD_ROOT)/native/bin/qelaltf_bench --data=$(BENCH_OUT)/native.dat \
	  --cjk-text=$(BENCH_OUT)/cjk-cp932.txt $(BENCH_FLAGS) | tee $(BENCH_OUT)/native.txt
	set -o pipefail; for preset in $(WINDOWS_PRESETS); do \
	  out=$(BENCH_OUT)/wine$${preset#windows}; echo "--- $$preset build under Wine"; status=0; \
	  LC_ALL=ja_JP.UTF-8 $(BUILD_ROOT)/$$preset/wine-run $(BUILD_ROOT)/$$preset/bin/qelaltf_bench.exe \
	    --data=$$out.dat --cjk-text=$(BENCH_OUT)/cjk-cp932.txt $(BENCH_FLAGS) \
	    | tee $$out.txt || status=$$?; $(BUILD_ROOT)/$$preset/wine-run --stop; \
	  [ $$status -eq 0 ] || exit $$status; done
	gnuplot -e "native='$(BENCH_OUT)/native.dat'; wine='$(BENCH_OUT)/wine.dat'; out='$(BENCH_OUT)/throughput.png'" \
	  bench/throughput.gp
	@echo "--- ratios: grep -A20 medians $(BENCH_OUT)/*.txt; chart: $(BENCH_OUT)/throughput.png"

# The release: for each architecture, a build without the suites in a tree of its own
# (BUILD_ROOT/release-<arch>), laid out by cmake --install (release/CMakeLists.txt), signed when
# SIGN_CERT and SIGN_KEY are given (with a timestamp from SIGN_TIMESTAMP_URL when given), its
# binaries and PDBs put in the debug zip as a symbol store, checksummed and zipped, and the sources
# zipped, by tools/make_release.sh, which also lists every zip in dist/SHA256SUMS. Each pair is <arch>:<preset>; every release target loops over
# this list, so an architecture joins the release by joining the list.
DIST_ARCHES := win32:windows win64:windows64
VERSION := $(shell sed -n 's/^project.QELALTF VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# The zips' entries carry the time of the last commit (or SOURCE_DATE_EPOCH), which is also the
# signing time, so that the same sources give the same zips: tools/source_date_epoch.sh says which.
SIGN_CERT ?=
SIGN_KEY ?=
SIGN_CA ?=
SIGN_PASS_FILE ?=
# An RFC 3161 timestamp authority, and the certificates its timestamps are verified against
# (default: the system's).
SIGN_TIMESTAMP_URL ?=
SIGN_TIMESTAMP_CA ?=
# Where README.txt tells users to send a crash dump and its document (an address or a web page);
# empty: to the supplier the package came from.
SUPPORT_CONTACT ?=
# $(call release_each,OUT_DIR,ENVIRONMENT,AFTER): make_release.sh for every pair, then AFTER, a
# command that may use $$arch.
define release_each
	@set -e; for pair in $(DIST_ARCHES); do arch=$${pair%%:*} preset=$${pair#*:}; \
	  $(2) JOBS=$(JOBS) tools/make_release.sh . $(BUILD_ROOT)/release-$$arch $(1) $$arch $$preset; $(3) \
	done
endef

dist: bootstrap
	rm -rf dist
	$(call release_each,dist,SIGN_CERT='$(SIGN_CERT)' SIGN_KEY='$(SIGN_KEY)' SIGN_CA='$(SIGN_CA)' SIGN_PASS_FILE='$(SIGN_PASS_FILE)' \
	  SIGN_TIMESTAMP_URL='$(SIGN_TIMESTAMP_URL)' SIGN_TIMESTAMP_CA='$(SIGN_TIMESTAMP_CA)' SUPPORT_CONTACT='$(SUPPORT_CONTACT)',)
	@cd dist && for zip in *.zip; do echo "--- dist/$$zip:"; unzip -l $$zip | sed '1,3d' | head -n -2; done
	@echo "--- dist/SHA256SUMS, to publish beside the zips:" && cat dist/SHA256SUMS

# What make test signs with: a self-signed certificate made on the spot, in the check's folder
# (test/release/throwaway_certificate.sh); and what it timestamps with: an authority of its own on
# 127.0.0.1 (openssl ts behind a small HTTP server), alive only while release-check runs under
# test/release/with_timestamp_authority.sh, which hands it SIGN_TIMESTAMP_URL and SIGN_TIMESTAMP_CA.
RELEASE_CHECK = $(BUILD_ROOT)/release-check
test-release: bootstrap
	rm -rf $(RELEASE_CHECK) && mkdir -p $(RELEASE_CHECK)
	test/release/throwaway_certificate.sh signing "/CN=QELALTF throwaway test signer/O=QELALTF tests" \
	  $(RELEASE_CHECK)/key.pem $(RELEASE_CHECK)/cert.pem
	test/release/with_timestamp_authority.sh $(RELEASE_CHECK)/timestamp-authority \
	  $(MAKE) --no-print-directory release-check BUILD_ROOT=$(BUILD_ROOT)

release-check:
	$(call release_each,$(RELEASE_CHECK)/dist,SIGN_CERT=$(RELEASE_CHECK)/cert.pem SIGN_KEY=$(RELEASE_CHECK)/key.pem,\
	  test/release/check_release.sh $(RELEASE_CHECK)/dist $(VERSION) $$arch $(BUILD_ROOT)/release-$$arch \
	    $(RELEASE_CHECK)/cert.pem "$$SIGN_TIMESTAMP_CA";)

reproducible: bootstrap
	JOBS=$(JOBS) tools/check_reproducible.sh $(DIST_ARCHES)

test-reproducible: reproducible

# Formatting: every C and C++ file the repository tracks (or, outside a clone, every one found).
FORMAT_FILES = $(shell { git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' 2>/dev/null || \
  find . -path ./build -prune -o -path ./dist -prune -o -type f \( -name '*.c' -o -name '*.cc' \
  -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print; } | sed 's|^\./||' | LC_ALL=C sort)
format: bootstrap
	clang-format -i --style=file $(FORMAT_FILES)

test-format: bootstrap
	@differ=$$(for file in $(FORMAT_FILES); do clang-format --style=file "$$file" | cmp -s - "$$file" || echo "  $$file"; done); \
	if [ -n "$$differ" ]; then echo "test-format: these files differ from .clang-format (make format applies it):"; \
	  echo "$$differ"; exit 1; fi; echo "test-format: every C and C++ file follows .clang-format"

clean:
	rm -rf build dist
