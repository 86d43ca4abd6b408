"""One QEMU boot of an AArch64 virt machine on Debian's AAVMF; see the package doc."""
import codecs
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

from . import disk as disk_mod
from . import probe as probe_mod
from . import proc as proc_mod
from . import qmp as qmp_mod
from . import tpm as tpm_mod

AAVMF = pathlib.Path("/usr/share/AAVMF")
FIRMWARE = {
    False: (AAVMF / "AAVMF_CODE.fd", AAVMF / "AAVMF_VARS.fd"),
    True: (AAVMF / "AAVMF_CODE.snakeoil.fd", AAVMF / "AAVMF_VARS.snakeoil.fd"),
}
QEMU = "qemu-system-aarch64"
POLL = 0.05


ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


def plain(text):
    """The serial text without the firmware's terminal escape sequences."""
    return ANSI_ESCAPE.sub("", text)


class Result:
    """What one run left behind."""

    def __init__(self):
        self.serial = ""          # the whole serial console text (CR removed)
        self.exit_code = None     # QEMU's exit status (the probe's code), None if killed
        self.shutdown_reason = None  # with tpm=True: QEMU's reason when the guest shut down
        self.timed_out = False
        self.matched = None       # the re.Match of `until`, when it was seen
        self.pcrs = None          # {pcr: sha256 bytes} read from the TPM, with tpm=True
        self.tpm_started = None   # with tpm=True: False when the run ended before the firmware
                                  # started the TPM (no PCRs then)
        self.pcr_banks = {}       # {TPM_ALG_*: {pcr: bytes}} for every bank in pcr_banks
        self.workdir = None       # kept only with keep=True or MIRVANE_KEEP_BOOT=1
        self.command = []
        self.qemu_output = ""     # QEMU's own stdout/stderr

    @property
    def probe(self):
        """The probe's report parsed from the serial text (probe.Report)."""
        return probe_mod.parse(self.serial)

    def framed(self, tag):
        """Values of the lines "@@<tag> <value>" in the serial text, in order."""
        return re.findall(r"^@@" + re.escape(tag) + r" (.*)$", self.serial, re.M)

    def search(self, pattern):
        """The first match of pattern (multi-line) in the serial text, or None."""
        return re.search(pattern, self.serial, re.M)

    def fields(self, tag):
        """{key: value} of the lines "@@<tag> <key> <value>"; the first line of a key wins."""
        out = {}
        for line in self.framed(tag):
            key, _, value = line.partition(" ")
            out.setdefault(key, value.strip())
        return out

    def event_log(self):
        """The TCG2 event log the test loader printed ("@@EVLOG" lines), parsed; None
        when none was printed."""
        lines = self.framed("EVLOG")
        if not lines:
            return None
        return tpm_mod.parse_event_log(bytes.fromhex("".join(l.strip() for l in lines)))

    def __str__(self):
        return (f"exit={self.exit_code} timed_out={self.timed_out} matched={bool(self.matched)}\n"
                f"qemu: {self.qemu_output.strip()}\n"
                f"--- serial ---\n{self.serial}\n--- end ---")


def _workdir():
    base = os.environ.get("MIRVANE_BOOT_TMP") or None
    return pathlib.Path(tempfile.mkdtemp(prefix="mirvane-boot-", dir=base))


def _smbios_args(smbios):
    out = []
    for s in smbios or []:
        out += ["-smbios", s]
    return out


def qemu_command(workdir, disk, secure_boot=False, acpi=True, tpm=None, rng=False, gop=None,
                 smbios=None, disks=(), memory="1G", extra=(), vars_store=None):
    code, vars_template = FIRMWARE[bool(secure_boot)]
    vars_copy = pathlib.Path(vars_store) if vars_store else workdir / "vars.fd"
    if not vars_store or not vars_copy.exists():
        shutil.copyfile(vars_template, vars_copy)
    machine = "virt" if acpi else "virt,acpi=off"
    cmd = [QEMU, "-M", machine, "-cpu", "cortex-a57", "-m", memory,
           "-display", "none", "-monitor", "none", "-nic", "none",
           "-serial", f"file:{workdir / 'serial.log'}",
           "-boot", "menu=on,splash-time=0",
           "-semihosting-config", "enable=on,target=native",
           "-no-reboot",
           "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
           "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
    for i, d in enumerate([disk, *disks]):
        if d is None:
            continue
        cmd += ["-drive", f"if=none,id=disk{i},format=raw,file={d}",
                "-device", f"virtio-blk-pci,drive=disk{i},bootindex={i}"]
    if tpm is not None:
        cmd += tpm.qemu_args()
    if rng:
        cmd += ["-device", "virtio-rng-pci"]
    if gop == "ramfb":
        cmd += ["-device", "ramfb"]
    elif gop == "virtio":
        cmd += ["-device", "virtio-gpu-pci"]
    elif gop:
        raise ValueError(f"unknown gop kind {gop!r}")
    cmd += _smbios_args(smbios)
    cmd += list(extra)
    return cmd


def _read(path):
    try:
        return path.read_bytes().decode("utf-8", "replace").replace("\r", "")
    except FileNotFoundError:
        return ""


class _Echo:
    """Copies what the serial file gained since the last call to a callback, without the
    terminal escape sequences (an escape cut off at the end waits for its rest)."""

    def __init__(self, path, write):
        self.path = path
        self.write = write
        self.offset = 0
        self.decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self.held = ""

    def __call__(self, final=False):
        if self.write is None:
            return
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        self.offset += len(data)
        text = self.held + self.decoder.decode(data, final=final)
        cut = text.rfind("\x1b")
        if not final and cut >= 0 and len(text) - cut < 16 and not ANSI_ESCAPE.match(text, cut):
            text, self.held = text[:cut], text[cut:]
        else:
            self.held = ""
        text = plain(text).replace("\r", "")
        if text:
            self.write(text)


def _watch(proc, serial_path, until, timeout, grace, qmp=None, echo=None):
    """Waits for QEMU to end (or, with qmp, for the guest to shut down), for `until` on
    the serial console or for the timeout; returns (matched, timed_out, shut_down)."""
    echo = echo or (lambda final=False: None)
    try:
        return _wait(proc, serial_path, until, timeout, grace, qmp, echo)
    finally:
        echo(final=True)


def _wait(proc, serial_path, until, timeout, grace, qmp, echo):
    deadline = time.monotonic() + timeout
    pattern = re.compile(until, re.M) if until else None
    while proc.poll() is None:
        echo()
        if qmp is not None and qmp.poll_shutdown():
            m = pattern.search(_read(serial_path)) if pattern else None
            return m, False, True
        if pattern:
            m = pattern.search(_read(serial_path))
            if m:
                time.sleep(grace)  # let the rest of the line reach the file
                return pattern.search(_read(serial_path)), False, False
        if time.monotonic() > deadline:
            return None, True, False
        time.sleep(POLL)
    m = pattern.search(_read(serial_path)) if pattern else None
    return m, False, False


def run(esp=None, data=None, disk=None, disks=(), launch=None, load_options=None, tools=None,
        secure_boot=False, acpi=True, tpm=False, rng=False, gop=None, smbios=None,
        until=None, timeout=60, grace=0.3, keep=False, extra=(), pcr_banks=(tpm_mod.TPM_ALG_SHA256,),
        vars_store=None, console=None):
    """Boots once and returns a Result; see the package doc for the options."""
    workdir = _workdir()
    result = Result()
    swtpm = None
    proc = None
    try:
        esp = dict(esp or {})
        if launch is not None:
            if tools is None:
                raise ValueError("launch= needs tools= (the built test helpers)")
            esp["EFI/BOOT/BOOTAA64.EFI"] = tools.efi("launcher")
            esp["launch.txt"] = launch_text(launch, load_options)
        if disk is None:
            disk = disk_mod.build_disk(workdir / "disk.img", esp=esp, data=data)
        if tpm:
            swtpm = tpm_mod.Swtpm(str(workdir))
            swtpm.start()
        qmp = None
        if tpm:
            # A guest shutdown must not end QEMU: QEMU would shut the TPM down with it.
            qmp = qmp_mod.Qmp(str(workdir / "qmp.sock"))
            extra = [*extra, "-no-shutdown", *qmp.args()]
        cmd = qemu_command(workdir, disk, secure_boot=secure_boot, acpi=acpi, tpm=swtpm, rng=rng,
                           gop=gop, smbios=smbios, disks=disks, extra=extra, vars_store=vars_store)
        result.command = cmd
        log = open(workdir / "qemu.log", "wb")
        proc = proc_mod.start(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, cwd=workdir)
        log.close()
        if qmp is not None and not qmp.connect(proc):
            qmp = None
        echo = _Echo(workdir / "serial.log", console)
        result.matched, result.timed_out, shut_down = _watch(proc, workdir / "serial.log", until, timeout,
                                                             grace, qmp, echo)
        if qmp is not None:
            result.shutdown_reason = qmp.shutdown_reason
            qmp.close()
        if proc.poll() is None:
            proc_mod.kill(proc)   # killed, never shut down: swtpm keeps its PCRs
            if shut_down:
                result.exit_code = 0  # the guest powered off, as QEMU would have exited
        else:
            result.exit_code = proc.returncode
        result.serial = _read(workdir / "serial.log")
        result.qemu_output = _read(workdir / "qemu.log")
        if swtpm is not None and swtpm.alive():
            try:
                for alg in pcr_banks:
                    result.pcr_banks[alg] = swtpm.read_pcrs(alg=alg)
                result.pcrs = result.pcr_banks.get(tpm_mod.TPM_ALG_SHA256)
                result.tpm_started = True
            except tpm_mod.TpmNotStarted:
                result.tpm_started = False
        return result
    finally:
        if proc is not None:
            proc_mod.kill(proc)
        if swtpm is not None:
            swtpm.stop()
        if keep or os.environ.get("MIRVANE_KEEP_BOOT") == "1":
            result.workdir = workdir
        else:
            shutil.rmtree(workdir, ignore_errors=True)


def machine_dtb(workdir, memory="1G"):
    """The device tree QEMU itself generates for the virt machine the runs use (before
    the firmware edits it), from -M virt,acpi=off,dumpdtb=<file>; returns its bytes."""
    workdir = pathlib.Path(workdir)
    path = workdir / "virt.dtb"
    cmd = [QEMU, "-M", f"virt,acpi=off,dumpdtb={path}", "-cpu", "cortex-a57", "-m", memory,
           "-display", "none", "-nic", "none"]
    subprocess.run(cmd, check=True, timeout=60, capture_output=True)
    return path.read_bytes()


def machine_compatible(workdir):
    """The first root "compatible" string of QEMU's own virt tree (see machine_dtb)."""
    from . import fdt
    value = fdt.parse(machine_dtb(workdir))["/"]["compatible"]
    return value.split(b"\0")[0].decode()


def launch_text(image, load_options):
    """The launcher's \\launch.txt: the image path on the first line, then the load
    options (UTF-8; bytes are written as they are) on the second; no second line means no
    load options."""
    text = (image.replace("/", "\\") + "\n").encode("utf-8")
    if isinstance(load_options, str):
        load_options = load_options.encode("utf-8")
    if load_options is not None:
        text += load_options + b"\n"
    return text
