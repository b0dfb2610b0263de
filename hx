#!/usr/bin/env bash
# The front door: set-up, build and the common commands, one word each.
# Every command first checks for the Debian packages it needs and installs
# what is missing (.ci/setup-packages holds the list).
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
build_dir=build/default
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/hx-ccache}"

help() {
  cat <<'TEXT'
usage: ./hx COMMAND [options]
  sim [options]      build and run hxsim's default scenario (./hx sim --help lists its options)
  panel [options]    build and run the control panel on the simulated machine, in an X11
                     window or --headless (./hx panel --help lists its options)
  test [ctest args]  build and run every test of the default preset (CI runs the same first)
  bench [--quick]    build and run the benchmarks (about 4 minutes; --quick: under a minute)
  repeat [args]      run tests again and again under load (.ci/ctest-repeat --help)
  help               this text
Everything CI does: bash .ci/run. The project's layout: docs/ARCHITECTURE.md.
TEXT
}

# Configures (once) and builds the targets quietly; the build's output is
# shown only when it fails. One ./hx builds in the folder at a time: a
# second one waits for the first's build (saying so) and then builds, and
# each run's output goes to a log of its own, kept only when it failed.
build() {
  mkdir -p "$build_dir"
  local lock=$build_dir/hx-build.lock
  exec 9>>"$lock"
  if ! flock -n 9; then
    echo "hx: another ./hx is building in $build_dir ($(cat "$lock.owner" 2>/dev/null || echo "process unknown")); waiting for it to end" >&2
    flock 9
  fi
  echo "process $$, started $(date '+%H:%M:%S')" >"$lock.owner"
  local log=$build_dir/hx-build.$$.log
  if ! { cmake --preset default && cmake --build --preset default -j "$jobs" "$@"; } >"$log" 2>&1; then
    rm -f "$lock.owner"
    flock -u 9
    tail -n 60 "$log" >&2
    echo "hx: the build failed (whole output in $log)" >&2
    exit 1
  fi
  rm -f "$log" "$lock.owner"
  # The build is done: another ./hx may build while this one runs.
  flock -u 9
  exec 9>&-
}

cmd="${1:-help}"
[ $# -gt 0 ] && shift
case "$cmd" in
  help|-h|--help)
    help ;;
  test)
    .ci/setup-packages test
    echo "building (quietly; its output is kept in $build_dir/hx-build.<process>.log on failure)..."
    build
    ctest --preset default -j "$jobs" "$@"
    ;;
  sim)
    .ci/setup-packages build
    build --target hxsim
    exec "$build_dir/sim/hxsim" "$@"
    ;;
  panel)
    .ci/setup-packages build
    build --target hxpanel
    exec "$build_dir/sim/hxpanel" "$@"
    ;;
  bench)
    quick=()
    if [ "${1:-}" = --quick ]; then
      quick=(--benchmark_min_time=0.01)
      shift
      echo "hx bench --quick: each benchmark runs briefly (under a minute in all)"
    else
      echo "hx bench: each benchmark runs about half a second (about 4 minutes in all; --quick for under a minute)"
    fi
    .ci/setup-packages build
    build
    # Each program appends its goal rows here (program, case, goal, measured,
    # met; tab-separated); one table of them all ends the run.
    goals=$(mktemp)
    trap 'rm -f "$goals"' EXIT
    failed=()
    for b in "$build_dir"/bench/*/hx_bench_*; do
      [ -x "$b" ] || continue
      echo
      echo "== $(basename "$b") ($b)"
      # The driver's log stays out of benchmark output. A program that could
      # not run a case fails the run, after the others ran.
      HX_LOG=0 HX_BENCH_GOALS="$goals" "$b" "${quick[@]}" "$@" || failed+=("$(basename "$b")")
    done
    echo
    echo "== every goal"
    {
      printf 'program\tcase\tgoal\tmeasured\tmet\n'
      cat "$goals"
    } | awk -F '\t' '{ for (i = 1; i <= NF; ++i) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
        END { for (r = 1; r <= NR; ++r) { for (i = 1; i <= 5; ++i) printf "%-*s  ", w[i], cell[r, i]; printf "\n" } }'
    unmet=$(awk -F '\t' '$5 != "yes"' "$goals" | wc -l)
    echo "$(wc -l <"$goals") goals, $unmet not met"
    if [ ${#failed[@]} -gt 0 ]; then
      echo "hx: these programs could not run every case: ${failed[*]}" >&2
      exit 1
    fi
    ;;
  repeat)
    build
    exec .ci/ctest-repeat "$@"
    ;;
  *)
    echo "hx: unknown command $cmd" >&2
    help >&2
    exit 2
    ;;
esac
