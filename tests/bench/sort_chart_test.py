"""Draws the committed sample sort results with bench/sort_chart.py and reads the chart's text back.
Exits with SKIPPED (CTest's skip status) where matplotlib is missing."""
import json
import pathlib
import sys
import tempfile
import unittest

from chart_test import SKIPPED, chart_text, draw

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHART = ROOT / "bench" / "sort_chart.py"
SAMPLE = ROOT / "tests" / "bench" / "data" / "sort_chart"


class SampleChart(unittest.TestCase):
    """The sample: one CPU at 10,000,000 keys (uniform, and 16 distinct with vqsort timed in
    microseconds and IPS4o failed); four CPUs at 10,000,000 and 100,000,000 uniform keys."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.text = chart_text(SAMPLE, cls.folder.name, CHART)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_one_panel_per_cpu_count_at_its_largest_key_count(self):
        self.assertIn("1 CPU, 10,000,000 keys", self.text)
        self.assertIn("4 CPUs, 100,000,000 keys", self.text)
        self.assertNotIn("55.5", self.text)  # the four CPUs' plan sort at 10,000,000 keys

    def test_writes_the_plan_sort_over_its_fastest_peer(self):
        self.assertIn("1.33\u00d7", self.text)  # 200 / 150 ms
        self.assertIn("1.25\u00d7", self.text)  # 40 / 32 ms: the failed peer left out
        self.assertIn("0.40\u00d7", self.text)  # 400 / 1000 ms

    def test_names_every_sort_and_kind(self):
        for name in ("Plan", "Vqsort", "Ips4oParallel", "uniform", "16_distinct", "sample-host"):
            self.assertIn(name, self.text)


class Refusals(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.path = pathlib.Path(self.folder.name)

    def test_refuses_what_it_cannot_draw(self):
        cases = {"no sort_bench_<cpus>cpu.json": lambda results: None,
                 "other-host": lambda results: copy_sample(results, "sort_bench_4cpu.json")}
        for index, (message, prepare) in enumerate(cases.items()):
            with self.subTest(message):
                results = self.path / str(index)
                results.mkdir()
                prepare(results)
                run = draw(results, self.path / "chart.png", CHART)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(message, run.stderr)
                self.assertFalse((self.path / "chart.png").exists())


def copy_sample(results, elsewhere):
    """Copies the sample into `results`, the file named `elsewhere` taken on another host."""
    for path in SAMPLE.iterdir():
        run = json.loads(path.read_text())
        if path.name == elsewhere:
            run["context"]["host_name"] = "other-host"
        (results / path.name).write_text(json.dumps(run))


if __name__ == "__main__":
    try:
        import matplotlib  # noqa: F401  (only whether it is there)
    except ImportError:
        print(f"matplotlib is missing for {sys.executable}: skipped")
        sys.exit(SKIPPED)
    unittest.main()
