#!/usr/bin/env bash
# Sanitizer run: builds both extension modules with AddressSanitizer and
# UndefinedBehaviorSanitizer into build/asan-site (the normal .venv is left
# alone; its interpreter and test dependencies are reused), runs the whole test
# suite against that build, and then runs the driver's C++ test under
# valgrind's helgrind. Any finding fails the run.
#
#   scripts/sanitize.sh            everything
#   scripts/sanitize.sh asan       only the ASan/UBSan test suite
#   scripts/sanitize.sh helgrind   only the helgrind run
#
# Extra arguments after the first are passed to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=.venv/bin/python
export PATH="$PWD/.venv/bin:$PATH"  # cmake and ninja from the build dependencies
BUILD=build/asan
SITE=build/asan-site
what="${1:-all}"
shift || true

if [[ ! -x $PY ]]; then
    make venv
fi

SAN_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all -g"

run_asan() {
    echo "== building with AddressSanitizer + UndefinedBehaviorSanitizer"
    # Test dependencies come from the normal .venv; only the package is built here.
    make install >/dev/null
    rm -rf "$SITE"
    "$PY" -m pip install --quiet --no-build-isolation --no-deps --target "$SITE" \
        -C build-dir="$BUILD" \
        -C cmake.build-type=RelWithDebInfo \
        -C cmake.define.VELTO_BUILD_TESTING=ON \
        -C cmake.define.CMAKE_CXX_FLAGS="$SAN_FLAGS" \
        -C cmake.define.CMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
        -C cmake.define.CMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
        .
    # The interpreter is not instrumented, so the ASan runtime has to be loaded
    # first; libstdc++ is preloaded with it so that ASan can intercept
    # __cxa_throw when it starts (otherwise the first C++ throw aborts).
    local asan stdcxx
    asan="$(g++ -print-file-name=libasan.so)"
    stdcxx="$(g++ -print-file-name=libstdc++.so)"
    asan="$(readlink -f "$asan")"
    stdcxx="$(readlink -f "$stdcxx")"

    echo "== test suite under ASan + UBSan"
    # detect_leaks: see README (Reliability). CPython keeps objects alive until
    # exit that LeakSanitizer cannot see through (pymalloc arenas are mmap'd),
    # so leak checking is done with suppressions for the interpreter's and
    # NumPy's own start-up allocations.
    PYTHONPATH="$PWD/$SITE" \
    LD_PRELOAD="$asan $stdcxx" \
    VELTO_SANITIZER=asan \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=64:abort_on_error=0:halt_on_error=1:exitcode=86:detect_stack_use_after_return=0:strict_init_order=1:check_initialization_order=1" \
    LSAN_OPTIONS="suppressions=$PWD/tests/native/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87" \
        "$PY" -m pytest -q -p no:cacheprovider "$@"
}

run_helgrind() {
    echo "== driver test under valgrind --tool=helgrind"
    # The kernels library exactly as the module links it (every instruction-set
    # variant included), with debug information for readable reports.
    cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPython_EXECUTABLE="$PWD/$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" \
        -DVELTO_BUILD_NATIVE_TESTS=ON >/dev/null
    cmake --build build/native --target driver_threads >/dev/null
    valgrind --tool=helgrind --error-exitcode=88 --quiet \
        --suppressions=tests/native/helgrind.supp build/native/driver_threads
    # The checker must see these threads: a kernel that writes outside its band
    # has to be reported, or this run proves nothing.
    if valgrind --tool=helgrind --error-exitcode=88 --quiet \
        --suppressions=tests/native/helgrind.supp \
        build/native/driver_threads racy >/dev/null 2>&1; then
        echo "helgrind did not report the deliberate race" >&2
        exit 1
    fi
    echo "helgrind: no findings (and the deliberate race was reported)"
}

case "$what" in
    all) run_asan "$@"; run_helgrind ;;
    asan) run_asan "$@" ;;
    helgrind) run_helgrind ;;
    *) echo "usage: $0 [all|asan|helgrind] [pytest args...]" >&2; exit 2 ;;
esac
