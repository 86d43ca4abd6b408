"""The compiled mirvane-stub objects: every guarded function checks against stack_guard
and fails into stack_check_failed, while the entry point and the guard's seeding, which
run while the guard changes, carry no check."""
import argparse
import pathlib
import re
import subprocess
import sys

OBJDUMP = "llvm-objdump-14"
NM = "llvm-nm-14"
COOKIE = "__security_cookie"
CHECK = "__security_check_cookie"
GUARD = "?stack_guard@mirvane@@3_KA"
FAILED_HOOK = "?stack_check_failed@mirvane@@YAXXZ"
GUARD_INIT = "?stack_guard_init@mirvane@@YAXXZ"
RUN = "?run@mirvane@@YA_KPEAX@Z"


def functions(obj):
    """{function symbol: set of relocation targets} from a disassembly with relocations."""
    out = subprocess.run([OBJDUMP, "-dr", str(obj)], check=True, capture_output=True, text=True).stdout
    result, current = {}, None
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            current = result.setdefault(m.group(1), set())
            continue
        m = re.search(r"IMAGE_REL_ARM64_\w+\s+(\S+)$", line)
        if m and current is not None:
            current.add(m.group(1))
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    objs = pathlib.Path(ap.parse_args().build) / "efi-obj" / "mirvane-stub" / "src" / "boot"
    failures = []

    def expect(cond, text):
        if not cond:
            failures.append(text)

    stub = functions(objs / "stub.cpp.obj")
    expect(COOKIE not in stub.get("stub_entry", {COOKIE}), "stub_entry carries a stack check")
    expect({COOKIE, CHECK} <= stub.get(RUN, set()), "run carries no stack check")

    log = functions(objs / "efi-log.cpp.obj")
    expect(GUARD_INIT in log and COOKIE not in log[GUARD_INIT], "stack_guard_init carries a stack check")
    defined = subprocess.run([NM, "--defined-only", str(objs / "efi-log.cpp.obj")], check=True,
                             capture_output=True, text=True).stdout
    expect(re.search(r"\sD " + re.escape(GUARD) + r"$", defined, re.M), f"{GUARD} is not defined as data")

    crt = objs / "crt-target.cpp.obj"
    check = functions(crt).get(CHECK, set())
    expect(GUARD in check and FAILED_HOOK in check, f"{CHECK} does not compare stack_guard and fail into stack_check_failed")
    directives = subprocess.run([OBJDUMP, "-s", "-j", ".drectve", str(crt)], check=True, capture_output=True,
                                text=True).stdout
    hex_words = [m.group(1) for m in re.finditer(r"^ [0-9a-f]{4,} ((?:[0-9a-f]{2,8} ?){1,4})", directives, re.M)]
    text = bytes.fromhex("".join(w.replace(" ", "") for w in hex_words)).decode("ascii", "replace")
    expect(f"/alternatename:{COOKIE}={GUARD}" in text, f"{COOKIE} is not the name of stack_guard: {text!r}")

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
