"""The unified image's .splash bitmap on a ramfb screen: mirvane-stub draws it centred on
a cleared screen and the boot goes on through tovak to the probe; a bitmap the stub
refuses does not stop the boot either. The screen is read through a QMP socket of the
case's own with screendump, polled while the guest runs (the picture stays in the
framebuffer after the stub, as nothing else draws over its middle)."""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

WIDTH, HEIGHT = 61, 40  # 61 × 3 bytes: each stored row takes one byte of padding
# Quadrants of the picture as (red, green, blue).
TOP_LEFT, TOP_RIGHT = (0xE0, 0x20, 0x10), (0x10, 0xD0, 0x30)
BOTTOM_LEFT, BOTTOM_RIGHT = (0x20, 0x30, 0xF0), (0xF8, 0xF8, 0xF8)
BLACK = (0, 0, 0)


def quadrant(x, y):
    if y < HEIGHT // 2:
        return TOP_LEFT if x < WIDTH // 2 else TOP_RIGHT
    return BOTTOM_LEFT if x < WIDTH // 2 else BOTTOM_RIGHT


def bitmap():
    """A 24-bit BMP with a 40-byte header, rows stored bottom line first."""
    row_size = (WIDTH * 24 + 31) // 32 * 4
    rows = b""
    for y in reversed(range(HEIGHT)):
        row = b"".join(bytes((b, g, r)) for r, g, b in (quadrant(x, y) for x in range(WIDTH)))
        rows += row + b"\0" * (row_size - len(row))
    offset = 14 + 40
    header = struct.pack("<2sIHHI", b"BM", offset + len(rows), 0, 0, offset)
    info = struct.pack("<IIIHHIIIIII", 40, WIDTH, HEIGHT, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return header + info + rows


def read_ppm(path):
    """(width, height, rgb bytes) of a binary PPM as QEMU's screendump writes it."""
    data = path.read_bytes()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"not an 8-bit P6 picture: {fields}")
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos + 1:pos + 1 + width * height * 3]


class Screen:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def origin(self):
        return (self.width - WIDTH) // 2, (self.height - HEIGHT) // 2

    def shows_picture(self):
        x0, y0 = self.origin()
        return all(self.at(x0 + x, y0 + y) == quadrant(x, y)
                   for x, y in ((0, 0), (WIDTH - 1, 0), (0, HEIGHT - 1), (WIDTH - 1, HEIGHT - 1)))


class ScreenGrabber:
    """Takes screendumps through a QMP socket until one shows the picture or QEMU ends."""

    def __init__(self, workdir):
        self.socket_path = str(workdir / "grab.sock")
        self.dump = workdir / "screen.ppm"
        self.screen = None   # the first Screen that showed the picture
        self.last = None     # the latest Screen taken
        self.dumps = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def qemu_args(self):
        return ["-qmp", f"unix:{self.socket_path},server=on,wait=off"]

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)

    def _connect(self):
        while not self._stop.is_set():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.socket_path)
                s.settimeout(5)
                return s
            except (FileNotFoundError, ConnectionRefusedError):
                s.close()
                time.sleep(0.01)
        return None

    @staticmethod
    def _command(stream, command):
        stream.write(json.dumps(command).encode() + b"\n")
        stream.flush()
        while True:
            line = stream.readline()
            if not line:
                raise ConnectionError("QMP closed")
            reply = json.loads(line)
            if "return" in reply or "error" in reply:
                return reply

    def _run(self):
        s = self._connect()
        if s is None:
            return
        try:
            stream = s.makefile("rwb")
            stream.readline()  # the greeting
            self._command(stream, {"execute": "qmp_capabilities"})
            while not self._stop.is_set():
                reply = self._command(stream, {"execute": "screendump", "arguments": {"filename": str(self.dump)}})
                if "error" in reply:
                    time.sleep(0.01)  # no display surface yet
                    continue
                self.dumps += 1
                self.last = Screen(*read_ppm(self.dump))
                if self.last.shows_picture():
                    self.screen = self.last
                    return
        except (OSError, ConnectionError, ValueError):
            return  # QEMU ended
        finally:
            s.close()


INITRD_SIZE = 16 << 20


def unified_image(tools, workdir, splash):
    path = workdir / "splash.bmp"
    path.write_bytes(splash)
    # A large initrd keeps the picture on screen longer: after the splash the stub combines
    # it and tovak pulls it, so the screendumps have more than a moment to catch the picture.
    initrd = workdir / "initrd.bin"
    initrd.write_bytes(bytes(INITRD_SIZE))
    out = workdir / "unified.efi"
    subprocess.run([str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(out),
                    "--section", ".osrel=ID=demo\n", "--section", ".cmdline=console=ttyAMA0",
                    "--section", f".splash=@{path}", "--section", f".initrd=@{initrd}",
                    "--section", f".tovak=@{tools.build / 'tovak-probe.efi'}"],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return out


def boot_with_splash(tools, name, splash):
    workdir = tools.tmpdir() / name
    workdir.mkdir(parents=True, exist_ok=True)
    image = unified_image(tools, workdir, splash)
    with ScreenGrabber(workdir) as grabber:
        r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": image}, gop="ramfb", extra=grabber.qemu_args(), timeout=120)
    boot.check(r.probe is not None and r.probe.complete, "the probe did not run", r)
    boot.check(r.probe.chosen.get("bootargs") == b"console=ttyAMA0\0", "the kernel did not get .cmdline", r)
    return r, grabber


@boot.scenario
def splash_is_drawn_centred_and_the_boot_goes_on(tools):
    r, grabber = boot_with_splash(tools, "drawn", bitmap())
    screen = grabber.screen
    boot.check(screen is not None, f"no screendump of {grabber.dumps} showed the picture", r)
    x0, y0 = screen.origin()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            boot.check(screen.at(x0 + x, y0 + y) == quadrant(x, y),
                       f"picture pixel {x},{y} is {screen.at(x0 + x, y0 + y)}, not {quadrant(x, y)}", r)
    # Around the picture the screen is the cleared black background.
    for x, y in ((x0 - 1, y0), (x0 + WIDTH, y0), (x0, y0 - 1), (x0, y0 + HEIGHT),
                 (screen.width - 1, screen.height - 1), (0, screen.height - 1)):
        boot.check(screen.at(x, y) == BLACK, f"background at {x},{y} is {screen.at(x, y)}", r)


@boot.scenario
def refused_splash_does_not_stop_the_boot(tools):
    broken = bytearray(bitmap())
    broken[2:6] = struct.pack("<I", len(broken) - 1)  # a file size one byte short of the section
    r, grabber = boot_with_splash(tools, "refused", bytes(broken))
    boot.check(grabber.screen is None, "a refused bitmap was drawn", r)


if __name__ == "__main__":
    boot.main()
