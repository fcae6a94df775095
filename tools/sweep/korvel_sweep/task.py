"""One run of the simulated converter, as a Dask task: korvel_sim in a
scratch folder of its own, its result JSON read back and returned with the
way the process ended.

Standard library only and no imports from the rest of the runner: the client
ships this module to the workers by value, so a worker needs the simulator
and Python's distributed package, not this repository.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

# What a run can come to, beside the simulator's own passed/failed.
CRASH = "crash"
TIMEOUT = "timeout"
ERROR = "error"

STDERR_KEEP = 4000  # characters of the simulator's standard error kept in a record


def worker_name():
    """The Dask worker's name (a `dask worker --name`), or its address."""
    try:
        from distributed import get_worker
        w = get_worker()
        return str(w.name if w.name is not None else w.address)
    except (ImportError, ValueError):
        return ""


def run_one(task):
    """Runs one task (a dict: run, sim, scenario_text, plant, timeout_s) and
    returns its record (a dict). Never raises for anything the simulator
    does: a crash, a hang or a missing result is a record like any other."""
    scratch = tempfile.mkdtemp(prefix="korvel-run-%05d-" % task["run"])
    started = time.monotonic()
    record = {"run": task["run"], "host": os.uname().nodename, "worker": worker_name()}
    try:
        scenario = os.path.join(scratch, "scenario.txt")
        with open(scenario, "w") as f:
            f.write(task["scenario_text"])
        result_path = os.path.join(scratch, "result.json")
        # Names relative to the scratch folder, so that messages name
        # "scenario.txt:20", not a temporary path.
        argv = [task["sim"], "--batch", "--scenario", "scenario.txt", "--result", "result.json"]
        for name, value in task["plant"]:
            argv += ["--plant", "%s=%s" % (name, value)]
        try:
            proc = subprocess.Popen(argv, cwd=scratch, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    start_new_session=True)
        except OSError as e:
            record.update(outcome=ERROR, message="cannot start %s: %s" % (task["sim"], e))
            return record
        try:
            _, err = proc.communicate(timeout=task["timeout_s"])
        except subprocess.TimeoutExpired:
            # The whole process group: a simulator that forked must not linger.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            _, err = proc.communicate()
            record.update(outcome=TIMEOUT, message="no end within %g s" % task["timeout_s"])
            record["stderr"] = err.decode("utf-8", "replace")[-STDERR_KEEP:]
            return record
        record["stderr"] = err.decode("utf-8", "replace")[-STDERR_KEEP:]
        record["exit_status"] = proc.returncode
        if proc.returncode < 0:
            try:
                name = signal.Signals(-proc.returncode).name
            except ValueError:
                name = "signal %d" % -proc.returncode
            record.update(outcome=CRASH, message="killed by %s" % name)
            return record
        try:
            with open(result_path) as f:
                result = json.load(f)
        except (OSError, ValueError) as e:
            last = record["stderr"].strip().splitlines()[-1:] or ["no message"]
            record.update(outcome=ERROR if proc.returncode in (0, 1, 2, 3) else CRASH,
                          message="exit status %d, no result (%s): %s"
                          % (proc.returncode, e.__class__.__name__, last[0]))
            return record
        record["result"] = result
        record["outcome"] = result.get("outcome", ERROR)
        if proc.returncode not in (0, 1):
            record.update(outcome=ERROR, message="exit status %d" % proc.returncode)
        elif record["outcome"] not in ("passed", "failed"):
            # A run a signal ended early judged only part of its scenario.
            record.update(outcome=ERROR, message="the run ended early (%s) at %s s of %s s"
                          % (record["outcome"], result.get("simulated_s"),
                             result.get("duration_s")))
        return record
    finally:
        record["task_wall_s"] = time.monotonic() - started
        shutil.rmtree(scratch, ignore_errors=True)
