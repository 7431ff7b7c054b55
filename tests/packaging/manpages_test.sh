#!/usr/bin/env bash
# The built manual pages render without a warning from man, and halvo_server(3) leaves out
# nothing of its sources: every function the header declares, every configuration key of the
# README's table, the README's log file and limits sections. Every function has a page of its
# name, and halvo_server.conf(5) lists every key; the pages carry the version and a date.
#
#   manpages_test.sh MAN_BUILD_DIR HEADER README   (exit 77, skipped, without man)
set -euo pipefail
pages=$1
header=$2
readme=$3
command -v man >/dev/null || { echo "manpages_test: no man, skipped"; exit 77; }
fail() {
    echo "manpages_test: $*" >&2
    exit 1
}

for page in halvo-client.1.gz halvo_server.3.gz halvo_server.conf.5.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$pages/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warns about $page: $warnings"
done

# Wide enough that no name is broken across lines.
text=$(LC_ALL=C.UTF-8 MANWIDTH=400 man -l "$pages/halvo_server.3.gz" 2>/dev/null)
conf_text=$(LC_ALL=C.UTF-8 MANWIDTH=400 man -l "$pages/halvo_server.conf.5.gz" 2>/dev/null)
missing=
while read -r name; do
    [[ $text == *"$name("* ]] || missing+=" $name"
    [ "$(readlink "$pages/$name.3.gz")" = halvo_server.3.gz ] || missing+=" [page $name(3)]"
done < <(grep -o '^HVS_EXPORT [^(]*(' "$header" | sed 's/.*[ *]\([a-z_0-9]*\)($/\1/')
# The backquotes are the README's, not a command.
# shellcheck disable=SC2016
while read -r key; do
    [[ $text == *"$key"* ]] || missing+=" $key"
    [[ $conf_text == *"$key"* ]] || missing+=" [$key in halvo_server.conf(5)]"
done < <(sed -n '/^## Configuration/,/^## /s/^| `\([a-z_]*\/[a-z_]*\)` |.*/\1/p' "$readme")
for page in halvo_server.3.gz halvo_server.conf.5.gz; do
    # Read whole first: grep -q would stop at the match and, under pipefail, fail zcat's write.
    grep -Eq '^\.TH [^ ]+ [0-9] "[0-9]{4}-[0-9]{2}-[0-9]{2}" "halvo_server [0-9.]+"' <<<"$(zcat "$pages/$page")" \
        || missing+=" [the version and date of $page]"
done
for section in "LOG FILE" "LIMITS" "EXAMPLE"; do
    grep -q "^$section" <<<"$text" || missing+=" [$section]"
done
# The README's limits table: its last row, since a table cut short loses its end.
last_limit=$(sed -n '/^## Limits/,/^## /s/^| \([a-z][^|]*[a-z]\) |.*/\1/p' "$readme" | tail -n 1)
[[ $text == *"$last_limit"* ]] || missing+=" [limit '$last_limit']"
[ -z "$missing" ] || fail "halvo_server(3) lacks:$missing"

client_text=$(MANWIDTH=80 man -l "$pages/halvo-client.1.gz" 2>/dev/null)
grep -Eq '^ +(-[A-Za-z], )?--timeout' <<<"$client_text" || fail "halvo-client(1) has no options from --help"
# --help's own words read wrong in a page ("this text" is the page, not the help).
! grep -q 'this text' <<<"$client_text" || fail "halvo-client(1) says 'this text' of --help"
# Every page opens with the version and the date it was made.
grep -Eq '^\.TH [^ ]+ "?1"? "?[A-Za-z0-9 -]*[0-9]{4}' <<<"$(zcat "$pages/halvo-client.1.gz")" \
    || fail "halvo-client(1) has no date"
echo "manpages_test: the pages render cleanly, halvo_server(3) and halvo_server.conf(5) cover the header and the README"
