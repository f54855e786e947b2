#!/usr/bin/python3
"""The line of progress on a real terminal.

  progress_test.py SEGSIFT EXAMPLES_DIR

Each case runs segsift inside tmux (a terminal emulator) under script(1),
which records the raw bytes written to the terminal. The raw bytes must hold
the progress line (or, with -noprogress, no trace of it); the final screen
must hold exactly what the command writes when its output is not a terminal,
with no leftover progress text. Every wait is bounded; the tmux server and
the capture listener are stopped by this script.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import socket
import tempfile
import threading

ERASE = b'\x1b[K'


def fail(why):
    print('FAIL: ' + why)
    sys.exit(1)


class Terminal:
    """A private tmux server whose one window runs commands in turn."""

    def __init__(self, tmp, width):
        self.sock = os.path.join(tmp, 'tmux.sock')
        self.tmp = tmp
        self.width = width
        self.runs = 0

    def tmux(self, *args, timeout=20):
        return subprocess.run(['tmux', '-S', self.sock, '-f', '/dev/null'] +
                              list(args), capture_output=True, text=True,
                              timeout=timeout)

    def run(self, cwd, argv):
        """Runs argv on the terminal; returns (raw bytes, final screen)."""
        self.runs += 1
        raw = os.path.join(self.tmp, f'raw{self.runs}')
        channel = f'done{self.runs}'
        inner = ' '.join(shlex.quote(a) for a in argv) + '; echo "status=$?"'
        shell = (f'cd {shlex.quote(cwd)} && '
                 f'script -q -e -c {shlex.quote(inner)} {shlex.quote(raw)}; '
                 f'tmux -S {shlex.quote(self.sock)} wait-for -S {channel}; '
                 'sleep 120')
        self.stop()
        started = self.tmux('new-session', '-d', '-x', str(self.width), '-y',
                            '50', 'sh', '-c', shell)
        if started.returncode != 0:
            fail(f'tmux did not start: {started.stderr}')
        try:
            self.tmux('wait-for', channel, timeout=60)
        except subprocess.TimeoutExpired:
            fail(f'{argv} did not finish within 60 s')
        screen = self.tmux('capture-pane', '-p', '-J', '-S', '-').stdout
        with open(raw, 'rb') as f:
            data = f.read()
        return data, screen

    def stop(self):
        if os.path.exists(self.sock):
            self.tmux('kill-server')


def screen_lines(screen):
    lines = [l.rstrip() for l in screen.split('\n')]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def plain_run(cwd, argv):
    """What argv writes with its output not on a terminal, as a screen."""
    run = subprocess.run(argv, cwd=cwd, capture_output=True, text=True,
                         timeout=60, stdin=subprocess.DEVNULL)
    text = run.stdout + run.stderr + f'status={run.returncode}\n'
    return [l.rstrip() for l in text.rstrip('\n').split('\n')]


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return str(port)


def start_capture(segsift, out_dir):
    port = free_port()
    proc = subprocess.Popen([segsift, 'capture', '-port', port, '-out',
                             out_dir], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    # The line comes once it listens; a pipe read has no time-out, so the
    # wait is bounded by a watchdog that stops the process.
    watchdog = threading.Timer(20, proc.kill)
    watchdog.start()
    line = proc.stdout.readline()
    watchdog.cancel()
    if not line.startswith(f'capturing MLLP on :{port} '):
        stop_process(proc)
        fail(f'capture did not start: {line!r}')
    return proc, port


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def main():
    segsift = os.path.abspath(sys.argv[1])
    examples = os.path.abspath(sys.argv[2])
    tmp = tempfile.mkdtemp()
    capture = None
    terminals = []
    try:
        work = os.path.join(tmp, 'work')
        shutil.copytree(examples, work)
        capture, port = start_capture(segsift, os.path.join(tmp, 'captured'))
        send = [segsift, 'send', '-port', port, '-delay', '150ms']
        # (argv, width, text the progress line must have shown)
        cases = [
            ([segsift, 'compare', 'old', 'new'], 200,
             [b'read 0/4 files, 0 B of 2.6 KiB; compared 0 pairs']),
            ([segsift, 'compare', '-quiet', 'old/adt.hl7', 'new/adt.hl7'],
             200, [b'read 0/2 files, 0 B of ']),
            # Narrower than the line: it is cut, never wrapped.
            ([segsift, 'compare', 'old', 'new'], 24, [b'read 0/4 files, 0 B o']),
            ([segsift, 'batch', '-all', 'old', 'new'], 200,
             [b'read 0/4 files, 0 B of 2.6 KiB; compared 0 pairs']),
            # The pauses let the line be redrawn between messages.
            (send + ['old/adt.hl7', 'new'], 200,
             [b'sent 0/7 messages, 0 failed', b'sent 3/7 messages', b'msg/s']),
            # The report file is byte for byte what it is off a terminal.
            (['sh', '-c', f'{shlex.quote(segsift)} compare old new >out.txt;'
              ' s=$?; cat out.txt; exit $s'], 200, [b'read 0/4 files']),
            ([segsift, 'compare', '-noprogress', 'old', 'new'], 200, None),
            ([segsift, 'batch', '-noprogress', 'old', 'new'], 200, None),
            (send + ['-noprogress', 'old'], 200, None),
        ]
        failures = []
        for argv, width, shown in cases:
            name = ' '.join(argv[1:])
            term = Terminal(tmp, width)
            terminals.append(term)
            raw, screen = term.run(work, argv)
            term.stop()
            want = plain_run(work, argv)
            got = screen_lines(screen)
            if got != want:
                failures.append(f'{name} (width {width}): screen\n  ' +
                                '\n  '.join(got) + '\nwanted\n  ' +
                                '\n  '.join(want))
            if shown is None:
                if ERASE in raw or b'\rread ' in raw:
                    failures.append(f'{name}: progress shown: {raw[-400:]!r}')
                continue
            for text in shown:
                if text not in raw:
                    failures.append(f'{name}: no {text!r} in {raw[-600:]!r}')
            # Every progress line is cut to the width, less one column.
            for line in re.findall(rb'\r([^\r\n\x1b]+)\x1b\[K', raw):
                if len(line) > width - 1:
                    failures.append(f'{name}: line of {len(line)} columns')
        if failures:
            fail('\n'.join(failures))
    finally:
        for term in terminals:
            term.stop()
        if capture is not None:
            stop_process(capture)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
