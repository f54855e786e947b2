"""The JSON Lines reports of compare, batch and send: every line valid
against the schema in docs/json-report.md, and holding what the console
report says.

Usage: json_test.py SEGSIFT
"""

import base64
import json
import os
import re
import sys
import tempfile

import jsonschema

import fixtures

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_DOC = os.path.join(HERE, "..", "..", "docs", "json-report.md")


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def check(cond, why):
    if not cond:
        fail(why)


def load_schema():
    text = open(SCHEMA_DOC, encoding="utf-8").read()
    m = re.search(r"## Schema.*?```json\n(.*?)\n```", text, re.S)
    check(m, "no schema block in " + SCHEMA_DOC)
    schema = json.loads(m.group(1))
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def read_lines(validator, path):
    raw = open(path, "rb").read()
    check(raw.endswith(b"\n"), "%s: last line without a line feed" % path)
    out = []
    for n, line in enumerate(raw.split(b"\n")[:-1], 1):
        try:
            obj = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            fail("%s:%d: not a UTF-8 JSON object: %s" % (path, n, e))
        errors = sorted(validator.iter_errors(obj), key=str)
        if errors:
            fail("%s:%d: %s\n%s" % (path, n, errors[0].message, line[:300]))
        out.append(obj)
    check(out and out[0]["type"] == "run", "%s: first line is not run" % path)
    return out


def exact(obj, name):
    """The exact bytes of a text member, from its base64 companion when it
    has one."""
    if name + "_base64" in obj:
        return base64.b64decode(obj[name + "_base64"])
    return obj[name].encode("utf-8")


def test_compare(segsift, validator, work):
    old, new = fixtures.compare_files(work)
    out = os.path.join(work, "c.json")
    r = fixtures.run([segsift, "compare", "-json", out, old, new])
    check(r.returncode == 1, "compare status %d" % r.returncode)
    lines = read_lines(validator, out)
    run = lines[0]
    check(run["command"] == "compare", "run command")
    check(run["args"] == ["-json", out, old, new], "run args %r" % run["args"])
    check(run["operands"] == [old, new], "run operands")
    check(run["options"]["ignore"] == "MSH-7,MSH-10", "run options")
    check(run["options"]["strict"] is False, "switch as a boolean")
    types = [o["type"] for o in lines]
    want = ["run", "pair", "pair", "pair", "only-old", "summary"]
    check(types[: len(want)] == want, "order of lines: %r" % types)
    pairs = [o for o in lines if o["type"] == "pair"]
    check([p["label"] for p in pairs] == ["#2", "#3", "#4"], "pair labels")
    check(pairs[0]["old_source"] == old + "#2", "old source")
    d = {x["where"]: x for x in pairs[0]["diffs"]}
    check(d["PID-5.1"]["old"] == "AA" and d["PID-5.1"]["new"] == "CA", "PID-5.1")
    check(exact(d["PID-11"], "new") == fixtures.CRAFTED, "crafted value kept")
    # Invalid UTF-8: U+FFFD in the text, the exact bytes in base64.
    p5 = {x["where"]: x for x in pairs[1]["diffs"]}["PID-5.1"]
    check(p5["old"] == "DOE\ufffd\ufffd", "replacement characters: %r" % p5["old"])
    check(exact(p5, "old") == b"DOE\xff\xfe", "base64 of the exact bytes")
    check("old_base64" in p5 and "new_base64" not in p5, "base64 only when needed")
    check(p5["new"] == "DOE\x01\x07", "control characters")
    raw = open(out, "rb").read()
    check(b"DOE\\u0001\\u0007" in raw, "control characters as JSON escapes")
    check(len(pairs[2]["diffs"]) == 25, "every difference of a pair")
    only = [o for o in lines if o["type"] == "only-old"]
    check(only == [{"type": "only-old", "label": "#5", "source": old + "#5"}], "only-old")
    s = [o for o in lines if o["type"] == "summary"][0]
    console = re.search(rb"SUMMARY  matched=(\d+) identical=(\d+) different=(\d+) "
                        rb"only-old=(\d+) only-new=(\d+)", r.stdout)
    got = [s[k] for k in ("matched", "identical", "different", "only_old", "only_new")]
    check(got == [int(x) for x in console.groups()], "summary %r" % got)
    tally = [o for o in lines if o["type"] == "tally"]
    # The console shows twenty rows; the file has all of them, in its order.
    rows = re.findall(rb"\n  (\S+) +(\d+)", r.stdout.split(b"Differences by field:")[1])
    check(len(rows) == 20 and len(tally) == 28, "tally rows %d" % len(tally))
    check([(t["where"].encode(), str(t["count"]).encode()) for t in tally[:20]] == rows,
          "tally order")
    # Two runs give the same file apart from the time.
    out2 = os.path.join(work, "c2.json")
    fixtures.run([segsift, "compare", "-json", out2, old, new])
    a = open(out, "rb").read().split(b"\n", 1)[1]
    b = open(out2, "rb").read().split(b"\n", 1)[1]
    check(a == b, "two runs differ")
    # Nothing else of the run changes: the console report is the same.
    plain = fixtures.run([segsift, "compare", old, new])
    check(plain.stdout == r.stdout and plain.returncode == 1, "console report changed")


def test_batch(segsift, validator, work):
    a, b = fixtures.batch_dirs(work)
    out = os.path.join(work, "b.json")
    r = fixtures.run([segsift, "batch", "-json", out, a, b])
    check(r.returncode == 1, "batch status %d" % r.returncode)
    lines = read_lines(validator, out)
    files = [o for o in lines if o["type"] == "file"]
    names = [exact(f, "name") for f in files]
    check(names == sorted(names), "files in name order")
    by = {exact(f, "name"): f for f in files}
    check(by[b"same.hl7"]["tag"] == "match", "match line without -all")
    check(b"MATCH" not in r.stdout, "console without -all")
    seven = by[b"seven.hl7"]
    check(seven["tag"] == "diff" and len(seven["locations"]) == 7, "all seven locations")
    check(b"ZS1-6, ..." in r.stdout, "console cut at six")
    check(by[b"many.hl7"]["differences"] == 250, "every difference counted")
    oa = by[b"only_a.hl7"]
    check(oa["tag"] == "only-a" and oa["name_b"] is None and oa["messages_a"] is None,
          "only-a %r" % oa)
    e = by[b"empty.hl7"]
    check(e["tag"] == "error" and e["messages_b"] == 0 and e["error_a"] is None, "no message")
    br = by[b"broken.hl7"]
    check(br["tag"] == "error" and "broken.hl7" in br["error_a"] and br["error_b"] is None,
          "read error %r" % br)
    check(br["messages_b"] == 1, "the side that was read")
    check("name_base64" in by[fixtures.BAD_NAME], "invalid name in base64")
    t = [o for o in lines if o["type"] == "totals"][0]
    console = re.search(rb"BATCH  files=(\d+) match=(\d+) diff=(\d+) only-A=(\d+) "
                        rb"only-B=(\d+) errors=(\d+)", r.stdout)
    got = [t[k] for k in ("files", "match", "diff", "only_a", "only_b", "errors")]
    check(got == [int(x) for x in console.groups()], "totals %r" % got)
    drill = [o for o in lines if o["type"] == "drill-in"]
    m = re.search(rb"Drill in:  (.*)\n", r.stdout)
    check(len(drill) == 1 and exact(drill[0], "command") == m.group(1), "drill-in")
    check(lines[-1]["type"] == "drill-in", "drill-in last")


def test_send(segsift, validator, work):
    f1 = os.path.join(work, "s1.hl7")
    f3 = os.path.join(work, "s3.hl7")
    fixtures.write(f1, b"".join(fixtures.msg(b"Q%d" % i) for i in range(1, 5)))
    fixtures.write(f3, fixtures.msg(b"Q9"))
    missing = os.path.join(work, "missing.hl7")
    lis = fixtures.Listener(["AA", "AE", None, "CA"])
    try:
        out = os.path.join(work, "s.json")
        r = fixtures.run([segsift, "send", "-host", "127.0.0.1", "-port", str(lis.port),
                          "-timeout", "300ms", "-json", out, f1, missing, f3])
    finally:
        lis.close()
    check(r.returncode == 1, "send status %d" % r.returncode)
    lines = read_lines(validator, out)
    check(lines[0]["options"]["port"] == lis.port and lines[0]["options"]["timeout"] == "300ms",
          "options with their kinds")
    msgs = [o for o in lines if o["type"] == "message"]
    check([m["outcome"] for m in msgs] == ["ok", "failed", "no-ack", "ok"],
          "outcomes %r" % [m["outcome"] for m in msgs])
    check([m["code"] for m in msgs] == ["AA", "AE", None, "CA"], "codes")
    check([m["control_id"] for m in msgs] == ["Q1", "Q2", "Q3", "Q4"], "control ids")
    check(msgs[0]["label"] == f1 + "#1" and msgs[3]["position"] == 4, "labels")
    check("timed out" in msgs[2]["error"] and msgs[0]["error"] is None, "error texts")
    check(all(isinstance(m["ms"], (int, float)) for m in msgs), "ms")
    check(msgs[2]["ms"] >= 250, "ms of the wait that ran out: %r" % msgs[2]["ms"])
    err = [o for o in lines if o["type"] == "error"]
    check(len(err) == 1 and err[0]["at"] == missing and missing in err[0]["message"],
          "error %r" % err)
    check(r.stderr.decode().strip() == err[0]["message"], "error as on standard error")
    s = lines[-1]
    check(s["type"] == "summary" and s == {"type": "summary", "sent": 4, "failed": 2,
                                            "stopped": True}, "summary %r" % s)
    # -noack: every message not checked, no code, no time.
    cap = fixtures.Listener([])
    try:
        out = os.path.join(work, "n.json")
        r = fixtures.run([segsift, "send", "-host", "127.0.0.1", "-port", str(cap.port),
                          "-noack", "-json", out, f3])
    finally:
        cap.close()
    lines = read_lines(validator, out)
    m = [o for o in lines if o["type"] == "message"]
    check(len(m) == 1 and m[0]["outcome"] == "not-checked" and m[0]["code"] is None
          and m[0]["ms"] is None, "noack %r" % m)
    check(lines[-1]["stopped"] is False and r.returncode == 0, "noack summary")


def main():
    segsift = os.path.abspath(sys.argv[1])
    validator = load_schema()
    with tempfile.TemporaryDirectory() as work:
        for name, test in (("compare", test_compare), ("batch", test_batch),
                           ("send", test_send)):
            sub = os.path.join(work, name)
            os.mkdir(sub)
            test(segsift, validator, sub)
    print("ok")


if __name__ == "__main__":
    main()
