"""A headless Chromium driven over the DevTools protocol on a pipe.

The browser runs with a fresh profile, every host name unresolvable and the
background services that would reach out turned off. Every wait is bounded;
the browser is stopped by its pid.
"""

import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import time


class BrowserError(Exception):
    pass


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """One browser with one page; events are kept for the caller to read."""

    def __init__(self, timeout=30.0):
        exe = find_chromium()
        if exe is None:
            raise BrowserError("chromium not found on PATH")
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="segsift-chromium-")
        self.events = []
        self.next_id = 0
        self.buf = b""
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        args = [
            exe,
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--disable-default-apps",
            "--hide-scrollbars",
            "--user-data-dir=" + self.profile,
            # Outside hosts cannot be reached: a page that tried would show
            # it as a failed request.
            "--host-resolver-rules=MAP * ~NOTFOUND",
            "--remote-debugging-pipe",
        ]
        if os.geteuid() == 0:
            args.append("--no-sandbox")

        def wire():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.proc = subprocess.Popen(
            args + ["about:blank"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            preexec_fn=wire,
            # Closing the other descriptors comes after wire(): keep 3 and 4.
            pass_fds=(3, 4),
        )
        os.close(to_browser_r)
        os.close(from_browser_w)
        try:
            target = self.call("Target.createTarget", {"url": "about:blank"})
            got = self.call(
                "Target.attachToTarget",
                {"targetId": target["targetId"], "flatten": True},
            )
            self.session = got["sessionId"]
            for domain in ("Page", "Network", "Runtime", "Log"):
                self.call(domain + ".enable", session=True)
        except Exception:
            self.close()
            raise

    def _send(self, msg):
        data = json.dumps(msg).encode() + b"\0"
        while data:
            n = os.write(self.to_browser, data)
            data = data[n:]

    def _read(self, deadline):
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("timed out waiting for the browser")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise BrowserError("the browser closed its pipe")
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=False):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = self.session
        self._send(msg)
        deadline = time.monotonic() + self.timeout
        while True:
            got = self._read(deadline)
            if got.get("id") == self.next_id:
                if "error" in got:
                    raise BrowserError("%s: %s" % (method, got["error"]))
                return got.get("result", {})
            if "method" in got:
                self.events.append(got)

    def wait_event(self, method, seconds=None):
        deadline = time.monotonic() + (seconds or self.timeout)
        for i, e in enumerate(self.events):
            if e["method"] == method:
                del self.events[i]
                return e
        while True:
            got = self._read(deadline)
            if got.get("method") == method:
                return got
            if "method" in got:
                self.events.append(got)

    def open(self, path):
        """Loads a file and waits for its load event."""
        self.events = []
        url = "file://" + os.path.abspath(path)
        self.call("Page.navigate", {"url": url}, session=True)
        self.wait_event("Page.loadEventFired")
        return url

    def eval(self, expr):
        got = self.call(
            "Runtime.evaluate",
            {"expression": expr, "returnByValue": True, "awaitPromise": True},
            session=True,
        )
        if "exceptionDetails" in got:
            raise BrowserError("script failed: %s" % got["exceptionDetails"])
        return got["result"].get("value")

    def settle(self, seconds=0.3):
        """Reads the events that arrive within seconds."""
        deadline = time.monotonic() + seconds
        try:
            while True:
                got = self._read(deadline)
                if "method" in got:
                    self.events.append(got)
        except BrowserError:
            pass

    def screenshot(self, path, width=1280, height=900):
        self.call(
            "Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
            session=True,
        )
        got = self.call("Page.captureScreenshot", {"format": "png"}, session=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(got["data"]))

    def close(self):
        try:
            if self.proc.poll() is None:
                try:
                    self._send({"id": 0, "method": "Browser.close"})
                except OSError:
                    pass
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.terminate()
                    try:
                        self.proc.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        self.proc.kill()
                        self.proc.wait(timeout=10)
        finally:
            for fd in (self.to_browser, self.from_browser):
                try:
                    os.close(fd)
                except OSError:
                    pass
            shutil.rmtree(self.profile, ignore_errors=True)
