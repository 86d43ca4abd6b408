"""Child processes of a run (QEMU, swtpm): started so that they never outlive it."""
import ctypes
import os
import signal
import subprocess

PR_SET_PDEATHSIG = 1
# Looked up here, before any fork: the child of a threaded parent must not load anything.
_prctl = ctypes.CDLL(None, use_errno=True).prctl


def die_with_parent():
    """preexec_fn: the child gets SIGKILL when the thread that started it goes away, so
    no QEMU or swtpm outlives a harness that was itself killed (a ctest timeout)."""
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def start(cmd, **kwargs):
    """Popen in a session of its own, killed with its parent."""
    return subprocess.Popen(cmd, start_new_session=True, preexec_fn=die_with_parent, **kwargs)


def kill(proc):
    """SIGKILL to the child's process group, then reap it."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
