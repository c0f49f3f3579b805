"""Draws the committed sample results with bench/chart.py and reads the chart's text back.
Exits with SKIPPED (CTest's skip status) where matplotlib is missing."""
import json
import pathlib
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

SKIPPED = 77  # the test's SKIP_RETURN_CODE in tests/CMakeLists.txt

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHART = ROOT / "bench" / "chart.py"
SAMPLE = ROOT / "tests" / "bench" / "data" / "chart"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def draw(results, output, script=CHART):
    """Runs a chart script as a user would; returns the finished process."""
    return subprocess.run([sys.executable, script, results, output],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)


SVG_METADATA = "{http://www.w3.org/2000/svg}metadata"


def chart_text(results, folder, script=CHART):
    """The text that the SVG chart that `script` draws of `results` into `folder` shows: not its
    metadata, whose time of drawing may hold any digits."""
    svg = pathlib.Path(folder) / "chart.svg"
    run = draw(results, svg, script)
    if run.returncode != 0:
        raise AssertionError(f"{script.name} failed: {run.stderr}")
    root = ElementTree.parse(svg).getroot()
    for metadata in root.findall(SVG_METADATA):
        root.remove(metadata)
    return " ".join(root.itertext())


class SampleChart(unittest.TestCase):
    """The sample: 1,000,000 elements with 3 repetitions and their aggregates (mean 70.3 ms,
    median 61.0 ms for the CPU pass) and a peer timed in microseconds; 10,000,000 elements with
    one repetition, that peer failed, and a peer only that size runs. First passes of fresh
    processes: three at 1,000,000 elements (5, 9 and 6 ms; warm medians 4.1, 5.0 and 4.3), two at
    100,000,000, a size without pass benchmarks (140 and 150 ms; warm 130 and 140)."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.text = chart_text(SAMPLE, cls.folder.name)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_names_every_series(self):
        for series in ("CpuPass", "GpuPass", "StdSortUnique", "WarmPeer", "NewPeer/threads:4"):
            self.assertIn(series, self.text)

    def test_writes_the_speedup_of_each_size(self):
        self.assertIn("GPU pass 15\u00d7 faster", self.text)  # 61.0 / 4.00 ms, the medians
        self.assertIn("GPU pass 30\u00d7 faster", self.text)  # 600 / 20.0 ms

    def test_times_are_medians_in_milliseconds(self):
        for label in ("61.0", "4.00", "2.50", "600", "35.0"):
            self.assertIn(label, self.text)
        self.assertNotIn("70.3", self.text)  # the CPU pass's mean

    def test_first_passes_are_medians_over_the_processes(self):
        for label in ("GpuPass, first in a process", "GpuPass, warm in that process", "6.00", "4.30",
                      "100,000,000", "145", "135"):
            self.assertIn(label, self.text)

    def test_title_names_machine_cores_and_date(self):
        for part in ("sample-host", "4 of 8 cores", "2026-12-20", "medians of 1 to 3 repetitions"):
            self.assertIn(part, self.text)


class Output(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.path = pathlib.Path(self.folder.name)

    def test_png_by_extension(self):
        png = self.path / "chart.png"
        self.assertEqual(draw(SAMPLE, png).returncode, 0)
        self.assertEqual(png.read_bytes()[:len(PNG_SIGNATURE)], PNG_SIGNATURE)

    def test_says_slower_when_the_gpu_pass_is(self):
        edit_sample(self.path, gpu_pass_slower)
        svg = self.path / "chart.svg"
        self.assertEqual(draw(self.path, svg).returncode, 0)
        self.assertIn("GPU pass 2.5\u00d7 slower", svg.read_text())  # 61.0 ms against 152 ms

    def test_refuses_what_it_cannot_draw(self):
        cases = {"no pass_bench_<size>.json": lambda results: None,
                 "other-host": lambda results: edit_sample(results, two_machines),
                 "every benchmark": lambda results: edit_sample(results, all_failed)}
        for index, (message, prepare) in enumerate(cases.items()):
            with self.subTest(message):
                results = self.path / str(index)
                results.mkdir()
                prepare(results)
                run = draw(results, self.path / "chart.png")
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(message, run.stderr)
                self.assertFalse((self.path / "chart.png").exists())


def edit_sample(results, edit):
    """Copies the sample into `results`, each pass benchmark file's run passed through `edit`."""
    for path in SAMPLE.iterdir():
        text = path.read_text()
        if path.suffix == ".json":
            text = json.dumps(edit(json.loads(text), path.name))
        (results / path.name).write_text(text)


def two_machines(run, name):
    """The 10,000,000-element results taken on another host."""
    if name == "pass_bench_10m.json":
        run["context"]["host_name"] = "other-host"
    return run


def gpu_pass_slower(run, _):
    """The GPU pass's times 38 times longer."""
    for bench in run["benchmarks"]:
        if bench["run_name"].startswith("BM_GpuPass"):
            bench["real_time"] *= 38
    return run


def all_failed(run, _):
    """Every benchmark reported as failed."""
    for bench in run["benchmarks"]:
        bench["error_occurred"] = True
    return run

if __name__ == "__main__":
    try:
        import matplotlib  # noqa: F401  (only whether it is there)
    except ImportError:
        print(f"matplotlib is missing for {sys.executable}: skipped")
        sys.exit(SKIPPED)
    unittest.main()
