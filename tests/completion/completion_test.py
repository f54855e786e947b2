#!/usr/bin/python3
"""Checks the generated shell completions against the built program.

  completion_test.py bash SEGSIFT COMPLETION_FILE
  completion_test.py zsh SEGSIFT COMPLETION_DIR

bash: the completion function is called with COMP_WORDS and COMP_CWORD set
as bash sets them. zsh: compinit must bind the function, which must name
every option of every command; then an interactive zsh on a pseudo-terminal
completes typed lines.
"""
import os
import re
import subprocess
import sys
import tempfile

BASH_COMPLETION = '/usr/share/bash-completion/bash_completion'
WORDBREAKS = '=:'  # the characters of bash's COMP_WORDBREAKS that occur here


def listed_options(segsift, cmd):
    run = subprocess.run([segsift, cmd, '-h'], capture_output=True,
                         text=True, timeout=30)
    names = re.findall(r'^  (-\S+)', run.stderr, re.M)
    if run.returncode != 0 or not names:
        sys.exit(f'{cmd} -h: status {run.returncode}, no options')
    return names


def comp_words(line):
    """Splits a command line as bash does for COMP_WORDS; the cursor is at
    the end, so a trailing blank starts an empty word."""
    words = []
    for token in line.split(' '):
        parts = re.split('([' + re.escape(WORDBREAKS) + ']+)', token)
        words.extend(p for p in parts if p != '')
        if token == '' or token[-1] in WORDBREAKS:
            words.append('')
    if line.endswith(' ') and words[-1] != '':
        words.append('')
    # A word made only of blanks between two blanks is not a word.
    while len(words) > 1 and words[-1] == '' and words[-2] == '':
        words.pop()
    return words


def bash_complete(completion, workdir, home, line):
    words = comp_words(line)
    script = '\n'.join([
        f'source {BASH_COMPLETION}',
        f'source "{completion}"',
        'COMP_WORDS=(' + ' '.join(shell_quote(w) for w in words) + ')',
        f'COMP_CWORD={len(words) - 1}',
        f'COMP_LINE={shell_quote(line)}',
        'COMP_POINT=${#COMP_LINE}',
        'COMPREPLY=()',
        '_segsift segsift "${COMP_WORDS[COMP_CWORD]}" '
        '"${COMP_WORDS[COMP_CWORD-1]}"',
        "printf '%s\\n' \"${COMPREPLY[@]}\"",
    ])
    env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'HOME': home,
           'HOSTFILE': os.path.join(home, 'hosts'), 'LC_ALL': 'C.UTF-8'}
    run = subprocess.run(['bash', '--norc', '--noprofile', '-c', script],
                         cwd=workdir, env=env, capture_output=True,
                         text=True, timeout=30)
    if run.returncode != 0 or run.stderr:
        return None, f'status {run.returncode}: {run.stderr}'
    return sorted(l for l in run.stdout.split('\n') if l), None


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def check_bash(segsift, completion):
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, 'work')
        home = os.path.join(tmp, 'home')
        for d in ('work/old', 'work/sub', 'home'):
            os.makedirs(os.path.join(tmp, d))
        for f in ('a.hl7', 'b.hl7', '-x.hl7'):
            open(os.path.join(work, f), 'w').close()
        with open(os.path.join(home, 'hosts'), 'w') as f:
            f.write('127.0.0.1 testhost.example\n')

        files = sorted(['-x.hl7', 'a.hl7', 'b.hl7', 'old', 'sub'])
        dirs = ['old', 'sub']
        cases = [
            ('segsift ', ['batch', 'capture', 'compare', 'send', 'version']),
            ('segsift co', ['compare']),
            ('segsift -', ['--version', '-version']),
            ('segsift compare -s', ['-strict']),
            ('segsift compare --quiet -s', ['-strict']),
            ('segsift compare -key ', ['MSH-10', 'OBR-3', 'OBR-3.1', 'PID-3',
                                       'PID-3.1']),
            ('segsift compare -key=PID', ['PID-3', 'PID-3.1']),
            ('segsift compare -ignore MSH-7,PV',
             ['MSH-7,PV1', 'MSH-7,PV2']),
            ('segsift batch -ignore MSH-1', ['MSH-10']),
            # The word after a value option is its value, even a dash.
            ('segsift compare -ignore -', []),
            ('segsift compare -csv ', files),
            ('segsift compare -csv=a', ['a.hl7']),
            ('segsift compare ', files),
            ('segsift compare a.hl7 ', files),
            # Options stop at the first operand and at '--'.
            ('segsift compare a.hl7 -', ['-x.hl7']),
            ('segsift compare -- -', ['-x.hl7']),
            ('segsift batch ', dirs),
            ('segsift batch -nocase ', dirs),
            ('segsift batch -strict=', ['false', 'true']),
            ('segsift batch -strict=t', ['true']),
            ('segsift capture ', listed_options(segsift, 'capture')),
            ('segsift capture -out ', dirs),
            ('segsift capture -port ', []),
            ('segsift send -port 5000 -timeout ', []),
            ('segsift send -delay 1s -', listed_options(segsift, 'send')),
            ('segsift send -host testh', ['testhost.example']),
            ('segsift send -noack ', files),
            ('segsift version ', []),
            ('segsift frob -', []),
        ]
        # Every option each command lists, and no other.
        for cmd in ('batch', 'capture', 'compare', 'send'):
            cases.append((f'segsift {cmd} -', listed_options(segsift, cmd)))
        failures = []
        for line, want in cases:
            got, err = bash_complete(completion, work, home, line)
            if err or got != sorted(want):
                failures.append(f'{line!r}: want {sorted(want)}, '
                                f'got {got} {err or ""}')
        if failures:
            sys.exit('\n'.join(failures))


def check_zsh(segsift, directory):
    # compinit finds _segsift on fpath and binds it to segsift; the function
    # must then load and name every option of every command.
    script = '\n'.join([
        f'fpath=({shell_quote(directory)} $fpath)',
        'autoload -U compinit',
        'compinit -u -d "$TMPDIR/zcompdump"',
        'print -r -- "binding=$_comps[segsift]"',
        'autoload +X _segsift || exit 3',
        'print -r -- "body=${functions[_segsift]}"',
    ])
    with tempfile.TemporaryDirectory() as tmp:
        env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'HOME': tmp,
               'TMPDIR': tmp, 'LC_ALL': 'C.UTF-8'}
        run = subprocess.run(['zsh', '-f', '-c', script], env=env,
                             capture_output=True, text=True, timeout=60)
    if run.returncode != 0 or run.stderr:
        sys.exit(f'zsh: status {run.returncode}: {run.stderr}')
    if 'binding=_segsift\n' not in run.stdout:
        sys.exit(f'compinit did not bind segsift: {run.stdout[:200]!r}')
    body = run.stdout.split('body=', 1)[1]
    missing = []
    for cmd in ('batch', 'capture', 'compare', 'send'):
        section = re.search(r'\(' + cmd + r'\)(.*?);;', body, re.S)
        if not section:
            missing.append(f'no case for {cmd}')
            continue
        named = set(re.findall(r"'(-[a-z0-9-]+)[=\[]", section.group(1)))
        want = set(listed_options(segsift, cmd))
        if named != want:
            missing.append(f'{cmd}: completes {sorted(named)}, '
                           f'lists {sorted(want)}')
    if missing:
        sys.exit('\n'.join(missing))


# Drives an interactive zsh on a pseudo-terminal (zsh/zpty): types the line
# and a Tab; every match the completion adds is appended to the hits file by
# a compadd wrapper. Calls that only ask for matches (-O, -A, -D) add none.
ZSH_DRIVER = r'''
zmodload zsh/zpty || exit 3
dir=$1 work=$2 hits=$3 line=$4 dump=$5
zpty z zsh -f -i || exit 4
zpty -w z "PS1='>'; fpath=(${(q)dir} \$fpath); autoload -U compinit"
zpty -w z "compinit -u -d ${(q)dump}; cd ${(q)work}"
zpty -w z "zstyle ':completion:*' menu no"
zpty -w z 'compadd() { if (( ${@[(I)-[OAD]]} )); then builtin compadd "$@"; return; fi; local -a h; builtin compadd -A h "$@"; (( $#h )) && print -rl -- $h >> '${(q)hits}'; builtin compadd "$@"; }'
zpty -n -w z "$line"$'\t'
# The matches come within a moment; a case that wants none waits the
# whole time.
for i in {1..15}; do
  sleep 0.1
  [[ -s $hits ]] && { sleep 0.3; break }
done
zpty -d z
'''


def zsh_complete(directory, work, tmp, line):
    hits = os.path.join(tmp, 'hits')
    if os.path.exists(hits):
        os.remove(hits)
    env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'HOME': tmp,
           'LC_ALL': 'C.UTF-8', 'TERM': 'dumb'}
    run = subprocess.run(['zsh', '-f', '-c', ZSH_DRIVER, 'driver', directory,
                          work, hits, line, os.path.join(tmp, 'zcompdump')],
                         env=env, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        return None, f'status {run.returncode}: {run.stderr}'
    if not os.path.exists(hits):
        return [], None
    with open(hits, encoding='utf-8') as f:
        # A match offered under two tags (directories, then files) counts once.
        return sorted(set(f.read().split('\n')) - {''}), None


def check_zsh_driven(segsift, directory):
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, 'work')
        for d in ('old', 'sub'):
            os.makedirs(os.path.join(work, d))
        for f in ('a.hl7', 'b.hl7'):
            open(os.path.join(work, f), 'w').close()
        files = ['a.hl7', 'b.hl7', 'old', 'sub']
        cases = [
            ('segsift ', ['batch', 'capture', 'compare', 'send', 'version']),
            ('segsift compare -key ', ['MSH-10', 'OBR-3', 'OBR-3.1', 'PID-3',
                                       'PID-3.1']),
            ('segsift compare -ignore MSH-7,PV', ['PV1', 'PV2']),
            ('segsift compare -csv ', files),
            ('segsift compare ', files),
            ('segsift batch ', ['old', 'sub']),
            ('segsift capture -out ', ['old', 'sub']),
            ('segsift capture -port ', []),
            # Options stop at the first operand.
            ('segsift compare a.hl7 -', []),
        ]
        for cmd in ('batch', 'capture', 'compare', 'send'):
            cases.append((f'segsift {cmd} -', listed_options(segsift, cmd)))
        failures = []
        for line, want in cases:
            got, err = zsh_complete(directory, work, tmp, line)
            if err or got != sorted(want):
                failures.append(f'{line!r}: want {sorted(want)}, '
                                f'got {got} {err or ""}')
        if failures:
            sys.exit('\n'.join(failures))


def main():
    mode, segsift, target = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    if mode == 'bash':
        check_bash(segsift, target)
    elif mode == 'zsh':
        check_zsh(segsift, target)
        check_zsh_driven(segsift, target)
    else:
        sys.exit(f'unknown mode {mode}')


if __name__ == '__main__':
    main()
