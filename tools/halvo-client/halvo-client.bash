# bash completion for halvo-client.                                        -*- shell-script -*-
# shellcheck shell=bash
# The options, the commands and what each command takes are read from the tool's --help, so
# that the completion follows the tool as it changes.

# One line per option: its name and the placeholder of its value ("--timeout SECONDS"), else 0.
_halvo_client_options()
{
    "$1" --help 2>/dev/null | awk '
        /^[^ ]/ { inside = ($0 == "Options:"); next }
        inside && /^  -/ {
            sub(/^  /, ""); sub(/  .*/, "")
            n = split($0, parts, /,? /)
            valued = (parts[n] ~ /^[A-Z]/) ? parts[n] : 0
            for (i = 1; i <= n; i++) if (parts[i] ~ /^-/) print parts[i], valued
        }'
}

# One line per form of a command in the help's "Commands:" section: "request NAME [PARAM...]".
_halvo_client_forms()
{
    "$1" --help 2>/dev/null | awk '
        /^[^ ]/ { inside = ($0 == "Commands:"); next }
        inside && /^  [a-z]/ {
            sub(/^  /, ""); sub(/  .*/, "")
            n = split($0, forms, /, /)
            for (i = 1; i <= n; i++) print forms[i]
        }'
}

# The commands that a usage line shows without HOST:PORT ("halvo-client [OPTIONS] decode [FILE]").
_halvo_client_local_commands()
{
    "$1" --help 2>/dev/null | awk '
        /^(Usage:|  or:)/ {
            for (i = 2; i < NF && ($i ~ /halvo-client$/ || $i == "[OPTIONS]"); i++) {}
            if ($i ~ /^[a-z]+$/) print $i
        }'
}

# Readline replaces only the text after the last '=' or ':' of the word: drop what it keeps.
_halvo_client_ltrim()
{
    local head=${cur%"${cur##*[=:]}"}
    [[ -n $head ]] && COMPREPLY=("${COMPREPLY[@]#"$head"}")
}

_halvo_client_address()
{
    [[ $cur == *:* ]] && return # the port is the user's to choose
    _known_hosts_real -- "$cur"
    COMPREPLY=("${COMPREPLY[@]/%/:}")
    compopt -o nospace
}

# key=kind:value: the kinds after the '=', the files of a binary value after its '@'.
_halvo_client_param()
{
    local kind
    if [[ $cur == *=* && $cur != *=*:* ]]; then
        for kind in i32 i64 str bin 'i32[]' 'i64[]' 'str[]' 'bin[]'; do
            [[ $kind == "${cur#*=}"* ]] && COMPREPLY+=("${cur%%=*}=$kind:")
        done
        compopt -o nospace
    elif [[ $cur == *=bin*:*@* ]]; then
        local prefix=${cur%@*}@ path
        while IFS= read -r path; do
            [[ -d $path ]] && path+=/
            COMPREPLY+=("$prefix$path")
        done < <(compgen -f -- "${cur##*@}")
        compopt -o nospace
    fi
    _halvo_client_ltrim
}

# The argument at $2 (0 first) of command $1, by the placeholders of the command's forms.
_halvo_client_argument()
{
    local command=$1 index=$2 form placeholder
    local -a parts
    while IFS= read -r form; do
        read -ra parts <<<"$form"
        [[ ${parts[0]} == "$command" ]] || continue
        placeholder=${parts[index + 1]:-}
        [[ -z $placeholder && ${parts[-1]} == *...* ]] && placeholder=${parts[-1]}
        case $placeholder in
            *PARAM*) _halvo_client_param ;;
            *FILE*) _filedir ;;
        esac
        [[ ${#COMPREPLY[@]} -gt 0 ]] && return
    done <<<"$forms"
}

_halvo_client()
{
    local cur prev words cword
    _init_completion -n =: || return

    local name valued
    local -a options
    local -A takes_value
    while read -r name valued; do
        options+=("$name")
        [[ $valued != 0 ]] && takes_value[$name]=$valued
    done < <(_halvo_client_options "$1")
    if [[ -n ${takes_value[$prev]-} ]]; then
        [[ ${takes_value[$prev]} == FILE ]] && _filedir
        return # any other value is of the user's choosing
    fi

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${options[*]}" -- "$cur")
        return
    fi

    # The words so far that are neither options nor their values: HOST:PORT, COMMAND, ARGUMENTS
    # (or a local COMMAND and its ARGUMENTS).
    local -a positional
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -?* ]]; then
            [[ -n ${takes_value[${words[i]}]-} ]] && ((i++))
        else
            positional+=("${words[i]}")
        fi
    done

    local forms local_commands
    forms=$(_halvo_client_forms "$1")
    local_commands=$(_halvo_client_local_commands "$1")
    if [[ ${#positional[@]} -gt 0 && $'\n'$local_commands$'\n' == *$'\n'${positional[0]}$'\n'* ]]; then
        _halvo_client_argument "${positional[0]}" $((${#positional[@]} - 1))
        return
    fi
    case ${#positional[@]} in
        0)
            _halvo_client_address
            mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W "$local_commands" -- "$cur")
            ;;
        1)
            mapfile -t COMPREPLY < <(compgen -W "$(awk '{ print $1 }' <<<"$forms" | grep -vxF "$local_commands" | sort -u)" \
                -- "$cur")
            ;;
        *) _halvo_client_argument "${positional[1]}" $((${#positional[@]} - 2)) ;;
    esac
} &&
    complete -F _halvo_client halvo-client

# ex: filetype=sh
