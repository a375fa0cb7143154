"""The page's local storage lives in the per-user data folder: shared by
every window and still there after the program has ended and started again."""

import json
import os
import signal
import subprocess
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
        d = self.desktop
        s = d.session(["--local-test", str(service.port)])
        try:
            store_room_session(s, service)
            web = web_processes(d.program_pid())
            self.assertTrue(web, "the program has a web process")
            kill_and_wait(web)
            log_path = os.path.join(service.root, "service.log")
            seen = os.path.getsize(log_path)
            wait_for(lambda: authorised_polls(log_path, seen) >= 2, timeout=30,
                     what="the page to poll again with its stored session")
            self.assertTrue(d.program_running())
        finally:
            try:
                s.close()
            except harness.WebDriverError:
                pass


class CrashLoop(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop()

    def tearDown(self):
        self.desktop.close()

    def test_a_page_that_keeps_crashing_is_given_up_with_a_message(self):
        d = self.desktop
        # The room service is the witness that each page loaded again is
        # alive: it polls with the session it finds in storage.
        service = RoomService()
        self.addCleanup(service.close)
        s = d.session(["--local-test", str(service.port)])
        wid = wait_for(lambda: d.windows_titled(harness.MAIN_TITLE), what="the main window")[0]
        pid = d.program_pid()
        try:
            store_room_session(s, service)
            log_path = os.path.join(service.root, "service.log")
            # Two crashes are each recovered from by loading the page again.
            for crash in range(3):
                web = wait_for(lambda: web_processes(pid), timeout=30,
                               what=f"a web process before crash {crash + 1}")
                if crash > 0:
                    # Not before the page has polled: WebKit itself aborts
                    # the program when a web process dies before it has
                    # reported its id, and on a loaded machine that takes
                    # a web process well over a second after its launch.
                    wait_for(lambda: authorised_polls(log_path, seen) >= 1, timeout=30,
                             what=f"the page loaded again to poll before crash {crash + 1}")
                kill_and_wait(web)
                seen = os.path.getsize(log_path)
            # The third in a row is one too many: no new process comes.
            time.sleep(4)
            self.assertEqual(web_processes(pid), [])
            self.assertTrue(d.program_running())
            self.assertEqual(d.windows_titled(harness.MAIN_TITLE), [wid])
            # The window shows its message and its own way out: the focused
            # "Закрыть" button ends the program as the last window closes.
            shot = os.path.join(d.root, "gave-up.png")
            subprocess.run(["import", "-window", str(int(wid, 16)), shot],
                           env={**os.environ, **d.display.env}, check=True, timeout=30)
            colours = subprocess.run(["identify", "-format", "%k", shot], capture_output=True,
                                     text=True, check=True, timeout=30).stdout
            self.assertGreater(int(colours), 2, "the window shows text, not a blank page")
            d.x("xdotool", "windowactivate", "--sync", str(int(wid, 16)), "key", "Return")
            self.assertEqual(d.exit_status(), 0)
        finally:
            try:
                s.close()
            except (harness.WebDriverError, OSError):
                pass


def store_room_session(session, service):
    """Makes a room and leaves its session in the page's storage, as a page
    that has joined it would."""
    created = service.call("POST", "rooms", {"name": "Аня", "title": "Свои"})
    session.script("localStorage.setItem(arguments[0], arguments[1])",
                   f"tamber-session:{service.base}", json.dumps(created))
    # Storage reaches the disk a moment after the write.
    time.sleep(1.5)


def kill_and_wait(processes):
    for process in processes:
        os.kill(process, signal.SIGKILL)
    wait_for(lambda: not any(os.path.exists(f"/proc/{p}") for p in processes),
             what="the web process to end")


def authorised_polls(log_path, offset):
    """Polls the service answered with a room since `offset` in its log."""
    with open(log_path, "rb") as log:
        log.seek(offset)
        return log.read().count(b"GET /api/room 2")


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
