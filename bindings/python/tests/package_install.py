"""Installs the package with pip into a fresh venv, offline, and imports it from there.

    package_install.py [PYTHON]

PYTHON (default: this interpreter) makes the venv; with --system-site-packages it sees the
system's setuptools, which pip uses as the build backend (--no-build-isolation, no index).
Exits 77 (skipped) when that interpreter has no venv, pip or setuptools.
"""

import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
STEP_TIMEOUT = 240
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = ["pyproject.toml", "README.md", "halvo_server"]


def run(*command, cwd=None):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=STEP_TIMEOUT, check=False)
    return done.returncode, done.stdout + done.stderr


def skip(why):
    print("SKIPPED: %s (install python3-venv and python3-pip: scripts/setup.sh python3-venv python3-pip)" % why)
    sys.exit(SKIPPED)


def expected_version():
    scope = {}
    with open(os.path.join(PACKAGE_ROOT, "halvo_server", "_version.py"), encoding="utf-8") as source:
        exec(source.read(), scope)  # the one assignment of __version__
    return scope["__version__"]


def main():
    python = sys.argv[1] if len(sys.argv) > 1 else sys.executable
    code, output = run(python, "-c", "import ensurepip, venv, setuptools")
    if code != 0:
        skip("%s lacks venv, ensurepip or setuptools: %s" % (python, output.strip().splitlines()[-1:]))
    with tempfile.TemporaryDirectory() as tmp:
        # A copy, so that pip's in-tree build leaves nothing in the source folder.
        source = os.path.join(tmp, "src")
        os.mkdir(source)
        for name in SOURCES:
            origin = os.path.join(PACKAGE_ROOT, name)
            if os.path.isdir(origin):
                shutil.copytree(origin, os.path.join(source, name), ignore=shutil.ignore_patterns("__pycache__"))
            else:
                shutil.copy(origin, source)
        venv = os.path.join(tmp, "venv")
        code, output = run(python, "-m", "venv", "--system-site-packages", venv)
        if code != 0:
            skip("cannot make a venv: " + output.strip())
        vpython = os.path.join(venv, "bin", "python")
        code, output = run(vpython, "-m", "pip", "--version")
        if code != 0:
            skip("the venv has no pip: " + output.strip())
        code, output = run(vpython, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                           "--disable-pip-version-check", source)
        if code != 0:
            print(output)
            return 1
        check = ("import os, halvo_server; print(halvo_server.__version__); "
                 "print(os.path.isfile(os.path.join(os.path.dirname(halvo_server.__file__), 'py.typed'))); "
                 "print(halvo_server.__file__)")
        code, output = run(vpython, "-c", check, cwd=tmp)
        lines = output.split()
        if code != 0 or len(lines) != 3:
            print(output)
            return 1
        version, typed, location = lines
        failures = []
        if version != expected_version():
            failures.append("__version__ %s, expected %s" % (version, expected_version()))
        if typed != "True":
            failures.append("py.typed is not installed")
        if not os.path.realpath(location).startswith(os.path.realpath(venv) + os.sep):
            failures.append("imported from %s, not from the venv" % location)
        print("\n".join(failures) or "installed %s into a venv, py.typed included" % version)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
