#!/usr/bin/env python3
"""The page's upload against kiln's: headless Chromium uploads MB megabytes of files (a few
large, many small) through share/Pyrecraft against the build's daemon on loopback, and kiln
uploads the same tree to the same daemon in the same run. Prints both rates in MB/s (bytes
over the upload's wall time, 1 MB = 10^6 bytes), their ratio (the page's over kiln's), and
the peak resident memory (RSS) of the daemon and of the browser's processes (chromium and its
helpers) before and during each upload, sampled every 100 ms. Both uploads burn with the laser
off onto a DVD+RW of the virtual drive at pace 0 afterwards; only the upload is timed.

  /usr/bin/python3 bench/browser_upload.py [MB] [ROUNDS]
    MB      the tree's size (default 1000: 4 files of 20% each, the rest in 100 kB files)
    ROUNDS  rounds of the two uploads, alternating (default 2); the best of each is shown

Needs a build (KILN_BUILD_DIR, default build/), chromium, chromedriver and python3-selenium
(scripts/setup.sh --with-browser).
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HERE, "tests", "browser"))
import pagesupport as ps  # noqa: E402


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(root):
    """The processes below `root`."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(name))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


class Sampler:
    """The peak RSS of the daemon and of the browser's processes while it runs."""

    def __init__(self, daemon_pid, browser_root):
        self.daemon_pid, self.browser_root = daemon_pid, browser_root
        self.daemon_peak = self.browser_peak = 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.daemon_peak = max(self.daemon_peak, rss_kb(self.daemon_pid))
            browser = sum(rss_kb(p) for p in descendants(self.browser_root))
            self.browser_peak = max(self.browser_peak, browser)
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.daemon_peak / 1024, self.browser_peak / 1024


def make_tree(root, megabytes):
    block = os.urandom(1 << 20)
    large = int(megabytes * 0.2 * 1e6)
    for i in range(4):
        with open(os.path.join(root, "large-%d.bin" % i), "wb") as f:
            left = large
            while left > 0:
                n = min(left, len(block))
                f.write(block[:n])
                left -= n
    small_total = int(megabytes * 1e6) - 4 * large
    small = 100_000
    for i in range(small_total // small):
        d = os.path.join(root, "small", "%02d" % (i // 100))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d.dat" % i), "wb") as f:
            f.write(block[i % 1000 * 1000:][:small] if i % 1000 * 1000 + small <= len(block) else block[:small])
    total = 0
    for here, _, files in os.walk(root):
        total += sum(os.path.getsize(os.path.join(here, n)) for n in files)
    return total


def page_upload(browser, daemon, tree, total):
    b = browser
    b.open(daemon.url())
    b.button("Work anonymously").click()
    b.until(lambda d: b.button("Write the disc").is_displayed())
    b.field("Choose a folder").send_keys(tree)
    b.until(lambda d: "files" in b.text("sizes"), 120)
    b.select("Disc", "DVD+RW")
    b.field("Simulate (the laser stays off)").click()
    sampler = Sampler(daemon.process.pid, b.driver.service.process.pid)
    b.button("Write the disc").click()
    b.until(lambda d: d.execute_script("return performance.getEntriesByName('upload').length > 0"),
            600)
    peaks = sampler.stop()
    seconds = b.driver.execute_script("return performance.getEntriesByName('upload')[0].duration") / 1000
    sent = b.driver.execute_script("return performance.getEntriesByName('upload')[0].detail.bytes")
    if sent != total:
        raise RuntimeError("the page sent %d bytes of %d" % (sent, total))
    result = b.result(600)
    if not result.startswith("Done"):
        raise RuntimeError("the page's job: " + result)
    return total / 1e6 / seconds, peaks


def kiln_upload(daemon, tree, total, browser_root):
    kiln = os.path.join(ps.BUILD, "src", "client", "kiln")
    env = dict(os.environ, KILN_SERVER="127.0.0.1:%d" % daemon.port)
    env.pop("KILN_USER", None)
    sampler = Sampler(daemon.process.pid, browser_root)
    start = time.monotonic()
    process = subprocess.Popen([kiln, "burn", "--dvd", "--dummy", tree], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seconds = None
    output = []
    for line in process.stdout:
        output.append(line)
        # The first line after the upload ends it.
        if seconds is None and not line.startswith("upload"):
            seconds = time.monotonic() - start
            peaks = sampler.stop()
    if process.wait() != 0:
        raise RuntimeError("kiln: " + "".join(output[-5:]))
    if seconds is None:
        peaks = sampler.stop()
        seconds = time.monotonic() - start
    return total / 1e6 / seconds, peaks


def main():
    megabytes = float(sys.argv[1]) if len(sys.argv) > 1 else 1000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    lacking = ps.missing()
    if lacking:
        sys.exit("browser_upload: no " + lacking)
    work = tempfile.mkdtemp(prefix="kiln-bench-upload-")
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    total = make_tree(tree, megabytes)
    size = int(megabytes * 3) + 100
    daemon = ps.Daemon(extra=["maxMBytesPerSession=%d" % size, "maxMBytesInSpoolDir=%d" % (2 * size),
                              "reservedMBytes=10"])
    daemon.vdrive("set medium DVD+RW")
    daemon.vdrive("take 0,0,0")
    browser = ps.Browser()
    try:
        idle_daemon = rss_kb(daemon.process.pid) / 1024
        idle_browser = sum(rss_kb(p) for p in descendants(browser.driver.service.process.pid)) / 1024
        page, kiln = [], []
        for _ in range(rounds):
            page.append(page_upload(browser, daemon, tree, total))
            kiln.append(kiln_upload(daemon, tree, total, browser.driver.service.process.pid))
        best_page = max(page)
        best_kiln = max(kiln)
        print("upload of %.0f MB (%d files) over loopback, best of %d" % (
            total / 1e6, sum(len(f) for _, _, f in os.walk(tree)), rounds))
        print("  page (headless Chromium)  %8.1f MB/s   rounds: %s" % (
            best_page[0], ", ".join("%.1f" % r for r, _ in page)))
        print("  kiln                      %8.1f MB/s   rounds: %s" % (
            best_kiln[0], ", ".join("%.1f" % r for r, _ in kiln)))
        print("  ratio page / kiln         %8.2f" % (best_page[0] / best_kiln[0]))
        print("peak RSS in MB         idle   page's upload   kiln's upload")
        print("  daemon             %6.0f   %13.0f   %13.0f" % (
            idle_daemon, max(p[1][0] for p in page), max(k[1][0] for k in kiln)))
        print("  browser processes  %6.0f   %13.0f   %13.0f" % (
            idle_browser, max(p[1][1] for p in page), max(k[1][1] for k in kiln)))
    finally:
        browser.quit()
        daemon.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
