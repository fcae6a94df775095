"""The sweep's folder: the plan's digest, one record per finished run, and
each run's scenario for reproducing it.

A record is written whole or not at all (a temporary file renamed over it),
so that a sweep killed at any moment leaves only complete records, and the
next start reruns exactly the runs without one.
"""

import json
import os

PLAN = "plan.json"


class StoreError(Exception):
    pass


def write_replacing(path, text):
    tmp = "%s.tmp.%d" % (path, os.getpid())
    try:
        with open(tmp, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.runs = os.path.join(folder, "runs")

    def open(self, sweep, digest, sim_digest=None):
        """Creates the folder for this sweep, or checks that it holds this
        sweep's results, from the same simulator where both are known.
        Returns the runs already on disk."""
        os.makedirs(self.runs, exist_ok=True)
        plan_path = os.path.join(self.folder, PLAN)
        plan = {"description": os.path.abspath(sweep.path), "scenario": sweep.scenario,
                "runs": sweep.count, "digest": digest, "sim_sha256": sim_digest}
        if os.path.exists(plan_path):
            try:
                with open(plan_path) as f:
                    old = json.load(f)
            except (OSError, ValueError) as e:
                raise StoreError("%s: unreadable (%s); remove the folder or choose another --out"
                                 % (plan_path, e))
            if old.get("digest") != digest:
                raise StoreError("%s holds the results of another sweep (the description or its "
                                 "scenario changed since); choose another --out or remove it"
                                 % self.folder)
            if sim_digest and old.get("sim_sha256") and old["sim_sha256"] != sim_digest:
                raise StoreError("%s holds results of another build of korvel_sim (it changed "
                                 "since); choose another --out or remove it" % self.folder)
        else:
            write_replacing(plan_path, json.dumps(plan, indent=1) + "\n")
        base = os.path.join(self.folder, "scenario.txt")
        if not os.path.exists(base):
            write_replacing(base, sweep.scenario_text)
        return self.done()

    def record_path(self, i):
        return os.path.join(self.runs, "%05d.json" % i)

    def scenario_path(self, i, run):
        """Where run i's scenario is kept: the sweep's copy of the base when
        the run adds no lines, else a file of its own."""
        if not run["extra"]:
            return os.path.join(self.folder, "scenario.txt")
        return os.path.join(self.runs, "%05d.scenario.txt" % i)

    def done(self):
        found = set()
        for name in os.listdir(self.runs):
            if name.endswith(".json") and name[:-5].isdigit():
                found.add(int(name[:-5]))
        return found

    def save(self, i, run, record):
        if run["extra"]:
            write_replacing(self.scenario_path(i, run), run["scenario_text"])
        write_replacing(self.record_path(i), json.dumps(record) + "\n")

    def load(self, i):
        with open(self.record_path(i)) as f:
            return json.load(f)
