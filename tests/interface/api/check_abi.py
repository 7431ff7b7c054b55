#!/usr/bin/env python3
"""Holds the library's interface against the baseline kept in the tree.

The interface is what a host compiled against an older header relies on: every exported function
with its version node and its prototype (parameter types only: names are not part of it), and
every HVS_* constant with its value. Any difference fails, an addition included, so that a change
of the interface is always a deliberate change of the baseline (--update writes it anew).

    check_abi.py --cc CC --readelf READELF --header HEADER --library LIBRARY BASELINE [--update]
"""

import argparse
import difflib
import re
import subprocess
import sys
from typing import Dict, List, Set

_EXPORT = '__attribute__((visibility("default")))'
_DECLARATION = re.compile(re.escape(_EXPORT) + r"\s*([^;]*?)\b([a-z][a-z0-9_]*)\s*\(([^)]*)\)\s*;")
_PARAMETER_NAME = re.compile(r"^(.*?[\s*])[A-Za-z_][A-Za-z0-9_]*$")
# The include guard and the export macro are not values a host compiles against.
_NOT_CONSTANTS = {"HALVO_SERVER_H", "HVS_EXPORT"}


def _run(command: List[str]) -> str:
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def _squeeze(text: str) -> str:
    return re.sub(r"\s*\*\s*", "* ", re.sub(r"\s+", " ", text)).strip()


def _parameter_type(parameter: str) -> str:
    parameter = _squeeze(parameter)
    match = _PARAMETER_NAME.match(parameter)
    if parameter == "void" or match is None:
        return parameter
    return match.group(1).strip()


def _prototypes(cc: str, header: str) -> Dict[str, str]:
    text = " ".join(_run([cc, "-E", "-P", "-x", "c", header]).split())
    prototypes: Dict[str, str] = {}
    for result, name, parameters in _DECLARATION.findall(text):
        types = ", ".join(_parameter_type(p) for p in parameters.split(","))
        prototypes[name] = "%s %s(%s)" % (_squeeze(result), name, types)
    return prototypes


def _constants(cc: str, header: str) -> Set[str]:
    constants: Set[str] = set()
    for line in _run([cc, "-E", "-dM", "-x", "c", header]).splitlines():
        parts = line.split(None, 2)
        if len(parts) < 2 or not re.match(r"(HVS|HALVO)_", parts[1]) or parts[1] in _NOT_CONSTANTS:
            continue
        constants.add("constant %s %s" % (parts[1], parts[2] if len(parts) > 2 else ""))
    return constants


def _exports(readelf: str, library: str) -> Dict[str, str]:
    exports: Dict[str, str] = {}
    for line in _run([readelf, "--dyn-syms", "--wide", library]).splitlines():
        fields = line.split()
        if len(fields) < 8 or fields[3] != "FUNC" or fields[6] == "UND":
            continue
        name, _, node = fields[7].partition("@")
        exports[name] = node.lstrip("@") or "(no version)"
    return exports


def interface(cc: str, readelf: str, header: str, library: str) -> List[str]:
    prototypes = _prototypes(cc, header)
    exports = _exports(readelf, library)
    lines = _constants(cc, header)
    for name, node in exports.items():
        lines.add("function %s %s" % (node, prototypes.get(name, name + " (not in the header)")))
    for name in prototypes.keys() - exports.keys():
        lines.add("function (not exported) %s" % prototypes[name])
    return sorted(lines)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cc", required=True)
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--update", action="store_true", help="write the baseline anew")
    parser.add_argument("baseline")
    args = parser.parse_args()

    found = interface(args.cc, args.readelf, args.header, args.library)
    if args.update:
        with open(args.baseline, "w", encoding="utf-8") as out:
            out.write("".join(line + "\n" for line in found))
        return 0
    with open(args.baseline, encoding="utf-8") as baseline:
        kept = baseline.read().splitlines()
    if found == kept:
        return 0
    sys.stdout.writelines(difflib.unified_diff([line + "\n" for line in kept],
                                               [line + "\n" for line in found],
                                               "baseline", "built library"))
    print("The interface differs from the baseline. A host built against the old header may break;"
          " if the change is deliberate (an addition in a new version node), run this script with"
          " --update and commit the baseline.")
    return 1


if __name__ == "__main__":
    sys.exit(main())
