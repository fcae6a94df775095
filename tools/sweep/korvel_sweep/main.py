"""korvel-sweep: runs a sweep description's runs of korvel_sim on Dask
distributed and writes the table and the report. See docs/sweeps.md."""

import argparse
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import time

from . import report
from .description import DescriptionError, Sweep
from .store import Store, StoreError

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
DEFAULT_SIM = os.path.join(REPO, "build", "default", "sim", "korvel_sim")

EXIT_DESCRIPTION = 2
EXIT_INTERRUPTED = 130


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="korvel-sweep",
        description="Runs korvel_sim over a sweep description's parameter sets on Dask "
                    "distributed (a local cluster, or a running one with --scheduler) and writes "
                    "results.csv and report.md into the output folder. Started again with the "
                    "same description and folder, it runs only what is missing.")
    p.add_argument("description", help="the sweep description (.toml or .json)")
    p.add_argument("--out", help="output folder (default build/sweeps/NAME of the description)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="a running Dask scheduler, e.g. tcp://10.0.0.5:8786; every worker needs "
                        "korvel_sim at the --sim path")
    p.add_argument("--workers", type=int, metavar="N",
                   help="worker processes of the local cluster (default: one per core)")
    p.add_argument("--sim", default=DEFAULT_SIM, metavar="PATH",
                   help="korvel_sim as the workers find it (default: this tree's build)")
    p.add_argument("--timeout", type=float, metavar="SECONDS",
                   help="a run taking longer is ended and recorded as a timeout "
                        "(default: the description's timeout, else 120)")
    p.add_argument("--runs", type=int, metavar="N",
                   help="draw N runs instead of the description's count (lhs and random draws), "
                        "e.g. a short trial before the full sweep")
    p.add_argument("--check", action="store_true",
                   help="check the description and the settings at its limits, run nothing")
    p.add_argument("--quiet", action="store_true", help="no progress line")
    a = p.parse_args(argv)
    if a.workers is not None and a.workers < 1:
        p.error("--workers needs 1 or more")
    if a.workers is not None and a.scheduler:
        p.error("--workers is for the local cluster; a scheduler has its own workers")
    if a.runs is not None and a.runs < 1:
        p.error("--runs needs 1 or more")
    if a.timeout is not None and a.timeout <= 0:
        p.error("--timeout needs a time above 0")
    return a


def check_limits(sweep, sim):
    """Lets korvel_sim judge the plant settings and scenario lines at the
    parameters' limits, so that a value out of its range or a line that does
    not parse is refused before the sweep, with the simulator's own message."""
    if not (os.path.isfile(sim) and os.access(sim, os.X_OK)):
        raise DescriptionError("korvel_sim not found at %s (build it, or give --sim)" % sim)
    with tempfile.TemporaryDirectory(prefix="korvel-sweep-check-") as d:
        for run in sweep.extreme_runs():
            path = os.path.join(d, "scenario.txt")
            with open(path, "w") as f:
                f.write(run["scenario_text"])
            argv = [sim, "--batch", "--duration", "20us", "--scenario", path]
            for name, value in run["plant"]:
                argv += ["--plant", "%s=%s" % (name, value)]
            proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=60)
            if proc.returncode == 2:
                msg = proc.stderr.decode("utf-8", "replace").strip().splitlines()
                msg = [m for m in msg if not m.startswith("Try ")]
                raise DescriptionError("%s: korvel_sim refuses a run at the parameters' limits "
                                       "(%s): %s" % (sweep.path, ", ".join(
                                           "%s=%s" % kv for kv in run["plant"]) or "no plant "
                                           "settings", msg[0] if msg else "exit status 2"))


def file_digest(path):
    """The simulator's SHA-256 when it is on this machine, so that results
    of one build are not resumed with another."""
    try:
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        return h.hexdigest()
    except OSError:
        return None


def on_terminate(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    a = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        sweep = Sweep(a.description, runs=a.runs)
        if a.timeout is not None:
            sweep.timeout = a.timeout
        # The simulator on this machine judges the limits; a cluster's
        # workers may keep theirs elsewhere, and then nothing is checked here.
        if not a.scheduler or os.path.exists(a.sim):
            check_limits(sweep, a.sim)
    except DescriptionError as e:
        print("korvel-sweep: %s" % e, file=sys.stderr)
        return EXIT_DESCRIPTION
    if a.check:
        print("korvel-sweep: %s: %d runs, settings at their limits accepted"
              % (a.description, sweep.count))
        return 0
    folder = a.out or os.path.join(REPO, "build", "sweeps",
                                   os.path.splitext(os.path.basename(a.description))[0])
    store = Store(folder)
    try:
        done = store.open(sweep, sweep.digest(), file_digest(a.sim))
    except (StoreError, OSError) as e:
        print("korvel-sweep: %s" % e, file=sys.stderr)
        return EXIT_DESCRIPTION
    done &= set(range(sweep.count))
    todo = [i for i in range(sweep.count) if i not in done]
    tasks = []
    for i in todo:
        r = sweep.run(i)
        tasks.append((i, {"run": i, "sim": a.sim, "scenario_text": r["scenario_text"],
                          "plant": r["plant"], "timeout_s": sweep.timeout}))
    if done:
        print("korvel-sweep: %d of %d runs already in %s; running the other %d"
              % (len(done), sweep.count, folder, len(todo)), file=sys.stderr)

    # SIGTERM ends the sweep as Ctrl-C does: what finished is on disk.
    signal.signal(signal.SIGTERM, on_terminate)
    from . import cluster  # Dask only when there is something to run

    progress = cluster.Progress(sweep.count, len(done), quiet=a.quiet)
    interrupted = False
    started = time.monotonic()
    if tasks:
        client = local = None
        try:
            client, local = cluster.open_client(a.scheduler, a.workers)
            progress.show(force=True)
            cluster.run_all(client, tasks,
                            lambda i, rec: store.save(i, sweep.run(i), rec), progress)
        except KeyboardInterrupt:
            interrupted = True
        except OSError as e:
            print("\nkorvel-sweep: %s" % e, file=sys.stderr)
            return 1
        finally:
            progress.end()
            if client is not None:
                client.close()
            if local is not None:
                local.close()
    wall = time.monotonic() - started

    records = {}
    for i in sorted(store.done()):
        if i < sweep.count:
            records[i] = store.load(i)
    path, counts = report.write(sweep, store, a.sim, records, sweep.run, wall if tasks else None,
                                folder)
    broken = sum(counts.get(k, 0) for k in report.BAD)
    if broken:
        print("korvel-sweep: %d runs crashed, timed out or could not run (see the report)"
              % broken, file=sys.stderr)
    if interrupted:
        print("sweep interrupted: %d of %d runs on disk in %s; the same command continues it"
              % (len(records), sweep.count, folder))
        return EXIT_INTERRUPTED
    print("sweep: %d runs, %d with failed expectations, report %s"
          % (len(records), counts.get("failed", 0), path))
    return 0
