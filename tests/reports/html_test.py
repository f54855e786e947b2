"""The HTML pages of compare and batch, opened from disk in headless
Chromium with every outside host unresolvable: the DOM after the script
ran, the filters, crafted values kept as text, nothing requested, the page
without scripts, dark mode and printing.

Usage: html_test.py SEGSIFT
"""

import base64
import hashlib
import os
import re
import sys
import tempfile

import fixtures
from browser import Browser


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def check(cond, why):
    if not cond:
        fail(why)


def check_static(path):
    """What the file itself must hold: the policy, one script whose hash
    the policy names, no address of any kind."""
    html = open(path, "rb").read().decode("utf-8")
    csp = re.search(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)">', html)
    check(csp, "no Content-Security-Policy meta")
    policy = csp.group(1)
    check("default-src 'none'" in policy and "connect-src 'none'" in policy, policy)
    scripts = re.findall(r"<script>(.*?)</script>", html, re.S)
    check(len(scripts) == 1, "%d scripts" % len(scripts))
    digest = base64.b64encode(hashlib.sha256(scripts[0].encode()).digest()).decode()
    check("'sha256-%s'" % digest in policy, "script hash not in the policy")
    check(not re.search(r"(?i)\b(src|href|action)\s*=\s*\"(?!#)", html), "a link or source")
    check(not re.search(r"(?i)url\(|@import|https?:[^\s\"<]*\.(css|js|png)", html.split("</style>")[0]),
          "a remote style")
    return html


def no_requests(b, url):
    """Only the page itself was requested; no request failed or was
    blocked, nothing was logged."""
    b.settle(0.5)
    requests = [e["params"]["request"]["url"] for e in b.events
                if e["method"] == "Network.requestWillBeSent"]
    check(requests == [url], "requests %r" % requests)
    failed = [e for e in b.events if e["method"] == "Network.loadingFailed"]
    check(not failed, "failed requests %r" % failed)
    logged = [e["params"] for e in b.events
              if e["method"] in ("Log.entryAdded", "Runtime.consoleAPICalled",
                                 "Runtime.exceptionThrown")]
    check(not logged, "console %r" % logged)


def type_filter(b, text):
    return b.eval("""(function () {
      var f = document.getElementById("filter");
      f.value = %r;
      f.dispatchEvent(new Event("input"));
      return document.getElementById("shown").textContent;
    })()""" % text)


def visible(b, selector):
    return b.eval("""Array.prototype.filter.call(document.querySelectorAll(%r),
        function (e) { return !e.closest("[hidden]"); }).length""" % selector)


def test_compare(b, segsift, work):
    old, new = fixtures.compare_files(work)
    page = os.path.join(work, "c.html")
    r = fixtures.run([segsift, "compare", "-html", page, old, new])
    check(r.returncode == 1, "compare status %d" % r.returncode)
    check_static(page)
    url = b.open(page)
    no_requests(b, url)
    check(b.eval('document.getElementById("controls").hidden') is False, "script did not run")
    check(b.eval('document.querySelectorAll("details.pair").length') == 3, "pair sections")
    labels = b.eval('Array.from(document.querySelectorAll("details.pair .lbl"), e => e.textContent)')
    check(labels == ["#2", "#3", "#4"], "labels %r" % labels)
    # The changed component is marked on both sides, its row flagged.
    sec = 'document.querySelector("details.pair")'
    dels = b.eval(sec + '.querySelectorAll(".sbs del").length')
    got = b.eval('Array.from(%s.querySelectorAll(".sbs del, .sbs ins"), e => e.tagName + ":" + e.textContent)' % sec)
    check("DEL:AA" in got and "INS:CA" in got, "marked component %r" % got)
    check(dels == 2, "marked parts on the old side: %d" % dels)
    rows = b.eval('Array.from(%s.querySelectorAll(".sbs tr.chg th"), e => e.textContent)' % sec)
    check(rows == ["PID ≠"], "changed rows %r" % rows)
    # The crafted value is text: no element, no script ran, no request.
    check(b.eval("typeof window.__pwned") == "undefined", "crafted markup ran")
    check(b.eval('document.querySelectorAll("img, script").length') == 1, "injected elements")
    check(b.eval('document.body.textContent.indexOf("<script>window.__pwned=1</script>") >= 0'),
          "crafted value not shown as text")
    # Invalid bytes and control characters shown as marked escapes.
    esc = b.eval('Array.from(document.querySelectorAll("details.pair")[1].querySelectorAll(".sbs .x"), e => e.textContent)')
    check(esc[:4] == ["\\xff", "\\xfe", "\\x01", "\\x07"], "escapes %r" % esc)
    # Tally bars, widest first.
    bars = b.eval('Array.from(document.querySelectorAll("#tally .bar"), e => e.style.width)')
    check(len(bars) == 28 and bars[0] == "100%" and bars[1] == "50%", "tally bars %r" % bars[:3])
    # The filter narrows the sections by location and by label.
    check(type_filter(b, "ZW1-17") == "1 of 4 shown", "filter by location")
    check(visible(b, "details.pair") == 1 and visible(b, "details.one") == 0, "filtered")
    check(type_filter(b, "pid-5.1") == "2 of 4 shown", "filter by location, any case")
    check(type_filter(b, "#5") == "1 of 4 shown" and visible(b, "details.one") == 1,
          "filter by label")
    one = b.eval('document.querySelector("details.one pre").textContent')
    check(one.startswith("MSH|^~\\&|SND|") and "|C5|P|2.5\nPID|" in one,
          "one-sided message with its text: %r" % one[:120])
    check(type_filter(b, "") == "4 of 4 shown", "filter cleared")
    b.eval('document.getElementById("expand").click()')
    check(b.eval('Array.from(document.querySelectorAll("details")).every(e => e.open)'), "expand all")
    # Dark mode by the reader's preference.
    b.call("Emulation.setEmulatedMedia",
           {"features": [{"name": "prefers-color-scheme", "value": "dark"}]}, session=True)
    bg = b.eval("getComputedStyle(document.body).backgroundColor")
    check(bg == "rgb(23, 23, 23)", "dark background %r" % bg)
    b.call("Emulation.setEmulatedMedia", {"features": []}, session=True)
    # Printable: a PDF comes out, without the controls.
    pdf = b.call("Page.printToPDF", {}, session=True)
    check(base64.b64decode(pdf["data"]).startswith(b"%PDF"), "printing")
    # Without scripts: every section and its content are there, the
    # controls that need the script are not shown.
    b.call("Emulation.setScriptExecutionDisabled", {"value": True}, session=True)
    b.open(page)
    check(b.eval('document.getElementById("controls").hidden') is True, "controls without script")
    check(b.eval('document.querySelectorAll("details.pair .sbs ins").length') >= 3, "content without script")
    b.call("Emulation.setScriptExecutionDisabled", {"value": False}, session=True)


def test_many_pairs(b, segsift, work):
    """Past 1,000 differing pairs the rest are listed by label."""
    old = b"".join(fixtures.msg(b"P%d" % i, pid5=b"A") for i in range(1005))
    new = b"".join(fixtures.msg(b"P%d" % i, pid5=b"B") for i in range(1005))
    fixtures.write(os.path.join(work, "o.hl7"), old)
    fixtures.write(os.path.join(work, "n.hl7"), new)
    page = os.path.join(work, "m.html")
    fixtures.run([segsift, "compare", "-html", page, os.path.join(work, "o.hl7"),
                  os.path.join(work, "n.hl7")])
    b.open(page)
    check(b.eval('document.querySelectorAll("details.pair").length') == 1000, "1000 sections")
    more = b.eval('Array.from(document.querySelectorAll("#pairs ul.more li"), e => e.textContent)')
    check(more == ["#%d — 1 difference(s)" % i for i in range(1001, 1006)], "listed %r" % more)
    check(b.eval('document.getElementById("pairs").textContent.indexOf("-json") >= 0'), "note")
    check(type_filter(b, "#1003") == "1 of 1005 shown", "filter over the list")


def test_batch(b, segsift, work):
    a, bb = fixtures.batch_dirs(work)
    page = os.path.join(work, "b.html")
    r = fixtures.run([segsift, "batch", "-html", page, a, bb])
    check(r.returncode == 1, "batch status %d" % r.returncode)
    check_static(page)
    url = b.open(page)
    no_requests(b, url)
    check(b.eval('document.querySelectorAll("table.files tbody tr").length') == 9, "one row per file")
    totals = b.eval('Array.from(document.querySelectorAll("#totals td"), e => e.textContent)')
    check(totals == ["9", "1", "4", "1", "1", "2"], "totals %r" % totals)
    check(b.eval('document.querySelectorAll("details.file").length') == 4, "sections of differing files")
    many = 'document.querySelector("details.file[data-key^=\'many.hl7\']")'
    check(b.eval(many + '.querySelectorAll("table.diffs tbody tr").length') == 200, "200 listed")
    check(b.eval(many + '.textContent.indexOf("50 more difference(s)") >= 0'), "how many more")
    # The filter by tag.
    def tag(value):
        return b.eval("""(function () {
          var t = document.getElementById("tag");
          t.value = %r;
          t.dispatchEvent(new Event("change"));
          return Array.from(document.querySelectorAll("table.files tbody tr"))
            .filter(e => !e.hidden).map(e => e.cells[0].textContent);
        })()""" % value)
    check(tag("ERROR") == ["ERROR", "ERROR"], "ERROR rows")
    check(visible(b, "details.file") == 0, "sections of other tags hidden")
    check(tag("DIFF") == ["DIFF"] * 4 and visible(b, "details.file") == 4, "DIFF rows")
    check(tag("MATCH") == ["MATCH"], "MATCH row")
    check(len(tag("")) == 9, "all rows")


def main():
    segsift = os.path.abspath(sys.argv[1])
    b = Browser()
    try:
        with tempfile.TemporaryDirectory() as work:
            for name in ("compare", "many", "batch"):
                os.mkdir(os.path.join(work, name))
            test_compare(b, segsift, os.path.join(work, "compare"))
            test_many_pairs(b, segsift, os.path.join(work, "many"))
            test_batch(b, segsift, os.path.join(work, "batch"))
    finally:
        b.close()
    print("ok")


if __name__ == "__main__":
    main()
