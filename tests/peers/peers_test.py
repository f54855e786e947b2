"""segsift against the MLLP peers of python3-hl7.

Usage: peers_test.py SEGSIFT CASE, CASE one of:
  mllp_send-to-capture  the library's mllp_send delivers files to capture
  send-to-server-AA     send delivers to a server built on the library
  send-to-server-AE     the same server answering AE: every message fails
  tls-send-to-server    send -tls to that server on Python's ssl module,
                        by name (SNI sent) and by address (none sent)
  tls-mutual-send-to-server  the same server asking for a client certificate
  tls-client-to-capture the library's asyncio client over TLS to capture
                        asking for client certificates, with and without one
  s_client-to-capture   openssl s_client sends a block to capture, reads the
                        ACK

Every wait is bounded; every process started here is stopped by its pid.
Exits 0 when the case holds, 1 with a reason otherwise.
"""

import asyncio
import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import hl7

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
MLLP_SEND = "/usr/bin/mllp_send"
MAKE_PKI = os.path.join(HERE, "..", "tls", "make_pki.sh")


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_until(pred, what, seconds=10.0):
    end = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > end:
            fail("timed out waiting for " + what)
        time.sleep(0.02)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def msg(n, seg_end="\r"):
    segs = [
        "MSH|^~\\&|SND|SF|RCV|RF|20240101120000||ADT^A01|CTRL%d|P|2.5" % n,
        "PID|1||%d^^^HOSP||DOE^JANE" % (1000 + n),
        "PV1|1|I",
    ]
    return seg_end.join(segs)


def mllp_send_to_capture(segsift, work):
    out = os.path.join(work, "cap")
    port = free_port()
    log = open(os.path.join(work, "capture.out"), "wb")
    cap = subprocess.Popen(
        [segsift, "capture", "-port", str(port), "-out", out],
        stdout=log,
        stderr=subprocess.STDOUT,
    )
    try:
        wait_until(
            lambda: b"capturing" in open(log.name, "rb").read(), "capture start"
        )
        # Plain mode wants framed blocks; it strips 0x0B and CR from both ends
        # of each block, so the last segment's CR does not travel.
        framed = b"".join(
            b"\x0b" + (msg(n) + "\r").encode() + b"\x1c\r" for n in (1, 2, 3)
        )
        # Loose mode takes plain text with any line ends and cuts it at each
        # 'MSH|^~\&|'; it turns CR LF and LF into CR.
        loose = (msg(4, "\r\n") + "\r\n" + msg(5, "\n") + "\n").encode()
        paths = {}
        for name, data, extra in (
            ("framed.mllp", framed, []),
            ("loose.hl7", loose, ["--loose"]),
        ):
            paths[name] = os.path.join(work, name)
            with open(paths[name], "wb") as f:
                f.write(data)
        acks = []
        for name, extra in (("framed.mllp", []), ("loose.hl7", ["--loose"])):
            r = subprocess.run(
                [PYTHON, MLLP_SEND, "-p", str(port), "-f", paths[name]]
                + extra
                + ["127.0.0.1"],
                capture_output=True,
                timeout=30,
            )
            if r.returncode != 0:
                fail("mllp_send %s: status %d: %r" % (name, r.returncode, r.stderr))
            # It prints each reply as received, one per line.
            acks += [a for a in r.stdout.split(b"\n") if a]
        if len(acks) != 5:
            fail("want 5 replies, got %r" % acks)
        for n, raw in zip((1, 2, 3, 4, 5), acks):
            if not raw.startswith(b"\x0b") or not raw.endswith(b"\x1c\r"):
                fail("reply %d not one block: %r" % (n, raw))
            ack = hl7.parse(raw[1:-2].decode("ascii"))
            if str(ack.segment("MSA")(1)) != "AA":
                fail("reply %d not accepted: %r" % (n, raw))
            if str(ack.segment("MSA")(2)) != "CTRL%d" % n:
                fail("reply %d names %r" % (n, str(ack.segment("MSA")(2))))
        want = {"%06d.hl7" % n: msg(n).encode() for n in (1, 2, 3, 4, 5)}
        wait_until(lambda: len(os.listdir(out)) == 5, "five files")
        got = {name: open(os.path.join(out, name), "rb").read() for name in os.listdir(out)}
        if got != want:
            fail("stored files differ:\n got %r\nwant %r" % (got, want))
    finally:
        stop(cap)
        log.close()
    lines = open(log.name, "rb").read().decode().splitlines()
    want_lines = ["capturing MLLP on :%d -> %s" % (port, out)] + [
        "saved %s/%06d.hl7" % (out, n) for n in (1, 2, 3, 4, 5)
    ]
    if lines != want_lines:
        fail("capture printed %r" % lines)


def send_to_server(segsift, work, code):
    port_file = os.path.join(work, "port")
    log_file = os.path.join(work, "server.log")
    srv = subprocess.Popen(
        [PYTHON, os.path.join(HERE, "hl7_server.py"), port_file, log_file, code]
    )
    try:
        wait_until(lambda: os.path.exists(port_file), "server start")
        port = open(port_file).read().strip()
        d = os.path.join(work, "in")
        os.mkdir(d)
        files = {
            "a.hl7": (msg(1) + "\r" + msg(2) + "\r").encode(),
            "b.hl7": (msg(3, "\r\n") + "\r\n").encode(),
            "c.hl7": (msg(4, "\n") + "\n").encode(),
        }
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        r = subprocess.run(
            [segsift, "send", "-host", "127.0.0.1", "-port", port, "-timeout", "10s", d],
            capture_output=True,
            timeout=60,
        )
        status = "ACK " + code
        want = "".join(
            "%s/%s  %s\n" % (d, f, status)
            for f in ("a.hl7#1", "a.hl7#2", "b.hl7#1", "c.hl7#1")
        )
        want += "sent=4 failed=%d\n" % (0 if code in ("AA", "CA") else 4)
        want_rc = 0 if code in ("AA", "CA") else 1
        if r.stdout.decode() != want or r.stderr or r.returncode != want_rc:
            fail(
                "send printed %r / %r with status %d; want %r status %d"
                % (r.stdout, r.stderr, r.returncode, want, want_rc)
            )
        # The server sees each message as send wrote it: segments separated
        # by CR whatever the file's line ends, the final CR included.
        wait_until(lambda: os.path.exists(log_file), "server log")
        got = open(log_file, encoding="utf-8").read().splitlines()
        want_log = [repr(msg(n) + "\r") for n in (1, 2, 3, 4)]
        if got != want_log:
            fail("server received %r, want %r" % (got, want_log))
    finally:
        stop(srv)


def make_pki(work):
    pki = os.path.join(work, "pki")
    subprocess.run([MAKE_PKI, pki], check=True, capture_output=True, timeout=60)
    return pki


def start_capture(segsift, work, *extra):
    """Starts capture on a free port into work/cap; returns it, its port and
    the path of its combined output."""
    out = os.path.join(work, "cap")
    port = free_port()
    log_path = os.path.join(work, "capture.out")
    log = open(log_path, "wb")
    cap = subprocess.Popen(
        [segsift, "capture", "-port", str(port), "-out", out] + list(extra),
        stdout=log,
        stderr=subprocess.STDOUT,
    )
    log.close()
    wait_until(lambda: b"capturing" in open(log_path, "rb").read(), "capture start")
    return cap, port, log_path


def start_tls_server(work, pki, client_ca):
    port_file = os.path.join(work, "port")
    log_file = os.path.join(work, "server.log")
    args = [os.path.join(pki, "server.pem"), os.path.join(pki, "server.key")]
    if client_ca:
        args.append(os.path.join(pki, "ca.pem"))
    srv = subprocess.Popen(
        [PYTHON, os.path.join(HERE, "hl7_server.py"), port_file, log_file, "AA"]
        + args,
        stderr=subprocess.DEVNULL,
    )
    wait_until(lambda: os.path.exists(port_file), "server start")
    return srv, open(port_file).read().strip(), log_file


def tls_send_to_server(segsift, work, mutual):
    pki = make_pki(work)
    srv, port, log_file = start_tls_server(work, pki, mutual)
    try:
        path = os.path.join(work, "a.hl7")
        with open(path, "wb") as f:
            f.write((msg(1) + "\r" + msg(2) + "\r").encode())
        ca = ["-tls-ca", os.path.join(pki, "ca.pem")]
        mine = ["-tls-cert", os.path.join(pki, "client.pem"),
                "-tls-key", os.path.join(pki, "client.key")]
        runs = [("localhost", ca + mine if mutual else ca, True),
                ("127.0.0.1", ca + mine if mutual else ca, True)]
        if mutual:
            runs.append(("localhost", ca, False))
        for host, opts, ok in runs:
            r = subprocess.run(
                [segsift, "send", "-host", host, "-port", port, "-timeout", "10s"]
                + opts + [path],
                capture_output=True,
                timeout=60,
            )
            if ok:
                want = "%s#1  ACK AA\n%s#2  ACK AA\nsent=2 failed=0\n" % (path, path)
                if r.stdout.decode() != want or r.stderr or r.returncode != 0:
                    fail("send to %s printed %r / %r, status %d"
                         % (host, r.stdout, r.stderr, r.returncode))
                continue
            # The server refuses the session for want of a certificate once
            # the client's side of the handshake is done (TLS 1.3), and
            # drops it without an alert: send meets a reset connection or
            # the end of the stream, and no message is accepted.
            if r.returncode != 1 or b"ACK AA" in r.stdout:
                fail("send without a certificate printed %r / %r, status %d"
                     % (r.stdout, r.stderr, r.returncode))
        got = open(log_file, encoding="utf-8").read().splitlines()
        want_log = [repr(msg(n) + "\r") for n in (1, 2)] * 2
        if got != want_log:
            fail("server received %r, want %r" % (got, want_log))
        # SNI names the host for a name and is left out for an address.
        sni = open(log_file + ".sni", encoding="utf-8").read().splitlines()
        want_sni = ["'localhost'", "None"] + (["'localhost'"] if mutual else [])
        if sni != want_sni:
            fail("server saw server names %r, want %r" % (sni, want_sni))
    finally:
        stop(srv)


async def hl7_tls_exchange(port, ctx, text):
    from hl7.mllp import open_hl7_connection

    reader, writer = await asyncio.wait_for(
        open_hl7_connection("127.0.0.1", port, ssl=ctx, server_hostname="localhost"),
        10,
    )
    try:
        writer.writemessage(text)
        await writer.drain()
        return await asyncio.wait_for(reader.readmessage(), 10)
    finally:
        writer.close()


def tls_client_to_capture(segsift, work):
    pki = make_pki(work)
    cap, port, log_path = start_capture(
        segsift, work,
        "-tls-cert", os.path.join(pki, "chain.pem"),
        "-tls-key", os.path.join(pki, "chain.key"),
        "-tls-client-ca", os.path.join(pki, "ca.pem"),
    )
    out = os.path.join(work, "cap")
    try:
        ctx = ssl.create_default_context(cafile=os.path.join(pki, "ca.pem"))
        ctx.load_cert_chain(os.path.join(pki, "client.pem"), os.path.join(pki, "client.key"))
        ack = asyncio.run(hl7_tls_exchange(port, ctx, msg(1)))
        if str(ack.segment("MSA")(1)) != "AA" or str(ack.segment("MSA")(2)) != "CTRL1":
            fail("capture answered %r" % str(ack))
        bare = ssl.create_default_context(cafile=os.path.join(pki, "ca.pem"))
        try:
            ack = asyncio.run(hl7_tls_exchange(port, bare, msg(2)))
            fail("capture answered a client without a certificate: %r" % str(ack))
        except (ssl.SSLError, ConnectionError, asyncio.IncompleteReadError):
            pass
        wait_until(lambda: b"peer did not return" in open(log_path, "rb").read(),
                   "the refusal line")
        want = {"000001.hl7": msg(1).encode()}
        got = {n: open(os.path.join(out, n), "rb").read() for n in os.listdir(out)}
        if got != want:
            fail("stored files differ:\n got %r\nwant %r" % (got, want))
    finally:
        stop(cap)
    lines = open(log_path, "rb").read().decode().splitlines()
    if (len(lines) != 3 or lines[1] != "saved %s/000001.hl7" % out
            or not lines[2].startswith("tls: 127.0.0.1:")
            or not lines[2].endswith(": peer did not return a certificate")):
        fail("capture printed %r" % lines)


def s_client_to_capture(segsift, work):
    pki = make_pki(work)
    cap, port, log_path = start_capture(
        segsift, work,
        "-tls-cert", os.path.join(pki, "server.pem"),
        "-tls-key", os.path.join(pki, "server.key"),
    )
    client = None
    try:
        client = subprocess.Popen(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
             "-CAfile", os.path.join(pki, "ca.pem"), "-verify_return_error",
             "-verify_hostname", "localhost", "-quiet"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        )
        client.stdin.write(b"\x0b" + msg(1).encode() + b"\x1c\r")
        client.stdin.flush()
        reply = b""
        end = time.monotonic() + 10
        while not reply.endswith(b"\x1c\r"):
            left = end - time.monotonic()
            if left <= 0:
                fail("no ACK from capture, got %r" % reply)
            ready, _, _ = select.select([client.stdout], [], [], left)
            if ready:
                chunk = os.read(client.stdout.fileno(), 4096)
                if not chunk:
                    fail("s_client ended before the ACK, got %r" % reply)
                reply += chunk
        ack = hl7.parse(reply[1:-2].decode("ascii"))
        if str(ack.segment("MSA")(1)) != "AA" or str(ack.segment("MSA")(2)) != "CTRL1":
            fail("capture answered %r" % reply)
        stored = os.path.join(work, "cap", "000001.hl7")
        wait_until(lambda: os.path.exists(stored), "the stored file")
        if open(stored, "rb").read() != msg(1).encode():
            fail("stored %r" % open(stored, "rb").read())
    finally:
        if client is not None:
            stop(client)
        stop(cap)


def main():
    segsift = os.path.abspath(sys.argv[1])
    case = sys.argv[2]
    work = tempfile.mkdtemp(prefix="segsift-peers-")
    try:
        if case == "mllp_send-to-capture":
            mllp_send_to_capture(segsift, work)
        elif case == "send-to-server-AA":
            send_to_server(segsift, work, "AA")
        elif case == "send-to-server-AE":
            send_to_server(segsift, work, "AE")
        elif case == "tls-send-to-server":
            tls_send_to_server(segsift, work, False)
        elif case == "tls-mutual-send-to-server":
            tls_send_to_server(segsift, work, True)
        elif case == "tls-client-to-capture":
            tls_client_to_capture(segsift, work)
        elif case == "s_client-to-capture":
            s_client_to_capture(segsift, work)
        else:
            fail("unknown case " + case)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok " + case)


if __name__ == "__main__":
    main()
