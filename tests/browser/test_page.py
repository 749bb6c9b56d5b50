"""The page as a whole: German texts, a burn with the keyboard alone, 360 px wide, saved
sessions reopened, blanking and copying, the drives from /status.json, a page closed while
the disc is written, and a page of another origin refused."""

import http.server
import os
import re
import socket
import tempfile
import threading
import time
import unittest

import pagesupport as ps
from test_account import native_client


def make_folder(root, files):
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return root


def command(client, line):
    """One command line on a native connection; the reply's last line."""
    client.sendall(line.encode() + b"\n")
    data = b""
    while not re.search(rb"(^|\n)(OK|ERR)[^\n]*\n$", data):
        data += client.recv(4096)
    return data.decode().strip().splitlines()[-1]


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = ps.Daemon()
        cls.browser = ps.Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.daemon.stop()

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.daemon.vdrive("set pace 0")
        self.daemon.vdrive("set medium CD-R")
        self.daemon.vdrive("take 0,0,0")

    def tearDown(self):
        self.work.cleanup()

    def anonymous(self, browser=None):
        b = browser or self.browser
        b.open(self.daemon.url())
        b.button("Work anonymously").click()
        b.until(lambda d: b.button("Write the disc").is_displayed())

    def folder(self, files):
        return make_folder(os.path.join(self.work.name, "chosen"), files)

    def test_german_page(self):
        b = ps.Browser(language="de")
        try:
            b.open(self.daemon.url())
            self.assertEqual(b.driver.find_element("css selector", "h1").text, "CD/DVD schreiben")
            self.assertEqual(b.driver.execute_script("return document.documentElement.lang"), "de")
            b.button("Anonym arbeiten").click()
            b.until(lambda d: b.text("who") == "Sie arbeiten anonym.")
            b.field("Ordner wählen").send_keys(self.folder({"Brief.txt": b"Hallo\n"}))
            b.field("Simulieren (der Laser bleibt aus)").click()
            b.button("Scheibe schreiben").click()
            self.assertEqual(b.result(), "Fertig: Das Schreiben wurde mit ausgeschaltetem Laser "
                             "simuliert; die Scheibe ist unverändert. Die Scheibe bleibt offen: "
                             "\"Eine Sitzung an die Scheibe im Brenner anhängen\" fügt eine "
                             "weitere hinzu.")
        finally:
            b.quit()

    def test_keyboard_alone_writes_a_disc(self):
        from selenium.webdriver.common.keys import Keys
        b = self.browser
        before = len(self.daemon.discs())
        folder = self.folder({"Tastatur/ganz ohne Maus.txt": b"keys\n"})
        b.open(self.daemon.url())
        d = b.driver

        from selenium.webdriver.common.action_chains import ActionChains

        def tab_to(predicate, what):
            for _ in range(80):
                ActionChains(d).send_keys(Keys.TAB).perform()
                if d.execute_script("const e = document.activeElement; return " + predicate):
                    return d.switch_to.active_element
            self.fail("Tab does not reach " + what)

        d.find_element("tag name", "body").click()  # the page has the focus, nothing in it
        tab_to("e.textContent === 'Work anonymously'", "Work anonymously")
        ActionChains(d).send_keys(Keys.ENTER).perform()
        b.until(lambda _: b.button("Write the disc").is_displayed())
        # Choosing a folder is the browser's own dialog; the path is what it would hand over.
        tab_to("e.id === 'folder'", "the folder picker").send_keys(folder)
        b.until(lambda _: b.text("tree") != "")
        tab_to("e.id === 'verify'", "Verify")
        ActionChains(d).send_keys(Keys.SPACE).perform()
        self.assertTrue(b.field("Verify the disc after writing").is_selected())
        tab_to("e.textContent === 'Write the disc'", "Write the disc")
        ActionChains(d).send_keys(Keys.ENTER).perform()
        self.assertEqual(b.result(), "Done: the disc is written. It was verified: the disc holds "
                         "what was sent. The disc stays open: \"Add a session to the disc in the "
                         "writer\" adds a further one.")
        read = ps.extract(self.daemon.wait_for_disc(before + 1), os.path.join(self.work.name, "read"))
        ps.assert_same_tree(self, read, folder)

    def test_readable_at_360_pixels(self):
        b = ps.Browser(width=360, height=800)
        try:
            self.anonymous(b)
            long = "ein sehr langer Ordnername ohne Ende " * 3
            b.field("Choose a folder").send_keys(self.folder({long + "/" + long + ".txt": b"x"}))
            b.until(lambda d: b.text("tree") != "")
            width = b.driver.execute_script("return window.innerWidth")
            self.assertLessEqual(
                b.driver.execute_script("return document.documentElement.scrollWidth"), width)
            for element in b.driver.find_elements("css selector", "input, select, button"):
                if element.is_displayed():
                    self.assertLessEqual(element.rect["x"] + element.rect["width"], width,
                                         element.get_attribute("outerHTML"))
        finally:
            b.quit()

    def test_every_control_has_a_label(self):
        self.anonymous()
        unlabelled = self.browser.driver.execute_script("""
          return [...document.querySelectorAll('input, select, button, progress')].filter((e) => {
            const named = e.labels && e.labels.length > 0 ? e.labels[0].textContent.trim()
                        : e.getAttribute('aria-label') || e.textContent.trim();
            return !named;
          }).map((e) => e.outerHTML);""")
        self.assertEqual(unlabelled, [])

    def test_saved_session_is_listed_reopened_and_deleted(self):
        b = self.browser
        client, _ = native_client(self.daemon.port)
        self.assertEqual(command(client, "newAccount berta berta@example.org"), "OK added")
        client.close()
        password = re.search(r"User: berta, Password: ([A-Z]{8})", self.daemon.mails()[-1]).group(1)
        b.open(self.daemon.url())
        b.field("User name").send_keys("berta")
        b.field("Password").send_keys(password)
        b.button("Log in").click()
        b.until(lambda d: b.text("who") == "Logged in as berta.")
        before = len(self.daemon.discs())
        folder = self.folder({"a.txt": b"a\n", "b/c.txt": b"c\n"})
        b.field("Choose a folder").send_keys(folder)
        b.field("Session name (kept on the server, to write it again)").send_keys("Urlaub 2026")
        b.button("Write the disc").click()
        self.assertTrue(b.result().startswith("Done: the disc is written."))
        b.button("Show my sessions").click()
        b.until(lambda d: "Urlaub 2026: 2 files" in b.text("sessionList"))
        b.driver.find_element("css selector", "button[aria-label='Reopen session Urlaub 2026']").click()
        self.assertIn("Urlaub 2026", b.text("sizes"))
        b.button("Write the disc").click()
        b.until(lambda d: b.text("result").startswith("Done: the disc is written."))
        second = self.daemon.wait_for_disc(before + 2)
        read = ps.extract(second, os.path.join(self.work.name, "again"))
        ps.assert_same_tree(self, read, folder)
        b.driver.find_element("css selector", "button[aria-label='Delete session Urlaub 2026']").click()
        b.until(lambda d: "Urlaub 2026" not in b.text("sessionList"))
        self.assertEqual(b.text("sessionList"), "No sessions.")

    def test_a_session_added_to_the_disc_in_the_writer_and_closed(self):
        b = self.browser
        self.anonymous()
        before = len(self.daemon.discs())
        first = make_folder(os.path.join(self.work.name, "first"), {"erste/Sitzung.txt": b"1\n"})
        b.field("Choose a folder").send_keys(first)
        b.button("Write the disc").click()
        self.assertTrue(b.result().endswith("adds a further one."))
        self.daemon.vdrive("insert 0,0,0 CD-R --from " + self.daemon.wait_for_disc(before + 1))
        b.button("Remove everything chosen").click()
        second = make_folder(os.path.join(self.work.name, "second"), {"zweite/Sitzung.txt": b"2\n"})
        b.field("Choose a folder").send_keys(second)
        b.field("Add a session to the disc in the writer").click()
        b.field("Close the disc (no further session can be added)").click()
        b.button("Write the disc").click()
        self.assertEqual(b.result(), "Done: the disc is written. The session was added after the "
                         "disc's earlier sessions.")
        read = ps.extract(self.daemon.wait_for_disc(before + 2), os.path.join(self.work.name, "read"))
        self.assertEqual(ps.tree_of(read), dict(ps.tree_of(first), **ps.tree_of(second)))

    def test_blank_copy_and_the_drives(self):
        b = self.browser
        self.anonymous()
        cases = [
            # (medium in the writer, in the reader, button, the result)
            ("CD-R", None, "Blank the rewritable disc",
             "The disc in the writer is a CD-R, and a CD-R cannot be blanked: only rewritable "
             "discs (CD-RW, DVD+RW) can; put a rewritable disc in."),
            ("CD-RW", None, "Blank the rewritable disc", "Done: the disc is blank."),
            ("CD-R", None, "Copy the CD in the reader",
             "No disc in the reader: put the CD to copy into the server's reader and try again."),
        ]
        for writer, reader, button, words in cases:
            with self.subTest(button=button, writer=writer):
                self.daemon.vdrive("take 0,0,0")
                self.daemon.vdrive("set medium " + writer)
                self.daemon.vdrive("take 0,1,0")
                b.button(button).click()
                b.until(lambda d: b.text("result") != "" and not b.driver.find_element(
                    "id", "start").get_attribute("disabled"))
                self.assertEqual(b.text("result"), words)
        # A master in the reader is copied onto the blank disc in the writer.
        master = self.folder({"Meister/Stück.txt": b"master\n" * 100})
        before = len(self.daemon.discs())
        b.field("Choose a folder").send_keys(master)
        b.button("Write the disc").click()
        b.until(lambda d: b.text("result").startswith("Done"))
        written = self.daemon.wait_for_disc(before + 1)
        self.daemon.vdrive("insert 0,1,0 CD-R --from " + written)
        b.button("Copy the CD in the reader").click()
        b.until(lambda d: b.text("result") == "Done: the copy is written.")
        copy = self.daemon.wait_for_disc(before + 2)
        ps.assert_same_tree(self, ps.extract(copy, os.path.join(self.work.name, "copy")), master)
        # The drives as /status.json tells them.
        b.until(lambda d: "Writer 1 (0,0,0)" in b.text("driveTable"), 10)
        self.assertIn("Reader 1 (0,1,0)", b.text("driveTable"))
        self.assertRegex(b.text("queues"), r"^Waiting for a writer: \d+; for a reader: \d+\.$")

    def test_page_closed_while_writing_does_not_spoil_the_disc(self):
        b = self.browser
        before = len(self.daemon.discs())
        folder = self.folder({"gross.bin": os.urandom(1_500_000)})
        # Slow enough that the page is gone long before the write is done.
        self.daemon.vdrive("set pace 0.3")
        self.anonymous()
        b.field("Choose a folder").send_keys(folder)
        b.field("Speed (empty: the server's choice)").send_keys("1")
        b.button("Write the disc").click()
        b.until(lambda d: b.text("phase") == "Writing", 30)
        b.driver.get("about:blank")
        read = ps.extract(self.daemon.wait_for_disc(before + 1, timeout=60),
                          os.path.join(self.work.name, "read"))
        ps.assert_same_tree(self, read, folder)

    def test_page_of_another_origin_is_refused(self):
        daemon_port = self.daemon.port
        page = ("<!DOCTYPE html><title>other</title><script>"
                "const ws = new WebSocket('ws://127.0.0.1:%d/ws');"
                "ws.onmessage = (e) => { document.title = 'greeted: ' + e.data; };"
                "ws.onclose = () => { if (!document.title.startsWith('greeted')) document.title = 'refused'; };"
                "</script>" % daemon_port).encode()

        class Other(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        # Threads of their own: a connection Chromium opens ahead and keeps holds up no other.
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Other)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            other = "http://127.0.0.1:%d" % server.server_address[1]
            b = self.browser
            b.driver.get(other + "/")
            b.until(lambda d: d.title in ("refused",) or d.title.startswith("greeted"), 15)
            self.assertEqual(b.driver.title, "refused")
            # What the browser does not show: the handshake's answer.
            for origin, status in ((other, "403"), ("http://127.0.0.1:%d" % daemon_port, "101")):
                with self.subTest(origin=origin):
                    s = socket.create_connection(("127.0.0.1", daemon_port), timeout=10)
                    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n"
                               % (daemon_port, origin)).encode())
                    self.assertEqual(s.recv(4096).decode(errors="replace").split(" ")[1], status)
                    s.close()
        finally:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    ps.main()
