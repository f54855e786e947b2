#!/usr/bin/python3
"""Checks the manual pages against the built program.

  man_test.py options SEGSIFT PAGE CMD   every option that 'SEGSIFT CMD -h'
                                         lists is in PAGE with its default,
                                         and the page lists no other
  man_test.py render PAGE                mandoc and man render PAGE without
                                         a warning
  man_test.py version SEGSIFT PAGE       the page names the program's version
  man_test.py commands SEGSIFT PAGE      the page describes every command of
                                         the usage text, and no other
"""
import os
import re
import subprocess
import sys


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def unquote(text):
    """Reads a %q-quoted text as the option listing writes it."""
    if not (len(text) >= 2 and text[0] == '"' and text[-1] == '"'):
        return text
    return re.sub(r'\\(.)', r'\1', text[1:-1])


def listed_options(segsift, cmd):
    """Returns {name: (takes_value, default or None)} from 'CMD -h'."""
    run = subprocess.run([segsift, cmd, '-h'], capture_output=True,
                         text=True, timeout=30)
    if run.returncode != 0 or run.stdout:
        fail(f'{cmd} -h: status {run.returncode}, stdout {run.stdout!r}')
    lines = run.stderr.splitlines()
    if not lines or lines[0] != f'Usage of {cmd}:':
        fail(f'{cmd} -h: unexpected first line {lines[:1]!r}')
    opts = {}
    name = None
    for line in lines[1:]:
        head = re.fullmatch(r'  -(\S+)(?: (\S+))?', line)
        if head:
            name = head.group(1)
            opts[name] = (head.group(2) is not None, None)
            continue
        help_line = re.fullmatch(r'    \t(.*)', line)
        if not help_line or name is None:
            fail(f'{cmd} -h: cannot read line {line!r}')
        default = re.search(r' \(default (.*)\)$', help_line.group(1))
        if default:
            opts[name] = (opts[name][0], unquote(default.group(1)))
    if not opts:
        fail(f'{cmd} -h lists no option')
    return opts


def page_section(lines, title):
    out, inside = [], False
    for line in lines:
        if line.startswith('.Sh '):
            inside = line == '.Sh ' + title
            continue
        if inside:
            out.append(line)
    return out


def page_options(path):
    """Returns {name: (takes_value, default or None)} from the OPTIONS list.

    An item is '.It Fl NAME [Ar VALUE]'; its default is written as the text
    line 'Default:' followed by one macro line holding the value.
    """
    with open(path, encoding='utf-8') as f:
        lines = f.read().splitlines()
    body = page_section(lines, 'OPTIONS')
    if not body:
        fail(f'{path}: no OPTIONS section')
    opts = {}
    name = None
    for i, line in enumerate(body):
        item = re.fullmatch(r'\.It Fl (\S+)( Ar \S+)?', line)
        if item:
            name = item.group(1)
            if name in opts:
                fail(f'{path}: -{name} described twice')
            opts[name] = (item.group(2) is not None, None)
            continue
        if line.startswith('.It'):
            fail(f'{path}: OPTIONS item not of the form ".It Fl NAME": {line!r}')
        if line == 'Default:':
            if name is None or i + 1 >= len(body):
                fail(f'{path}: "Default:" outside an option')
            value = re.fullmatch(r'\.(?:Ql|Pa|Li) (\S+)(?: [.,;])?',
                                 body[i + 1])
            if not value:
                fail(f'{path}: -{name}: cannot read default {body[i + 1]!r}')
            opts[name] = (opts[name][0], value.group(1))
    synopsis = '\n'.join(page_section(lines, 'SYNOPSIS'))
    for name in opts:
        if not re.search(r'^\.Op Fl ' + re.escape(name) + r'( |$)', synopsis,
                         re.M):
            fail(f'{path}: -{name} is missing from the SYNOPSIS')
    return opts


def check_options(segsift, page, cmd):
    want = listed_options(segsift, cmd)
    got = page_options(page)
    errors = []
    for name, (takes_value, default) in sorted(want.items()):
        if name not in got:
            errors.append(f'-{name} is listed by "{cmd} -h" but not in the page')
            continue
        if got[name][0] != takes_value:
            kind = 'takes a value' if takes_value else 'is a switch'
            errors.append(f'-{name} {kind} but the page says otherwise')
        if got[name][1] != default:
            errors.append(f'-{name}: default {default!r} in "{cmd} -h", '
                          f'{got[name][1]!r} in the page')
    for name in sorted(set(got) - set(want)):
        errors.append(f'-{name} is in the page but not listed by "{cmd} -h"')
    if errors:
        fail(f'{page}:\n  ' + '\n  '.join(errors))


def check_render(page):
    lint = subprocess.run(['mandoc', '-Tlint', '-W', 'warning', page],
                          capture_output=True, text=True, timeout=30)
    if lint.returncode != 0 or lint.stdout or lint.stderr:
        fail(f'mandoc -Tlint: status {lint.returncode}\n'
             f'{lint.stdout}{lint.stderr}')
    # The way lintian asks man(1) for warnings, through groff.
    env = dict(os.environ, LC_ALL='C.UTF-8', MANROFFSEQ='', MANWIDTH='80')
    man = subprocess.run(['man', '--warnings', '-E', 'UTF-8', '-l', '-Tutf8',
                          '-Z', page], capture_output=True, env=env,
                         timeout=30)
    if man.returncode != 0 or man.stderr or not man.stdout:
        fail(f'man --warnings: status {man.returncode}\n'
             f'{man.stderr.decode(errors="replace")}')


def check_version(segsift, page):
    run = subprocess.run([segsift, 'version'], capture_output=True,
                         text=True, timeout=30)
    first = run.stdout.splitlines()[0] if run.stdout else ''
    with open(page, encoding='utf-8') as f:
        os_line = [l for l in f.read().splitlines() if l.startswith('.Os')]
    if os_line != ['.Os ' + first]:
        fail(f'{page}: {os_line!r}, the program says {first!r}')


def check_commands(segsift, page):
    run = subprocess.run([segsift], capture_output=True, text=True,
                         timeout=30)
    want = sorted(set(re.findall(r'^  segsift (\S+)', run.stderr, re.M)))
    with open(page, encoding='utf-8') as f:
        body = page_section(f.read().splitlines(), 'DESCRIPTION')
    got = sorted(set(m.group(1) for l in body
                     if (m := re.match(r'\.It Cm (\S+)', l))))
    if not want or got != want:
        fail(f'{page}: describes commands {got}, the usage text has {want}')


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == 'options':
        check_options(*args)
    elif mode == 'render':
        check_render(*args)
    elif mode == 'version':
        check_version(*args)
    elif mode == 'commands':
        check_commands(*args)
    else:
        fail(f'unknown mode {mode}')


if __name__ == '__main__':
    main()
