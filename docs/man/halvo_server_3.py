#!/usr/bin/env python3
"""Writes the halvo_server(3) and halvo_server.conf(5) pages from the public header and the README.

The interface comes from include/halvo_server.h (its comments are the reference), the
configuration keys, the log file and the limits from the README's sections of those names, so
that the pages say what they say and cannot drift from them.

    halvo_server_3.py HEADER README VERSION DATE OUTPUT_3 OUTPUT_CONF_5
"""

import re
import sys
from typing import Iterator, List, Optional, Tuple

README_SECTIONS = [
    ("CONFIGURATION", "Configuration"),
    ("LOG FILE", "The log file"),
    ("LIMITS", "Limits and times of the protocol"),
]
EXAMPLE_SECTION = "Using the library from C"


def escape(text: str) -> str:
    return text.replace("\\", "\\e")


def literal(text: str) -> str:
    """A name or a value, which a reader may type: bold, with real minus signs."""
    return "\\fB" + escape(text).replace("-", "\\-") + "\\fR"


def inline(text: str) -> str:
    """Markdown's inline code and emphasis, and a link's text, in man markup."""
    out = []
    for i, part in enumerate(re.split(r"`([^`]*)`", text)):
        if i % 2:
            out.append(literal(part))
            continue
        part = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", part)
        part = escape(part)
        part = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", part)
        out.append(part)
    return "".join(out)


def bold_line(text: str) -> str:
    """A line in bold; its quotes are characters here, not the request's argument marks."""
    return ".B " + escape(text).replace('"', "\\(dq")


def text_line(text: str) -> str:
    """One line of running text; a leading dot or quote would be read as a request."""
    return "\\&" + text if text[:1] in (".", "'") else text


def code_block(lines: List[str]) -> List[str]:
    body = [text_line(escape(line)) for line in lines]
    return [".PP", ".RS 4", ".nf"] + body + [".fi", ".RE"]


# ---- Header ------------------------------------------------------------------------------


def comment_text(raw: str) -> List[str]:
    """The lines of a C comment without its markers and leading asterisks."""
    body = re.sub(r"^/\*+|\*+/$", "", raw.strip())
    lines = [re.sub(r"^\s*\* ?", "", line).rstrip() for line in body.split("\n")]
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    return lines


def prose(lines: List[str]) -> List[str]:
    """A comment as paragraphs, with its '- ' items as a bulleted list."""
    out: List[str] = []
    run: List[str] = []
    bullet = False

    def flush() -> None:
        if run:
            text = text_line(inline(" ".join(part.strip() for part in run)))
            out.extend([".IP \\(bu 2", text] if bullet else [".PP", text])
            run.clear()

    for line in lines:
        if line.startswith("- "):
            flush()
            bullet = True
            run.append(line[2:])
        elif not line.strip():
            flush()
            bullet = False
        else:
            run.append(line)
    flush()
    return out


Item = Tuple[str, str, str]  # (kind, text, trailing comment)


def header_items(source: str) -> Iterator[Optional[Item]]:
    """The header as a stream of items; None stands for a blank line, which ends a group."""
    depth = 0
    i = 0
    lines = source.split("\n")
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        while stripped.endswith("\\") and i + 1 < len(lines):
            i += 1
            stripped = stripped[:-1].rstrip() + " " + lines[i].strip()
        i += 1
        if stripped.startswith("/*"):
            while "*/" not in stripped and i < len(lines):
                stripped += "\n" + lines[i]
                i += 1
            if depth == 1:
                section = re.match(r"/\* -+ (.+?) -+ \*/$", stripped)
                yield ("section", section.group(1), "") if section else ("comment", stripped, "")
            elif depth == 0:
                yield ("overview", stripped, "")
            continue
        if re.match(r"#\s*if", stripped):
            depth += 1
            continue
        if re.match(r"#\s*endif", stripped):
            depth -= 1
            continue
        if depth != 1:
            continue
        if not stripped:
            yield None
            continue
        define = re.match(r"#define (HVS_[A-Z0-9_]+(?:\([^)]*\))?)\s+(.*?)\s*(?:/\*\s*(.*?)\s*\*/)?$", stripped, re.S)
        if define and define.group(1) != "HVS_EXPORT":
            yield ("define", define.group(1) + " " + define.group(2), define.group(3) or "")
            continue
        if stripped.startswith("HVS_EXPORT"):
            while not stripped.endswith(";") and i < len(lines):
                stripped += " " + lines[i].strip()
                i += 1
            declaration = re.sub(r"\(\s+", "(", stripped[len("HVS_EXPORT ") :])
            yield ("function", declaration, "")


def groups(items: Iterator[Optional[Item]]) -> Iterator[List[Item]]:
    group: List[Item] = []
    for item in items:
        if item is None:
            if group:
                yield group
            group = []
        elif item[0] in ("section", "overview"):
            if group:
                yield group
            group = []
            yield [item]
        else:
            group.append(item)
    if group:
        yield group


def render_group(group: List[Item]) -> List[str]:
    """A comment with the functions below it, or constants, each with its own comment (a
    comment above a lone constant without one is that constant's, else the heading of those
    below it)."""
    kind = group[0][0]
    if kind == "overview":
        return []
    if kind == "section":
        return [".SS " + escape(group[0][1])]
    out: List[str] = []
    functions: List[str] = []
    pending: List[str] = []
    for index, (item_kind, text, note) in enumerate(group):
        if item_kind == "comment":
            out.extend(prose(pending))
            pending = comment_text(text)
        elif item_kind == "function":
            functions.append(bold_line(text))
        elif item_kind == "define":
            alone = index + 1 == len(group) or group[index + 1][0] != "define"
            if pending and not note and alone:
                note, pending = " ".join(line.strip() for line in pending), []
            out.extend(prose(pending))
            pending = []
            out.extend([".TP", bold_line(text), text_line(inline(note)) if note else "\\&"])
    if functions:
        out.extend([".PP", ".nf"] + functions + [".fi", ".RS 4"] + prose(pending) + [".RE"])
    else:
        out.extend(prose(pending))
    return out


def header_overview(source: str) -> List[str]:
    for item in header_items(source):
        if item and item[0] == "overview":
            return prose(comment_text(item[1]))
    return []


def interface(source: str) -> List[str]:
    out: List[str] = []
    for group in groups(header_items(source)):
        out.extend(render_group(group))
    return out


# ---- README ------------------------------------------------------------------------------


def readme_section(readme: str, title: str) -> List[str]:
    match = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
    if not match:
        sys.exit("halvo_server_3.py: the README has no section '## %s'" % title)
    return match.group(1).split("\n")


def table_cells(line: str) -> List[str]:
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def table(rows: List[str]) -> List[str]:
    """A table as a tagged list: the first column is the tag, the others its text, the middle
    ones led by their column's name."""
    heads = table_cells(rows[0])
    out: List[str] = []
    for row in rows[2:]:
        cells = table_cells(row)
        out.extend([".TP", text_line(inline(cells[0]))])
        body = []
        for head, cell in zip(heads[1:-1], cells[1:-1]):
            if cell:
                body.append(text_line(inline(head + ": " + cell)))
        if cells[-1]:
            body.append(text_line(inline(cells[-1])))
        broken: List[str] = []
        for line in body:
            broken += [".br", line] if broken else [line]
        out.extend(broken or ["\\&"])
    return out


def markdown(lines: List[str]) -> List[str]:
    """The README's subset: paragraphs, tables, indented code blocks, '- ' lists."""
    out: List[str] = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
            continue
        start = i
        if line.startswith("    "):
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                i += 1
            block = [raw[4:] for raw in lines[start:i]]
            while block and not block[-1].strip():
                block.pop()
            out.extend(code_block(block))
        elif line.startswith("|"):
            while i < len(lines) and lines[i].startswith("|"):
                i += 1
            out.extend(table(lines[start:i]))
        elif line.startswith("```"):
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
            out.extend(code_block(lines[start + 1 : i]))
            i += 1
        else:
            while i < len(lines) and lines[i].strip() and not lines[i].startswith(("|", "    ", "```")):
                i += 1
            out.extend(prose(lines[start:i]))
    return out


def first_code_block(lines: List[str]) -> List[str]:
    rendered = markdown(lines)
    if ".nf" not in rendered:
        sys.exit("halvo_server_3.py: the README's '%s' has no code block" % EXAMPLE_SECTION)
    start = rendered.index(".nf") - 2
    return rendered[start : rendered.index(".fi", start) + 2]


# ---- Page --------------------------------------------------------------------------------


def page(header: str, readme: str, version: str, date: str) -> str:
    out = [
        '.TH HALVO_SERVER 3 "%s" "halvo_server %s" "Library Functions Manual"' % (date, version),
        ".nh",
        ".SH NAME",
        "halvo_server \\- TCP server side of the halvo line protocol, with a flat C interface",
        ".SH SYNOPSIS",
        ".nf",
        ".B #include <halvo_server.h>",
        ".PP",
        "Link with \\fB\\-lhalvo_server\\fR:",
        ".B cc host.c $(pkg\\-config \\-\\-cflags \\-\\-libs halvo_server)",
        "or from CMake:",
        ".B find_package(halvo_server 3 REQUIRED)",
        ".B target_link_libraries(host PRIVATE halvo::server)",
        ".fi",
        ".SH DESCRIPTION",
    ]
    out += header_overview(header)
    out += [".SH INTERFACE"] + interface(header)
    for heading, title in README_SECTIONS:
        out += [".SH " + heading] + markdown(readme_section(readme, title))
    out += [".SH EXAMPLE"] + first_code_block(readme_section(readme, EXAMPLE_SECTION))
    out += [
        ".SH SEE ALSO",
        ".BR halvo_server.conf (5),",
        ".BR halvo\\-client (1),",
        ".BR pkg\\-config (1)",
    ]
    return "\n".join(out) + "\n"


def conf_page(readme: str, version: str, date: str) -> str:
    out = [
        '.TH HALVO_SERVER.CONF 5 "%s" "halvo_server %s" "File Formats Manual"' % (date, version),
        ".nh",
        ".SH NAME",
        "halvo_server.conf \\- configuration file of a halvo_server host",
        ".SH DESCRIPTION",
        "An INI file whose path the host passes to",
        ".BR hvs_init (3).",
        "The library reads the keys of its",
        literal("[network]"),
        "and",
        literal("[log]"),
        "sections; other sections are the host's and are never mentioned.",
        "A key of the library's sections that it does not read is not refused: the log gets a",
        "WARNING naming it and the nearest key the library reads.",
    ]
    out += [".SH KEYS"] + markdown(readme_section(readme, README_SECTIONS[0][1]))
    out += [".SH SEE ALSO", ".BR halvo_server (3)"]
    return "\n".join(out) + "\n"


def main() -> None:
    header_path, readme_path, version, date, output, conf_output = sys.argv[1:]
    with open(header_path, encoding="utf-8") as f:
        header = f.read()
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    with open(output, "w", encoding="utf-8") as f:
        f.write(page(header, readme, version, date))
    with open(conf_output, "w", encoding="utf-8") as f:
        f.write(conf_page(readme, version, date))


if __name__ == "__main__":
    main()
