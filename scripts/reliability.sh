#!/usr/bin/env bash
# Reliability runs of the simulated-kernel build.
#
#   scripts/reliability.sh ci     bounded, for the test command: the whole
#                                 suite under ASan+UBSan, the concurrent
#                                 suites under TSan, a short fuzz run
#   scripts/reliability.sh full   the long run: fault sweep, long stress
#                                 (plain and under TSan), the sanitizer
#                                 sweeps, a long fuzz run, the VM tests on
#                                 the debug 6.1 (built once, cached: see
#                                 scripts/kernels.sh), the packages
#                                 installed in a Debian guest
#                                 (scripts/vm-deb.sh); then rewrites
#                                 docs/reliability.md with the figures
#
# Environment: SNV_STRESS_SECONDS (full: 300), SNV_FUZZ_SECONDS (ci: 60,
# full: 600), SNV_STRESS_SEED (random; printed), SNV_JOBS (nproc).
# SNV_BUILD_PREFIX (build) names the build directories: PREFIX for the plain
# run, PREFIX-asan, PREFIX-tsan and PREFIX-fuzz, each configured here.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-ci}
jobs=${SNV_JOBS:-$(nproc)}
prefix=${SNV_BUILD_PREFIX:-build}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export SNV_SIM_QUIET=1

bash scripts/deps.sh build-essential cmake pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
bash scripts/deps.sh clang-14 libclang-rt-14-dev

build_tests() { # dir, sanitizer ("" for none)
	cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNV_SANITIZE="$2" >/dev/null
	cmake --build "$1" -j"$jobs" --target snv_tests >"$logs/build-$(basename "$1").log" 2>&1 ||
		{ cat "$logs/build-$(basename "$1").log"; exit 1; }
}

# Runs the test program's matching tests in $jobs shards at once; prints
# "label: N passed, N failed" and fails when a shard failed.
run_sharded() { # label, binary, filter
	local label=$1 bin=$2 filter=$3 pids=() i status=0
	for ((i = 0; i < jobs; i++)); do
		# A hang must fail the run, not use up CI's time.
		GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i timeout 900 "$bin" --gtest_filter="$filter" \
			>"$logs/$label.$i.log" 2>&1 &
		pids+=($!)
	done
	for i in "${!pids[@]}"; do
		if ! wait "${pids[$i]}"; then
			status=1
			echo "---- $label shard $i failed:"
			grep -E "FAILED|Failure|ERROR: |WARNING: ThreadSanitizer|runtime error|HANG|SUMMARY" \
				"$logs/$label.$i.log" | head -40
		fi
	done
	local passed failed
	passed=$(cat "$logs/$label".*.log | grep -c '^\[       OK \]' || true)
	failed=$(cat "$logs/$label".*.log | grep -c '^\[  FAILED  \] [A-Za-z].*(' || true)
	echo "$label: $passed passed, $failed failed"
	return $status
}

asan_suite() {
	local t0=$SECONDS
	build_tests "$prefix-asan" address
	local status=0
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		run_sharded asan "$prefix-asan/tests/snv_tests" '*' || status=1
	echo "asan+ubsan sweep: $((SECONDS - t0)) s"
	return $status
}

# The suites whose tests run simulated tasks on several host threads at once.
TSAN_FILTER='ChunkTest.spbm_peek*:StressTest.*:ParkRig.*:CopyPagesTest.*:SimSync.*:IoThreadTest.*:*SnapshotTest.*:CoherenceTest.*:SnapDevIoTest.*:CowRequestTest.*:CloneTest.*'
tsan_suites() {
	local t0=$SECONDS
	build_tests "$prefix-tsan" thread
	local status=0
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_sharded tsan "$prefix-tsan/tests/snv_tests" "$TSAN_FILTER" ||
		status=1
	echo "tsan sweep: $((SECONDS - t0)) s"
	return $status
}

fuzz_run() { # seconds
	local t0=$SECONDS
	CXX=clang++-14 cmake -S fuzz -B "$prefix-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build "$prefix-fuzz" -j"$jobs" >"$logs/build-fuzz.log" 2>&1 || { cat "$logs/build-fuzz.log"; exit 1; }
	local corpus="$logs/corpus"
	mkdir -p "$corpus"
	cp fuzz/corpus/* "$corpus"/
	# The corpus directory is a copy: new inputs stay out of the tree.
	(cd "$logs" && ASAN_OPTIONS=detect_leaks=0 "$OLDPWD/$prefix-fuzz/ioctl_fuzz" -max_total_time="$1" \
		-max_len=12700 -len_control=0 -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
		"$corpus" >"$logs/fuzz.log" 2>&1) || { tail -60 "$logs/fuzz.log"; exit 1; }
	fuzz_execs=$(grep -o 'Done [0-9]* runs' "$logs/fuzz.log" | grep -o '[0-9]*' || echo 0)
	echo "fuzz: $fuzz_execs executions in $1 s, no crash, leak or undocumented answer ($((SECONDS - t0)) s)"
}

case "$mode" in
ci)
	status=0
	asan_suite || status=1
	tsan_suites || status=1
	fuzz_run "${SNV_FUZZ_SECONDS:-60}" || status=1
	exit $status
	;;
full)
	stress_seconds=${SNV_STRESS_SECONDS:-300}
	fuzz_seconds=${SNV_FUZZ_SECONDS:-600}
	# Before the build tree is configured, which then has its VM tests.
	bash scripts/kernels.sh debug
	build_tests "$prefix" ""
	cmake --build "$prefix" -j"$jobs" --target snvctl cdp-agent >/dev/null
	ctest --test-dir "$prefix" -L vm -R '\[6\.1-debug\]' --output-on-failure -j"$jobs"
	"$prefix/tests/snv_tests" --gtest_filter='FaultSweep.*' | tee "$logs/sweep.log"
	grep -q '^\[  PASSED  \]' "$logs/sweep.log"
	"$prefix/tests/snv_tests" --gtest_filter='HostileInputTest.*' | tee "$logs/hostile.log"
	grep -q '^\[  PASSED  \]' "$logs/hostile.log"
	SNV_STRESS_SECONDS=$stress_seconds "$prefix/tests/snv_tests" --gtest_filter='StressTest.*' | tee "$logs/stress.log"
	grep -q '^\[  PASSED  \]' "$logs/stress.log"
	asan_suite | tee "$logs/asan.log"
	tsan_suites | tee "$logs/tsan.log"
	build_tests "$prefix-tsan" thread
	TSAN_OPTIONS=halt_on_error=1 SNV_STRESS_SECONDS=$((stress_seconds / 5)) \
		"$prefix-tsan/tests/snv_tests" --gtest_filter='StressTest.*' | tee "$logs/stress-tsan.log"
	grep -q '^\[  PASSED  \]' "$logs/stress-tsan.log"
	fuzz_run "$fuzz_seconds" | tee "$logs/fuzz-summary.log"
	# Boots a whole Debian system under TCG and builds the module in it with
	# DKMS: too slow for the test command.
	cmake --build "$prefix" -j"$jobs" --target snvctl cdp-agent >/dev/null
	bash scripts/vm-deb.sh "$prefix-deb" "$prefix/tools" | tee "$logs/deb.log"
	grep -q '^vm-deb: PASS' "$logs/deb.log"

	sweep=$(grep '^fault-sweep:' "$logs/sweep.log")
	stress=$(grep 'writes [0-9]*' "$logs/stress.log" | tail -1)
	stress_tsan=$(grep 'writes [0-9]*' "$logs/stress-tsan.log" | tail -1)
	hostile=$(grep '^hostile input:' "$logs/hostile.log")
	{
		echo "# Reliability figures"
		echo
		echo "Written by \`scripts/reliability.sh full\` on $(date -u +%Y-%m-%d) ($(nproc) cores); rerun it to update."
		echo "\`scripts/test.sh\` runs the bounded forms on every test run: the suite's fault sweep and a"
		echo "3-second stress, the whole suite under ASan+UBSan, the concurrent suites under TSan and a"
		echo "60-second fuzz run."
		echo
		echo "## Fault sweep"
		echo
		echo "For each counted fault kind of the simulated kernel, the Nth hit fails (once, then"
		echo "persistently from the Nth on) during a whole session (load, start with change tracking,"
		echo "I/O thread, origin writes, snapshot reads and a snapshot write, drains, stop, removal),"
		echo "N = 1, 2, ... until a trial fires no fault. Every trial checks origin integrity, the"
		echo "point in time or an honest failure, change-tracking coverage or \`tracking\` 0, nothing"
		echo "live after removal, no debug finding and no hang."
		echo
		echo "- ${sweep#fault-sweep: }"
		echo "- Device and backing-file faults (freeze, thaw, fsync, origin read errors, ENOSPC, short"
		echo "  reads, EIO, failing fallocate, iter-only files): every case holds every property."
		echo
		echo "Sites failed (kind@site):"
		echo
		grep '^fault-site:' "$logs/sweep.log" | sed 's/^fault-site: /- `/; s/$/`/'
		echo
		echo "## Concurrent stress"
		echo
		echo "Writers of random sizes and alignments on both partitions, snapshot readers in the tool's"
		echo "child processes, the agent draining, sessions started and stopped under load; every"
		echo "snapshot byte read, the origins and the records' coverage checked. Nothing lost."
		echo
		echo "- plain, ${stress_seconds} s: ${stress#stress: }"
		echo "- under TSan, $((stress_seconds / 5)) s: ${stress_tsan#stress: }"
		echo
		echo "## Hostile input and fuzzing"
		echo
		echo "- Every command code with zeros, 0xff, boundary values, unterminated strings and random"
		echo "  records at null, unmapped, kernel, read-only and straddling addresses, with and without"
		echo "  CAP_SYS_ADMIN: ${hostile#hostile input: }; only documented answers."
		echo "- libFuzzer over the ioctl entry (ASan+UBSan, a fresh simulated kernel per input, leaks"
		echo "  and debug findings fatal): $(grep -o '[0-9]* executions in [0-9]* s' "$logs/fuzz-summary.log"), no finding."
		echo
		echo "## Sanitizers"
		echo
		echo "- ASan+UBSan, whole suite: $(grep '^asan:' "$logs/asan.log")"
		echo "- TSan, concurrent suites: $(grep '^tsan:' "$logs/tsan.log")"
		echo
		echo "## The packages as installed"
		echo
		echo "- A Debian 12 guest installs both packages with apt, DKMS builds the module, and after a"
		echo "  reboot the agent's unit and a full and two incremental backups pass: $(grep '^vm-deb: kernel' "$logs/deb.log")."
	} >docs/reliability.md
	echo "docs/reliability.md written"
	;;
*)
	echo "usage: $0 ci|full" >&2
	exit 2
	;;
esac
