"""A data disc written from the page: a folder with Unicode names and deep paths read back
from the disc name for name and byte for byte, a DVD+RW verified, and the faults the page
names before anything is sent or explains after the server refused."""

import os
import tempfile

import pagesupport as ps

# Names as people give them: accents, CJK, blanks, a percent sign, a character beyond the
# 16-bit range, and a tree deeper than a plain ISO 9660 disc holds.
FOLDER = {
    "Überordner mit Leerzeichen/café crème.txt": "déjà vu\n".encode(),
    "Überordner mit Leerzeichen/深い/a/b/c/d/e/f/g/データ.bin": os.urandom(300_000),
    "100% sicher.txt": b"percent\n",
    "Musik 🎵/Ελληνικά.txt": b"\x00\x01\x02 binary \xff\n",
    "top file.txt": b"top\n",
}


def make_folder(root, files):
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return root


class DataDiscTest(ps.PageTestCase):
    # A small session limit shows the page's own check of it.
    daemon_lines = ["maxMBytesPerSession=2"]

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.daemon.vdrive("set autoload on")
        b = self.browser
        b.open(self.daemon.url())
        b.button("Work anonymously").click()
        b.until(lambda d: "anonymously" in b.text("who"))

    def tearDown(self):
        self.work.cleanup()
        self.daemon.vdrive("set medium CD-R")
        self.daemon.vdrive("take 0,0,0")

    def choose(self, files):
        folder = make_folder(os.path.join(self.work.name, "chosen"), files)
        self.browser.field("Choose a folder").send_keys(folder)
        self.browser.until(lambda d: self.browser.text("tree") != "")
        return folder

    def test_folder_is_written_and_read_back_name_for_name(self):
        b = self.browser
        before = len(self.daemon.discs())
        folder = self.choose(FOLDER)
        # The tree and its size against the medium are shown before anything is sent.
        self.assertIn("データ.bin", b.text("tree"))
        self.assertIn("5 files", b.text("sizes"))
        self.assertIn("737.0 MB a CD-R holds", b.text("sizes"))
        b.field("Volume name").send_keys("Fotos 2026")
        b.watch_phases()
        b.button("Write the disc").click()
        self.assertEqual(b.result(), "Done: the disc is written. The disc stays open: "
                         "\"Add a session to the disc in the writer\" adds a further one.")
        phases = b.phases()
        for earlier, later in zip(["Upload", "Waiting", "Image", "Writing"],
                                  ["Waiting", "Image", "Writing", "Fixating"]):
            self.assertLess(phases.index(earlier), phases.index(later), phases)
        disc = self.daemon.wait_for_disc(before + 1)
        read = ps.extract(disc, os.path.join(self.work.name, "read"))
        ps.assert_same_tree(self, read, folder)
        # Nothing the page did broke its policy or failed to load.
        self.assertEqual([e["message"] for e in b.driver.get_log("browser")
                          if e["level"] == "SEVERE"], [])

    def test_dropped_folders_and_files_keep_empty_folders(self):
        b = self.browser
        before = len(self.daemon.discs())
        folder = make_folder(os.path.join(self.work.name, "dropped"), {"voll/Datei ö.txt": b"x\n"})
        for empty in ("leer", "leer/auch leer", "voll/nichts"):
            os.makedirs(os.path.join(folder, empty))
        single = make_folder(os.path.join(self.work.name, "one"), {"einzeln.txt": b"one\n"})
        b.drop("drop", [folder, os.path.join(single, "einzeln.txt")])
        b.until(lambda d: "einzeln.txt" in b.text("tree"))
        b.button("Write the disc").click()
        self.assertTrue(b.result().startswith("Done: the disc is written."))
        read = ps.extract(self.daemon.wait_for_disc(before + 1), os.path.join(self.work.name, "read"))
        # The folder's contents at the top, the file beside them, the empty folders kept.
        self.assertEqual(ps.tree_of(read), dict(ps.tree_of(folder), **ps.tree_of(single)))

    def test_dvd_rw_is_verified(self):
        b = self.browser
        before = len(self.daemon.discs())
        self.daemon.vdrive("take 0,0,0")
        self.daemon.vdrive("set medium DVD+RW")
        folder = self.choose({"ein Ordner/Datei ä.txt": b"dvd\n" * 1000})
        b.select("Disc", "DVD+RW")
        b.field("Verify the disc after writing").click()
        b.watch_phases()
        b.button("Write the disc").click()
        self.assertEqual(b.result(), "Done: the disc is written. It was verified: the disc "
                         "holds what was sent.")
        self.assertIn("Verifying", b.phases())
        disc = self.daemon.wait_for_disc(before + 1)
        read = ps.extract(disc, os.path.join(self.work.name, "read"))
        ps.assert_same_tree(self, read, folder)

    def test_faults_named_before_the_upload(self):
        b = self.browser
        long = "x" * 70
        cases = [
            # Two long names alike in their first 64 characters are one Joliet name.
            ({long + "1.txt": b"1", long + "2.txt": b"2"}, "both become " + "x" * 64 +
             " in the disc's Joliet names"),
            ({"big.bin": os.urandom(3_000_000)}, "the server takes at most 2.1 MB for one session"),
        ]
        for files, words in cases:
            with self.subTest(words=words):
                b.button("Remove everything chosen").click()
                self.choose(files)
                self.assertIn(words, b.text("planProblem"))
                log = len(self.daemon.log_text())
                b.button("Write the disc").click()
                self.assertIn(words, b.result(5))
                # Nothing was sent: no session was made for it.
                self.assertNotIn("newSession", self.daemon.log_text()[log:])
                b.button("Remove everything chosen").click()
                ps.shutil.rmtree(os.path.join(self.work.name, "chosen"))

    def test_disc_too_small_is_explained(self):
        b = self.browser
        self.choose({"file.txt": b"does not fit\n"})
        self.daemon.vdrive("fault 0,0,0 may-not-fit")
        b.button("Write the disc").click()
        self.assertRegex(b.result(), r"^The session \([\d.]+ MB\) does not fit on the disc in "
                         r"the writer.*: put a blank or larger disc in, or write fewer files\.$")

    def test_waiting_for_a_writer_in_the_queue_and_cancel(self):
        from test_account import native_client
        b = self.browser
        self.daemon.vdrive("set autoload off")
        self.daemon.vdrive("take 0,0,0")
        # Another client holds the writer, waiting for a disc.
        other, _ = native_client(self.daemon.port)
        try:
            self.assertEqual(ps.command(other, "newSession"), "OK")
            other.sendall(b"putFile x 1 644 0\nx")
            self.assertTrue(ps.command(other, "noop").startswith("OK"))
            other.sendall(b"burnSession\n")
            heard = b""
            while b"HINT writer reserved" not in heard:
                more = other.recv(4096)
                self.assertTrue(more, heard)
                heard += more
            self.choose({"file.txt": b"queued\n"})
            b.button("Write the disc").click()
            b.until(lambda d: "place 1 in the queue for a writer" in b.text("detail"), 20)
            self.assertEqual(b.text("phase"), "Waiting")
            b.button("Cancel").click()
            self.assertEqual(b.result(), "Cancelled: nothing was written.")
        finally:
            other.close()

    def test_waiting_for_a_disc_and_cancel(self):
        b = self.browser
        before = len(self.daemon.discs())
        self.daemon.vdrive("set autoload off")
        self.daemon.vdrive("take 0,0,0")
        self.choose({"file.txt": b"waits\n"})
        b.button("Write the disc").click()
        b.until(lambda d: "insert a blank disc" in b.text("detail"), 20)
        self.assertEqual(b.text("phase"), "Waiting")
        b.button("Cancel").click()
        self.assertEqual(b.result(), "Cancelled: nothing was written.")
        self.assertEqual(len(self.daemon.discs()), before)


class WithoutUtf8Test(ps.PageTestCase):
    """A server that writes names in Latin-1: the names it changes are named, and two that
    become one are refused before the upload."""

    daemon_lines = ["useUTF8=false"]

    def test_names_the_server_changes(self):
        b = self.browser
        b.open(self.daemon.url())
        b.button("Work anonymously").click()
        b.until(lambda d: b.button("Write the disc").is_displayed())
        with tempfile.TemporaryDirectory() as work:
            folder = make_folder(os.path.join(work, "chosen"), {
                "café.txt": b"Latin-1 keeps it", "日本.txt": b"1", "中国.txt": b"2"})
            b.field("Choose a folder").send_keys(folder)
            b.until(lambda d: b.text("tree") != "")
            self.assertIn("non-ASCII letters will change on the disc in 中国.txt, 日本.txt",
                          b.text("sizes"))
            self.assertEqual(b.text("planProblem"), "中国.txt and 日本.txt both become __.txt on the "
                             "disc: rename one of them.")


if __name__ == "__main__":
    ps.main()
