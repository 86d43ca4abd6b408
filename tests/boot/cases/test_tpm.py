"""With swtpm attached, the SHA-256 PCRs read from the TPM after a boot equal a replay
of the firmware's event log, and the test loader's own measurement of the probe kernel
into PCR 9 equals the value computed here from the probe's bytes."""
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402
from lib import tpm  # noqa: E402

PROBE_PCR = 9
PROBE_EVENT = b"probe kernel"
EV_IPL = 0x0D
# The firmware measures these two actions into PCR 5 inside ExitBootServices, after the
# loader printed the log.
EXIT_BOOT_SERVICES_ACTIONS = (b"Exit Boot Services Invocation", b"Exit Boot Services Returned with Success")
EXIT_BOOT_SERVICES_PCR = 5


@boot.scenario
def pcrs_match_the_replayed_event_log_and_the_probe_measurement(tools):
    esp = {"EFI/BOOT/BOOTAA64.EFI": tools.efi("probe-loader"), "probe.bin": tools.probe}
    r = boot.run(esp=esp, tpm=True, timeout=90, pcr_banks=(tpm.TPM_ALG_SHA256, tpm.TPM_ALG_SHA1))
    boot.check(r.probe is not None and r.probe.complete, "the probe did not run", r)
    boot.check(r.fields("LOADER").get("measure") == "0x0", "HashLogExtendEvent failed", r)
    boot.check(r.pcrs is not None and len(r.pcrs) == tpm.PCR_COUNT, "no PCRs read from the TPM", r)
    events = r.event_log()
    boot.check(events is not None and len(events) > 1, "no event log printed", r)

    for alg, hash_fn in ((tpm.TPM_ALG_SHA256, hashlib.sha256), (tpm.TPM_ALG_SHA1, hashlib.sha1)):
        expected = tpm.replay(events, alg=alg)
        for action in EXIT_BOOT_SERVICES_ACTIONS:
            expected[EXIT_BOOT_SERVICES_PCR] = tpm.extend(expected[EXIT_BOOT_SERVICES_PCR], action, hash_fn)
        read = r.pcr_banks[alg]
        for pcr in range(tpm.PCR_COUNT):
            boot.check(read[pcr] == expected[pcr],
                       f"bank 0x{alg:x} PCR {pcr}: TPM {read[pcr].hex()} != replay {expected[pcr].hex()}", r)

    probe = tools.probe.read_bytes()
    boot.check(r.pcrs[PROBE_PCR] == tpm.extend(bytes(32), probe),
               "PCR 9 is not one extend with the probe's SHA-256", r)
    ours = [e for e in events if e.pcr == PROBE_PCR]
    boot.check(len(ours) == 1 and ours[0].type == EV_IPL and ours[0].data == PROBE_EVENT,
               f"the loader's event is not the only PCR 9 entry: {ours}", r)
    boot.check(ours[0].digests[tpm.TPM_ALG_SHA256] == hashlib.sha256(probe).digest(),
               "the logged digest is not the probe's SHA-256", r)
    boot.check(ours[0].digests[tpm.TPM_ALG_SHA1] == hashlib.sha1(probe).digest(),
               "the logged SHA-1 digest is not the probe's", r)


if __name__ == "__main__":
    boot.main()
