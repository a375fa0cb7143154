"""The page's local storage lives in the per-user data folder: shared by
every window and still there after the program has ended and started again."""

import json
import os
import signal
import time
import unittest

import harness
from harness import wait_for
from room_flows_support import RoomService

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

    def test_a_crashed_web_process_brings_the_page_back_with_its_session(self):
        # The driver drops its session when the page crashes, so the room
        # service is the witness: polls that carry the stored token after the
        # old web process is gone come from a page loaded again from storage.
        service = RoomService()
        self.addCleanup(service.close)
        created = service.call("POST", "rooms", {"name": "Аня", "title": "Свои"})
        d = self.desktop
        s = d.session(["--local-test", str(service.port)])
        try:
            s.script("localStorage.setItem(arguments[0], arguments[1])",
                     f"tamber-session:{service.base}", json.dumps(created))
            # Storage reaches the disk a moment after the write.
            time.sleep(1.5)
            web = web_processes(d.program_pid())
            self.assertTrue(web, "the program has a web process")
            for pid in web:
                os.kill(pid, signal.SIGKILL)
            wait_for(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in web),
                     what="the web process to end")
            log_path = os.path.join(service.root, "service.log")
            seen = os.path.getsize(log_path)

            def authorised_polls():
                with open(log_path, "rb") as log:
                    log.seek(seen)
                    return log.read().count(b"GET /api/room 2")
            wait_for(lambda: authorised_polls() >= 2, timeout=30,
                     what="the page to poll again with its stored session")
            self.assertTrue(d.program_running())
        finally:
            try:
                s.close()
            except harness.WebDriverError:
                pass


def web_processes(parent):
    """The program's WebKit web processes: children of the program itself."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as cmd:
                name = cmd.read().split(b"\0")[0]
        except OSError:
            continue
        if int(fields[1]) == parent and name.endswith(b"WebKitWebProcess"):
            found.append(int(entry))
    return found


if __name__ == "__main__":
    unittest.main()
