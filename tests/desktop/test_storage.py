"""The page's local storage lives in the per-user data folder: shared by
every window and still there after the program has ended and started again."""

import os
import time
import unittest

import harness
from harness import wait_for

PEER = "0f0e0d0c-0b0a-4909-8807-060504030201"


class Storage(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop()

    def tearDown(self):
        self.desktop.close()

    def test_shared_between_windows_and_kept_across_a_restart(self):
        d = self.desktop
        s = d.session(["--local-test", "8080"])
        main = s.current()
        s.script("localStorage.setItem('desktop-test', 'kept')")
        self.assertEqual(s.invoke("open_peer", {"peer": PEER}), ("ok", None))
        widget = wait_for(lambda: [h for h in s.handles() if h != main], what="the widget")[0]
        s.switch(widget)
        self.assertEqual(s.script("return localStorage.getItem('desktop-test')"), "kept")
        s.start_invoke("close_window")
        wait_for(lambda: len(d.client_windows()) == 1, what="the widget to close")
        s.switch(main)
        try:
            s.start_invoke("close_window")
        except harness.WebDriverError:
            pass
        self.assertEqual(d.exit_status(), 0)
        s.close()
        self.assertTrue(os.path.isdir(os.path.join(d.home, ".local", "share",
                                                   "app.tamber.widget")))

        again = d.session(["--local-test", "8080"])
        try:
            self.assertEqual(again.script("return localStorage.getItem('desktop-test')"), "kept")
        finally:
            again.close()


if __name__ == "__main__":
    unittest.main()
