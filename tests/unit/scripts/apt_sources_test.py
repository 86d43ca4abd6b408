"""The dependency fetch's apt entries come from the machine's own sources: the archives
that serve a release suite, with their keyrings, and a clear refusal when there is none."""
import pathlib
import sys
import tempfile
import unittest
from contextlib import redirect_stderr
from io import StringIO

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "scripts"))
import apt_sources  # noqa: E402

DEB822 = """\
Types: deb
# a comment inside the stanza
URIs: http://archive.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/archive.gpg

Types: deb
URIs: http://archive.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb
URIs: http://inline.example/debian/
Suites: stable
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBFake
 -----END PGP PUBLIC KEY BLOCK-----
"""
ONE_LINE = """\
# deb http://commented.example/debian bookworm main
deb [arch=amd64 signed-by=/etc/keys/line.gpg] http://line.example/debian trixie main contrib
deb http://archive.example/debian/ bookworm main
deb http://third-party.example/apt nodistro main
"""


class AptSources(unittest.TestCase):
    def run_in(self, files, os_release="VERSION_CODENAME=bookworm\n"):
        with tempfile.TemporaryDirectory() as d:
            etc = pathlib.Path(d)
            (etc / "sources.list.d").mkdir()
            for name, text in files.items():
                (etc / name).write_text(text)
            (etc / "os-release").write_text(os_release)
            out, err = StringIO(), StringIO()
            with redirect_stderr(err):
                sys_stdout, sys.stdout = sys.stdout, out
                try:
                    rc = apt_sources.main(["--etc", str(etc), "--os-release", str(etc / "os-release"),
                                           "bookworm", "trixie"])
                finally:
                    sys.stdout = sys_stdout
            return rc, out.getvalue(), err.getvalue()

    def test_release_archives_of_both_forms_become_deb_src_entries(self):
        rc, out, _ = self.run_in({"sources.list.d/debian.sources": DEB822, "sources.list": ONE_LINE})
        self.assertEqual(rc, 0)
        stanzas = [apt_sources.parse_deb822(s)[0] for s in out.split("\n\n")]
        self.assertEqual([(s.uris, s.suites) for s in stanzas], [
            (["http://line.example/debian"], ["bookworm", "trixie"]),
            (["http://archive.example/debian/"], ["bookworm", "trixie"]),
            (["http://inline.example/debian/"], ["bookworm", "trixie"]),
        ])
        self.assertEqual([s.signed_by.split("\n")[0] for s in stanzas[:1]], ["/etc/keys/line.gpg"])
        self.assertIsNone(stanzas[1].signed_by, "the one-line entry came first and has no keyring")
        self.assertEqual(stanzas[2].signed_by.split("\n"), ["", "-----BEGIN PGP PUBLIC KEY BLOCK-----", ".",
                                                            "mQINBFake", "-----END PGP PUBLIC KEY BLOCK-----"])
        for absent in ("security", "disabled", "third-party", "commented"):
            self.assertNotIn(absent, out)

    def test_no_release_archive_is_refused_with_a_message(self):
        for files in ({}, {"sources.list": "deb http://third-party.example/apt nodistro main\n"}):
            rc, out, err = self.run_in(files)
            self.assertEqual((rc, out), (1, ""), files)
            self.assertIn("no apt source of this machine serves a release suite", err)


if __name__ == "__main__":
    unittest.main()
