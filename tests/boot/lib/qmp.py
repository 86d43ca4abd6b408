"""A minimal QMP client: QEMU's machine protocol on a unix socket, used to learn that
the guest shut down while QEMU runs with -no-shutdown (so that the TPM keeps its state
until the harness has read it)."""
import json
import socket
import time


class Qmp:
    def __init__(self, path):
        self.path = path
        self.sock = None
        self.buf = b""
        self.events = []
        self.shutdown_reason = None  # QEMU's reason of the first SHUTDOWN ("guest-shutdown", "guest-reset", ...)

    def args(self):
        return ["-qmp", f"unix:{self.path},server=on,wait=off"]

    def connect(self, proc, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                s.close()
                if proc.poll() is not None or time.monotonic() > deadline:
                    return False
                time.sleep(0.02)
        s.settimeout(5)
        self.sock = s
        self._read_message()  # the greeting
        s.sendall(b'{"execute": "qmp_capabilities"}\n')
        while "return" not in self._read_message():
            pass
        s.setblocking(False)
        return True

    def _read_message(self):
        while b"\n" not in self.buf:
            part = self.sock.recv(4096)
            if not part:
                raise ConnectionError("QMP closed")
            self.buf += part
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def poll_shutdown(self):
        """True once QEMU reported a SHUTDOWN event (non-blocking)."""
        if self.sock is None:
            return False
        try:
            while True:
                part = self.sock.recv(4096)
                if not part:
                    break
                self.buf += part
        except BlockingIOError:
            pass
        except OSError:
            return False
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            try:
                message = json.loads(line)
            except ValueError:
                continue
            self.events.append(message.get("event"))
            if message.get("event") == "SHUTDOWN" and self.shutdown_reason is None:
                self.shutdown_reason = message.get("data", {}).get("reason")
        return "SHUTDOWN" in self.events

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None
