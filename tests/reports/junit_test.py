"""The JUnit XML reports of batch and send, read by a JUnit reader (Debian's
python3-junitparser) and checked by xmllint.

Usage: junit_test.py SEGSIFT
"""

import os
import re
import subprocess
import sys
import tempfile

from junitparser import Error, Failure, JUnitXml, Skipped

import fixtures

TIME = re.compile(r"^\d+(\.\d{1,3})?$")


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def check(cond, why):
    if not cond:
        fail(why)


def read(path, suite_name, classname):
    r = subprocess.run(["xmllint", "--noout", path], capture_output=True, timeout=60)
    check(r.returncode == 0, "xmllint %s: %s" % (path, r.stderr.decode(errors="replace")))
    raw = open(path, "rb").read()
    raw.decode("utf-8")
    # Nothing that XML 1.0 forbids, and no CDATA end left anywhere.
    check(not re.search(rb"[\x00-\x08\x0b\x0c\x0e-\x1f]", raw), "control byte in the file")
    check(b"]]>" not in raw, "']]>' in the file")
    xml = JUnitXml.fromfile(path)
    suites = list(xml)
    check(len(suites) == 1 and suites[0].name == suite_name, "one suite %r" % suite_name)
    suite = suites[0]
    cases = list(suite)
    names = [c.name for c in cases]
    check(len(set(names)) == len(names), "names not unique: %r" % names)
    for c in cases:
        check(c.classname == classname, "classname %r" % c.classname)
        check(TIME.match(c._elem.get("time")), "time %r" % c._elem.get("time"))
    check(TIME.match(suite._elem.get("time")), "suite time")
    check(TIME.match(xml._elem.get("time")), "root time")

    def kinds(cls):
        return [c for c in cases if any(isinstance(r, cls) for r in c.result)]

    counts = (len(cases), len(kinds(Failure)), len(kinds(Error)), len(kinds(Skipped)))
    declared = (suite.tests, suite.failures, suite.errors, suite.skipped)
    check(counts == declared, "suite counts %r, cases %r" % (declared, counts))
    root = tuple(int(xml._elem.get(k)) for k in ("tests", "failures", "errors", "skipped"))
    check(root == declared, "root totals %r" % (root,))
    return suite, {c.name: c for c in cases}


def result(case):
    return case.result[0] if case.result else None


def test_batch(segsift, work):
    a, b = fixtures.batch_dirs(work)
    out = os.path.join(work, "b.xml")
    r = fixtures.run([segsift, "batch", "-junit", out, a, b])
    check(r.returncode == 1, "batch status %d" % r.returncode)
    suite, cases = read(out, "segsift batch", "segsift.batch")
    check(suite.tests == 9, "one case per file name: %d" % suite.tests)
    check(result(cases["same.hl7"]) is None, "MATCH passes")
    f = result(cases["seven.hl7"])
    check(isinstance(f, Failure), "DIFF is a failure")
    line = [l for l in r.stdout.decode(errors="replace").split("\n") if l.startswith("DIFF      seven.hl7")][0]
    check(f.message == line[10:], "message is the line without its tag: %r" % f.message)
    check(f.text.startswith("=== #1\n    old: %s/seven.hl7#1\n    new: %s/seven.hl7#1\n"
                            % (a, b)), "body as compare lists it: %r" % f.text[:200])
    check('  ZS1-1              old="a"\n' in f.text, "difference lines")
    many = result(cases["many.hl7"]).text
    check(many.count(" old=") == 200, "at most 200 differences: %d" % many.count(" old="))
    check(many.endswith("... 50 more difference(s)\n"), "how many more")
    check(isinstance(result(cases["only_a.hl7"]), Failure), "ONLY-A is a failure")
    check(isinstance(result(cases["only_b.hl7"]), Failure), "ONLY-B is a failure")
    check(isinstance(result(cases["empty.hl7"]), Error), "no message is an error")
    e = result(cases["broken.hl7"])
    check(isinstance(e, Error) and "broken.hl7" in e.message and e.message.endswith(" <nil>"),
          "read error %r" % e.message)
    # Bytes XML cannot hold are written as escapes in names and bodies.
    check("ctl\\x01.hl7" in cases and "bad\\xff.hl7" in cases, "escaped names %r" % list(cases))
    check('new="B]]>x"' in result(cases["ctl\\x01.hl7"]).text, "']]>' read back intact")
    props = {p.name: p.value for p in suite.properties()}
    check(props["command"].startswith("segsift batch -junit "), "command property")


def test_send(segsift, work):
    f1 = os.path.join(work, "s1.hl7")
    f3 = os.path.join(work, "s3.hl7")
    fixtures.write(f1, b"".join(fixtures.msg(b"Q%d" % i) for i in range(1, 5)))
    fixtures.write(f3, fixtures.msg(b"Q8") + fixtures.msg(b"Q9"))
    missing = os.path.join(work, "missing.hl7")
    lis = fixtures.Listener(["AA", "AE", None, "CA"])
    try:
        out = os.path.join(work, "s.xml")
        r = fixtures.run([segsift, "send", "-host", "127.0.0.1", "-port", str(lis.port),
                          "-timeout", "300ms", "-junit", out, f1, missing, f3, f1])
    finally:
        lis.close()
    check(r.returncode == 1, "send status %d" % r.returncode)
    suite, cases = read(out, "segsift send", "segsift.send")
    names = list(cases)
    want = [f1 + "#%d" % i for i in (1, 2, 3, 4)] + [missing, f3 + "#1", f3 + "#2"] + [
        f1 + "#%d (2)" % i for i in (1, 2, 3, 4)]
    check(names == want, "cases %r" % names)
    check(result(cases[f1 + "#1"]) is None and result(cases[f1 + "#4"]) is None, "accepted")
    ae = result(cases[f1 + "#2"])
    check(isinstance(ae, Failure) and ae.message == "ACK AE", "refused: %r" % ae.message)
    no = result(cases[f1 + "#3"])
    check(isinstance(no, Failure) and no.message.startswith("NO ACK: ") and
          "timed out" in no.message, "missing: %r" % no.message)
    err = result(cases[missing])
    check(isinstance(err, Error) and err.message == r.stderr.decode().strip(),
          "the stopping error %r" % err.message)
    for n in want[5:]:
        check(isinstance(result(cases[n]), Skipped), "not sent: " + n)
    check((suite.failures, suite.errors, suite.skipped) == (2, 1, 6), "counts")


def main():
    segsift = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        for name, test in (("batch", test_batch), ("send", test_send)):
            sub = os.path.join(work, name)
            os.mkdir(sub)
            test(segsift, sub)
    print("ok")


if __name__ == "__main__":
    main()
