#!/usr/bin/env python3
"""Checks that the names the documents show in backquotes still exist in the tree.

A document that names a function, a class, a setting or a file that has been renamed or removed
misleads its reader, so every such name in README.md, CONTRIBUTING.md, tests/README.md and
docs/*.md must occur in a tracked file that is not a document, and every path must be a tracked
file or folder. Words that are not names of the tree (a command's output, a shell variable of the
reader's) go into scripts/doc-names-allowed.txt, one per line, with the reason beside them.

    scripts/check-doc-names.py            exit status 1 and one line per missing name
"""

import fnmatch
import re
import subprocess
import sys
from pathlib import Path
from typing import Iterator, List, Set, Tuple

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = ["README.md", "CONTRIBUTING.md", "tests/README.md"]
ALLOWED = ROOT / "scripts" / "doc-names-allowed.txt"

_SPAN = re.compile(r"`([^`\n]+)`")
_FENCE = re.compile(r"^```.*?^```", re.S | re.M)
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_~][A-Za-z0-9_]*)*")
_PATH = re.compile(r"^\.?[A-Za-z0-9_.*-]+(?:/[A-Za-z0-9_.*<>-]*)+$")
_SETTING = re.compile(r"^[a-z_]+/[a-z_]+$")
_TEST_NAME = re.compile(r"^(unit|engine|interface|packaging|tools)\.")
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def _tracked() -> List[str]:
    out = subprocess.run(["git", "ls-files"], cwd=ROOT, check=True, capture_output=True, text=True)
    return out.stdout.split()


def _is_name(word: str) -> bool:
    """A name of code: snake_case with an underscore, CamelCase with an inner capital, or A::B."""
    bare = word.strip("_")
    return "::" in word or "_" in bare or re.search(r"[a-z][A-Z]", word) is not None


def _identifiers(files: List[str]) -> Set[str]:
    names: Set[str] = set()
    for name in files:
        names.update(_IDENTIFIER.findall(Path(name).name))
        if name.endswith(".md"):
            continue
        try:
            text = (ROOT / name).read_text(encoding="utf-8", errors="replace")
        except (IsADirectoryError, FileNotFoundError):
            continue
        names.update(_IDENTIFIER.findall(text))
        names.update(re.findall(r"[a-z_]+/[a-z_]+", text))
    return names


def _spans(document: Path) -> Iterator[Tuple[int, str]]:
    text = _FENCE.sub(lambda fence: "\n" * fence.group(0).count("\n"), document.read_text(encoding="utf-8"))
    for number, line in enumerate(text.splitlines(), 1):
        for span in _SPAN.findall(line):
            yield number, span


def _path_exists(path: str, files: List[str], folders: Set[str]) -> bool:
    """A tracked file or folder at this path from the root or below any folder (documents name
    paths from their own folder)."""
    path = path.rstrip("/").removeprefix("./")
    while path.startswith("../"):
        path = path[3:]
    if path in folders or any(folder.endswith("/" + path) for folder in folders):
        return True
    pattern = path if "*" in path else path + "*"
    return any(fnmatch.fnmatchcase(name, pattern) or fnmatch.fnmatchcase(name, "*/" + pattern) for name in files)


def _name_exists(word: str, names: Set[str], joined: str) -> bool:
    # A fragment such as HVS_ERR_ or _MAX_FILES names the part of longer names.
    if word.startswith("_") or word.endswith("_"):
        return word in joined
    return all(part in names for part in word.split("::") if part)


def _missing_words(token: str, names: Set[str], joined: str) -> Iterator[str]:
    for word in _WORD.findall(token):
        if _is_name(word) and not _name_exists(word, names, joined):
            yield word


def _missing(span: str, files: List[str], folders: Set[str], names: Set[str], joined: str) -> Iterator[str]:
    for token in span.split():
        token = token.strip("(),;:'\"")
        if _TEST_NAME.match(token) or not _PATH.match(token) or token.startswith("/"):
            yield from _missing_words(token, names, joined)
        elif not (token in names or _path_exists(token, files, folders)):
            # A pair such as recieved/written is two words, not a path.
            yield from (_missing_words(token, names, joined) if _SETTING.match(token) else [token])


def main() -> int:
    files = _tracked()
    folders = {str(Path(name).parent) for name in files} | {
        str(parent) for name in files for parent in Path(name).parents if str(parent) != "."}
    names = _identifiers(files)
    joined = " ".join(names)
    allowed = {line.split()[0] for line in ALLOWED.read_text(encoding="utf-8").splitlines()
               if line.strip() and not line.startswith("#")} if ALLOWED.exists() else set()
    documents = [ROOT / name for name in DOCUMENTS] + sorted((ROOT / "docs").glob("*.md"))
    failures = 0
    for document in documents:
        for number, span in _spans(document):
            for name in _missing(span, files, folders, names, joined):
                if name not in allowed:
                    print("%s:%d: `%s` names nothing in the tree" % (document.relative_to(ROOT), number, name))
                    failures += 1
    if failures:
        print("%d names the tree does not have: rename them in the document, or add a word that is"
              " not a name of the tree to %s" % (failures, ALLOWED.relative_to(ROOT)))
        return 1
    print("doc names: every name in backquotes exists in the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
