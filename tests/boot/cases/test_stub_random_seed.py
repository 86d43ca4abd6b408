"""Random seed and boot secret on the whole road: the firmware starts the unified image,
mirvane-stub rewrites "\\loader\\random-seed" on the ESP and installs its seed table,
derives the boot secret (packed as ".extra/boot-secret" into the initrd) from the
LoaderBootSecret variable and "\\loader\\boot-secret-mixin", starts tovak, which merges
the table into its own (RNG bytes first, the stub's 32 bytes last), and the probe reports
both tables and the initrd. The disk is read back after each run."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402
from lib import disk  # noqa: E402

INITRD_TABLE = "5568e427-68fc-4f3d-ac74-ca555231cc68"
RANDOM_SEED_TABLE = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
OLD_SEED = bytes((i * 7 + 3) & 0xFF for i in range(100))
SEED_FILE = "loader/random-seed"
MIXIN_FILE = "loader/boot-secret-mixin"


def unified_image(tools, workdir):
    out = workdir / "unified.efi"
    subprocess.run([str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(out),
                    "--section", ".osrel=ID=demo\nIMAGE_ID=seedtest\n", "--section", ".cmdline=console=ttyAMA0",
                    "--section", f".tovak=@{tools.build / 'tovak-probe.efi'}"],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return out


def workdir(tools, name):
    d = tools.tmpdir() / name
    d.mkdir(parents=True, exist_ok=True)
    return d


def boot_once(tools, disk_path, rng=True, vars_store=None):
    r = boot.run(disk=disk_path, rng=rng, vars_store=vars_store, timeout=120)
    boot.check(r.probe is not None and r.probe.complete, "the probe did not run", r)
    boot.check("random-seed:" not in r.serial and "boot-secret:" not in r.serial,
               "the refresh or the secret logged a message", r)
    return r


def seed_table(r):
    """The seed bytes of the table tovak merged, or None."""
    t = r.probe.tables.get(RANDOM_SEED_TABLE)
    if t is None:
        return None
    seed = bytes.fromhex(t.get("seed", ""))
    boot.check(int(t["size"], 0) == len(seed), f"seed table size {t['size']} != {len(seed)} bytes reported", r)
    return seed


def boot_secret(r):
    """The contents of ".extra/boot-secret" in the published initrd, or None."""
    t = r.probe.tables.get(INITRD_TABLE)
    boot.check(t is not None and "data" in t, "no initrd dumped", r)
    data = bytes.fromhex(t["data"])
    name = b".extra/boot-secret\0"
    at = data.find(name)
    if at < 110:
        return None
    header = data[at - 110:at]
    boot.check(header[:6] == b"070701", "the boot secret is not a newc record", r)
    size = int(header[6 + 6 * 8:6 + 7 * 8], 16)
    start = at + len(name)
    start += -(110 + len(name)) % 4  # header and name are padded to 4 bytes
    return data[start:start + size]


@boot.scenario
def seed_file_rewritten_in_place_and_table_merged(tools):
    d = workdir(tools, "rewrite")
    path = disk.build_disk(d / "disk.img", esp={"EFI/BOOT/BOOTAA64.EFI": unified_image(tools, d), SEED_FILE: OLD_SEED})
    r = boot_once(tools, path)
    new = disk.read_file(path, SEED_FILE)
    boot.check(new is not None and len(new) == len(OLD_SEED), f"the seed file lost its length: {new!r}", r)
    boot.check(new[:32] != OLD_SEED[:32] and new[32:] == bytes(len(OLD_SEED) - 32),
               f"the seed file was not rewritten with its tail cleared: {new.hex()}", r)
    seed = seed_table(r)
    boot.check(seed is not None and len(seed) == 64, f"tovak's table is not 32 RNG bytes + the stub's 32: {seed!r}", r)
    boot.check(seed[32:] != new[:32] and seed[32:] != bytes(32), "the stub's table seed is the file seed or zero", r)


@boot.scenario
def boot_secret_stays_the_same_while_the_seed_moves_on(tools):
    d = workdir(tools, "secret")
    path = disk.build_disk(d / "disk.img", esp={"EFI/BOOT/BOOTAA64.EFI": unified_image(tools, d)})
    vars_store = d / "vars.fd"
    runs = [boot_once(tools, path, vars_store=vars_store)]
    first_seed, first_mixin = disk.read_file(path, SEED_FILE), disk.read_file(path, MIXIN_FILE)
    runs.append(boot_once(tools, path, vars_store=vars_store))
    second_seed, second_mixin = disk.read_file(path, SEED_FILE), disk.read_file(path, MIXIN_FILE)
    r = runs[-1]

    boot.check(first_seed is not None and len(first_seed) == 32, f"no seed file created: {first_seed!r}", r)
    boot.check(second_seed is not None and len(second_seed) == 32 and second_seed != first_seed,
               "the seed file was not refreshed on the second boot", r)
    boot.check(first_mixin is not None and len(first_mixin) == 32 and second_mixin == first_mixin,
               f"the mixin was not made once and kept: {first_mixin!r} {second_mixin!r}", r)
    secrets = [boot_secret(x) for x in runs]
    boot.check(secrets[0] is not None and len(secrets[0]) == 32 and secrets[0] != bytes(32),
               f"no boot secret in the initrd: {secrets[0]!r}", runs[0])
    boot.check(secrets[1] == secrets[0], f"the boot secret changed: {secrets[0].hex()} {secrets[1]!r}", r)
    tails = [seed_table(x)[-32:] for x in runs]
    boot.check(tails[0] != tails[1], "the kernel got the same seed twice", r)
    boot.check(secrets[0] not in (tails[0], tails[1]) and first_mixin not in (tails[0], tails[1]),
               "the kernel's seed repeats a secret", r)


@boot.scenario
def without_entropy_nothing_is_written(tools):
    d = workdir(tools, "no-entropy")
    path = disk.build_disk(d / "disk.img", esp={"EFI/BOOT/BOOTAA64.EFI": unified_image(tools, d)})
    r = boot_once(tools, path, rng=False)
    boot.check(disk.read_file(path, SEED_FILE) is None, "a seed file was made without entropy", r)
    boot.check(disk.read_file(path, MIXIN_FILE) is None, "a mixin was made without a seed table", r)
    boot.check(seed_table(r) is None, "a seed table reached the kernel", r)
    boot.check(boot_secret(r) is None, "a boot secret was packed without a seed table", r)


if __name__ == "__main__":
    boot.main()
