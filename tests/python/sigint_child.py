"""Ctrl-C sent to a child interpreter once it says, on stderr, that its long
native call has started."""
import os
import signal
import subprocess
import sys

import pytest


def interrupt_child(script, args, marker, env=None, timeout=300):
    """Runs `script` with `args`, sends SIGINT after the stderr line that
    starts with `marker`, and returns the return code, stdout and stderr.
    The timeout is a hang guard only: the call must outlast it unstopped."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(env or {}))
    child = subprocess.Popen([sys.executable, "-c", script, *args], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        for line in child.stderr:
            seen.append(line)
            if line.startswith(marker):
                break
        else:
            out, _ = child.communicate(timeout=60)
            pytest.fail(f"the child never said {marker!r}: {out}{''.join(seen)}")
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, out, "".join(seen) + err
