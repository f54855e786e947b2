"""Inputs for the report tests, and a small MLLP listener that answers by
script. Every wait is bounded; the listener is stopped by its owner."""

import os
import socket
import subprocess
import threading

CR = b"\r"

# A value that would run or fetch something if it reached the page as markup.
CRAFTED = (
    b"<script>window.__pwned=1</script>"
    b'"><img src="http://example.invalid/x.png" onerror="window.__pwned=2">'
)


def msg(ctrl, pid5=b"DOE^JANE", pid11=b"1 MAIN ST", extra=()):
    segs = [
        b"MSH|^~\\&|SND|SF|RCV|RF|20240101120000||ADT^A01|" + ctrl + b"|P|2.5",
        b"PID|1||1001^^^HOSP||" + pid5 + b"||19800101|F|||" + pid11,
        b"PV1|1|I|W1^12^B",
    ]
    segs += list(extra)
    return CR.join(segs) + CR


def wide(values):
    """A Z segment whose 25 fields hold values: 25 locations when they
    differ."""
    return b"ZW1|" + b"|".join(values)


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def compare_files(work):
    """old.hl7 and new.hl7: #1 equal, #2 a component and the crafted value,
    #3 invalid UTF-8, control bytes and ']]>', #4 25 distinct locations,
    #5 in OLD only."""
    old = [
        msg(b"C1"),
        msg(b"C2", pid5=b"AA^JANE"),
        msg(b"C3", pid5=b"DOE\xff\xfe^JANE", extra=[b"OBX|1|ST|X||keep]]>this"]),
        msg(b"C4", extra=[wide([b"o%d" % i for i in range(25)])]),
        msg(b"C5"),
    ]
    new = [
        msg(b"C1"),
        msg(b"C2", pid5=b"CA^JANE", pid11=CRAFTED),
        msg(b"C3", pid5=b"DOE\x01\x07^JANE", extra=[b"OBX|1|ST|X||keep]]>that"]),
        msg(b"C4", extra=[wide([b"n%d" % i for i in range(25)])]),
    ]
    write(os.path.join(work, "old.hl7"), b"".join(old))
    write(os.path.join(work, "new.hl7"), b"".join(new))
    return os.path.join(work, "old.hl7"), os.path.join(work, "new.hl7")


# Names in the batch directories: a control byte and a byte that is not
# UTF-8, which the XML and JSON writers must escape.
CTL_NAME = b"ctl\x01.hl7"
BAD_NAME = b"bad\xff.hl7"


def batch_dirs(work):
    a = os.path.join(work, "a").encode()
    b = os.path.join(work, "b").encode()
    for d in (a, b):
        os.makedirs(d, exist_ok=True)
    same = msg(b"S1") + msg(b"S2")
    write(os.path.join(a, b"same.hl7"), same)
    write(os.path.join(b, b"same.hl7"), same)
    # Seven distinct locations: the console shows six and "...".
    seven_a = msg(b"D1", extra=[b"ZS1|a|b|c|d|e|f|g"])
    seven_b = msg(b"D1", extra=[b"ZS1|1|2|3|4|5|6|7"])
    write(os.path.join(a, b"seven.hl7"), seven_a)
    write(os.path.join(b, b"seven.hl7"), seven_b)
    # 250 differences in 10 messages: the JUnit body and the page list 200.
    many_a = b"".join(msg(b"M%d" % i, extra=[wide([b"a"] * 25)]) for i in range(10))
    many_b = b"".join(msg(b"M%d" % i, extra=[wide([b"b"] * 25)]) for i in range(10))
    write(os.path.join(a, b"many.hl7"), many_a)
    write(os.path.join(b, b"many.hl7"), many_b)
    write(os.path.join(a, b"only_a.hl7"), msg(b"OA"))
    write(os.path.join(b, b"only_b.hl7"), msg(b"OB"))
    write(os.path.join(a, b"empty.hl7"), msg(b"E1"))
    write(os.path.join(b, b"empty.hl7"), b"no message here\r")
    os.symlink(b"/nonexistent/target.hl7", os.path.join(a, b"broken.hl7"))
    write(os.path.join(b, b"broken.hl7"), msg(b"BR"))
    write(os.path.join(a, CTL_NAME), msg(b"X1", pid5=b"CTL^A"))
    write(os.path.join(b, CTL_NAME), msg(b"X1", pid5=b"CTL^B]]>x"))
    write(os.path.join(a, BAD_NAME), msg(b"X2", pid5=b"BAD^A"))
    write(os.path.join(b, BAD_NAME), msg(b"X2", pid5=b"BAD^B"))
    return a.decode(), b.decode()


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=120, **kw)


class Listener:
    """Accepts one connection and answers each block by script: a code
    ("AA", "AE", ...) sends an ACK with it, None sends nothing."""

    def __init__(self, script):
        self.script = list(script)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        conn.settimeout(30)
        buf = b""
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                buf += chunk
                while b"\x1c" in buf:
                    block, buf = buf.split(b"\x1c", 1)
                    buf = buf[1:] if buf.startswith(b"\r") else buf
                    block = block[block.find(b"\x0b") + 1 :]
                    code = self.script.pop(0) if self.script else "AA"
                    if code is None:
                        continue
                    ctrl = block.split(b"\r")[0].split(b"|")[9]
                    ack = (
                        b"MSH|^~\\&|R|R|S|S|20240101||ACK|A" + ctrl + b"|P|2.5\r"
                        b"MSA|" + code.encode() + b"|" + ctrl + b"\r"
                    )
                    conn.sendall(b"\x0b" + ack + b"\x1c\r")
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()
        self.thread.join(timeout=30)
