"""Writes the screenshots of the HTML pages that the README shows: the
compare and batch pages of examples/, in light and dark.

Usage: screenshots.py SEGSIFT OUTDIR   (run from the top of the checkout)
"""

import os
import shutil
import subprocess
import sys
import tempfile

from browser import Browser


def main():
    segsift = os.path.abspath(sys.argv[1])
    out = os.path.abspath(sys.argv[2])
    b = Browser()
    try:
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree("examples", os.path.join(work, "examples"))
            pages = {}
            for kind in ("compare", "batch"):
                pages[kind] = os.path.join(work, kind + ".html")
                subprocess.run([segsift, kind, "-html", kind + ".html", "examples/old",
                                "examples/new"], stdout=subprocess.DEVNULL, timeout=60,
                               cwd=work)
            for kind, scheme, height in (("compare", "light", 1100),
                                         ("compare", "dark", 1100),
                                         ("batch", "light", 1000)):
                b.call("Emulation.setEmulatedMedia",
                       {"features": [{"name": "prefers-color-scheme", "value": scheme}]},
                       session=True)
                b.open(pages[kind])
                # The first differing section open, as a reader would have it.
                b.eval('document.querySelector("details").open = true')
                name = kind + ("-dark" if scheme == "dark" else "") + ".png"
                b.screenshot(os.path.join(out, "report-" + name), 1280, height)
    finally:
        b.close()


if __name__ == "__main__":
    main()
