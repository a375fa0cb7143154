"""copy_text puts exactly an invite link of this program's service base on
the desktop clipboard, and nothing else."""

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


if __name__ == "__main__":
    unittest.main()
