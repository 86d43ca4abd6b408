"""Case files: argument parsing, the built artefacts, parallel scenarios."""
import argparse
import concurrent.futures
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import traceback

SNAKEOIL_KEY = pathlib.Path("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key")
SNAKEOIL_CERT = pathlib.Path("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem")
SNAKEOIL_PASSWORD_ENV = "MIRVANE_SNAKEOIL_PASSWORD"
SNAKEOIL_PASSWORD_DEFAULT = "snakeoil"  # the published password of Debian's test key

# Something printed by mirvane-stub: its early start-up line, a log line from one of its
# sources (prefix "../src/boot/<component>:<line>@") or its assertion/halt text.
STUB_OUTPUT = r"mirvane-stub: started|\.\./src/boot/[\w-]+:\d+@|mirvane-boot: "
# The firmware's boot manager refusing its removable-media entry (Secure Boot).
FIRMWARE_REFUSED = r"BdsDxe: failed to (load|start) Boot\d+ \"UEFI [^\"]*\" .*: (Access Denied|Security Violation)"
# The firmware moving on after the ESP's image returned or failed: the next boot option
# (its shell or its menu) starts, or none is left.
FIRMWARE_FELL_BACK = (r"BdsDxe: starting Boot\d+ \"(UiApp|EFI Internal Shell)\"|"
                      r"BdsDxe: No bootable option or device was found")
# The firmware's boot manager after every boot option failed.
FIRMWARE_GAVE_UP = r"BdsDxe: No bootable option or device was found"

_scenarios = []


class CheckFailed(Exception):
    pass


def check(cond, message, result=None):
    if not cond:
        raise CheckFailed(message + ("\n" + str(result) if result is not None else ""))


def scenario(fn):
    _scenarios.append(fn)
    return fn


class Tools:
    def __init__(self, build, source):
        self.build = pathlib.Path(build).resolve()
        self.source = pathlib.Path(source).resolve()
        self._tmp = None
        self._lock = threading.RLock()

    @property
    def mirvane_stub(self):
        return self.build / "mirvane-stub.efi"

    @property
    def tovak(self):
        return self.build / "tovak.efi"

    @property
    def probe(self):
        return self.build / "tests" / "boot" / "probe.bin"

    def efi(self, name):
        return self.build / "tests" / "boot" / f"{name}.efi"

    def tool(self, name):
        return self.build / "tools" / name

    def tmpdir(self):
        with self._lock:
            if self._tmp is None:
                self._tmp = tempfile.TemporaryDirectory(prefix="mirvane-case-")
            return pathlib.Path(self._tmp.name)

    def snakeoil_key(self):
        """The snakeoil key decrypted (sbsign cannot read an encrypted key) and its cert."""
        with self._lock:
            return self._decrypt_snakeoil_key()

    def _decrypt_snakeoil_key(self):
        key = self.tmpdir() / "snakeoil.key"
        if not key.exists():
            password = os.environ.get(SNAKEOIL_PASSWORD_ENV, SNAKEOIL_PASSWORD_DEFAULT)
            subprocess.run(["openssl", "pkey", "-in", str(SNAKEOIL_KEY), "-passin", "env:MIRVANE_KEYPASS",
                            "-out", str(key)], check=True, env=dict(os.environ, MIRVANE_KEYPASS=password),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            key.chmod(0o600)
        return key, SNAKEOIL_CERT

    def sign(self, src, dst):
        key, cert = self.snakeoil_key()
        subprocess.run(["sbsign", "--key", str(key), "--cert", str(cert), "--output", str(dst), str(src)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return pathlib.Path(dst)


def parse_args(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("-k", dest="only", help="run only scenarios whose name contains this")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    tools = Tools(args.build, args.source)
    chosen = [s for s in _scenarios if not args.only or args.only in s.__name__]
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(chosen))) as pool:
        futures = {pool.submit(s, tools): s for s in chosen}
        for fut in concurrent.futures.as_completed(futures):
            name = futures[fut].__name__
            try:
                fut.result()
                print(f"PASS {name}", flush=True)
            except Exception:
                failed += 1
                print(f"FAIL {name}\n{traceback.format_exc()}", flush=True)
    print(f"{len(chosen) - failed}/{len(chosen)} scenarios passed", flush=True)
    sys.exit(1 if failed or not chosen else 0)
