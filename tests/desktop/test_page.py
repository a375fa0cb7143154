"""What the page in a window can and cannot reach: the published globals,
the command permissions, the bridge, navigation and the served policy."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import wait_for

PAGE = "tamber://localhost/index.html"


class PageInWindow(harness.ProgramTestCase):
    def setUp(self):
        if self.session.url() != PAGE:
            self.session.cmd("POST", "/url", {"url": PAGE})
        self.session.wait_loaded()

    def test_globals_published_before_the_page(self):
        s = self.session
        self.assertEqual(s.url(), PAGE)
        self.assertEqual(s.script("return [window.__TAMBER_API__, window.__TAMBER_PEER__]"),
                         ["http://127.0.0.1:8080", None])
        # The page's own class switch ran with the bridge in place.
        self.assertIn("native", s.script("return document.documentElement.className"))

    def test_commands_without_a_grant_are_refused(self):
        for command in ("plugin:window|close", "plugin:webview|create_webview_window",
                        "Minimize", "minimize ", "set_pin_", "open", ""):
            self.assertEqual(self.session.invoke(command, {}),
                             ("err", f"Command {command} not allowed by ACL"), command)
        self.assertEqual(len(self.desktop.client_windows()), 1)

    def test_a_post_without_the_bridge_token_is_judged_as_remote(self):
        # What a sub-frame could do: talk to the message handler directly.
        result = self.session.cmd("POST", "/execute/async", {"script": (
            "const done = arguments[0];"
            "window.webkit.messageHandlers.tamber.postMessage("
            "  {cmd: 'minimize', args: '{}', token: 'guess'})"
            ".then(v => done(['ok', v]), e => done(['err', e.message]));"), "args": []})
        self.assertEqual(result, ["err", "Command minimize not allowed by ACL"])
        self.assertNotIn("_NET_WM_STATE_HIDDEN",
                         self.desktop.states(self.desktop.client_windows()[0][0]))

    def test_bridge_cannot_be_replaced_and_rejects_with_the_text(self):
        s = self.session
        result = s.script(
            "'use strict';"
            "const before = window.__SHELL__;"
            "const tries = [];"
            "try { window.__SHELL__ = {}; tries.push('assigned'); } catch (e) { tries.push('no assign'); }"
            "try { delete window.__SHELL__; tries.push('deleted'); } catch (e) { tries.push('no delete'); }"
            "try { __SHELL__.core.invoke = null; tries.push('patched'); } catch (e) { tries.push('no patch'); }"
            "return [window.__SHELL__ === before, typeof __SHELL__.core.invoke, tries];")
        self.assertEqual(result, [True, "function", ["no assign", "no delete", "no patch"]])
        # Rejections carry the shell's text itself, not an Error object.
        kind = s.cmd("POST", "/execute/async", {"script": (
            "const done = arguments[0];"
            "__SHELL__.core.invoke('nope').catch(e => done(typeof e));"), "args": []})
        self.assertEqual(kind, "string")

    def test_outside_navigation_leaves_the_page_in_place(self):
        s = self.session
        s.script("window.__marker = 1; location.href = 'https://example.com/';")
        time.sleep(1)
        s.script("const a = document.createElement('a'); a.href = 'http://127.0.0.1:1/';"
                 "a.target = '_blank'; document.body.append(a); a.click();"
                 "window.__opened = window.open('https://example.com/') === null;")
        time.sleep(1)
        self.assertEqual(s.url(), PAGE)
        self.assertEqual(s.script("return [window.__marker, window.__opened]"), [1, True])
        self.assertEqual(len(s.handles()), 1)
        self.assertEqual(len(self.desktop.client_windows()), 1)
        # A reload is a navigation too, and stays allowed.
        s.script("location.reload()")
        time.sleep(1)
        s.wait_loaded()
        self.assertEqual([s.url(), s.script("return window.__marker")], [PAGE, None])

    def test_served_policy_blocks_inline_script(self):
        result = self.session.cmd("POST", "/execute/async", {"script": (
            "const done = arguments[0];"
            "document.addEventListener('securitypolicyviolation',"
            "  e => done([e.effectiveDirective, window.__inline === undefined, e.originalPolicy]),"
            "  {once: true});"
            "const s = document.createElement('script');"
            "s.textContent = 'window.__inline = 1;';"
            "document.head.append(s);"
            "setTimeout(() => done(['no violation', window.__inline === undefined, '']), 3000);"),
            "args": []})
        self.assertEqual(result[:2], ["script-src-elem", True])
        # The policy in force is the served one: the page's script by hash.
        policy = dict(d.strip().split(" ", 1) for d in result[2].split(";"))
        self.assertRegex(policy["script-src"], r"^'self' 'sha256-[A-Za-z0-9+/]{43}='$")
        self.assertEqual(policy["style-src"], "'self'")
        self.assertEqual(policy["frame-src"], "'none'")


class OtherOrigin(harness.ProgramTestCase):
    """Other forms of the private origin, and a page on loopback behind one
    of them: the program serves its page as tamber://localhost only, and its
    windows go nowhere else, however the page asks. (What the bridge does
    should a foreign page be shown after all is held in the shell's own
    tests.)"""

    @classmethod
    def setUpClass(cls):
        cls.site = tempfile.mkdtemp(prefix="tamber-other-")
        with open(os.path.join(cls.site, "index.html"), "w") as out:
            out.write("<!doctype html><title>other</title><p>other</p>")
        cls.log = open(os.path.join(cls.site, "requests.log"), "w+")
        cls.port = harness.free_port()
        cls.server = subprocess.Popen(
            [sys.executable, "-m", "http.server", str(cls.port), "--bind", "127.0.0.1",
             "-d", cls.site], stdout=subprocess.DEVNULL, stderr=cls.log)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.server.terminate()
            cls.server.wait()
            cls.log.close()

    def test_other_forms_of_the_private_origin_are_never_loaded(self):
        s = self.session
        served = wait_for(lambda: s.url() if s.url().startswith("tamber://localhost/") else None,
                          what="the served page")
        for url in (f"http://tamber.localhost:{self.port}/", "http://tamber.localhost/",
                    "https://tamber.localhost/index.html", "tamber://tamber.localhost/index.html",
                    f"http://127.0.0.1:{self.port}/"):
            s.script("location.href = arguments[0]", url)
            time.sleep(0.5)
            self.assertEqual(s.url(), served, url)
            self.assertTrue(s.script("return '__SHELL__' in window"), url)
        self.log.seek(0)
        self.assertNotIn("GET ", self.log.read(), "the page on loopback was asked for")
        wid = self.desktop.client_windows()[0][0]
        self.assertFalse({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_HIDDEN"} & self.desktop.states(wid))


if __name__ == "__main__":
    unittest.main()
