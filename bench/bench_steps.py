"""Per-step breakdown of the full road's fixed cost (unified image → tovak → kernel, the
1 MiB probe kernel, TPM and RNG attached), by sampling.

QEMU runs with its gdb stub and no breakpoint in the sampled boots (a breakpoint makes
QEMU run the code around it one instruction at a time, which would distort the figures).
Every half millisecond the guest is interrupted, its pc, link register and chain of frame
records (x29) are read, and it runs on; the host time it ran before a sample is the time
that sample stands for. A sample counts for the innermost step function of mirvane-stub
or tovak on its stack, else for the innermost function of either image ("other <name>":
the frame chain often ends in firmware code, so most samples land there, the firmware
service they called counted for its caller). Addresses come from the link maps;
mirvane-stub's base is the one the launcher reports, tovak's the entry address that
mirvane-stub passes to its kernel entry call, read at a breakpoint in a calibration boot
of the same disk (the firmware places both the same way every time). The disk and the
variable store are kept from boot to boot, and a first boot (which places the images
differently) and the two calibration boots come first, so the sampled boots are
every-day boots, not a machine's first. The stops slow the
guest down (its timer runs on while it is stopped), so the figures tell where the time
goes relative to each other, not the boot's own length; "StartImage to kernel" is the
probe's total in the sampled boots, for scale. Rows are medians over the rounds. Reports
only.

  python3 bench/bench_steps.py --build <build dir> [--rounds N]   (or through bench/run.py)
"""
import bisect
import pathlib
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import benchlib  # noqa: E402
from benchlib import boot  # noqa: E402

IMAGE = "image.efi"
DEFAULT_ROUNDS = 5
INTERVAL = 0.0005
MAX_FRAMES = 24
PC, FP, LR = 32, 29, 30

# The steps of the two main flows, in flow order: a sample counts for the innermost of
# these on its stack. C++ names are matched as "?<name>@<namespace>@@".
STUB_STEPS = (
    "stub_entry", "log_set_max_level_from_smbios", "process_arguments", "pe_section_table_from_base",
    "pe_locate_profile_sections", "tpm_log_ipl_event", "tpm_log_tagged_event", "graphics_splash",
    "refresh_random_seed", "prepare_boot_secret", "settle_command_line", "load_addons", "image_extra_dir",
    "cmdline_append_smbios_extra", "cmdline_append_console", "export_common_variables", "export_stub_variables",
    "measure_smbios", "devicetree_install_from_memory", "acquire_previous_initrd", "generate_sidecar_initrds",
    "generate_embedded_initrds", "lookup_embedded_initrds", "export_stub_pcr_variables", "combine_initrds",
    "tovak_exec", "kernel_entry_call")
TOVAK_STEPS = (
    "zimg_entry", "get_cmdline", "zimg_boot", "alloc_random_slot", "zimg_decompress_payload", "ZSTD_initStaticDCtx",
    "ZSTD_decompressDCtx", "flush_image_caches", "stub_main", "check_vamap_quirk", "display_info_create",
    "eventlog_locate", "initrd_load_and_publish", "install_random_seed", "handoff_to_kernel",
    "exit_boot_with_new_fdt", "alloc_runtime_map", "secure_boot_mode", "build_fdt", "exit_boot_services_with_map",
    "fetch_memory_map", "enter_kernel")
MAP_LINE = re.compile(r"^\s*[0-9a-f]{4}:[0-9a-f]{8}\s+(\S+)\s+([0-9a-f]{16})\s+\S+\.obj", re.I)
MAP_BASE = re.compile(r"Preferred load address is ([0-9a-f]+)", re.I)
NAME = re.compile(r"^\?([A-Za-z_0-9]+)@")


class Symbols:
    """The code symbols of one image from its link map: address → function name."""

    def __init__(self, path, component):
        text = pathlib.Path(path).read_text(errors="replace")
        base = int(MAP_BASE.search(text).group(1), 16)
        pairs = set()
        for line in text.splitlines():
            m = MAP_LINE.match(line)
            if m and not m.group(1).startswith(("??_C@", "__imp_", "$")):
                n = NAME.match(m.group(1))
                pairs.add((int(m.group(2), 16) - base, n.group(1) if n else m.group(1)))
        self.component = component
        self.entries = sorted(pairs)
        self.rvas = [r for r, _ in self.entries]
        self.base = None
        self.size = self.entries[-1][0] + 0x1000 if self.entries else 0

    def rva(self, name):
        return next(r for r, n in self.entries if n == name)

    def lookup(self, address):
        if self.base is None or not self.base <= address < self.base + self.size:
            return None
        i = bisect.bisect_right(self.rvas, address - self.base) - 1
        return self.entries[i][1] if i >= 0 else None


class Gdb:
    """The few remote-protocol requests this needs: break, interrupt, registers, memory."""

    def __init__(self, port, timeout=120):
        deadline = time.monotonic() + 30
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""
        self.ack = b""  # the acknowledgement of the last packet, sent with the next request

    def send(self, data):
        self.sock.sendall(self.ack + b"$" + data.encode() + b"#" + f"{sum(data.encode()) & 0xff:02x}".encode())
        self.ack = b""

    def packet(self):
        """The next packet's text, or None when QEMU went away."""
        while True:
            start = self.buf.find(b"$")
            end = self.buf.find(b"#", start) if start >= 0 else -1
            if start >= 0 and end >= 0 and len(self.buf) >= end + 3:
                data = self.buf[start + 1:end].decode(errors="replace")
                self.buf = self.buf[end + 3:]
                self.ack = b"+"
                return data
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return None
            if not chunk:
                return None
            self.buf += chunk

    def request(self, data):
        self.send(data)
        return self.packet()

    def interrupt(self):
        self.sock.sendall(self.ack + b"\x03")
        self.ack = b""

    def registers(self):
        """x0..x30, sp, pc from the 'g' reply: 16 hex digits each."""
        raw = self.request("g") or ""
        return [int.from_bytes(bytes.fromhex(raw[i * 16:i * 16 + 16]), "little") for i in range(33)]

    def read_u64s(self, address, count):
        raw = self.request(f"m{address:x},{count * 8:x}") or ""
        if raw.startswith("E") or len(raw) < count * 16:
            return None
        return [int.from_bytes(bytes.fromhex(raw[i * 16:i * 16 + 16]), "little") for i in range(count)]


def stack(gdb):
    """[pc, return addresses...] of the stopped guest, innermost first."""
    regs = gdb.registers()
    frames = [regs[PC], regs[LR]]
    fp = regs[FP]
    for _ in range(MAX_FRAMES):
        if not fp or fp & 7:
            break
        record = gdb.read_u64s(fp, 2)
        if not record or record[0] <= fp:
            break
        fp, ret = record
        frames.append(ret)
    return frames


def attribute(frames, images, steps):
    """The step (component, name) a sample counts for, or None outside both images."""
    names = []
    for a in frames:
        for img in images:
            name = img.lookup(a)
            if name:
                names.append((img.component, name))
    for key in names:
        if key in steps:
            return key
    return (names[0][0], "other " + names[0][1]) if names else None


def calibrate_tovak_base(disk, vars_store, stub, tovak):
    """tovak's base in the full road: a breakpoint at mirvane-stub's kernel entry call."""
    port = free_port()
    found = {}

    def follow():
        gdb = Gdb(port)
        gdb.request(f"Z0,{stub.base + stub.rva('kernel_entry_call'):x},4")
        gdb.send("c")
        reply = gdb.packet()
        if reply and reply.startswith(("T", "S")):
            found["entry"] = gdb.registers()[0]
            gdb.request(f"z0,{stub.base + stub.rva('kernel_entry_call'):x},4")
        gdb.send("c")

    t = threading.Thread(target=follow, daemon=True)
    t.start()
    boot.run(disk=disk, vars_store=vars_store, tpm=True, rng=True, timeout=300,
             extra=["-S", "-gdb", f"tcp:127.0.0.1:{port}"])
    t.join(timeout=10)
    return found["entry"] - tovak.rva("zimg_entry") if "entry" in found else None


def sample_boot(disk, vars_store, images, steps):
    """({step: guest ms}, the probe's StartImage-to-kernel ms) of one sampled boot."""
    port = free_port()
    spent = {}

    def follow():
        gdb = Gdb(port)
        while True:
            gdb.send("c")
            began = time.monotonic()
            time.sleep(INTERVAL)
            gdb.interrupt()
            reply = gdb.packet()
            ran = time.monotonic() - began
            if reply is None or not reply.startswith(("T", "S")):
                return
            key = attribute(stack(gdb), images, steps)
            if key is not None:
                spent[key] = spent.get(key, 0.0) + ran * 1000.0

    t = threading.Thread(target=follow, daemon=True)
    t.start()
    r = boot.run(disk=disk, vars_store=vars_store, tpm=True, rng=True, timeout=600,
                 extra=["-S", "-gdb", f"tcp:127.0.0.1:{port}"])
    t.join(timeout=10)
    return spent, probe_total(r)


def probe_total(r):
    report = r.probe
    if report is None or "entry-counter" not in report.values or not report.int("launch-counter"):
        return None
    return (report.int("entry-counter") - report.int("launch-counter")) * 1000.0 / report.int("counter-frequency")


def image(ctx, work):
    out = work / "full-1m.efi"
    subprocess.run([str(ctx.build / "tools" / "mvimage"), "--stub", str(ctx.build / "mirvane-stub.efi"), "--out",
                    str(out), "--section", ".osrel=ID=bench\n", "--section", ".cmdline=console=ttyAMA0",
                    "--section", f".tovak=@{ctx.build / 'bench-tovak-probe-1m.efi'}"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(ctx):
    ctx.build_targets("bench-boot")
    rounds = ctx.round_count(DEFAULT_ROUNDS)
    tools = boot.Tools(ctx.build, ctx.source)
    stub = Symbols(ctx.build / "mirvane-stub.map", "mirvane-stub")
    tovak = Symbols(ctx.build / "bench" / "boot" / "bench-tovak-probe-1m.map", "tovak")
    steps = [("mirvane-stub", s) for s in STUB_STEPS] + [("tovak", s) for s in TOVAK_STEPS]
    samples, totals = {}, []
    with tempfile.TemporaryDirectory(prefix="bench-steps-") as tmp:
        work = pathlib.Path(tmp)
        disk = boot.build_disk(work / "disk.img", esp={IMAGE: image(ctx, work), "EFI/BOOT/BOOTAA64.EFI":
                                                       tools.efi("launcher"),
                                                       "launch.txt": boot.launch_text("\\" + IMAGE, None)})
        vars_store = work / "vars.fd"
        # The first boot makes the seed file, the mixin and the persistent variables, and
        # places the images differently from every later boot: not used.
        boot.run(disk=disk, vars_store=vars_store, tpm=True, rng=True, timeout=300)
        base = boot.run(disk=disk, vars_store=vars_store, tpm=True, rng=True, timeout=300).fields("LAUNCH").get("image-base")
        if base is None:
            return [benchlib.Row("steps", None, "", note="the launcher reported no image base")]
        stub.base = int(base, 0)
        tovak.base = calibrate_tovak_base(disk, vars_store, stub, tovak)
        if tovak.base is None:
            return [benchlib.Row("steps", None, "", note="no kernel entry call seen")]
        for i in range(rounds):
            spent, total = sample_boot(disk, vars_store, [stub, tovak], set(steps))
            for k, v in spent.items():
                samples.setdefault(k, [0.0] * rounds)[i] = v
            if total is not None:
                totals.append(total)
    known = [k for k in steps if k in samples]
    others = sorted((k for k in samples if k not in steps), key=lambda k: -statistics.median(samples[k]))
    rows = [benchlib.Row(f"step {c} {n}", statistics.median(samples[(c, n)]), "ms", note=f"median of {rounds}")
            for c, n in known + others if statistics.median(samples[(c, n)]) >= 0.05]
    for component in ("mirvane-stub", "tovak"):
        per_boot = [sum(v[i] for k, v in samples.items() if k[0] == component) for i in range(rounds)]
        rows.append(benchlib.Row(f"steps {component} total", statistics.median(per_boot), "ms",
                                 note="sampled time in its code and what it called"))
    if totals:
        rows.append(benchlib.Row("steps StartImage to kernel", statistics.median(totals), "ms",
                                 note="the probe's total in the sampled boots"))
    return rows


if __name__ == "__main__":
    import argparse
    import run as runner  # noqa: E402

    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int)
    a = ap.parse_args()
    c = benchlib.Context(build=pathlib.Path(a.build).resolve(), source=HERE.parent, rounds=a.rounds)
    print(runner.table(run(c)))
