"""copy_text puts exactly an invite link of this program's service base on
the desktop clipboard, and nothing else; a clipboard manager on the display
gets the link to keep, and makes no copy wait for it."""

import json
import os
import select
import signal
import subprocess
import time
import unittest

import harness
from harness import wait_for

CODE = "Ab0_-" + "x" * 22 + "Zz9-_"


class CopyInvite(harness.ProgramTestCase):
    def test_copies_exactly_the_link(self):
        link = "http://127.0.0.1:8080/#join=" + CODE
        self.assertEqual(len(CODE), 32)
        self.assertEqual(self.session.invoke("copy_text", {"text": link}), ("ok", None))
        self.assertEqual(wait_for(self.desktop.clipboard, what="the clipboard"), link)

    def test_refuses_other_texts_and_leaves_the_clipboard_alone(self):
        d, s = self.desktop, self.session
        d.set_clipboard("before")
        wait_for(lambda: d.clipboard() == "before", what="the earlier content")
        refused = [
            "http://127.0.0.1:8081/#join=" + CODE,          # another port
            "https://rooms.tamber.app/#join=" + CODE,       # the default base
            "HTTP://127.0.0.1:8080/#join=" + CODE,          # other letter case
            "http://127.0.0.1:8080/#join=" + CODE[:-1],
            "http://127.0.0.1:8080/#join=" + CODE + "a",
            "http://127.0.0.1:8080/#join=" + CODE[:-1] + "=",
            "http://127.0.0.1:8080/#join=" + CODE + "\n",
            " http://127.0.0.1:8080/#join=" + CODE,
            "http://127.0.0.1:8080/#join=",
            "",
        ]
        for text in refused:
            self.assertEqual(s.invoke("copy_text", {"text": text}), ("err", "invalid_invite"),
                             repr(text))
        status, message = s.invoke("copy_text", {"text": 5})
        self.assertEqual(status, "err")
        self.assertIn("text", message)
        time.sleep(0.3)
        self.assertEqual(d.clipboard(), "before")


# python3-xlib is a package of the system's Python.
SYSTEM_PYTHON = "/usr/bin/python3"
MANAGER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clipboard_manager.py")


class ClipboardManager:
    """clipboard_manager.py on the desktop's display, and what it reports."""

    def __init__(self, desktop):
        self.process = subprocess.Popen([SYSTEM_PYTHON, MANAGER], env=desktop.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if self.next_report() != {"ready": True}:
            self.close()
            raise RuntimeError("the clipboard manager did not start")

    def next_report(self, timeout=15.0):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise AssertionError("the clipboard manager reported nothing")
        return json.loads(self.process.stdout.readline() or "null")

    def hang(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def close(self):
        if self.process.poll() is None:
            self.resume()
        harness.stop_process(self.process)
        self.process.stdout.close()


# Sends a copy and a second command straight after it; the order in which the
# answers come back is the order in which the commands ended.
COPY_THEN_PIN = (
    "const done = arguments[arguments.length - 1];"
    "const order = [];"
    "const note = (what) => [(v) => order.push(what + ' ' + v), (e) => order.push(what + ' ' + e)];"
    "Promise.all(["
    "  __SHELL__.core.invoke('copy_text', {text: arguments[0]}).then(...note('copy')),"
    "  __SHELL__.core.invoke('set_pin', {pinned: false}).then(...note('set_pin')),"
    "]).then(() => done(order));")


class WithClipboardManager(harness.ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.manager = ClipboardManager(cls.desktop)
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.manager.close()
        finally:
            super().tearDownClass()

    def test_a_hung_manager_holds_up_nothing_and_keeps_the_link_after_the_program(self):
        d, s, manager = self.desktop, self.session, self.manager
        link = "http://127.0.0.1:8080/#join=" + CODE
        manager.hang()
        # The copy ends before the command sent after it: it does not wait for
        # the manager, and nothing else runs in the middle of it.
        order = s.cmd("POST", "/execute/async", {"script": COPY_THEN_PIN, "args": [link]})
        self.assertEqual(order, ["copy null", "set_pin null"])
        self.assertEqual(d.clipboard(), link)

        # Once the manager answers again, it has the link to keep...
        manager.resume()
        self.assertEqual(manager.next_report(), {"saved": link})
        # ...and another program still reads it after this one has ended.
        try:
            s.start_invoke("close_window")
        except harness.WebDriverError:
            pass  # the program may be gone before the driver hears back
        self.assertEqual(d.exit_status(), 0)
        self.assertEqual(manager.next_report(), {"owner": True})
        self.assertEqual(d.clipboard(), link)


if __name__ == "__main__":
    unittest.main()
