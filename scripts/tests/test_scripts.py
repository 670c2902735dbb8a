#!/usr/bin/python3
"""Tests of scripts/run (start-up, arguments, signals) with a stub program, and
of scripts/deps' package check with stub dpkg-query and apt-get first on PATH."""
import os
import signal
import stat
import subprocess
import tempfile
import textwrap
import time
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN = os.path.join(REPO, "scripts", "run")
DEPS = os.path.join(REPO, "scripts", "deps")

# Records where and how it was started, then waits to be asked to close. As
# the program does, it takes SIGINT and SIGTERM alike (even when started with
# SIGINT ignored), takes a moment to close after the first, and ends at once on
# a second.
STUB_PROGRAM = textwrap.dedent("""\
    #!/usr/bin/python3
    import os, signal, sys, time
    out = os.environ["STUB_OUT"]
    received = []
    def record(line):
        with open(out, "a") as f:
            f.write(line + "\\n")
    def closed(sig, frame):
        record("signal " + signal.Signals(sig).name)
        received.append(sig)
        if len(received) > 1:
            sys.exit(128 + sig)
    signal.signal(signal.SIGTERM, closed)
    signal.signal(signal.SIGINT, closed)
    record("cwd " + os.getcwd())
    record("display " + os.environ.get("DISPLAY", ""))
    for a in sys.argv[1:]:
        record("arg " + a)
    record("ready")
    if os.environ.get("STUB_EXIT"):
        sys.exit(int(os.environ["STUB_EXIT"]))
    while not received:
        time.sleep(0.05)
    time.sleep(1)
    sys.exit(0)
    """)


def write_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def children(pid):
    """The pids of pid's children, as Linux lists them."""
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(c) for c in f.read().split()]


def name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def running(pid):
    """Whether process pid exists and has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_for(predicate, what, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("gave up waiting for " + what)


class RunScript(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.out = os.path.join(self.dir, "out")
        self.stub = os.path.join(self.dir, "stub-desktop")
        write_executable(self.stub, STUB_PROGRAM)
        self.caller = os.path.join(self.dir, "my music")
        os.mkdir(self.caller)

    def tearDown(self):
        self.tmp.cleanup()

    def env(self, display, **extra):
        env = dict(os.environ, NIVRA_RUN_PROGRAM=self.stub, STUB_OUT=self.out, **extra)
        env.pop("DISPLAY", None)
        if display:
            env["DISPLAY"] = display
        return env

    def lines(self):
        if not os.path.exists(self.out):
            return []
        with open(self.out) as f:
            return f.read().splitlines()

    def start(self, args, display=None, start_new_session=False, **extra):
        return subprocess.Popen([RUN] + args, cwd=self.caller, env=self.env(display, **extra),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=start_new_session)

    def test_runs_in_the_callers_folder_with_the_arguments_as_given(self):
        cases = [
            (["my song.mid", "--theme", "neon"], ["my song.mid", "--theme", "neon"]),
            ([], [os.path.join(REPO, "assets", "demo.mid")]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                if os.path.exists(self.out):
                    os.remove(self.out)
                p = subprocess.run([RUN] + args, cwd=self.caller, env=self.env(":0", STUB_EXIT="3"),
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, 3, p.stderr)
                lines = self.lines()
                self.assertIn("cwd " + self.caller, lines)
                self.assertIn("display :0", lines)
                self.assertEqual([l[4:] for l in lines if l.startswith("arg ")], expected)

    def test_own_x_server_reports_its_display_and_signals_close_the_program_first(self):
        # Sent to the script alone, or to its whole group as a terminal's Ctrl+C
        # or `timeout` does: either way the program is asked to close once.
        cases = [(sig, False) for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)]
        cases += [(sig, True) for sig in (signal.SIGINT, signal.SIGTERM)]
        for sig, group in cases:
            with self.subTest(signal=sig.name, group=group):
                if os.path.exists(self.out):
                    os.remove(self.out)
                p = self.start(["a.mid"], start_new_session=True)
                server = None
                try:
                    wait_for(lambda: "ready" in self.lines(), "the stub program")
                    display = [l for l in self.lines() if l.startswith("display ")][0][len("display "):]
                    self.assertRegex(display, r"^:\d+$")
                    # The server itself: once it has gone, another test's server
                    # may take the same display number and socket.
                    servers = [c for c in children(p.pid) if name(c) == "Xvfb"]
                    self.assertEqual(len(servers), 1)
                    server = servers[0]
                    if group:
                        os.killpg(p.pid, sig)
                    else:
                        p.send_signal(sig)
                    out, err = p.communicate(timeout=30)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                        if server and running(server):  # in a session of its own: the kill missed it
                            os.kill(server, signal.SIGKILL)
                self.assertEqual(p.returncode, 0, err)
                self.assertIn("Xvfb " + display, out)
                # The program was asked to close the normal way, once, and the X
                # server was gone by the time the script ended.
                self.assertEqual([l for l in self.lines() if l.startswith("signal ")], ["signal SIGTERM"])
                self.assertFalse(running(server))

    def test_an_x_server_that_reports_nothing_ends_the_script_with_a_message(self):
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        write_executable(os.path.join(bin_dir, "Xvfb"), "#!/bin/sh\nexit 1\n")
        env = self.env(None)
        env["PATH"] = bin_dir + os.pathsep + env["PATH"]
        p = subprocess.run([RUN], cwd=self.caller, env=env, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("reported no display", p.stderr)
        self.assertEqual(self.lines(), [])


class DepsScript(unittest.TestCase):
    def run_deps(self, states):
        """states: package -> dpkg status; a package not listed is unknown to dpkg."""
        with tempfile.TemporaryDirectory() as d:
            calls = os.path.join(d, "calls")
            table = os.path.join(d, "states")
            with open(table, "w") as f:
                for name, state in states.items():
                    f.write(f"{name}\t{state}\n")
            write_executable(os.path.join(d, "dpkg-query"), textwrap.dedent(f"""\
                #!/bin/bash
                echo dpkg-query >> {calls}
                status=0
                for a in "$@"; do
                  case "$a" in -*) continue;; esac
                  line=$(grep -P "^\\Q$a\\E\\t" {table}) || {{ echo "no packages found matching $a" >&2; status=1; continue; }}
                  printf '%s\\n' "$line"
                done
                exit $status
                """))
            write_executable(os.path.join(d, "apt-get"), f"#!/bin/sh\necho apt-get \"$@\" >> {calls}\n")
            env = dict(os.environ, PATH=d + os.pathsep + os.environ["PATH"])
            p = subprocess.run([DEPS], env=env, capture_output=True, text=True, timeout=60)
            with open(calls) as f:
                return p, f.read().splitlines()

    def packages(self):
        with open(DEPS) as f:
            text = f.read()
        body = text[text.index("packages=(") + len("packages=("):text.index(")", text.index("packages=("))]
        return body.split()

    def test_one_query_for_the_whole_list(self):
        everything = {p: "install ok installed" for p in self.packages()}
        p, calls = self.run_deps(everything)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(calls, ["dpkg-query"])

    def test_a_package_not_fully_installed_counts_as_missing(self):
        names = self.packages()
        for state in ("deinstall ok config-files", "install ok unpacked", None):
            with self.subTest(state=state):
                states = {p: "install ok installed" for p in names}
                if state is None:
                    del states[names[1]]
                else:
                    states[names[1]] = state
                p, calls = self.run_deps(states)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(calls[0], "dpkg-query")
                self.assertEqual(calls.count("dpkg-query"), 1)
                self.assertIn("deps: installing " + names[1], p.stdout)
                self.assertTrue(any(c.startswith("apt-get") and " install " in c for c in calls), calls)


if __name__ == "__main__":
    unittest.main()
