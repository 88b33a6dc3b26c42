"""Ending the testbed processes the end-to-end tests start."""

import signal
import subprocess


def stop_process(proc, grace=10):
    """Asks proc to end (SIGTERM) and waits for it; kills it when it is
    still there after grace seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
