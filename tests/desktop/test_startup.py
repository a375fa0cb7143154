"""Start-up from the command line: what reaches the page, and the fatal
stop when there is no display."""

import os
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


if __name__ == "__main__":
    unittest.main()
