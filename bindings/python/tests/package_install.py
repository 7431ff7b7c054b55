"""Installs the package with pip into a fresh venv, offline, and imports it from there.

    package_install.py [--venv DIR] [PYTHON]

PYTHON (default: this interpreter) makes the venv; with --system-site-packages it sees the
system's setuptools, which pip uses as the build backend (--no-build-isolation, no index).
The venv is DIR, made anew and kept for the tests that run from it, or a temporary one.
Fails when that interpreter has no venv, pip or setuptools.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

STEP_TIMEOUT = 240
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = ["pyproject.toml", "README.md", "halvo_server"]


def run(*command, cwd=None):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=STEP_TIMEOUT, check=False)
    return done.returncode, done.stdout + done.stderr


def missing(why):
    print("%s (scripts/setup.sh installs python3-venv, python3-pip and python3-setuptools)" % why)
    sys.exit(1)


def expected_version():
    scope = {}
    with open(os.path.join(PACKAGE_ROOT, "halvo_server", "_version.py"), encoding="utf-8") as source:
        exec(source.read(), scope)  # the one assignment of __version__
    return scope["__version__"]


def main():
    parser = argparse.ArgumentParser(description="pip-installs the package into a fresh venv, offline")
    parser.add_argument("--venv", help="the venv to make anew and keep (default: a temporary one)")
    parser.add_argument("python", nargs="?", default=sys.executable, help="the interpreter that makes it")
    args = parser.parse_args()
    code, output = run(args.python, "-c", "import ensurepip, venv, setuptools")
    if code != 0:
        missing("%s lacks venv, ensurepip or setuptools: %s" % (args.python, output.strip().splitlines()[-1:]))
    with tempfile.TemporaryDirectory() as tmp:
        venv = os.path.abspath(args.venv) if args.venv else os.path.join(tmp, "venv")
        shutil.rmtree(venv, ignore_errors=True)
        return install(args.python, copy_sources(tmp), venv, tmp)


def copy_sources(tmp):
    """A copy, so that pip's in-tree build leaves nothing in the source folder."""
    source = os.path.join(tmp, "src")
    os.mkdir(source)
    for name in SOURCES:
        origin = os.path.join(PACKAGE_ROOT, name)
        if os.path.isdir(origin):
            shutil.copytree(origin, os.path.join(source, name), ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy(origin, source)
    return source


def install(python, source, venv, tmp):
    code, output = run(python, "-m", "venv", "--system-site-packages", venv)
    if code != 0:
        missing("cannot make a venv: " + output.strip())
    vpython = os.path.join(venv, "bin", "python")
    code, output = run(vpython, "-m", "pip", "--version")
    if code != 0:
        missing("the venv has no pip: " + output.strip())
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
    print("\n".join(failures) or "installed %s into %s, py.typed included" % (version, venv))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
