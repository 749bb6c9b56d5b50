"""The page as a whole: German texts, a burn with the keyboard alone, 360 px wide, saved
sessions reopened and deleted, the account's discs and their files, blanking and copying, the
drives from /status.json, a page closed while the disc is written, and a page of another
origin refused."""

import datetime
import hashlib
import http.server
import os
import re
import socket
import tempfile
import threading
import time

import pagesupport as ps
from test_account import native_client


def make_folder(root, files):
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return root


class PageTest(ps.PageTestCase):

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

    def new_account(self, name):
        """An account made on a native connection; its password from the mail."""
        client, _ = native_client(self.daemon.port)
        self.assertEqual(ps.command(client, "newAccount %s %s@example.org" % (name, name)), "OK added")
        client.close()
        # The mail stand-in may still be writing it; the files are named by its process ids.
        found = []
        self.browser.until(lambda d: found.extend(
            re.findall(r"User: %s, Password: ([A-Z]{8})" % name, "".join(self.daemon.mails())))
            or found, 10, "no mail for " + name)
        return found[0]

    def logged_in(self, name, password):
        """A native connection logged in as `name`."""
        client, _ = native_client(self.daemon.port)
        # The escaped names of the page's protocol ("Urlaub%202026").
        self.assertTrue(ps.command(client, "setProtocol 5").startswith("OK"))
        self.assertTrue(ps.command(client, "login %s %s" % (name, password)).startswith("OK"))
        return client

    def login(self, name, password):
        b = self.browser
        b.open(self.daemon.url())
        b.field("User name").send_keys(name)
        b.field("Password").send_keys(password)
        b.button("Log in").click()
        b.until(lambda d: b.text("who") == "Logged in as %s." % name)

    def test_german_page(self):
        b = ps.Browser(language="de")
        try:
            b.open(self.daemon.url())
            self.assertEqual(b.driver.find_element("css selector", "h1").text, "CD/DVD schreiben")
            self.assertEqual(b.driver.execute_script("return document.documentElement.lang"), "de")
            b.button("Anonym arbeiten").click()
            b.until(lambda d: b.text("who") == "Sie arbeiten anonym.")
            self.assertEqual(b.text("discs"), "Meine Scheiben\nDer Server merkt sich die Scheiben, "
                             "die er schreibt, nur für Konten: Melden Sie sich an, um Ihre zu sehen.")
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
        password = self.new_account("berta")
        self.login("berta", password)
        before = len(self.daemon.discs())
        folder = self.folder({"a.txt": b"a\n", "b/c.txt": os.urandom(1_500_000)})
        b.field("Choose a folder").send_keys(folder)
        b.field("Session name (kept on the server, to write it again)").send_keys("Urlaub 2026")
        b.button("Write the disc").click()
        self.assertTrue(b.result().startswith("Done: the disc is written."))
        b.button("Show my sessions").click()
        b.until(lambda d: "Urlaub 2026: 2 files" in b.text("sessionList"))
        # The size and the date as the server tells them.
        server = self.logged_in("berta", password)
        info = ps.replies(server, "getSessionInfo Urlaub%202026")
        size = int(next(line.split()[2] for line in info if line.startswith("HINT size ")))
        self.assertGreater(size, 1_500_000)
        self.assertRegex(b.text("sessionList"), r"^Urlaub 2026: 2 files, %.1f MB, changed "
                         r"\d{4}-\d\d-\d\d \d\d:\d\d UTC Reopen Delete$" % (size / 1e6))
        b.driver.find_element("css selector", "button[aria-label='Reopen session Urlaub 2026']").click()
        self.assertIn("Urlaub 2026", b.text("sizes"))
        b.button("Write the disc").click()
        b.until(lambda d: b.text("result").startswith("Done: the disc is written."))
        second = self.daemon.wait_for_disc(before + 2)
        read = ps.extract(second, os.path.join(self.work.name, "again"))
        ps.assert_same_tree(self, read, folder)
        delete = "button[aria-label='Delete session Urlaub 2026']"
        # Open on another connection, the session is not deleted, and the page says why.
        self.assertTrue(ps.command(server, "openSession Urlaub%202026").startswith("OK"))
        listed = "#sessionList:not([aria-busy])"
        b.driver.find_element("css selector", delete).click()
        # The page says why once the list is asked again.
        b.until(lambda d: b.text("sessionMessage") != "" and d.find_elements("css selector", listed))
        self.assertTrue(b.text("sessionMessage").startswith("Session Urlaub 2026 was not deleted: "),
                        b.text("sessionMessage"))
        self.assertIn("Urlaub 2026: 2 files", b.text("sessionList"))
        self.assertTrue(ps.command(server, "closeSession").startswith("OK"))
        b.driver.find_element("css selector", delete).click()
        b.until(lambda d: "Urlaub 2026" not in b.text("sessionList"))
        self.assertEqual(b.text("sessionList"), "No sessions.")
        self.assertEqual(b.text("sessionMessage"), "")
        # Gone from the server, not only from the page's list.
        self.assertEqual([line for line in ps.replies(server, "listSessions")
                          if line.startswith("HINT")], [])
        server.close()

    def test_my_discs_find_files_and_a_discs_files(self):
        b = self.browser
        password = self.new_account("carla")
        self.login("carla", password)
        b.until(lambda d: b.text("discsMessage") == "No discs written for you yet.")
        csv = os.urandom(200_000)
        folder = self.folder({"Messdaten März/run-17.csv": csv, "Messdaten März/notes.txt": b"n\n",
                              "100% fertig.csv": b"a,b\n"})
        b.field("Choose a folder").send_keys(folder)
        b.field("Volume name").send_keys("LAB-0104")
        b.button("Write the disc").click()
        self.assertTrue(b.result().startswith("Done: the disc is written."))
        # The list follows the write; its row says what kiln discs says.
        b.until(lambda d: "LAB-0104" in b.text("discTable"))
        today = datetime.datetime.now(datetime.timezone.utc)
        rows = [r.text for r in b.driver.find_elements("css selector", "#discTable tbody tr")]
        self.assertEqual(len(rows), 1)
        self.assertRegex(rows[0], r"^%s \d\d:\d\d 'LAB-0104' CD-R 3 \d+ kB not verified Files$"
                         % today.strftime("%Y-%m-%d"))
        # Each list that shows the disc follows one that does not: the one awaited is the new.
        for filter, shown in (("XYZ*", False), ("LAB-*", True), ("1999", False),
                              (today.strftime("%Y-%m"), True)):
            with self.subTest(filter=filter):
                b.field("Volume name or date").clear()
                b.field("Volume name or date").send_keys(filter)
                b.button("Show my discs").click()
                if shown:
                    b.until(lambda d: "LAB-0104" in b.text("discTable"))
                    self.assertEqual(
                        len(b.driver.find_elements("css selector", "#discTable tbody tr")), 1)
                    self.assertEqual(b.text("discsMessage"), "")
                else:
                    b.until(lambda d: b.text("discsMessage") == "No disc matches %s." % filter)
                    self.assertFalse(b.driver.find_element("id", "discTable").is_displayed())
        # Found by a pattern on the file's name, Unicode and "%" decoded, the other file not.
        b.field("Find files").send_keys("*.csv")
        b.button("Find").click()
        b.until(lambda d: "run-17.csv" in b.text("foundList"))
        found = b.text("foundList")
        self.assertRegex(found, r"^%s \d\d:\d\d 'LAB-0104' \(CD-R, session 1\) Files\n"
                         % today.strftime("%Y-%m-%d"))
        self.assertIn("Messdaten März/run-17.csv (200 kB, ", found)
        self.assertIn("100% fertig.csv (1 kB, ", found)
        self.assertNotIn("notes.txt", found)
        # The disc's files with their SHA-256, as the source's.
        b.driver.find_element("css selector", "#foundList button").click()
        b.until(lambda d: b.driver.find_element("id", "manifest").is_displayed())
        self.assertEqual(b.text("manifestTitle"), "Files of the disc " + found.split(" Files")[0])
        manifest = {}
        for row in b.driver.find_elements("css selector", "#manifestTable tbody tr"):
            path, size, date, sha = [c.text for c in row.find_elements("tag name", "td")]
            manifest[path] = (int(size), sha)
        self.assertEqual(manifest, {
            name: (len(data), hashlib.sha256(data).hexdigest()) for name, data in (
                ("Messdaten März/run-17.csv", csv), ("Messdaten März/notes.txt", b"n\n"),
                ("100% fertig.csv", b"a,b\n"))})
        # At 360 px the tables fit the page, nothing of them beyond its right edge.
        b.field("Volume name or date").clear()
        b.button("Show my discs").click()
        b.until(lambda d: "LAB-0104" in b.text("discTable"))
        narrow = {"width": 360, "height": 900, "deviceScaleFactor": 1, "mobile": False}
        b.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", narrow)
        try:
            self.assertLessEqual(
                b.driver.execute_script("return document.documentElement.scrollWidth"), 360)
            self.assertEqual(b.driver.execute_script("""
              return [...document.querySelectorAll('#discs td, #discs li, #discs button, #discs input')]
                  .filter((e) => e.getBoundingClientRect().right > window.innerWidth)
                  .map((e) => e.outerHTML.substring(0, 80));"""), [])
        finally:
            b.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", dict(narrow, width=1000))
        self.assertEqual([e["message"] for e in b.driver.get_log("browser")
                          if e["level"] == "SEVERE"], [])
        # Logged out, nothing of the account stays; anonymously, one sentence in their place.
        b.button("Log out").click()
        b.until(lambda d: b.button("Work anonymously").is_displayed())
        self.assertEqual(b.driver.execute_script("""
          return ['#discTable tbody', '#foundList', '#manifestTable tbody', '#sessionList']
              .map((s) => document.querySelector(s).textContent);"""), ["", "", "", ""])
        b.button("Work anonymously").click()
        b.until(lambda d: b.button("Write the disc").is_displayed())
        self.assertEqual(b.text("discs"), "My discs\nThe server remembers the discs it writes only "
                         "for accounts: log in to see yours.")

    def test_reply_fields_decoded(self):
        b = self.browser
        b.open(self.daemon.url())
        cases = [
            ("%", ""), ("plain", "plain"), ("a%20b", "a b"), ("%25", "%"), ("M%E4rz", "März"),
            ("%u65E5%u672C", "日本"), ("%uD83C%uDFB5", "🎵"), ("%uD83C", "\ufffd"),
            ("%uDFB5x", "\ufffdx"), ("100%", "100%"), ("%zz%4", "%zz%4"), ("%u12", "%u12"),
            ("%41%u0042", "AB"), ("%0A", "\n"),
        ]
        got = b.driver.execute_async_script("""
          const done = arguments[arguments.length - 1];
          import('./js/catalogue.js').then((m) => {
            done({
              names: arguments[0].map((c) => m.decodeName(c[0])),
              short: m.parseDiscLine('HINT disc 1 2027-01-04T10:00:00Z data CD-R 1 V % 2 9 ok'),
              line: m.parseDiscLine('HINT disc 7 2027-01-04T10:00:00Z data CD-R 2 LAB%u00E4 % 3 '
                                    + '4096 ok verified host %2Fdev%2Fsr0 carla'),
              items: ['HINT file raw%2Frun%25.csv 12 1767520800 ab', 'HINT track 2 1234 cd',
                      'HINT image 5 ef', 'HINT track two 1 x', 'HINT file a 1 2',
                      'HINT disc 1 x'].map(m.parseManifestLine),
            });
          }, (e) => done({error: String(e)}));""", cases)
        self.assertNotIn("error", got)
        self.assertEqual(got["names"], [want for _, want in cases])
        self.assertIsNone(got["short"])
        self.assertEqual({k: got["line"][k] for k in ("id", "volume", "created", "files", "bytes",
                                                      "session", "writer", "user")},
                         {"id": "7", "volume": "LABä", "created": "", "files": 3, "bytes": 4096,
                          "session": 2, "writer": "/dev/sr0", "user": "carla"})
        self.assertEqual(got["items"], [
            {"kind": "file", "path": "raw/run%.csv", "size": 12, "mtime": 1767520800,
             "sha256": "ab"},
            {"kind": "track", "track": 2, "size": 1234, "sha256": "cd"},
            {"kind": "image", "size": 5, "sha256": "ef"},
            None, None, None])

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
