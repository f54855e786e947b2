#!/usr/bin/env python3
"""Writes the bash and zsh completions of segsift.

  generate.py SEGSIFT OUTDIR

The commands come from the program's usage text and each command's options,
kinds and help texts from its -h listing, so the completions always offer
what the built program accepts. Only what a listing cannot tell is kept
here: which values an option takes beyond its kind, and what the operands
are.
"""
import re
import subprocess
import sys

# Values of text options beyond "any text". Text options not named here take
# a file name; int and duration options take no file name.
VALUES = {
    'ignore': 'segments',  # comma list of SEG, SEG-F, SEG-F.C
    'key': 'field',  # SEG-F or SEG-F.C
    'host': 'host',
    'tls-servername': 'host',
    'out': 'directory',
}

# The segments most messages carry, to start a -ignore or -key value with.
SEGMENTS = ('AL1 DG1 ERR EVN GT1 IN1 MSA MSH NK1 NTE OBR OBX ORC PD1 PID '
            'PV1 PV2 SCH TXA').split()
IGNORE_ITEMS = ['MSH-7', 'MSH-10'] + SEGMENTS
KEY_ITEMS = ['MSH-10', 'PID-3.1', 'OBR-3.1', 'PID-3', 'OBR-3']

# What each command takes after its options.
OPERANDS = {
    'compare': 'paths',  # OLD NEW: files or directories
    'batch': 'directories',
    'send': 'paths',
    'capture': 'none',  # words after the options are ignored
    'version': 'none',
}

DESCRIPTIONS = {
    'compare': 'compare the messages of two files or directory trees',
    'batch': 'compare two directories file by file',
    'capture': 'store the messages received over MLLP in numbered files',
    'send': 'send messages to an MLLP listener and check the ACKs',
    'version': 'print the version and the disclaimer',
}


def run(segsift, args):
    return subprocess.run([segsift] + args, capture_output=True, text=True,
                          timeout=60)


def commands(segsift):
    usage = run(segsift, []).stderr
    names = re.findall(r'^  segsift (\S+)', usage, re.M)
    if not names:
        sys.exit(f'{segsift}: no command in the usage text')
    return names


def options(segsift, cmd):
    """Returns [(name, kind or None for a switch, help)] from 'CMD -h'."""
    out = run(segsift, [cmd, '-h'])
    lines = out.stderr.splitlines()
    if out.returncode != 0 or not lines or lines[0] != f'Usage of {cmd}:':
        return []
    opts = []
    for line in lines[1:]:
        head = re.fullmatch(r'  -(\S+)(?: (\S+))?', line)
        if head:
            opts.append([head.group(1), head.group(2), ''])
        elif line.startswith('    \t') and opts:
            opts[-1][2] = line[len('    \t'):]
        else:
            sys.exit(f'{cmd} -h: cannot read line {line!r}')
    return [tuple(o) for o in opts]


def value_kind(name, kind):
    if kind is None:
        return 'switch'
    if kind == 'string':
        return VALUES.get(name, 'file')
    return 'none'


def bash_script(table):
    cmds = ' '.join(c for c, _ in table)
    opt_cases, value_cases, operand_cases = [], [], []
    for cmd, opts in table:
        opt_cases.append(f"  {cmd}) echo '{' '.join('-' + o[0] for o in opts)}' ;;")
        for name, kind, _ in opts:
            value_cases.append(f"  '{cmd} {name}') echo {value_kind(name, kind)} ;;")
        operand_cases.append(f'  {cmd}) echo {OPERANDS.get(cmd, "paths")} ;;')
    return BASH_TEMPLATE.format(
        commands=cmds,
        option_cases='\n'.join(opt_cases),
        value_cases='\n'.join(value_cases),
        operand_cases='\n'.join(operand_cases),
        ignore_items=' '.join(IGNORE_ITEMS),
        key_items=' '.join(KEY_ITEMS),
    )


BASH_TEMPLATE = r'''# bash completion for segsift; generated from the program's own usage text
# and option listings.

# Prints the options of command $1.
_segsift_options() {{
  case $1 in
{option_cases}
  esac
}}

# Prints what option $2 of command $1 takes: switch, none, file, directory,
# host, segments or field.
_segsift_value_kind() {{
  case "$1 $2" in
{value_cases}
  *) echo unknown ;;
  esac
}}

# Prints what command $1 takes after its options: paths, directories, none.
_segsift_operands() {{
  case $1 in
{operand_cases}
  esac
}}

# Completes the value $3 of option $2 of command $1 into COMPREPLY.
_segsift_value() {{
  # The helpers of bash-completion read the word from cur.
  local kind head cur=$3
  kind=$(_segsift_value_kind "$1" "$2")
  case $kind in
  switch) COMPREPLY=($(compgen -W 'true false' -- "$3")) ;;
  file) _filedir ;;
  directory) _filedir -d ;;
  host) _known_hosts_real -- "$3" ;;
  segments)
    # A comma list: complete its last item, keeping the items before it.
    head=
    [[ $3 == *,* ]] && head=${{3%,*}},
    COMPREPLY=($(compgen -P "$head" -W '{ignore_items}' -- "${{3##*,}}"))
    compopt -o nospace 2>/dev/null
    ;;
  field) COMPREPLY=($(compgen -W '{key_items}' -- "$3")) ;;
  esac
}}

_segsift() {{
  local cur prev words cword
  # '=' is kept inside words so that -name=value reads as one word.
  _init_completion -n = || return

  if ((cword == 1)); then
    COMPREPLY=($(compgen -W '{commands}' -- "$cur"))
    [[ $cur == -* ]] && COMPREPLY+=($(compgen -W '-version --version' -- "$cur"))
    return
  fi
  local cmd=${{words[1]}} opts
  opts=$(_segsift_options "$cmd")
  [[ -n $opts ]] || return

  # Options stand before the operands: the first word that is not an
  # option, or '--', ends them. A value option takes the next word whatever
  # it looks like.
  local i=2 word name operands=
  while ((i < cword)); do
    word=${{words[i]}}
    if [[ $word == -- || $word != -?* ]]; then
      operands=1
      break
    fi
    name=${{word#-}}
    name=${{name#-}}
    if [[ $name != *=* ]]; then
      case $(_segsift_value_kind "$cmd" "$name") in
      switch | unknown) ;;
      *)
        if ((i + 1 == cword)); then
          _segsift_value "$cmd" "$name" "$cur"
          return
        fi
        ((i++))
        ;;
      esac
    fi
    ((i++))
  done

  if [[ -z $operands && $cur == -?*=* ]]; then
    name=${{cur%%=*}}
    name=${{name#-}}
    name=${{name#-}}
    local value=${{cur#*=}}
    _segsift_value "$cmd" "$name" "$value"
    # bash replaces the whole word when '=' does not break words.
    [[ $COMP_WORDBREAKS == *=* ]] || COMPREPLY=("${{COMPREPLY[@]/#/${{cur%%=*}}=}}")
    return
  fi
  if [[ -z $operands && ($cur == -* || $(_segsift_operands "$cmd") == none) ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  case $(_segsift_operands "$cmd") in
  paths) _filedir ;;
  directories) _filedir -d ;;
  esac
}} &&
  complete -F _segsift segsift
'''


def zsh_quote(text):
    """Quotes text for one zsh _arguments entry inside single quotes."""
    text = text.replace('\\', '\\\\').replace('[', '\\[').replace(']', '\\]')
    text = text.replace(':', '\\:')
    return text.replace("'", "'\\''")


ZSH_ACTIONS = {
    'file': '_files',
    'directory': '_files -/',
    'host': '_hosts',
    'segments': '_segsift_segments',
    'field': '(' + ' '.join(KEY_ITEMS) + ')',
    'none': ' ',
}

ZSH_OPERANDS = {
    'paths': "'*:file or directory:_files'",
    'directories': "'*:directory:_files -/'",
    'none': '',
}


def zsh_script(table):
    described = []
    cases = []
    for cmd, opts in table:
        described.append(f"    '{cmd}:{zsh_quote(DESCRIPTIONS.get(cmd, cmd))}'")
        specs = []
        for name, kind, help_text in opts:
            vk = value_kind(name, kind)
            desc = zsh_quote(help_text)
            if vk == 'switch':
                specs.append(f"'-{name}[{desc}]'")
            else:
                specs.append(f"'-{name}=[{desc}]:{name}:{ZSH_ACTIONS[vk]}'")
        operands = ZSH_OPERANDS[OPERANDS.get(cmd, 'paths')]
        if operands:
            specs.append(operands)
        if not specs:
            continue
        body = ' \\\n        '.join(specs)
        cases.append(f'  {cmd})\n    _arguments -S -A "-*" \\\n        {body}\n    ;;')
    return ZSH_TEMPLATE.format(
        described='\n'.join(described),
        cases='\n'.join(cases),
        ignore_items=' '.join(IGNORE_ITEMS),
    )


ZSH_TEMPLATE = r'''#compdef segsift
# zsh completion for segsift; generated from the program's own usage text
# and option listings.

# A -ignore value: a comma list of SEG, SEG-F or SEG-F.C.
_segsift_segments() {{
  _values -s , 'field to ignore' {ignore_items}
}}

_segsift() {{
  local -a commands
  commands=(
{described}
  )
  if (( CURRENT == 2 )); then
    _describe -t commands 'segsift command' commands
    return
  fi
  local cmd=$words[2]
  shift words
  (( CURRENT-- ))
  case $cmd in
{cases}
  esac
}}

_segsift "$@"
'''


def main():
    segsift, outdir = sys.argv[1], sys.argv[2]
    table = [(c, options(segsift, c)) for c in commands(segsift)]
    with open(f'{outdir}/segsift', 'w', encoding='utf-8') as f:
        f.write(bash_script(table))
    with open(f'{outdir}/_segsift', 'w', encoding='utf-8') as f:
        f.write(zsh_script(table))


if __name__ == '__main__':
    main()
