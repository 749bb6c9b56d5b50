#!/usr/bin/env python3
"""Takes the screenshots of the disc-writing page that the README shows (docs/browser-*.png):
the start, a folder chosen, the disc being written, the result, the German page at 360 px
wide, and an account's discs with the files found and one disc's files. Runs the build's daemon with the virtual drive at pace 1, so the write can be seen.

  /usr/bin/python3 tests/browser/screenshots.py [DIR]     (default: docs/ of the checkout)
"""

import os
import re
import sys
import tempfile

import pagesupport as ps


def shoot(browser, path, section=None):
    """The window, or only the part of the page that the CSS selector names."""
    if section:
        written = browser.driver.find_element("css selector", section).screenshot(path)
    else:
        written = browser.driver.save_screenshot(path)
    if not written:
        raise RuntimeError("cannot write " + path)
    print("wrote " + path)


def discs(daemon, out, work):
    """An account writes two discs; "My discs" lists them, finds *.csv and shows one's files."""
    # The section comes after the others: the window reaches its end.
    b = ps.Browser(width=900, height=3400)
    try:
        b.open(daemon.url())
        b.driver.find_element("css selector", "#newAccountBox summary").click()
        b.field("New user name").send_keys("lab")
        b.field("Mail address for the password").send_keys("lab@example.org")
        b.button("Create the account").click()
        b.until(lambda d: "created" in b.text("accountMessage"))
        password = re.search(r"User: lab, Password: ([A-Z]{8})", daemon.mails()[-1]).group(1)
        b.field("Password").send_keys(password)
        b.button("Log in").click()
        b.until(lambda d: b.text("who") == "Logged in as lab.")
        for volume, files in (("LAB-0103", {"raw/run-16.csv": 240_000, "notes/Protokoll.txt": 3_000}),
                              ("LAB-0104", {"raw/run-17.csv": 310_000, "raw/run-18.csv": 295_000,
                                            "Auswertung März.ods": 48_000})):
            folder = os.path.join(work, volume)
            for name, size in files.items():
                path = os.path.join(folder, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(os.urandom(size))
            b.button("Remove everything chosen").click()
            b.field("Choose a folder").send_keys(folder)
            b.until(lambda d: b.text("tree") != "")
            b.field("Volume name").clear()
            b.field("Volume name").send_keys(volume)
            b.button("Write the disc").click()
            b.until(lambda d: volume in b.text("discTable"), 60)
        b.field("Find files").send_keys("*.csv")
        b.button("Find").click()
        b.until(lambda d: "run-18.csv" in b.text("foundList"))
        b.driver.find_element("css selector", "#discTable tbody button").click()
        b.until(lambda d: b.driver.find_element("id", "manifest").is_displayed())
        shoot(b, os.path.join(out, "browser-discs.png"), "#discs")
    finally:
        b.quit()


def main():
    lacking = ps.missing()
    if lacking:
        sys.exit("screenshots: no " + lacking)
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ps.SOURCE, "docs")
    os.makedirs(out, exist_ok=True)
    daemon = ps.Daemon()
    work = tempfile.mkdtemp(prefix="kiln-shots-")
    folder = os.path.join(work, "Fotos Sommer 2026")
    for name, size in (("Strand/Möwe.jpg", 900_000), ("Strand/Sonnenuntergang.jpg", 1_200_000),
                       ("Berge/Gipfel über den Wolken.jpg", 1_000_000), ("Film/Urlaub.mp4", 12_000_000), ("Notizen.txt", 2_000),
                       ("Stadt/Straße bei Nacht.jpg", 800_000)):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
    # Tall enough that the whole section fits: an element's picture ends with the window.
    b = ps.Browser(width=900, height=1900)
    try:
        b.open(daemon.url())
        shoot(b, os.path.join(out, "browser-start.png"), "body")
        b.button("Work anonymously").click()
        b.until(lambda d: b.button("Write the disc").is_displayed())
        b.field("Choose a folder").send_keys(folder)
        b.until(lambda d: b.text("tree") != "")
        b.field("Volume name").send_keys("Fotos 2026")
        b.field("Verify the disc after writing").click()
        shoot(b, os.path.join(out, "browser-chosen.png"), "#work")
        daemon.vdrive("set pace 1")
        b.field("Speed (empty: the server's choice)").send_keys("8")
        b.button("Write the disc").click()
        b.until(lambda d: b.text("phase") == "Writing" and 0.3 < float(d.find_element(
            "id", "bar").get_attribute("value") or 0) < 0.8, 60)
        shoot(b, os.path.join(out, "browser-writing.png"), "#work")
        b.result(120)
        shoot(b, os.path.join(out, "browser-done.png"), "#work")
    finally:
        b.quit()
    german = ps.Browser(language="de", width=360, height=900)
    try:
        german.open(daemon.url())
        german.button("Anonym arbeiten").click()
        german.until(lambda d: german.button("Scheibe schreiben").is_displayed())
        german.field("Ordner wählen").send_keys(folder)
        german.until(lambda d: german.text("tree") != "")
        shoot(german, os.path.join(out, "browser-de-360.png"))
    finally:
        german.quit()
    daemon.vdrive("set pace 0")
    try:
        discs(daemon, out, work)
    finally:
        daemon.stop()
        ps.shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
