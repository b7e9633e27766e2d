#!/bin/sh
# Checks the layers, builds the configurations and runs every test:
#   layers   - scripts/check-layers.py: no source file includes from a layer above its own;
#   asan     - the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer;
#   native   - the plain executable, for the tests that start it (a sanitizer build cannot
#              start under the workers' memory cap);
#   windows  - the MinGW-w64 build, every test under Wine in the build's own prefix, through
#              tests/run_windows_suite.py: the script a Windows host runs with no Wine;
#   fuzz     - clang with libFuzzer: each fuzz target runs for a few seconds from its seeds;
#   viewer   - the report viewer: its bundle, the unit tests of its logic, the browser tests;
#   workflow - the commands of the Windows workflow's build job, as written in its file.
# Every suite runs even when an earlier one failed; the exit code says whether all passed.
set -u
cd "$(dirname "$0")/.."

# Every include points down the layers; a file that reaches up fails the run before anything
# is built.
if ! python3 scripts/check-layers.py; then
    echo "Layer check failed." >&2
    exit 1
fi

failed=""
build() {
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1"
}
run_suite() {
    ctest --preset "$1" || failed="$failed $1"
}

for preset in asan native windows fuzz; do
    if ! build "$preset"; then
        echo "Build $preset failed." >&2
        exit 1
    fi
done

# The viewer's packages (from its lock file) and pages first: the service's webhooks test
# checks each signature again with one of them.
if ! scripts/build-viewer.sh; then
    echo "Viewer build failed." >&2
    exit 1
fi

run_suite asan
run_suite native
python3 scripts/workflow-job.py .github/workflows/windows.yml build || failed="$failed workflow"
scripts/test-viewer.sh || failed="$failed viewer"
scripts/fuzz.sh 3 || failed="$failed fuzz"

if scripts/wine-prefix.sh; then
    python3 tests/run_windows_suite.py --build-dir build/windows --windows-runner cmake/wine-run.sh ||
        failed="$failed windows"
else
    failed="$failed windows(prefix)"
fi
scripts/wine-prefix.sh stop

if [ -n "$failed" ]; then
    echo "Failed:$failed"
    exit 1
fi
echo "All test suites passed."
