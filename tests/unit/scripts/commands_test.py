"""The README's commands around their build: two runs in one clone build one after the
other (the second waits for the build directory's lock, says so, then goes on), and
--help answers at once, without installing or building anything. The build itself is a
stub here: cmake and ctest on PATH are scripts that record what they were asked."""
import fcntl
import os
import pathlib
import subprocess
import tempfile
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
SCRIPTS = ROOT / "scripts"
WAITING = "waiting for another run's build in"

# The build: refuses to run while another is inside it, and records that it ran.
STUB_CMAKE = """#!/bin/sh
mkdir "$STUB_DIR/inside" 2>/dev/null || { echo "two builds at once"; exit 1; }
echo "cmake $*" >> "$STUB_DIR/calls"
sleep 0.3
rmdir "$STUB_DIR/inside"
"""
STUB_CTEST = "#!/bin/sh\necho \"ctest $*\" >> \"$STUB_DIR/calls\"\n"


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {seconds} s: {what}")
        time.sleep(0.05)


class BuildLock(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="mirvane-lock-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.tmp)])
        self.stubs = self.tmp / "bin"
        self.stubs.mkdir()
        for name, text in (("cmake", STUB_CMAKE), ("ctest", STUB_CTEST)):
            (self.stubs / name).write_text(text)
            (self.stubs / name).chmod(0o755)
        self.build = self.tmp / "build"
        (self.build / "deps").mkdir(parents=True)
        (self.build / "deps" / ".done").touch()  # the dependency sources are there already
        self.env = dict(os.environ, MIRVANE_BUILD=str(self.build), STUB_DIR=str(self.tmp),
                        PATH=f"{self.stubs}:{os.environ['PATH']}")

    def calls(self):
        path = self.tmp / "calls"
        return path.read_text().splitlines() if path.exists() else []

    def test_runs_wait_for_a_held_lock_then_build_one_at_a_time(self):
        with open(self.build / ".build-lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            logs = [self.tmp / f"run{i}.log" for i in range(2)]
            runs = []
            for log in logs:
                with open(log, "w") as out:
                    runs.append(subprocess.Popen([str(SCRIPTS / "test.sh"), "-L", "unit"], env=self.env, stdout=out,
                                                 stderr=subprocess.STDOUT))
            for log in logs:
                wait_for(lambda: WAITING in log.read_text(), 60, f"{log.name} says that it waits")
            time.sleep(0.3)
            self.assertEqual(self.calls(), [], "a run built while the lock was held")
        for run, log in zip(runs, logs):
            self.assertEqual(run.wait(timeout=60), 0, log.read_text())
        calls = self.calls()
        self.assertEqual(len([c for c in calls if c.startswith("cmake --build")]), 2, calls)
        self.assertEqual(len([c for c in calls if c.startswith("ctest ") and c.endswith(" -L unit")]), 2, calls)

    def test_a_free_lock_in_a_new_build_directory_does_not_wait(self):
        fresh = self.tmp / "fresh" / "build"
        r = subprocess.run(["bash", "-c", f"source {SCRIPTS / 'common.sh'}; with_build_lock echo built"],
                           env=dict(self.env, MIRVANE_BUILD=str(fresh)), capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (0, "built\n"), r.stderr)
        self.assertTrue((fresh / ".build-lock").exists())


class Help(unittest.TestCase):
    def test_help_answers_at_once_without_a_build(self):
        with tempfile.TemporaryDirectory(prefix="mirvane-help-") as tmp:
            # A build directory that cannot be made: any step towards a build fails.
            blocker = pathlib.Path(tmp) / "not-a-directory"
            blocker.touch()
            env = dict(os.environ, MIRVANE_BUILD=str(blocker / "build"))
            for script, shown, hidden in (("test.sh", ["-L unit", "ctest"], []),
                                          ("bench.sh", ["--only", "--quick", "--rounds", "decompress"], []),
                                          ("demo.sh", ["--kernel FILE", "--initrd", "--timeout", "verdict"],
                                           ["--build", "--source", "--check-only"])):
                r = subprocess.run([str(SCRIPTS / script), "--help"], env=env, capture_output=True, text=True,
                                   timeout=30)
                self.assertEqual(r.returncode, 0, f"{script}: {r.stdout}{r.stderr}")
                self.assertTrue(r.stdout.startswith(f"usage: scripts/{script}"), f"{script}: {r.stdout}")
                for text in shown:
                    self.assertIn(text, r.stdout, script)
                for text in hidden:
                    self.assertNotIn(text, r.stdout, script)

    def test_bad_arguments_are_refused_before_a_build(self):
        with tempfile.TemporaryDirectory(prefix="mirvane-args-") as tmp:
            blocker = pathlib.Path(tmp) / "not-a-directory"
            blocker.touch()
            env = dict(os.environ, MIRVANE_BUILD=str(blocker / "build"))
            for cmd, message in ((["bench.sh", "--rounds", "0"], "scripts/bench.sh: error: argument --rounds"),
                                 (["bench.sh", "--only", "nope"], "scripts/bench.sh: error: --only: no such benchmark"),
                                 (["bench.sh", "--only", ","], "scripts/bench.sh: error: --only: no such benchmark"),
                                 (["fuzz.sh", "0"], "usage:"), (["fuzz.sh", "1", "2", "3"], "usage:"),
                                 (["fuzz.sh", "9999999999"], "usage:")):
                r = subprocess.run([str(SCRIPTS / cmd[0]), *cmd[1:]], env=env, capture_output=True, text=True,
                                   timeout=30)
                self.assertEqual(r.returncode, 2, f"{cmd}: {r.stdout}{r.stderr}")
                self.assertIn(message, r.stderr, cmd)
            r = subprocess.run([str(SCRIPTS / "bench.sh"), "--quick", "--help"], env=env, capture_output=True,
                               text=True, timeout=30)
            self.assertTrue(r.returncode == 0 and r.stdout.startswith("usage: scripts/bench.sh"), r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
