"""The package's metadata and where it finds the C library."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

import halvo_server
from halvo_server import _native
from hostproc import PACKAGE_ROOT, require_library

CHILD_TIMEOUT = 60.0
INSTALLED_ENV = "HALVO_BINDING_INSTALLED"

# Loads the library in a fresh process, the system's search made empty, and prints where from
# or the error.
PROBE = textwrap.dedent("""
    import ctypes.util, sys
    ctypes.util.find_library = lambda name: None
    from halvo_server import HalvoError, _native
    try:
        _native.library(sys.argv[1] or None)
        print("LOADED", _native.library_path())
    except HalvoError as error:
        print("ERROR", error)
""")


def probe(explicit="", **env_changes):
    env = dict(os.environ)
    env.pop(_native.LIBRARY_ENV, None)
    env.update(env_changes)
    done = subprocess.run([sys.executable, "-c", PROBE, explicit], env=env, capture_output=True,
                          text=True, timeout=CHILD_TIMEOUT, check=False)
    return done.stdout.strip() + done.stderr.strip()


class MetadataTest(unittest.TestCase):
    def test_version_and_typed_marker(self):
        self.assertRegex(halvo_server.__version__, r"^\d+\.\d+\.\d+$")
        self.assertEqual(int(halvo_server.__version__.split(".")[0]), _native.SUPPORTED_MAJOR)
        self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(halvo_server.__file__), "py.typed")))

    def test_installed_package_is_the_one_under_test(self):
        """Under ctest the tests run in a venv that pip installed into; the source folder must not
        shadow what was installed."""
        if not os.environ.get(INSTALLED_ENV):
            self.skipTest(INSTALLED_ENV + " is not set: the tests run from the source folder")
        location = os.path.realpath(halvo_server.__file__)
        self.assertFalse(location.startswith(os.path.realpath(PACKAGE_ROOT) + os.sep), location)
        self.assertTrue(location.startswith(os.path.realpath(sys.prefix) + os.sep), location)

    def test_public_names_have_docstrings(self):
        """help() shows a text for every public name, and for every public method and property."""
        for name in halvo_server.__all__:
            value = getattr(halvo_server, name)
            if not callable(value):
                continue
            members = vars(value).items() if isinstance(value, type) and value.__module__.startswith("halvo_server") else []
            for label, item in [(name, value)] + [(name + "." + member, item) for member, item in members
                                                  if not member.startswith("_")
                                                  and (callable(item) or isinstance(item, property))]:
                with self.subTest(name=label):
                    self.assertTrue((item.__doc__ or "").strip())


class LibrarySearchTest(unittest.TestCase):
    def setUp(self):
        require_library()
        self.built = os.path.realpath(_native.library_path())
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.missing = os.path.join(self.tmp.name, "absent.so")

    def pkg_config_dir(self, libdir, folder="pc"):
        directory = os.path.join(self.tmp.name, folder)
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "halvo_server.pc"), "w", encoding="utf-8") as pc:
            pc.write("libdir=%s\n\nName: halvo_server\nDescription: x\nVersion: 3.0.0\n" % libdir)
        return directory

    def test_each_place_in_its_order(self):
        libdir = os.path.dirname(self.built)
        absent_pc = self.pkg_config_dir(self.tmp.name)
        cases = [
            ("explicit path first", dict(explicit=self.built, HALVO_SERVER_LIBRARY=self.missing),
             "LOADED " + self.built),
            ("environment before pkg-config", dict(HALVO_SERVER_LIBRARY=self.built, PKG_CONFIG_PATH=absent_pc),
             "LOADED " + self.built),
            ("pkg-config libdir", dict(PKG_CONFIG_PATH=self.pkg_config_dir(libdir)),
             "LOADED " + os.path.join(libdir, _native.SONAME)),
            ("pkg-config libdir relative to the .pc, as installed",
             dict(PKG_CONFIG_PATH=self.pkg_config_dir(os.path.join(libdir, "pkgconfig", os.pardir), "relative")),
             "LOADED " + os.path.join(libdir, _native.SONAME)),
        ]
        for label, changes, expected in cases:
            with self.subTest(label):
                if "pkg-config" in label and not _native.shutil.which("pkg-config"):
                    self.skipTest("pkg-config is not installed")
                self.assertEqual(probe(**changes), expected)

    def test_error_names_every_place_looked_at(self):
        output = probe(explicit=self.missing, HALVO_SERVER_LIBRARY=self.missing + "2",
                       PKG_CONFIG_PATH=self.tmp.name, PKG_CONFIG_LIBDIR=self.tmp.name)
        if output.startswith("LOADED "):
            self.skipTest("the system's loader has a halvo_server library: " + output)
        self.assertTrue(output.startswith("ERROR "), output)
        for place in ("the path given: " + self.missing, "HALVO_SERVER_LIBRARY: " + self.missing + "2",
                      "pkg-config libdir", "the system's loader: " + _native.SONAME):
            with self.subTest(place=place):
                self.assertIn(place, output)


if __name__ == "__main__":
    unittest.main()
