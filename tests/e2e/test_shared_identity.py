"""meldrunctl and cindral share one client identity: enrolled by
meldrunctl with no -state-dir, in a fresh home and working directory with
no CINDRAL_STATE_DIR, it serves meldrunctl workstations and cindral list
--target through the testbed mesh alike."""

import os
import subprocess
import tempfile
import shutil
import unittest

from cindral_support import CINDRAL, SESSIOND, Sessiond
from mesh_support import MeshTestCase, run
from test_cindral_control import FAKES


class SharedIdentity(MeshTestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(SESSIOND, os.X_OK):
            raise unittest.SkipTest("testbed sessiond not built")
        cls.daemon = Sessiond("-fake", FAKES[0]).__enter__()
        cls.MESH_ARGS = ("-agent", "alice/ws1,shell=sessiond:" + cls.daemon.sock)
        try:
            super().setUpClass()
        except BaseException:
            cls.daemon.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.daemon.__exit__(None, None, None)

    def test_enroll_then_cindral_list(self):
        home = os.path.join(self.tmp, "home")
        cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(home)
        os.makedirs(cwd)
        env = {k: v for k, v in os.environ.items() if not k.startswith("CINDRAL_")}
        env.update(self.env(HOME=home))
        def meldrunctl(*args):
            p = subprocess.run([os.path.join(os.path.dirname(CINDRAL), "meldrunctl")] + list(args),
                               env=env, cwd=cwd, capture_output=True, text=True, timeout=60)
            return p.returncode, p.stdout, p.stderr
        # Before enrolment the error names the directory it looked in.
        code, out, err = meldrunctl("workstations")
        self.assertEqual(code, 1)
        self.assertIn(os.path.join(home, ".config", "cindral"), err)

        code, out, err = meldrunctl("client", "enroll", "-token", self.mesh.client_token(),
                                    "-console", self.mesh.control_addr, "-ca", self.mesh.ca_file)
        state = os.path.join(home, ".config", "cindral")
        self.assertEqual((code, err), (0, 'enrolled client "term"; certificate saved in %s\n' % state))
        self.assertFalse(os.path.exists(os.path.join(cwd, "cindral-client-state")))
        code, out, err = meldrunctl("workstations", "-json")
        self.assertEqual((code, err), (0, ""))
        self.assertIn('"target":"alice/ws1/shell"', out)

        p = subprocess.run([CINDRAL, "list", "--target", "alice/ws1/shell", "--json"], env=env,
                           cwd=cwd, capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertIn('"name":', p.stdout)


if __name__ == "__main__":
    unittest.main()
