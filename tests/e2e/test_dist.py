"""What an installation holds besides the programs: the generated manual
pages pass groff's and mandoc's checks, and `cmake --install` puts the
programs, pages and completion scripts where man and the shells look."""

import os
import shutil
import subprocess
import tempfile
import unittest

from admin_support import MELDRUNCTL

BUILD = os.path.dirname(os.path.dirname(MELDRUNCTL))
PAGES = [os.path.join(BUILD, "dist", "man", p + ".1") for p in ("meldrunctl", "cindral")]


class Dist(unittest.TestCase):
    def setUp(self):
        if not all(os.path.exists(p) for p in PAGES):
            self.skipTest("manual pages not built")

    def test_pages_are_clean(self):
        for page in PAGES:
            with self.subTest(page=os.path.basename(page), check="groff -ww"):
                p = subprocess.run(["groff", "-ww", "-z", "-man", page], capture_output=True, text=True)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
            if shutil.which("mandoc"):
                with self.subTest(page=os.path.basename(page), check="mandoc -T lint"):
                    p = subprocess.run(["mandoc", "-T", "lint", page], capture_output=True, text=True)
                    self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))
            with self.subTest(page=os.path.basename(page), check="content"):
                text = open(page).read()
                self.assertNotIn("@", text.replace("\\(at", ""), "a mark left unfilled")
                self.assertIn(".SH ENVIRONMENT", text)

    def test_install(self):
        prefix = tempfile.mkdtemp(prefix="meldrun-install-")
        self.addCleanup(shutil.rmtree, prefix)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        want = ["bin/meldrunctl", "bin/cindral",
                "share/man/man1/meldrunctl.1.gz", "share/man/man1/cindral.1.gz",
                "share/bash-completion/completions/meldrunctl",
                "share/bash-completion/completions/cindral",
                "share/zsh/vendor-completions/_meldrunctl", "share/zsh/vendor-completions/_cindral",
                "share/fish/vendor_completions.d/meldrunctl.fish",
                "share/fish/vendor_completions.d/cindral.fish"]
        got = sorted(os.path.relpath(os.path.join(d, f), prefix)
                     for d, _, files in os.walk(prefix) for f in files)
        self.assertEqual(got, sorted(want))
        if shutil.which("man"):
            for page in ("meldrunctl", "cindral"):
                p = subprocess.run(["man", "-w", "-M", os.path.join(prefix, "share", "man"), page],
                                   capture_output=True, text=True)
                self.assertEqual(p.stdout.strip(),
                                 os.path.join(prefix, "share", "man", "man1", page + ".1.gz"))


if __name__ == "__main__":
    unittest.main()
