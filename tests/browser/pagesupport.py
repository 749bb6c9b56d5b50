"""The real daemon and a headless Chromium for the tests of the disc-writing page.

A Daemon runs the build's Kilnhost on a free loopback port with a temporary configuration
(simulation=true, so the virtual drive's programs write the discs), the page's files in its
web root and a mail stand-in that keeps each mail. A Browser is Chromium under chromedriver
and selenium, driven by the words on the page.

The build and source trees come from KILN_BUILD_DIR and KILN_SOURCE_DIR (CTest sets them);
CHROMIUM and CHROMEDRIVER name the programs when they are not /usr/bin/chromium and
/usr/bin/chromedriver or on PATH. A test module exits with SKIP (77) when one is missing.
"""

import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("KILN_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BUILD = os.environ.get("KILN_BUILD_DIR", os.path.join(SOURCE, "build"))
TOOLS = os.path.join(BUILD, "tools", "bin")
DAEMON = os.path.join(BUILD, "src", "daemon", "Kilnhost")


def program(variable, name):
    """The program named by `variable`, else `name` on PATH, else None."""
    chosen = os.environ.get(variable)
    if chosen:
        return chosen if os.access(chosen, os.X_OK) else None
    return shutil.which(name) or shutil.which(name, path="/usr/bin:/usr/lib/chromium")


def missing():
    """What this machine lacks for the browser tests, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium"
    if not program("CHROMIUM", "chromium"):
        return "chromium"
    if not program("CHROMEDRIVER", "chromedriver"):
        return "chromedriver"
    if not os.access(DAEMON, os.X_OK):
        return DAEMON
    return None


def main():
    """Runs the calling module's tests, or skips them all when the browser is missing."""
    lacking = missing()
    if lacking:
        print("skipped: no " + lacking)
        sys.exit(SKIP)
    unittest.main(module="__main__", verbosity=2)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


MAIL = """#!/bin/sh
# Keeps the mail instead of sending it: the arguments, a blank line, the text.
dir=$(dirname "$0")/../mail
mkdir -p "$dir"
{ echo "mail $*"; echo; cat; } >"$dir/$$.txt"
"""


class Daemon:
    """Kilnhost in a sandbox of its own, with the virtual drive at pace 0."""

    def __init__(self, extra=()):
        self.root = tempfile.mkdtemp(prefix="kiln-browser-")
        self.port = free_port()
        self.conf = os.path.join(self.root, "conf")
        self.vdrive_dir = os.path.join(self.root, "vdrive")
        for d in ("conf", "spool", "log", "home", "export", "bin", "mail"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        # The web root is the configuration's directory: the pages of share/ are served from it.
        shutil.copytree(os.path.join(SOURCE, "share"), self.conf, dirs_exist_ok=True)
        mail = os.path.join(self.root, "bin", "mail")
        with open(mail, "w") as f:
            f.write(MAIL)
        os.chmod(mail, 0o755)
        import grp
        import pwd
        lines = [
            "listenAddress=127.0.0.1",
            "portNo=%d" % self.port,
            "spoolDir=" + os.path.join(self.root, "spool"),
            "logDir=" + os.path.join(self.root, "log"),
            "homeDir=" + os.path.join(self.root, "home"),
            "exportDir=" + os.path.join(self.root, "export"),
            "user=" + pwd.getpwuid(os.getuid()).pw_name,
            "group=" + grp.getgrgid(os.getgid()).gr_name,
            "simulation=true",
            "useUTF8=true",
            "logLevel=2",
            "mkisofsPath=" + os.path.join(TOOLS, "mkisofs-vdrive"),
            "setSchedulerPath=" + os.path.join(TOOLS, "setScheduler"),
            "verifyPath=" + os.path.join(TOOLS, "Kilncheck"),
        ]
        # A line of `extra` takes the place of the standard line of its key.
        keys = {line.split("=", 1)[0] for line in extra}
        lines = [line for line in lines if line.split("=", 1)[0] not in keys] + list(extra)
        with open(os.path.join(self.conf, "config"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.env = dict(os.environ)
        self.env.update({
            "KilnhostConfig": os.path.join(self.conf, "config"),
            "KilnhostVdrive": self.vdrive_dir,
            "pidFile": os.path.join(self.root, "Kilnhost.pid"),
            "PATH": os.path.join(self.root, "bin") + ":" + TOOLS + ":" + os.environ.get("PATH", ""),
        })
        self.vdrive("reset")
        self.vdrive("set pace 0")
        self.vdrive("set autoload on")
        self.out = open(os.path.join(self.root, "stdout"), "w")
        self.process = subprocess.Popen([DAEMON, "--fg", "--stdout"], env=self.env,
                                        stdout=self.out, stderr=subprocess.STDOUT)
        self.wait_accepting()

    def wait_accepting(self):
        end = time.time() + 30
        while time.time() < end:
            if self.process.poll() is not None:
                raise RuntimeError("Kilnhost ended: " + self.log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("Kilnhost does not listen: " + self.log())

    def url(self, path="/Pyrecraft/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def vdrive(self, command):
        return subprocess.run([os.path.join(TOOLS, "kiln-vdrive")] + command.split(), env=self.env,
                              check=True, capture_output=True, text=True).stdout

    def discs(self):
        """The data discs in the drive's output tray, oldest first."""
        return sorted(glob.glob(os.path.join(self.vdrive_dir, "out", "disc-*.iso")))

    def audio_discs(self):
        return sorted(d for d in glob.glob(os.path.join(self.vdrive_dir, "out", "disc-*"))
                      if os.path.isdir(d))

    def wait_for_disc(self, count, audio=False, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            found = self.audio_discs() if audio else self.discs()
            if len(found) >= count:
                return found[count - 1]
            time.sleep(0.1)
        raise AssertionError("no disc %d in the output tray: %s" % (count, os.listdir(
            os.path.join(self.vdrive_dir, "out")) if os.path.isdir(os.path.join(self.vdrive_dir, "out")) else "none"))

    def mails(self):
        texts = []
        for name in sorted(glob.glob(os.path.join(self.root, "mail", "*.txt"))):
            with open(name, encoding="utf-8", errors="replace") as f:
                texts.append(f.read())
        return texts

    def log_text(self):
        """The daemon's log so far."""
        try:
            with open(os.path.join(self.root, "stdout"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log(self):
        return self.log_text()[-4000:]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.out.close()
        shutil.rmtree(self.root, ignore_errors=True)


def extract(image, into):
    """Extracts a disc image with xorriso; returns the directory."""
    os.makedirs(into, exist_ok=True)
    subprocess.run(["xorriso", "-osirrox", "on", "-indev", image, "-extract", "/", into],
                   check=True, capture_output=True)
    return into


def tree_of(root):
    """Every path below `root` with its bytes (None for a directory)."""
    found = {}
    for here, dirs, files in os.walk(root):
        for d in dirs:
            found[os.path.relpath(os.path.join(here, d), root)] = None
        for name in files:
            with open(os.path.join(here, name), "rb") as f:
                found[os.path.relpath(os.path.join(here, name), root)] = f.read()
    return found


def assert_same_tree(test, read, chosen):
    """The disc read back holds the names of the folder chosen, and each file its bytes."""
    got, want = tree_of(read), tree_of(chosen)
    test.assertEqual(sorted(got), sorted(want))
    for name, data in want.items():
        test.assertTrue(got[name] == data, "%s differs on the disc" % name)


class Browser:
    """Headless Chromium with a fresh profile, in `language` when given."""

    def __init__(self, language=None, width=1000, height=900):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="kiln-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = program("CHROMIUM", "chromium")
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + self.profile,
                     "--window-size=%d,%d" % (width, height)):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        if language:
            options.add_argument("--lang=" + language)
            options.add_experimental_option("prefs", {"intl.accept_languages": language})
        service = Service(program("CHROMEDRIVER", "chromedriver"))
        self.driver = webdriver.Chrome(service=service, options=options)
        # A window is at least some 500 px wide: a narrower page is the viewport's.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.driver.set_script_timeout(30)

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    # ---- The page, by its words.

    def open(self, url):
        self.driver.get(url)
        self.until(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"))

    def until(self, condition, timeout=30, message=""):
        from selenium.webdriver.support.ui import WebDriverWait
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(condition, message)

    def field(self, label):
        """The control whose label reads `label`."""
        from selenium.webdriver.common.by import By
        found = self.driver.find_element(By.XPATH, "//label[normalize-space()=%s]" % xpath_text(label))
        target = found.get_attribute("for")
        if target:
            return self.driver.find_element(By.ID, target)
        return found.find_element(By.XPATH, ".//input|.//select")

    def select(self, label, option):
        """Chooses the option that reads `option` in the list labelled `label`."""
        from selenium.webdriver.support.ui import Select
        Select(self.field(label)).select_by_visible_text(option)

    def button(self, text):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.XPATH, "//button[normalize-space()=%s]" % xpath_text(text))

    def drop(self, element_id, paths):
        """Drags the files and folders at `paths` onto the element, as from a file manager."""
        from selenium.webdriver.common.by import By
        r = self.driver.find_element(By.ID, element_id).rect
        x, y = r["x"] + r["width"] / 2, r["y"] + r["height"] / 2
        data = {"items": [], "files": list(paths), "dragOperationsMask": 1}
        for kind in ("dragEnter", "dragOver", "drop"):
            self.driver.execute_cdp_cmd("Input.dispatchDragEvent",
                                        {"type": kind, "x": x, "y": y, "data": data})

    def text(self, element_id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, element_id).text

    def wait_text(self, element_id, timeout=30):
        """The text of the element once it has one."""
        self.until(lambda d: self.text(element_id).strip() != "", timeout,
                   "no text in #" + element_id)
        return self.text(element_id)

    def result(self, timeout=60):
        return self.wait_text("result", timeout)

    def phases(self):
        return self.driver.execute_script("return window.kilnPhases || []")

    def watch_phases(self):
        """Records every phase the page shows, in order, from now on."""
        self.driver.execute_script("""
          window.kilnPhases = [];
          const phase = document.getElementById('phase');
          new MutationObserver(() => {
            const t = phase.textContent;
            if (t && window.kilnPhases[window.kilnPhases.length - 1] !== t) window.kilnPhases.push(t);
          }).observe(phase, {childList: true, characterData: true, subtree: true});
        """)


def xpath_text(text):
    if "'" not in text:
        return "'" + text + "'"
    return "concat('" + text.replace("'", "', \"'\", '") + "')"


def replies(client, line):
    """One command line on a native connection; every line of its reply."""
    client.sendall(line.encode() + b"\n")
    data = b""
    while not re.search(rb"(^|\n)(OK|ERR)[^\n]*\n$", data):
        data += client.recv(4096)
    return data.decode().strip().splitlines()


def command(client, line):
    """One command line on a native connection; the reply's last line."""
    return replies(client, line)[-1]


class PageTestCase(unittest.TestCase):
    """One daemon, with the configuration lines `daemon_lines`, and one browser for all the
    tests of a class."""

    daemon_lines = ()

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(extra=cls.daemon_lines)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.daemon.stop()
