#!/usr/bin/python3
"""The sweep runner (tools/sweep) end to end: small sweeps of short
korvel_sim runs on a local Dask cluster that this test starts and stops,
the table they leave, a crash and a hang recorded as such, a resumed sweep
that reruns nothing, and descriptions refused with a clear message.

Run by CTest with Debian's interpreter (it has Dask distributed); the
simulator's path comes in KORVEL_SIM. The last line says how many tests
passed and failed.
"""

import contextlib
import csv
import io
import json
import logging
import os
import shutil
import stat
import sys
import tempfile
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "sweep"))

from korvel_sweep.main import main  # noqa: E402

# Debian's Tornado warns about its own event-loop calls inside Dask.
warnings.filterwarnings("ignore", category=DeprecationWarning)

SIM = os.environ.get("KORVEL_SIM", os.path.join(REPO, "build", "default", "sim", "korvel_sim"))

# A tenth of a second of simulated time: the firmware starts, the bench's
# input voltage is set at 0 and judged at 50 ms.
SCENARIO = """\
flash table 0 0 0 0 0 0 0 5400 6200 900 5000 1200 62 100 0x0010 1
duration 0.1
at 0.05 expect u1 > 350
"""
EXPECT_LINE = 3

GRID = """\
scenario = "base.txt"
draw = "grid"
[parameters.u1]
values = [300, 400]
lines = ["at 0 u1 {value}"]
[parameters.c_out_code]
values = [0, 2]
"""


def run_sweep(*args):
    """main() with its standard output and error caught: (status, out, err)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = main(list(args))
        except SystemExit as e:  # argparse
            status = e.code
    return status, out.getvalue(), err.getvalue()


def read_table(folder):
    with open(os.path.join(folder, "results.csv")) as f:
        return list(csv.DictReader(f))


class SweepTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from dask.distributed import LocalCluster
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=None, silence_logs=logging.ERROR)
        cls.address = cls.cluster.scheduler_address

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvel-sweep-test-")
        self.write("base.txt", SCENARIO)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, text, mode=None):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        if mode:
            os.chmod(path, mode)
        return path

    def counting_sim(self):
        """korvel_sim behind a stand-in that notes every run it is given."""
        log = os.path.join(self.dir, "calls.log")
        return self.write("counting_sim", "#!/bin/sh\n"
                          "case \"$*\" in *--result*) echo run >> '%s';; esac\n"
                          "exec '%s' \"$@\"\n" % (log, SIM), 0o755), log

    def test_grid_on_the_cluster_fills_the_table(self):
        desc = self.write("grid.toml", GRID)
        out = os.path.join(self.dir, "out")
        status, stdout, err = run_sweep(desc, "--out", out, "--scheduler", self.address,
                                        "--sim", SIM, "--quiet")
        self.assertEqual(status, 0, err)
        last = stdout.strip().splitlines()[-1]
        self.assertEqual(last, "sweep: 4 runs, 2 with failed expectations, report %s"
                         % os.path.join(out, "report.md"))
        rows = read_table(out)
        self.assertEqual([r["run"] for r in rows], ["0", "1", "2", "3"])
        by = {(r["u1"], r["c_out_code"]): r for r in rows}
        self.assertEqual(set(by), {("300", "0"), ("300", "2"), ("400", "0"), ("400", "2")})
        for (u1, code), r in by.items():
            self.assertEqual(r["outcome"], "failed" if u1 == "300" else "passed", r)
            self.assertIn("--plant c_out_code=%s" % code, r["command"])
            self.assertAlmostEqual(float(r["simulated_s"]), 0.1)
        bad = by[("300", "2")]
        self.assertEqual(bad["failed_expectations"], "1")
        self.assertEqual(bad["first_failure_line"], str(EXPECT_LINE))
        self.assertIn("expected u1 > 350", bad["first_failure"])
        # The run's own JSON is kept with the plant values it ran with.
        with open(os.path.join(out, "runs", "%05d.json" % int(bad["run"]))) as f:
            record = json.load(f)
        self.assertEqual(record["result"]["plant"]["c_out_f"], 8e-3)
        # The reproduction command names a scenario that holds the run's lines.
        scenario = bad["command"].split("--scenario ")[1].split()[0]
        with open(scenario) as f:
            self.assertIn("at 0 u1 300", f.read())
        with open(os.path.join(out, "report.md")) as f:
            report = f.read()
        self.assertIn("## Worst corners", report)
        self.assertIn(bad["command"], report)
        self.assertTrue(os.path.getsize(os.path.join(out, "fail-map.png")) > 0)

    def test_crash_and_hang_are_recorded_not_lost(self):
        # Runs at 300 V abort, runs at 350 V hang; 400 V runs the simulator.
        fake = self.write("fake_sim", "#!/bin/sh\n"
                          "if grep -q 'u1 300' scenario.txt 2>/dev/null; then kill -ABRT $$; fi\n"
                          "if grep -q 'u1 350' scenario.txt 2>/dev/null; then exec sleep 600; fi\n"
                          "exec '%s' \"$@\"\n" % SIM, 0o755)
        desc = self.write("crash.toml", GRID.replace("[300, 400]", "[300, 350, 400]")
                          .replace("[0, 2]", "[1]"))
        out = os.path.join(self.dir, "out")
        # The runner's own local cluster, one worker. The timeout is the
        # real run's as well: 60 s leaves a sanitizer build of the simulator
        # on two loaded cores room for its 0.1 s and its start, where 2 s and
        # 15 s did not (the real run was recorded as a timeout).
        status, stdout, err = run_sweep(desc, "--out", out, "--workers", "1", "--sim", fake,
                                        "--timeout", "60", "--quiet")
        self.assertEqual(status, 0, err)
        self.assertTrue(stdout.strip().splitlines()[-1].startswith("sweep: 3 runs, 0 with "))
        # The table with the message, so that a third bad run says what it was.
        self.assertIn("2 runs crashed, timed out or could not run", err, read_table(out))
        by = {r["u1"]: r for r in read_table(out)}
        self.assertEqual(by["300"]["outcome"], "crash")
        self.assertIn("SIGABRT", by["300"]["first_failure"])
        self.assertEqual(by["350"]["outcome"], "timeout")
        self.assertIn("no end within 60 s", by["350"]["first_failure"])
        self.assertEqual(by["400"]["outcome"], "passed")
        with open(os.path.join(out, "report.md")) as f:
            report = f.read()
        self.assertIn("run 0 (crash)", report)
        self.assertIn("run 1 (timeout)", report)

    def test_a_resumed_sweep_runs_only_what_is_missing(self):
        sim, log = self.counting_sim()
        desc = self.write("grid.toml", GRID)
        out = os.path.join(self.dir, "out")
        args = (desc, "--out", out, "--scheduler", self.address, "--sim", sim, "--quiet")
        status, _, err = run_sweep(*args)
        self.assertEqual(status, 0, err)
        with open(log) as f:
            self.assertEqual(len(f.readlines()), 4)
        records = os.path.join(out, "runs")
        before = {n: os.stat(os.path.join(records, n)).st_mtime_ns
                  for n in os.listdir(records) if n.endswith(".json")}
        self.assertEqual(len(before), 4)

        status, stdout, err = run_sweep(*args)
        self.assertEqual(status, 0, err)
        self.assertIn("4 of 4 runs already", err)
        with open(log) as f:
            self.assertEqual(len(f.readlines()), 4)
        self.assertTrue(stdout.strip().endswith("report.md"))
        self.assertEqual(len(read_table(out)), 4)

        # A run lost from disk is the only one run again.
        os.unlink(os.path.join(records, "00002.json"))
        status, _, err = run_sweep(*args)
        self.assertEqual(status, 0, err)
        self.assertIn("3 of 4 runs already", err)
        with open(log) as f:
            self.assertEqual(len(f.readlines()), 5)
        after = {n: os.stat(os.path.join(records, n)).st_mtime_ns
                 for n in os.listdir(records) if n.endswith(".json")}
        self.assertEqual(set(after), set(before))
        for n in before:
            if n != "00002.json":
                self.assertEqual(after[n], before[n], n)

    def test_bad_descriptions_are_refused_with_a_clear_message(self):
        cases = [
            ("not TOML", "scenario = \n", "not valid TOML"),
            ("no scenario", "[parameters.u1]\nvalues = [1]\n", "scenario = \"FILE\" is missing"),
            ("missing scenario file", GRID.replace("base.txt", "nope.txt"), "cannot read"),
            ("unknown key", GRID + "colour = 1\n", "unknown key colour"),
            ("unknown plant setting", GRID.replace("[parameters.c_out_code]",
                                                   "[parameters.c_out_code]\nplant = \"lr9\""),
             "unknown plant setting 'lr9'"),
            ("value out of range", GRID.replace("values = [0, 2]", "values = [0, 7]"),
             "plant c_out_code 7 is out of range (0, 1 or 2)"),
            ("a distribution in a grid", GRID.replace("values = [0, 2]",
                                                      "distribution = \"uniform\"\nlow=0\nhigh=2"),
             "a grid needs values or range"),
            ("random draw without a count", GRID.replace("\"grid\"", "\"random\""),
             "runs = N (1 or more) is needed"),
            ("unknown placeholder", GRID.replace("{value}", "{volts}"),
             "{volts} names no parameter"),
            ("a word for a number", GRID.replace("values = [0, 2]",
                                                 "distribution = \"uniform\"\nlow=\"x\"\nhigh=2"),
             "parameters.c_out_code: a value is not a number"),
            ("unknown distribution", GRID.replace("values = [0, 2]", "distribution = \"bell\""),
             "distribution is uniform or normal"),
            ("a line the scenario format refuses", GRID.replace("at 0 u1 {value}",
                                                                "at 0 u1 {value} volts"),
             "korvel_sim refuses a run at the parameters' limits"),
            ("unknown plant model", "model = \"spice\"\n" + GRID,
             "model is averaged or switching, not 'spice'"),
        ]
        for what, text, fragment in cases:
            with self.subTest(what):
                desc = self.write("bad.toml", text)
                out = os.path.join(self.dir, "out-bad")
                status, stdout, err = run_sweep(desc, "--out", out, "--sim", SIM, "--quiet")
                self.assertEqual(status, 2, err)
                self.assertIn(fragment, err)
                self.assertTrue(err.startswith("korvel-sweep: "), err)
                self.assertFalse(os.path.exists(out), "nothing is created for a bad description")

    def test_a_folder_of_another_sweep_is_not_mixed_in(self):
        desc = self.write("grid.toml", GRID)
        out = os.path.join(self.dir, "out")
        status, _, err = run_sweep(desc, "--out", out, "--scheduler", self.address,
                                   "--sim", SIM, "--quiet")
        self.assertEqual(status, 0, err)
        self.write("grid.toml", GRID.replace("[300, 400]", "[300, 410]"))
        status, _, err = run_sweep(desc, "--out", out, "--scheduler", self.address,
                                   "--sim", SIM, "--quiet")
        self.assertEqual(status, 2)
        self.assertIn("holds the results of another sweep", err)

    def test_results_of_another_simulator_build_are_not_resumed(self):
        desc = self.write("grid.toml", GRID)
        out = os.path.join(self.dir, "out")
        sim, _ = self.counting_sim()
        status, _, err = run_sweep(desc, "--out", out, "--scheduler", self.address,
                                   "--sim", sim, "--quiet")
        self.assertEqual(status, 0, err)
        with open(sim, "a") as f:
            f.write("# rebuilt\n")
        status, _, err = run_sweep(desc, "--out", out, "--scheduler", self.address,
                                   "--sim", sim, "--quiet")
        self.assertEqual(status, 2)
        self.assertIn("another build of korvel_sim", err)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.stdout.flush()
    sys.stderr.flush()
    # The clusters are closed; leaving without the interpreter's exit
    # handlers keeps Dask's late shutdown chatter from following that line.
    os._exit(1 if failed or not result.wasSuccessful() else 0)
