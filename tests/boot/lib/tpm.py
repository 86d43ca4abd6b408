"""swtpm for a QEMU run, PCR reading from the TPM itself, and event-log replay.

    t = Swtpm(workdir); t.start(); ...qemu with t.qemu_args()...; t.read_pcrs(); t.stop()

After QEMU is gone (killed, so that it never sends the emulator a shutdown), the PCRs
are read from swtpm: a socket pair's end is handed to it with CMD_SET_DATAFD on its
control socket and TPM2_PCR_Read commands are sent over the other end.

    replay(events) -> {pcr: sha256 value} computed from parsed event-log entries
    parse_event_log(bytes) -> [Event]: the TCG crypto-agile log (SHA-1 header event first)
"""
import hashlib
import os
import socket
import struct
import subprocess
import time

from . import proc as proc_mod

CMD_SET_DATAFD = 16
TPM_ST_NO_SESSIONS = 0x8001
TPM_CC_PCR_READ = 0x0000017E
TPM_RC_INITIALIZE = 0x100
TPM_ALG_SHA1 = 0x0004
TPM_ALG_SHA256 = 0x000B
TPM_ALG_SHA384 = 0x000C
TPM_ALG_SHA512 = 0x000D
TPM_ALG_SM3_256 = 0x0012
DIGEST_SIZES = {TPM_ALG_SHA1: 20, TPM_ALG_SHA256: 32, TPM_ALG_SHA384: 48, TPM_ALG_SHA512: 64,
                TPM_ALG_SM3_256: 32}
PCR_COUNT = 24
EV_NO_ACTION = 0x00000003
DRTM_PCRS = range(17, 23)


class TpmError(Exception):
    pass


class TpmNotStarted(TpmError):
    """The TPM answered TPM_RC_INITIALIZE: nothing sent it TPM2_Startup yet."""


class Swtpm:
    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "tpm")
        self.ctrl = os.path.join(self.dir, "ctrl.sock")
        self.proc = None

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        self.proc = proc_mod.start(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.dir}",
             "--ctrl", f"type=unixio,path={self.ctrl}", "--log", f"file={self.dir}/swtpm.log,level=1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.ctrl):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise TpmError("swtpm did not start")
            time.sleep(0.02)

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.ctrl}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def stop(self):
        if self.proc:
            proc_mod.kill(self.proc)
        self.proc = None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def _data_channel(self):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        ctrl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        ctrl.settimeout(10)
        try:
            ctrl.connect(self.ctrl)
            socket.send_fds(ctrl, [struct.pack(">I", CMD_SET_DATAFD)], [theirs.fileno()])
            res = ctrl.recv(4)
            if len(res) != 4 or struct.unpack(">I", res)[0] != 0:
                raise TpmError(f"CMD_SET_DATAFD refused: {res.hex()}")
        finally:
            theirs.close()
        ours.settimeout(10)
        return ctrl, ours

    @staticmethod
    def _transact(data, cmd):
        data.sendall(cmd)
        head = b""
        while len(head) < 10:
            part = data.recv(10 - len(head))
            if not part:
                raise TpmError("TPM closed the data channel")
            head += part
        _tag, size, rc = struct.unpack(">HII", head)
        body = b""
        while len(body) < size - 10:
            part = data.recv(size - 10 - len(body))
            if not part:
                raise TpmError("short TPM response")
            body += part
        if rc == TPM_RC_INITIALIZE:
            raise TpmNotStarted("the TPM was not started (TPM2_Startup)")
        if rc:
            raise TpmError(f"TPM response code 0x{rc:x}")
        return body

    def read_pcrs(self, alg=TPM_ALG_SHA256, pcrs=range(PCR_COUNT)):
        """Returns {pcr: digest bytes} for the bank alg, read with TPM2_PCR_Read."""
        if not self.alive():
            raise TpmError("swtpm is not running")
        ctrl, data = self._data_channel()
        out = {}
        try:
            for pcr in pcrs:
                select = bytearray(3)
                select[pcr // 8] |= 1 << (pcr % 8)
                params = struct.pack(">IHB", 1, alg, 3) + bytes(select)
                cmd = struct.pack(">HII", TPM_ST_NO_SESSIONS, 10 + len(params), TPM_CC_PCR_READ) + params
                body = self._transact(data, cmd)
                # pcrUpdateCounter, TPML_PCR_SELECTION, TPML_DIGEST
                off = 4
                (count,) = struct.unpack_from(">I", body, off)
                off += 4
                for _ in range(count):
                    _alg, size_of_select = struct.unpack_from(">HB", body, off)
                    off += 3 + size_of_select
                (n_digests,) = struct.unpack_from(">I", body, off)
                off += 4
                if n_digests != 1:
                    raise TpmError(f"PCR {pcr}: {n_digests} digests returned")
                (dsize,) = struct.unpack_from(">H", body, off)
                out[pcr] = body[off + 2:off + 2 + dsize]
        finally:
            data.close()
            ctrl.close()
        return out


class Event:
    def __init__(self, pcr, type_, digests, data):
        self.pcr = pcr
        self.type = type_
        self.digests = digests  # {alg: bytes}
        self.data = data

    def __repr__(self):
        return f"Event(pcr={self.pcr}, type=0x{self.type:x}, size={len(self.data)})"


def parse_event_log(log):
    """Parses a crypto-agile TCG2 event log: the SHA-1 format header event, then
    TCG_PCR_EVENT2 records. Returns the list of events, header first."""
    pcr, type_ = struct.unpack_from("<II", log, 0)
    sha1 = log[8:28]
    (size,) = struct.unpack_from("<I", log, 28)
    header = Event(pcr, type_, {TPM_ALG_SHA1: sha1}, log[32:32 + size])
    events = [header]
    off = 32 + size
    while off + 12 <= len(log):
        pcr, type_, count = struct.unpack_from("<III", log, off)
        off += 12
        digests = {}
        for _ in range(count):
            (alg,) = struct.unpack_from("<H", log, off)
            off += 2
            if alg not in DIGEST_SIZES:
                raise TpmError(f"unknown digest algorithm 0x{alg:x} in event log")
            digests[alg] = log[off:off + DIGEST_SIZES[alg]]
            off += DIGEST_SIZES[alg]
        (size,) = struct.unpack_from("<I", log, off)
        off += 4
        events.append(Event(pcr, type_, digests, log[off:off + size]))
        off += size
    return events


def replay(events, alg=TPM_ALG_SHA256, pcrs=range(PCR_COUNT)):
    """Extends fresh PCRs with every event's digest of alg; EV_NO_ACTION events are
    not extended. After a locality-0 start-up the PCRs hold zeros, except the dynamic
    root-of-trust PCRs 17..22, which hold all ones until a dynamic launch resets them."""
    hashes = {TPM_ALG_SHA1: hashlib.sha1, TPM_ALG_SHA256: hashlib.sha256,
              TPM_ALG_SHA384: hashlib.sha384, TPM_ALG_SHA512: hashlib.sha512}
    size = DIGEST_SIZES[alg]
    values = {p: (b"\xff" * size if p in DRTM_PCRS else bytes(size)) for p in pcrs}
    for ev in events:
        if ev.type == EV_NO_ACTION or ev.pcr not in values:
            continue
        if alg not in ev.digests:
            raise TpmError(f"event {ev} has no digest of algorithm 0x{alg:x}")
        values[ev.pcr] = hashes[alg](values[ev.pcr] + ev.digests[alg]).digest()
    return values


def extend(value, data, alg=hashlib.sha256):
    """The PCR value after extending value with the hash of data."""
    return alg(value + alg(data).digest()).digest()
