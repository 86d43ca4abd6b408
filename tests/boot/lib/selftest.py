"""Checks of the harness's own parsers and disk builder, without QEMU:
python3 -m lib.selftest (from tests/boot), run by ctest as boot.harness_selftest."""
import hashlib
import os
import pathlib
import struct
import subprocess
import tempfile
import unittest

from . import disk, probe, qemu, tpm


def event2(pcr, type_, data, digests):
    out = struct.pack("<III", pcr, type_, len(digests))
    for alg, digest in digests:
        out += struct.pack("<H", alg) + digest
    return out + struct.pack("<I", len(data)) + data


def spec_id_header():
    data = b"Spec ID Event03\0" + bytes(16)
    return struct.pack("<II", 0, tpm.EV_NO_ACTION) + bytes(20) + struct.pack("<I", len(data)) + data


class EventLog(unittest.TestCase):
    def test_replay_extends_each_bank_and_skips_no_action_events(self):
        a, b = b"first", b"second"
        log = spec_id_header()
        log += event2(4, 0x80000003, b"app", [(tpm.TPM_ALG_SHA1, hashlib.sha1(a).digest()),
                                              (tpm.TPM_ALG_SHA256, hashlib.sha256(a).digest())])
        log += event2(4, tpm.EV_NO_ACTION, b"", [(tpm.TPM_ALG_SHA256, bytes(32))])
        log += event2(17, 0x5, b"", [(tpm.TPM_ALG_SHA256, hashlib.sha256(b).digest())])
        events = tpm.parse_event_log(log)
        self.assertEqual([e.pcr for e in events], [0, 4, 4, 17])
        values = tpm.replay(events)
        self.assertEqual(values[4], tpm.extend(bytes(32), a))
        self.assertEqual(values[17], tpm.extend(b"\xff" * 32, b))
        self.assertEqual(values[0], bytes(32))
        with self.assertRaises(tpm.TpmError):  # the last event has no SHA-1 digest
            tpm.replay(events, alg=tpm.TPM_ALG_SHA1)

    def test_unknown_algorithm_is_refused(self):
        log = spec_id_header() + event2(0, 1, b"", [(0x0099, bytes(8))])
        with self.assertRaises(tpm.TpmError):
            tpm.parse_event_log(log)


class ProbeReport(unittest.TestCase):
    def test_last_report_wins_and_fields_parse(self):
        text = "\n".join([
            "@@PROBE-BEGIN", "@@PROBE x0 0x1", "@@PROBE-END ok",
            "noise", "@@PROBE-BEGIN",
            "@@PROBE x0 0x2", "@@PROBE x0 0x3",
            "@@PROBE dt /chosen bootargs 6100",
            "@@PROBE dt /intc interrupt-controller ",
            "@@PROBE table 1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B", "@@PROBE table 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b size 0x20",
            "@@PROBE variable 8be4df61-93ca-11d2-aa0d-00e098032b8c SecureBoot 0x6 01",
            "@@PROBE variable 8be4df61-93ca-11d2-aa0d-00e098032b8c Gone error 0x800000000000000e",
            "@@PROBE-END ok", "@@PROBE x0 0x9"])
        r = probe.parse(text)
        self.assertTrue(r.complete)
        self.assertEqual(r.int("x0"), 2)  # first value of a key, nothing after the end
        self.assertEqual(r.dt_string("/chosen", "bootargs"), "a")
        self.assertEqual(r.dt["/intc"]["interrupt-controller"], b"")
        self.assertEqual(r.tables["1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"], {"size": "0x20"})
        key = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
        self.assertEqual(r.variables[(key, "SecureBoot")], (6, b"\x01"))
        self.assertEqual(r.variables[(key, "Gone")], (None, 0x800000000000000E))

    def test_cut_off_report_is_incomplete(self):
        r = probe.parse("@@PROBE-BEGIN\n@@PROBE x0 0x1\n")
        self.assertFalse(r.complete)
        self.assertIsNone(probe.parse("no report here"))


class ConsoleEcho(unittest.TestCase):
    def test_escapes_are_removed_even_when_a_chunk_cuts_one(self):
        with tempfile.TemporaryDirectory() as tmp:
            serial = pathlib.Path(tmp) / "serial.log"
            shown = []
            echo = qemu._Echo(serial, shown.append)
            echo()  # no file yet
            for chunk in [b"fw\r\n\x1b[2", b"J\x1b[01;01Hboot \xc3", b"\xa9\x1b[", b"=3hend"]:
                with open(serial, "ab") as f:
                    f.write(chunk)
                echo()
            echo(final=True)
            self.assertEqual("".join(shown), "fw\nboot \u00e9end")


class Disk(unittest.TestCase):
    def test_files_land_at_their_paths_on_both_partitions(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = pathlib.Path(tmp) / "src.bin"
            src.write_bytes(b"from a file")
            img = disk.build_disk(pathlib.Path(tmp) / "d.img", esp={"EFI/BOOT/X.EFI": src, "a\\b\\c.txt": b"abc"},
                                  data={"deep/er/f": b"data"}, esp_mib=33, data_mib=8)
            layout = subprocess.run(["sgdisk", "-p", str(img)], capture_output=True, text=True, check=True).stdout
            self.assertIn("EF00", layout)
            self.assertIn("0700", layout)
            env = dict(os.environ, MTOOLS_SKIP_CHECK="1")

            def read(offset_sectors, path):
                return subprocess.run(["mtype", "-i", f"{img}@@{offset_sectors * disk.SECTOR}", path],
                                      capture_output=True, check=True, env=env).stdout

            esp_start = disk.ALIGN
            data_start = esp_start + 33 * 1024 * 1024 // disk.SECTOR
            self.assertEqual(read(esp_start, "::/EFI/BOOT/X.EFI"), b"from a file")
            self.assertEqual(read(esp_start, "::/a/b/c.txt"), b"abc")
            self.assertEqual(read(data_start, "::/deep/er/f"), b"data")

    def test_text_values_and_missing_files_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            with self.assertRaises(TypeError):
                disk.build_disk(pathlib.Path(tmp) / "d.img", esp={"x": "is this a path?"})
            with self.assertRaises(FileNotFoundError):
                disk.build_disk(pathlib.Path(tmp) / "e.img", esp={"x": pathlib.Path(tmp) / "absent"})


if __name__ == "__main__":
    unittest.main()
