#!/usr/bin/python3
"""Tests of scripts/check-architecture against small pages over a scratch tree."""
import os
import subprocess
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-architecture")

SOURCE = """\
namespace desktop {
bool App::open_file(const fs::path& path, Instant now) { return true; }
void App::close_file(Instant now) {
    if (open_file(path, now)) {
        send(path);
    }
}
}
namespace render::painter {
std::vector<Instance>& Painter::build(const Scene& scene) { return quads_; }
}
struct Channel::Input {
    std::optional<Error> run(const Stop& stop) const
        -> std::optional<Error> {
        return std::nullopt;
    }
};
int parse(std::string_view text) { return 0; }
void declared_only(int x);
"""

HARNESS = """\
class Run:
    def wait_for(self, pattern):
        return pattern
"""


def scratch_tree(root):
    os.makedirs(os.path.join(root, "src", "panel"))
    with open(os.path.join(root, "src", "a.cpp"), "w") as f:
        f.write(SOURCE)
    with open(os.path.join(root, "src", "harness.py"), "w") as f:
        f.write(HARNESS)
    open(os.path.join(root, "src", "panel", "card_file.cpp"), "w").close()


def run_check(root, page_text):
    page = os.path.join(root, "page.md")
    with open(page, "w") as f:
        f.write(page_text)
    return subprocess.run([CHECK, page, root], capture_output=True, text=True)


class CheckArchitecture(unittest.TestCase):
    def assert_verdict(self, r, problem):
        """Passes with no problem expected; else fails naming it."""
        if problem is None:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        else:
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn(problem, r.stdout)

    def test_pages(self):
        head = "A page.\n"
        cases = [
            ("named files, folders, globs and functions", head + "`src/a.cpp`, `src/panel/`, `src/panel/card_*.cpp`, "
             "`App::open_file@src/a.cpp`, `render::painter::Painter::build@src/a.cpp`, `parse@src/a.cpp`, "
             "`Channel::Input::run@src/a.cpp`, `Run.wait_for@src/harness.py`, "
             "`settings.toml`, `~/.config/nivra`, `$XDG_CONFIG_HOME/nivra`, `src/panel/panel_card_<name>.cpp`", None),
            ("a missing file", head + "`src/b.cpp`", "src/b.cpp: no such file or folder"),
            ("a glob matching nothing", head + "`src/panel/bar_*.cpp`", "src/panel/bar_*.cpp: no such file"),
            ("a function not in its file", head + "`App::save@src/a.cpp`", "src/a.cpp defines no App::save"),
            ("a member under another class", head + "`Scene::build@src/a.cpp`", "defines no Scene::build"),
            ("a name only mentioned, never called", head + "`open@src/a.cpp`", "defines no open"),
            ("a call is no definition", head + "`send@src/a.cpp`", "defines no send"),
            ("a declaration is no definition", head + "`declared_only@src/a.cpp`", "defines no declared_only"),
            ("a method of another Python class", head + "`Harness.wait_for@src/harness.py`",
             "defines no Harness.wait_for"),
            ("a function in a missing file", head + "`parse@src/c.cpp`", "no file src/c.cpp"),
            ("a name outside backquotes", head + "then App::open_file@src/a.cpp runs",
             "App::open_file@src/a.cpp: written outside backquotes"),
            ("a path outside backquotes", head + "see src/a.cpp and apps/desktop/src/",
             "apps/desktop/src/: written outside backquotes"),
        ]
        with tempfile.TemporaryDirectory() as root:
            scratch_tree(root)
            for name, text, problem in cases:
                with self.subTest(name):
                    self.assert_verdict(run_check(root, text), problem)


if __name__ == "__main__":
    unittest.main()
