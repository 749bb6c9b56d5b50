"""The page over https and its WebSocket over wss, on a daemon that takes passwords only over
TLS: an account made and logged in to, and a disc written, from headless Chromium. The browser
trusts the daemon's certificate because it trusts the CA that signed it: the test makes the CA
and puts it in the NSS database of the browser's own home (where Chromium on Linux reads its
trusted CAs), so that a certificate it did not sign would be refused as any browser would.
Skips (77) without the browser or without certutil (Debian's libnss3-tools)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import pagesupport as ps


def run(*argv, cwd=None):
    subprocess.run(argv, cwd=cwd, check=True, capture_output=True)


def make_credentials(directory):
    """A CA, and a certificate for 127.0.0.1 it signed with its key (mode 0600)."""
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-days", "2", "-subj", "/CN=Kilnhost test CA", "-keyout", "ca.key",
        "-out", "ca.pem", cwd=directory)
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr", cwd=directory)
    with open(os.path.join(directory, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem",
        cwd=directory)
    os.chmod(os.path.join(directory, "server.key"), 0o600)


class TlsPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kiln-tls-browser-")
        make_credentials(cls.work)
        # The browser's home, with the CA in its NSS database.
        home = os.path.join(cls.work, "home")
        nssdb = os.path.join(home, ".pki", "nssdb")
        os.makedirs(nssdb)
        run("certutil", "-N", "-d", "sql:" + nssdb, "--empty-password")
        run("certutil", "-A", "-d", "sql:" + nssdb, "-n", "Kilnhost test CA", "-t", "C,,",
            "-i", os.path.join(cls.work, "ca.pem"))
        cls.home = os.environ.get("HOME")
        os.environ["HOME"] = home
        cls.daemon = ps.Daemon(extra=(
            "tlsCertificate=" + os.path.join(cls.work, "server.pem"),
            "tlsKey=" + os.path.join(cls.work, "server.key"),
            "requireTLS=true",
        ))
        cls.browser = ps.Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.daemon.stop()
        if cls.home is not None:
            os.environ["HOME"] = cls.home
        shutil.rmtree(cls.work, ignore_errors=True)

    def https(self):
        return self.daemon.url().replace("http://", "https://", 1)

    def test_account_login_and_a_disc_over_wss(self):
        b = self.browser
        b.open(self.https())
        self.assertEqual(b.driver.execute_script("return location.protocol"), "https:")
        b.driver.find_element("css selector", "#newAccountBox summary").click()
        b.field("New user name").send_keys("tessa")
        b.field("Mail address for the password").send_keys("tessa@example.org")
        b.button("Create the account").click()
        self.assertEqual(b.wait_text("accountMessage"),
                         "Account tessa created; its password was mailed to tessa@example.org.")
        password = re.search(r"User: tessa, Password: ([A-Z]{8})",
                             self.daemon.mails()[-1]).group(1)
        b.field("User name").clear()
        b.field("User name").send_keys("tessa")
        b.field("Password").send_keys(password)
        b.button("Log in").click()
        b.until(lambda d: b.text("who") == "Logged in as tessa.")

        before = len(self.daemon.discs())
        folder = os.path.join(self.work, "chosen")
        os.makedirs(os.path.join(folder, "sicher"))
        with open(os.path.join(folder, "sicher", "über TLS.txt"), "wb") as f:
            f.write(b"sent over wss\n" * 1000)
        b.field("Choose a folder").send_keys(folder)
        b.until(lambda d: b.text("tree") != "")
        b.button("Write the disc").click()
        self.assertTrue(b.result().startswith("Done: the disc is written."), b.result())
        read = ps.extract(self.daemon.wait_for_disc(before + 1), os.path.join(self.work, "read"))
        self.assertEqual(ps.tree_of(read), ps.tree_of(folder))
        # The WebSocket came over TLS, and the interpreter behind it saw the browser's address.
        log = self.daemon.log_text()
        self.assertIn("TLSv1.3 with 127.0.0.1", log)
        self.assertIn('"GET /ws HTTP/1.1" 101', log)
        self.assertNotIn("refused: not over TLS", log)

    def test_plain_page_cannot_open_the_websocket(self):
        b = ps.Browser()
        try:
            b.open(self.daemon.url())
            b.button("Work anonymously").click()
            b.until(lambda d: "WebSocket of 127.0.0.1 refused: not over TLS" in
                    self.daemon.log_text(), message="the plain page's WebSocket was not refused")
            self.assertIn('"GET /ws HTTP/1.1" 403', self.daemon.log_text())
        finally:
            b.quit()


if __name__ == "__main__":
    if shutil.which("certutil") is None:
        print("skipped: no certutil (libnss3-tools)")
        sys.exit(ps.SKIP)
    ps.main()
