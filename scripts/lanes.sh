# Sourced by .ci/run and scripts/quick.sh: checks run in lanes, at the same time, as many
# processes at once as the machine has cores.
#
#   lane NAME NEEDS JOBS COMMAND...    declares a lane; the order of declaration is the
#                                      order of priority
#   run_lanes [NAME...]                runs the named lanes and the lanes they need
#                                      (default: every lane); fails when any lane failed
#
# NEEDS is a comma-separated list of the lanes that must have passed before this one
# starts, or `-`. JOBS is how many processes the lane keeps busy at most (its shards, its
# workers); COMMAND, run in a subshell that stops at its first failure, finds the number it
# was given in $JOBS. A lane starts as soon as the lanes it needs have passed and at least
# half of its JOBS are free (or no lane is running), with JOBS or as many as are free. So
# the processes of all the lanes that run at once number at most $CORES (default: nproc,
# which taskset narrows), and a lane that asks for more than $CORES runs with $CORES. A
# lane whose need failed does not run, and counts as failed.
#
# Each lane writes its output to $LOGS/NAME.log (LOGS: set by the caller), with TMPDIR a
# directory of its own under $LOGS/tmp, so that no two lanes share a temporary file. As a
# lane ends, its status, time and last line are printed, and its whole log when it failed;
# at the end a table of every lane.

CORES="${CORES:-$(nproc)}"
LANE_NAMES=()
declare -A LANE_NEEDS=() LANE_JOBS=() LANE_COMMAND=()

lane() {
    local name="$1" needs="$2" jobs="$3"
    shift 3
    LANE_NAMES+=("$name")
    LANE_NEEDS[$name]="$([ "$needs" = - ] || echo "${needs//,/ }")"
    LANE_JOBS[$name]=$((jobs < CORES ? jobs : CORES))
    LANE_COMMAND[$name]="$(printf '%q ' "$@")"
}

# The last line of a lane's log that is not blank, shortened.
lane_last_line() {
    local line
    line="$(grep -v '^[[:space:]]*$' "$LOGS/$1.log" 2>/dev/null | tail -n 1 || true)"
    line="${line//=/}"
    line="$(echo "$line" | sed -e 's/^ *//' -e 's/ *$//')"
    echo "${line:0:90}"
}

# kill_lane PID: ends a lane's subshell and everything it started.
kill_lane() {
    local child
    for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
        kill_lane "$child"
    done
    kill "$1" 2>/dev/null || true
}

run_lanes() {
    local -A state=() started=() seconds=() jobs_of=() lane_of=()
    local -a wanted=() order=()
    local name need free="$CORES" running=0 pid status progress
    local run_start="$SECONDS"

    # The lanes asked for and, before each, the lanes it needs.
    local -A chosen=()
    choose() {
        local name="$1" need
        [ -n "${LANE_JOBS[$name]:-}" ] || { echo "lanes: no lane $name" >&2; return 2; }
        [ -z "${chosen[$name]:-}" ] || return 0
        chosen[$name]=1
        for need in ${LANE_NEEDS[$name]}; do
            choose "$need" || return
        done
    }
    if [ "$#" -eq 0 ]; then
        set -- "${LANE_NAMES[@]}"
    fi
    for name in "$@"; do
        choose "$name" || return
    done
    for name in "${LANE_NAMES[@]}"; do
        if [ -n "${chosen[$name]:-}" ]; then
            order+=("$name")
            state[$name]=waiting
        fi
    done

    mkdir -p "$LOGS/tmp"
    trap 'for pid in "${!lane_of[@]}"; do kill_lane "$pid"; done; exit 130' INT TERM
    echo "lanes: ${#order[@]} lanes on $CORES cores; logs in $LOGS"
    while :; do
        # Start every lane that is ready and fits, in the order of priority.
        for name in "${order[@]}"; do
            [ "${state[$name]}" = waiting ] || continue
            local ready=1 failed_need=""
            for need in ${LANE_NEEDS[$name]}; do
                case "${state[$need]}" in
                    passed) ;;
                    failed | "not run") failed_need="$need" ;;
                    *) ready=0 ;;
                esac
            done
            if [ -n "$failed_need" ]; then
                state[$name]="not run"
                seconds[$name]=0
                echo "lanes: $name: NOT RUN ($failed_need failed)"
                echo "not run: $failed_need failed" >"$LOGS/$name.log"
                continue
            fi
            local want="${LANE_JOBS[$name]}" count
            count=$((want < free ? want : free))
            if [ "$ready" -eq 0 ] || { [ "$running" -gt 0 ] && [ $((2 * count)) -lt "$want" ]; }; then
                continue
            fi
            mkdir -p "$LOGS/tmp/$name"
            (
                set -euo pipefail
                export JOBS="$count" TMPDIR="$LOGS/tmp/$name"
                eval "${LANE_COMMAND[$name]}"
            ) >"$LOGS/$name.log" 2>&1 </dev/null &
            lane_of[$!]="$name"
            started[$name]="$SECONDS"
            jobs_of[$name]="$count"
            state[$name]=running
            free=$((free - count))
            running=$((running + 1))
            echo "lanes: $name: started with $count of $CORES cores"
        done
        [ "$running" -gt 0 ] || break

        status=0
        wait -n -p pid || status=$?
        name="${lane_of[$pid]}"
        unset "lane_of[$pid]"
        seconds[$name]=$((SECONDS - started[$name]))
        free=$((free + jobs_of[$name]))
        running=$((running - 1))
        progress="$((SECONDS - run_start)) s"
        if [ "$status" -eq 0 ]; then
            state[$name]=passed
            echo "lanes: $name: passed in ${seconds[$name]} s ($progress in all): $(lane_last_line "$name")"
        else
            state[$name]=failed
            echo "lanes: $name: FAILED (exit status $status) in ${seconds[$name]} s ($progress in all); its log, $LOGS/$name.log:"
            sed 's/^/    /' "$LOGS/$name.log"
        fi
    done
    trap - INT TERM

    local failed=()
    echo
    printf 'lanes: %-22s %-8s %6s %5s  %s\n' lane status seconds jobs "last line"
    for name in "${order[@]}"; do
        printf 'lanes: %-22s %-8s %6s %5s  %s\n' "$name" "${state[$name]}" "${seconds[$name]}" \
            "${jobs_of[$name]:--}" "$(lane_last_line "$name")"
        [ "${state[$name]}" = passed ] || failed+=("$name")
    done
    echo "lanes: $((SECONDS - run_start)) s in all on $CORES cores"
    if [ "${#failed[@]}" -ne 0 ]; then
        echo "lanes: FAILED: ${failed[*]}"
        return 1
    fi
    echo "lanes: all ${#order[@]} lanes passed"
}
