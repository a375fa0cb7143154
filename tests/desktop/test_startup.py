"""Start-up from the command line: what reaches the page, and the fatal
stop when there is no display; and that a run leaves nothing running."""

import os
import signal
import subprocess
import unittest

import harness

DEFAULT_BASE = os.environ.get("TAMBER_DEFAULT_API_BASE", "https://rooms.tamber.app")


class Startup(unittest.TestCase):
    def test_without_a_display_it_stops_with_101(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        cases = [
            ({}, "Tamber desktop runtime: no display (DISPLAY is not set)\n"),
            ({"DISPLAY": ":9876"}, "Tamber desktop runtime: cannot open display :9876\n"),
        ]
        for extra, message in cases:
            result = subprocess.run([harness.TAMBER_BIN, "--local-test", "9000"],
                                    env={**env, **extra}, capture_output=True, text=True,
                                    timeout=30)
            self.assertEqual(result.returncode, 101, extra)
            self.assertTrue(result.stderr.endswith(message), result.stderr)

    def test_arguments_reach_the_page_as_the_service_base(self):
        desktop = harness.Desktop()
        try:
            cases = [(["--local-test", "+03000", "extra"], "http://127.0.0.1:3000"),
                     (["--local-test", "70000"], "http://127.0.0.1:8080"),
                     (["--Local-test", "3000"], DEFAULT_BASE)]
            for args, base in cases:
                session = desktop.session(args)
                try:
                    self.assertEqual(session.script("return window.__TAMBER_API__"), base, args)
                finally:
                    session.close()
                    desktop.exit_status()
        finally:
            desktop.close()


class Teardown(unittest.TestCase):
    def test_closing_the_desktop_ends_everything_the_run_started(self):
        desktop = harness.Desktop()
        root = desktop.root
        try:
            session = desktop.session(["--local-test", "8080"])
            try:
                # The program runs under the marker, so the check on close sees
                # it and whatever its web view starts (the bus's helpers too).
                running = {name for _pid, name in harness.processes_marked(root)}
                self.assertIn("tamber", running)
                self.assertIn("dbus-daemon", running)
            finally:
                session.close()
                desktop.exit_status()
        finally:
            desktop.close()
        self.assertEqual(harness.processes_marked(root), [])

    def test_a_process_left_running_is_named_and_ended(self):
        desktop = harness.Desktop()
        stray = subprocess.Popen(["sleep", "300"], env=desktop.env, start_new_session=True)
        with self.assertRaisesRegex(
                AssertionError, rf"^left running after the desktop closed: sleep \({stray.pid}\)$"):
            desktop.close()
        self.assertEqual(stray.wait(5), -signal.SIGTERM)
        self.assertEqual(harness.processes_marked(desktop.root), [])


if __name__ == "__main__":
    unittest.main()
