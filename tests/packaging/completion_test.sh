#!/usr/bin/env bash
# The bash completion of halvo-client against the built tool's --help: each row is a command
# line up to the cursor, split into words as readline does, and words the completion must offer
# (!word: must not offer; "-": offers nothing). An empty last word is the position after a space.
#
#   completion_test.sh HALVO_CLIENT COMPLETION_SCRIPT   (exit 77, skipped, without bash-completion)
set -euo pipefail
client=$(realpath "$1")
script=$(realpath "$2")
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "completion_test: no bash-completion, skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/data"
ln -s "$client" "$work/bin/halvo-client"
touch "$work/data/payload.bin"

# Runs in a bash of its own, as an interactive shell would have it set up.
cat >"$work/run.sh" <<'EOF'
. "$1"
. "$2"
compopt() { :; } # readline's options mean nothing outside a real completion
shift 2
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=${COMP_WORDS[0]}
for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
    # readline cuts a word at '=' and ':' without a space there
    [[ ${COMP_WORDS[i]} == [=:] || ${COMP_WORDS[i - 1]} == [=:] ]] || COMP_LINE+=" "
    COMP_LINE+=${COMP_WORDS[i]}
done
COMP_POINT=${#COMP_LINE}
_halvo_client halvo-client "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
EOF

# words typed (| separates them)                      | offers
cases=(
    "halvo-client|--ver                               => --versions --ver --verbose --version"
    "halvo-client|--timeout|                          => -"
    "halvo-client|--max-line|                         => -"
    "halvo-client|--max                               => --max-line"
    "halvo-client|--tls                               => --tls-ca --tls-cert --tls-key --tls-fingerprint"
    "halvo-client|--tls-ca|pay                        => payload.bin"
    "halvo-client|--tls-fingerprint|                  => -"
    "halvo-client|127.0.0.1|:|47800|                  => connect request requests listen"
    "halvo-client|--timeout|2|127.0.0.1|:|47800|li    => listen"
    "halvo-client|127.0.0.1|:|47800|listen|--co       => --count"
    "halvo-client|127.0.0.1|:|47800|request|          => -"
    "halvo-client|127.0.0.1|:|47800|request|ping|n|=|i3  => i32:"
    "halvo-client|127.0.0.1|:|47800|request|ping|n|=| => i32: i64: str: bin: i32[]: i64[]: str[]: bin[]:"
    "halvo-client|127.0.0.1|:|47800|request|ping|b|=|bin|:|@pay => @payload.bin"
    "halvo-client|127.0.0.1|:|47800|request|ping|n|=|i32|:|4 => -"
    "halvo-client|127.0.0.1|:|47800|connect|          => -"
    "halvo-client|localh                              => localhost:"
    "halvo-client|dec                                 => decode"
    "halvo-client|decode|pay                          => payload.bin"
    "halvo-client|127.0.0.1|:|47800|de                => !decode"
)
failures=0
for row in "${cases[@]}"; do
    [[ $row =~ ^(.*[^ ])\ *=\>\ *(.*)$ ]] || { echo "bad row: $row" >&2; exit 1; }
    typed=${BASH_REMATCH[1]}
    expected=${BASH_REMATCH[2]}
    IFS='|' read -ra words <<<"$typed"
    [[ $typed == *"|" ]] && words+=("")
    got=$(cd "$work/data" && PATH=$work/bin:$PATH bash "$work/run.sh" "$framework" "$script" "${words[@]}" 2>&1 \
        | sort | tr '\n' ' ')
    if [ "$expected" = "-" ]; then
        [ -z "${got// /}" ] && continue
    else
        missing=
        read -ra wanted <<<"$expected"
        for word in "${wanted[@]}"; do
            if [[ $word == !* ]]; then
                [[ " $got" != *" ${word#!} "* ]] || missing+=" $word"
            else
                [[ " $got" == *" $word "* ]] || missing+=" $word"
            fi
        done
        [ -z "$missing" ] && continue
    fi
    echo "completion_test: '${typed//|/ }' offers [$got], expected [$expected]" >&2
    failures=$((failures + 1))
done
[ "$failures" -eq 0 ] || exit 1
echo "completion_test: ${#cases[@]} command lines complete as expected"
