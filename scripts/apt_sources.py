"""Source entries for the dependency fetch, made from the machine's own apt sources.

    python3 scripts/apt_sources.py [--etc /etc/apt] SUITE... > deps.sources

Reads sources.list, sources.list.d/*.list (one-line form) and sources.list.d/*.sources
(deb822), keeps the archives that serve a release suite (one of SUITE, the machine's own
codename or a release alias, without a -updates/-security suffix) and writes one deb822
"deb-src" stanza per archive for the SUITEs asked, component main, with the archive's own
Signed-By when it has one. Exits 1 with a message when no such archive is configured.
"""
import argparse
import pathlib
import re
import sys

RELEASE_ALIASES = {"oldstable", "stable", "testing", "unstable", "sid"}


class Entry:
    def __init__(self, uris, suites, signed_by=None):
        self.uris = uris
        self.suites = suites
        self.signed_by = signed_by  # a keyring path or an inline key block (deb822 lines)


def parse_one_line(text):
    """Entries of the one-line form: `deb [opt=value ...] URI SUITE [COMPONENT...]`."""
    out = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        m = re.match(r"^(deb|deb-src)\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)", line)
        if not m:
            continue
        options = dict(o.split("=", 1) for o in (m.group(2) or "").split() if "=" in o)
        out.append(Entry([m.group(3)], [m.group(4)], options.get("signed-by")))
    return out


def parse_deb822(text):
    """Entries of the deb822 form; a stanza with `Enabled: no` is left out. Field values
    keep their continuation lines (an inline Signed-By key spans many)."""
    out = []
    for stanza in re.split(r"\n[ \t]*\n", text):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if not {"types", "uris", "suites"} <= fields.keys():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        if not set(fields["types"].split()) & {"deb", "deb-src"}:
            continue
        out.append(Entry(fields["uris"].split(), fields["suites"].split(), fields.get("signed-by") or None))
    return out


def machine_codename(os_release):
    try:
        text = pathlib.Path(os_release).read_text()
    except OSError:
        return None
    m = re.search(r"^VERSION_CODENAME=\"?([\w-]+)\"?$", text, re.M)
    return m.group(1) if m else None


def configured_entries(etc):
    etc = pathlib.Path(etc)
    entries = []
    files = [etc / "sources.list"] + sorted((etc / "sources.list.d").glob("*.list"))
    for f in files:
        if f.is_file():
            entries += parse_one_line(f.read_text(errors="replace"))
    for f in sorted((etc / "sources.list.d").glob("*.sources")):
        entries += parse_deb822(f.read_text(errors="replace"))
    return entries


def archives(entries, release_suites):
    """[(uri, signed_by)] of the entries that serve a release suite, first seen first,
    each URI once."""
    seen, out = set(), []
    for e in entries:
        if not set(e.suites) & release_suites:
            continue
        for uri in e.uris:
            if uri.startswith("cdrom:") or uri.rstrip("/") in seen:
                continue
            seen.add(uri.rstrip("/"))
            out.append((uri, e.signed_by))
    return out


def deb_src_stanzas(found, suites):
    text = []
    for uri, signed_by in found:
        stanza = ["Types: deb-src", f"URIs: {uri}", f"Suites: {' '.join(suites)}", "Components: main"]
        if signed_by:
            first, *rest = signed_by.split("\n")
            stanza.append(f"Signed-By: {first}")
            stanza += [f" {line}" if line else " ." for line in rest]
        text.append("\n".join(stanza) + "\n")
    return "\n".join(text)


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--etc", default="/etc/apt")
    p.add_argument("--os-release", default="/etc/os-release")
    p.add_argument("suites", nargs="+")
    args = p.parse_args(argv)
    release = set(args.suites) | RELEASE_ALIASES
    codename = machine_codename(args.os_release)
    if codename:
        release.add(codename)
    found = archives(configured_entries(args.etc), release)
    if not found:
        print(f"no apt source of this machine serves a release suite ({', '.join(sorted(release))}): "
              f"add the distribution's archive to {args.etc}/sources.list or a .sources file under "
              f"{args.etc}/sources.list.d, then run again", file=sys.stderr)
        return 1
    sys.stdout.write(deb_src_stanzas(found, args.suites))
    return 0


if __name__ == "__main__":
    sys.exit(main())
