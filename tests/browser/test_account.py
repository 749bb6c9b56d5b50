"""The account in the page: an account made with its password by mail, logging in, a wrong
password, the password changed, logging out; and a full server's refusal."""

import re
import socket
import time

import pagesupport as ps

LIMIT = 2


def native_client(port):
    """A connection of the command protocol, greeted: what it holds counts against the limit."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"KILN\n")
    data = b""
    while not re.search(rb"^(OK|ERR)[^\n]*\n", data, re.M):
        more = s.recv(4096)
        if not more:
            break
        data += more
    return s, data.decode(errors="replace")


class AccountTest(ps.PageTestCase):
    daemon_lines = ["maxOpenConnections=%d" % LIMIT]

    def setUp(self):
        self.browser.open(self.daemon.url())

    def login(self, user, password):
        b = self.browser
        b.field("User name").clear()
        b.field("User name").send_keys(user)
        b.field("Password").send_keys(password)
        b.button("Log in").click()

    def test_account_by_mail_login_wrong_password_and_change(self):
        b = self.browser
        mails = len(self.daemon.mails())
        b.driver.find_element("css selector", "#newAccountBox summary").click()
        b.field("New user name").send_keys("anna")
        b.field("Mail address for the password").send_keys("anna@example.org")
        b.button("Create the account").click()
        self.assertEqual(b.wait_text("accountMessage"),
                         "Account anna created; its password was mailed to anna@example.org.")
        self.assertEqual(len(self.daemon.mails()), mails + 1)
        password = re.search(r"User: anna, Password: ([A-Z]{8})", self.daemon.mails()[-1]).group(1)

        self.login("anna", "WRONGPW")
        self.assertEqual(b.wait_text("accountMessage"), "Login as anna refused: Invalid password.")
        self.assertFalse(b.button("Write the disc").is_displayed())

        self.login("anna", password)
        b.until(lambda d: b.text("who") == "Logged in as anna.")
        b.driver.find_element("css selector", "#passwordBox summary").click()
        b.field("New password").send_keys("Neu geheim ß")
        b.field("The new password again").send_keys("Neu geheim ß")
        b.button("Change the password").click()
        self.assertEqual(b.wait_text("accountMessage"), "Password changed.")
        b.button("Log out").click()
        b.until(lambda d: b.button("Log in").is_displayed())

        self.login("anna", password)
        self.assertEqual(b.wait_text("accountMessage"), "Login as anna refused: Invalid password.")
        self.login("anna", "Neu geheim ß")
        b.until(lambda d: b.text("who") == "Logged in as anna.")
        b.button("Log out").click()
        # The password travels to the server only: its log holds none of them.
        log = self.daemon.log_text()
        self.assertNotIn(password, log)
        self.assertNotIn("Neu geheim", log)

    def test_full_server_refuses_the_page(self):
        b = self.browser
        held = []
        try:
            # The page's connections of other tests may still be counted out.
            while len(held) < LIMIT:
                s, greeting = native_client(self.daemon.port)
                if greeting.startswith("ERR") or "\nERR" in greeting:
                    s.close()
                    time.sleep(0.05)
                    continue
                held.append(s)
            b.button("Work anonymously").click()
            self.assertEqual(b.wait_text("accountMessage"), "The server refused the connection: "
                             "%d users (the maximum) are already connected" % LIMIT)
            self.assertFalse(b.button("Write the disc").is_displayed())
        finally:
            for s in held:
                s.close()


if __name__ == "__main__":
    ps.main()
