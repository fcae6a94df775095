"""The sweep description: a TOML (or JSON) file naming a base scenario, the
parameters and how they are drawn, read into a plan of runs.

Everything is checked here, before anything runs, so that a bad description
ends with one message naming the file and the key, not with a thousand
failed runs. Drawn values are rounded to 6 significant digits: the table,
the reproduction commands and the run itself then carry the same number.
"""

import hashlib
import itertools
import json
import math
import os
import re
import statistics
import tomllib

import numpy

DRAWS = ("grid", "lhs", "random")
MODELS = ("averaged", "switching")
TOP_KEYS = {"name", "scenario", "model", "draw", "runs", "seed", "timeout", "plant", "lines",
            "parameters"}
PARAM_KEYS = {"plant", "lines", "values", "range", "distribution", "low", "high", "nominal",
              "tolerance", "mean", "sd", "clip"}
MAX_RUNS = 10_000_000
PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)(?:\.([A-Za-z_][A-Za-z0-9_]*))?\}")
NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class DescriptionError(Exception):
    pass


def round6(x):
    return float("%.6g" % x)


class Parameter:
    """One swept quantity: where its value goes (a plant setting or scenario
    lines) and how it is chosen (a list, a range or a distribution)."""

    def __init__(self, name, table, where):
        self.name = name
        unknown = set(table) - PARAM_KEYS
        if unknown:
            raise DescriptionError("%s: unknown key %s (known: %s)"
                                   % (where, ", ".join(sorted(unknown)), ", ".join(sorted(PARAM_KEYS))))
        self.lines = table.get("lines", [])
        if isinstance(self.lines, str):
            self.lines = [self.lines]
        if not isinstance(self.lines, list) or not all(isinstance(l, str) for l in self.lines):
            raise DescriptionError("%s: lines must be a list of scenario lines" % where)
        self.plant = table.get("plant")
        if self.plant is None and not self.lines:
            self.plant = name
        if self.plant is not None and not (isinstance(self.plant, str) and NAME.match(self.plant)):
            raise DescriptionError("%s: plant must be a plant setting's name, e.g. \"lr1\"" % where)
        kinds = [k for k in ("values", "range", "distribution") if k in table]
        if len(kinds) != 1:
            raise DescriptionError("%s: give exactly one of values, range or distribution" % where)
        self.kind = kinds[0]
        self.values = None
        if self.kind == "values":
            values = table["values"]
            if not isinstance(values, list) or not values:
                raise DescriptionError("%s: values must be a list of at least one value" % where)
            for v in values:
                ok = isinstance(v, (int, float, str)) and not isinstance(v, bool)
                ok = ok or (isinstance(v, dict) and "value" in v)
                if not ok:
                    raise DescriptionError("%s: %r is neither a number, a word nor a table "
                                           "with a value" % (where, v))
            if self.plant is not None and any(not isinstance(self.number_of(v), (int, float))
                                              for v in values):
                raise DescriptionError("%s: a plant setting takes numbers" % where)
            self.values = values
        elif self.kind == "range":
            r = table["range"]
            if (not isinstance(r, list) or len(r) not in (2, 3)
                    or not all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in r)):
                raise DescriptionError("%s: range is [low, high] or [low, high, count]" % where)
            if not r[0] < r[1]:
                raise DescriptionError("%s: range's low must be below its high" % where)
            self.low, self.high = float(r[0]), float(r[1])
            self.count = None
            if len(r) == 3:
                if r[2] != int(r[2]) or r[2] < 2:
                    raise DescriptionError("%s: range's count must be a whole number of 2 or more"
                                           % where)
                self.count = int(r[2])
                self.values = [round6(x) for x in numpy.linspace(self.low, self.high, self.count)]
        else:
            self.distribution(table, where)

    def distribution(self, table, where):
        d = table["distribution"]
        nominal = table.get("nominal")
        tol = table.get("tolerance")
        if (nominal is None) != (tol is None):
            raise DescriptionError("%s: nominal and tolerance go together" % where)
        if tol is not None and not (isinstance(tol, (int, float)) and 0 < tol < 1):
            raise DescriptionError("%s: tolerance is a fraction of the nominal value, "
                                   "between 0 and 1 (0.1 for 10 %%)" % where)
        if d == "uniform":
            if nominal is not None:
                self.low, self.high = nominal * (1 - tol), nominal * (1 + tol)
                if nominal < 0:
                    self.low, self.high = self.high, self.low
            elif "low" in table and "high" in table:
                self.low, self.high = float(table["low"]), float(table["high"])
            else:
                raise DescriptionError("%s: a uniform distribution needs low and high, or "
                                       "nominal and tolerance" % where)
            if not self.low < self.high:
                raise DescriptionError("%s: low must be below high" % where)
            self.dist = None
        elif d == "normal":
            if nominal is not None:
                # A tolerance is a 3-sigma limit, as part makers state them.
                self.dist = statistics.NormalDist(nominal, abs(nominal) * tol / 3.0)
            elif "mean" in table and "sd" in table and table["sd"] > 0:
                self.dist = statistics.NormalDist(float(table["mean"]), float(table["sd"]))
            else:
                raise DescriptionError("%s: a normal distribution needs mean and sd > 0, or "
                                       "nominal and tolerance" % where)
            clip = table.get("clip")
            if clip is None:
                self.low = self.dist.mean - 4 * self.dist.stdev
                self.high = self.dist.mean + 4 * self.dist.stdev
            elif (isinstance(clip, list) and len(clip) == 2
                  and all(isinstance(x, (int, float)) for x in clip) and clip[0] < clip[1]):
                self.low, self.high = float(clip[0]), float(clip[1])
            else:
                raise DescriptionError("%s: clip is [low, high]" % where)
        else:
            raise DescriptionError("%s: distribution is uniform or normal, not %r" % (where, d))

    @staticmethod
    def number_of(v):
        return v["value"] if isinstance(v, dict) else v

    def grid_values(self, where):
        if self.values is None:
            raise DescriptionError("%s: a grid needs values or range = [low, high, count]" % where)
        return self.values

    def at(self, u):
        """The value at quantile u (0 < u < 1): a list's element, a uniform or
        a normal cut to [low, high] (drawn inside, not piled on the limits)."""
        if self.values is not None:
            return self.values[min(int(u * len(self.values)), len(self.values) - 1)]
        if getattr(self, "dist", None) is None:
            return round6(self.low + u * (self.high - self.low))
        a, b = self.dist.cdf(self.low), self.dist.cdf(self.high)
        return round6(self.dist.inv_cdf(a + u * (b - a)))

    def extremes(self):
        if self.values is not None:
            return self.values
        return [round6(self.low), round6(self.high)]


def text_of(v):
    if isinstance(v, float):
        return repr(v) if v != int(v) or abs(v) >= 1e15 else str(int(v))
    return str(v)


def fill(line, values, own, where):
    """A scenario line with its placeholders replaced: {value} is the
    parameter's own value, {NAME} another's, {NAME.FIELD} a field of a value
    given as a table."""
    def one(m):
        name, field = m.group(1), m.group(2)
        key = own if name == "value" else name
        if key not in values:
            raise DescriptionError("%s: %s names no parameter" % (where, m.group(0)))
        v = values[key]
        if field is None:
            return text_of(Parameter.number_of(v))
        if not isinstance(v, dict) or field not in v:
            raise DescriptionError("%s: %s: the value %r has no field %s"
                                   % (where, m.group(0), v, field))
        return text_of(v[field])
    return PLACEHOLDER.sub(one, line)


class Sweep:
    """A description read and checked, and its runs."""

    def __init__(self, path, runs=None):
        self.path = path
        try:
            with open(path, "rb") as f:
                raw = f.read()
        except OSError as e:
            raise DescriptionError("%s: cannot read: %s" % (path, e.strerror))
        try:
            if path.endswith(".json"):
                doc = json.loads(raw)
            else:
                doc = tomllib.loads(raw.decode("utf-8"))
        except (ValueError, UnicodeDecodeError) as e:
            raise DescriptionError("%s: not valid %s: %s"
                                   % (path, "JSON" if path.endswith(".json") else "TOML", e))
        if not isinstance(doc, dict):
            raise DescriptionError("%s: expected a table at the top" % path)
        unknown = set(doc) - TOP_KEYS
        if unknown:
            raise DescriptionError("%s: unknown key %s (known: %s)"
                                   % (path, ", ".join(sorted(unknown)), ", ".join(sorted(TOP_KEYS))))
        self.name = str(doc.get("name", os.path.splitext(os.path.basename(path))[0]))
        if "scenario" not in doc or not isinstance(doc["scenario"], str):
            raise DescriptionError("%s: scenario = \"FILE\" is missing (the base scenario, "
                                   "relative to this file)" % path)
        self.scenario = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(path)),
                                                      doc["scenario"]))
        try:
            with open(self.scenario) as f:
                self.scenario_text = f.read()
        except OSError as e:
            raise DescriptionError("%s: scenario %s: cannot read: %s"
                                   % (path, self.scenario, e.strerror))
        self.model = doc.get("model", "averaged")
        if self.model not in MODELS:
            raise DescriptionError("%s: model is averaged or switching, not %r" % (path, self.model))
        self.draw = doc.get("draw", "grid")
        if self.draw not in DRAWS:
            raise DescriptionError("%s: draw is grid, lhs or random, not %r" % (path, self.draw))
        self.seed = doc.get("seed", 1)
        if not isinstance(self.seed, int) or isinstance(self.seed, bool) or self.seed < 0:
            raise DescriptionError("%s: seed is a whole number of 0 or more" % path)
        self.timeout = doc.get("timeout", 120)
        if not isinstance(self.timeout, (int, float)) or self.timeout <= 0:
            raise DescriptionError("%s: timeout is seconds per run, above 0" % path)
        fixed = doc.get("plant", {})
        if not isinstance(fixed, dict) or not all(
                NAME.match(k) and isinstance(v, (int, float)) and not isinstance(v, bool)
                for k, v in fixed.items()):
            raise DescriptionError("%s: plant is a table of settings and numbers, e.g. "
                                   "plant = { adc_noise = 1 }" % path)
        self.fixed_plant = [(k, text_of(float(v))) for k, v in fixed.items()]
        self.lines = doc.get("lines", [])
        if not isinstance(self.lines, list) or not all(isinstance(l, str) for l in self.lines):
            raise DescriptionError("%s: lines is a list of scenario lines" % path)
        params = doc.get("parameters", {})
        if not isinstance(params, dict) or not params:
            raise DescriptionError("%s: [parameters] is missing or empty" % path)
        self.parameters = []
        for name, table in params.items():
            where = "%s: parameters.%s" % (path, name)
            if not NAME.match(name) or name == "value":
                raise DescriptionError("%s: not a usable name" % where)
            if not isinstance(table, dict):
                raise DescriptionError("%s: expected a table" % where)
            try:
                self.parameters.append(Parameter(name, table, where))
            except (TypeError, ValueError) as e:
                # A word where a number belongs (low = "ten").
                raise DescriptionError("%s: a value is not a number (%s)" % (where, e))
        if self.draw == "grid":
            if "runs" in doc or runs is not None:
                raise DescriptionError("%s: runs goes with lhs or random; a grid has as many "
                                       "runs as its points" % path)
            lists = [p.grid_values("%s: parameters.%s" % (path, p.name)) for p in self.parameters]
            self.count = math.prod(len(l) for l in lists)
        elif runs is not None:
            self.count = runs
        else:
            self.count = doc.get("runs")
            if not isinstance(self.count, int) or isinstance(self.count, bool) or self.count < 1:
                raise DescriptionError("%s: runs = N (1 or more) is needed for draw = %r"
                                       % (path, self.draw))
        if self.count > MAX_RUNS:
            raise DescriptionError("%s: %d runs is more than %d" % (path, self.count, MAX_RUNS))
        self._values = self._draw()
        # Every line is filled once now, so that a bad placeholder is found here.
        for i in range(min(self.count, 1)):
            self.run(i)

    def _draw(self):
        if self.draw == "grid":
            lists = [p.values for p in self.parameters]
            return [dict(zip((p.name for p in self.parameters), combo))
                    for combo in itertools.product(*lists)]
        rng = numpy.random.default_rng(self.seed)
        n = self.count
        columns = []
        for p in self.parameters:
            if self.draw == "lhs":
                u = (rng.permutation(n) + rng.random(n)) / n
            else:
                u = rng.random(n)
            columns.append([p.at(float(x)) for x in u])
        return [{p.name: columns[k][i] for k, p in enumerate(self.parameters)} for i in range(n)]

    def values(self, i):
        return self._values[i]

    def run(self, i):
        """Run i: its parameter values, plant settings and scenario text."""
        values = self._values[i]
        plant = list(self.fixed_plant)
        if self.model != "averaged":
            plant.insert(0, ("model", self.model))
        extra = [fill(l, values, None, "%s: lines" % self.path) for l in self.lines]
        for p in self.parameters:
            v = values[p.name]
            if p.plant is not None:
                plant.append((p.plant, text_of(Parameter.number_of(v))))
            where = "%s: parameters.%s.lines" % (self.path, p.name)
            extra += [fill(l, values, p.name, where) for l in p.lines]
        text = self.scenario_text
        if extra:
            if not text.endswith("\n"):
                text += "\n"
            text += "\n# Set by the sweep for this run.\n" + "\n".join(extra) + "\n"
        return {"values": values, "plant": plant, "scenario_text": text, "extra": extra}

    def extreme_runs(self):
        """Runs at every parameter's low and high ends (all low, all high, and
        each list's every value), to try the settings before the sweep."""
        lists = [p.extremes() for p in self.parameters]
        width = max(len(l) for l in lists)
        saved = self._values
        out = []
        try:
            self._values = [{p.name: l[min(k, len(l) - 1)] for p, l in zip(self.parameters, lists)}
                            for k in range(width)]
            out = [self.run(k) for k in range(width)]
        finally:
            self._values = saved
        return out

    def digest(self):
        """What identifies the sweep's runs: the same digest means a folder's
        results belong to this sweep."""
        h = hashlib.sha256()
        h.update(json.dumps([self.model, self.fixed_plant], sort_keys=True).encode())
        h.update(self.scenario_text.encode())
        for i in range(self.count):
            r = self.run(i)
            h.update(json.dumps([r["plant"], r["extra"]]).encode())
        return h.hexdigest()
