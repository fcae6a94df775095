"""Runs the sweep's tasks on Dask distributed: a LocalCluster of one worker
process per core by default, or the cluster behind a scheduler's address.

The client keeps a bounded number of runs in flight (a few per worker) and
submits the next as each one ends, so a 100 000-run sweep never holds 100 000
futures, and an interrupted sweep has only the runs in flight to lose: every
finished run was written to the store the moment it came back.
"""

import logging
import os
import sys
import time

import cloudpickle
from dask.distributed import Client, LocalCluster, as_completed

from . import task as task_module
from .task import CRASH, ERROR, TIMEOUT

# The task module travels by value: workers on other machines need Python's
# distributed package and the simulator, not this repository.
cloudpickle.register_pickle_by_value(task_module)

IN_FLIGHT_PER_WORKER = 3


class Progress:
    """One line on standard error: a bar, runs done, failed, crashed, and an
    estimate of the time left from this session's pace."""

    def __init__(self, total, already, stream=None, quiet=False):
        self.total = total
        self.done = already
        self.already = already
        self.failed = 0
        self.broken = 0
        self.started = time.monotonic()
        self.stream = stream or sys.stderr
        self.quiet = quiet
        self.tty = self.stream.isatty()
        self.last = 0.0

    def count(self, record):
        self.done += 1
        if record["outcome"] == "failed":
            self.failed += 1
        elif record["outcome"] in (CRASH, TIMEOUT, ERROR):
            self.broken += 1

    def text(self):
        width = 30
        filled = int(width * self.done / self.total) if self.total else width
        elapsed = time.monotonic() - self.started
        fresh = self.done - self.already
        left = self.total - self.done
        if fresh > 0 and left > 0:
            eta = elapsed / fresh * left
            eta_text = "%d:%02d:%02d left" % (eta // 3600, eta % 3600 // 60, eta % 60)
        elif left == 0:
            eta_text = "%.1f s" % elapsed
        else:
            eta_text = "time left unknown"
        return "[%s%s] %d/%d done, %d failed, %d crashed/timed out/error, %s" % (
            "#" * filled, "." * (width - filled), self.done, self.total, self.failed,
            self.broken, eta_text)

    def show(self, force=False):
        if self.quiet:
            return
        now = time.monotonic()
        # On a terminal the line is redrawn; in a log one line every 10 s.
        if not force and now - self.last < (0.2 if self.tty else 10.0):
            return
        self.last = now
        if self.tty:
            self.stream.write("\r" + self.text() + "\033[K")
        else:
            self.stream.write(self.text() + "\n")
        self.stream.flush()

    def end(self):
        self.show(force=True)
        if self.tty and not self.quiet:
            self.stream.write("\n")


def open_client(scheduler, workers):
    """A client on the given scheduler, or on a new LocalCluster (closed with
    the client). Returns (client, cluster or None)."""
    if scheduler:
        return Client(scheduler, timeout="30s"), None
    n = workers or os.cpu_count() or 1
    cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                           dashboard_address=None, silence_logs=logging.ERROR)
    return Client(cluster), cluster


def worker_count(client):
    try:
        return max(1, len(client.scheduler_info().get("workers", {})))
    except Exception:
        return 1


def run_all(client, tasks, on_record, progress):
    """Runs every task (a list of (index, task dict)); calls on_record(index,
    record) for each as it ends. A task that the cluster itself loses (its
    worker died more often than the scheduler allows) comes back as a crash
    record, never as a missing run."""
    pending = list(reversed(tasks))
    window = IN_FLIGHT_PER_WORKER * worker_count(client)
    index_of = {}
    stream = as_completed()

    def submit_next():
        i, t = pending.pop()
        f = client.submit(task_module.run_one, t, pure=False, key="korvel-run-%05d-%s"
                          % (i, os.urandom(4).hex()))
        index_of[f.key] = i
        stream.add(f)

    for _ in range(min(window, len(pending))):
        submit_next()
    try:
        for f in stream:
            i = index_of.pop(f.key)
            try:
                record = f.result()
            except Exception as e:  # the worker died or the task could not run
                record = {"run": i, "outcome": CRASH,
                          "message": "lost by the cluster: %s: %s" % (e.__class__.__name__, e)}
            f.release()
            on_record(i, record)
            progress.count(record)
            progress.show()
            if pending:
                submit_next()
    except BaseException:
        for f in list(stream.futures):
            f.cancel()
        raise
