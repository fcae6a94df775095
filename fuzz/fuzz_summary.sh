#!/bin/sh
# One line per fuzz target from the logs of a long run (make fuzz-long):
# executions, mean rate, edges and features covered, corpus size, and the
# findings (crashing or leaking inputs saved, broken invariants reported).
# Usage: fuzz_summary.sh LOG_DIR ARTIFACT_DIR TARGET...
set -eu
logs=$1
artifacts=$2
shift 2
printf '| target | executions | exec/s | edges (cov) | features (ft) | corpus | findings |\n'
printf '|---|---|---|---|---|---|---|\n'
for t in "$@"; do
    log="$logs/$t.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    # The last status line: "#N DONE cov: C ft: F corp: K/SIZE ...".
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
    cov=$(printf '%s\n' "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
    ft=$(printf '%s\n' "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
    corp=$(printf '%s\n' "$last" | sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p')
    found=$(find "$artifacts" -name "$t-*" 2>/dev/null | wc -l)
    broken=$(grep -c -E 'ERROR: |fuzz invariant broken|runtime error' "$log" || true)
    if [ "$found" -eq 0 ] && [ "$broken" -eq 0 ]; then
        findings=none
    else
        findings="$found saved inputs, $broken reports"
    fi
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$t" "${runs:-?}" "${rate:-?}" "${cov:-?}" \
        "${ft:-?}" "${corp:-?}" "$findings"
done
