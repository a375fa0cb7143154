"""The main window as the window manager sees it, and the four window
commands acting on it."""

import time
import unittest

import harness
from harness import wait_for


class MainWindow(harness.ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wid = wait_for(lambda: cls.desktop.windows_titled(harness.MAIN_TITLE),
                           what="the main window")[0]
        # The page applies its stored keep-on-top choice once at start;
        # let that settle before the tests change it.
        wait_for(lambda: cls.session.script(
            "return localStorage.getItem('tamber-pin')") is not None, what="the page's pin")

    def test_opens_frameless_at_its_size_with_a_taskbar_entry(self):
        d = self.desktop
        self.assertEqual(len(d.client_windows()), 1)
        self.assertEqual(d.geometry(self.wid)[2:], (392, 560))
        self.assertEqual(d.min_size(self.wid), (300, 345))
        self.assertEqual(d.motif_decorations(self.wid), 0, "no system frame")
        self.assertEqual(d.frame_extents(self.wid), (0, 0, 0, 0))
        states = d.states(self.wid)
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", states)
        self.assertNotIn("_NET_WM_STATE_ABOVE", states)

    def test_window_manager_holds_the_minimum_size(self):
        d = self.desktop
        d.x("xdotool", "windowsize", str(int(self.wid, 16)), "120", "100")
        time.sleep(0.5)
        _, _, width, height = d.geometry(self.wid)
        self.assertGreaterEqual(width, 300)
        self.assertGreaterEqual(height, 345)
        d.x("xdotool", "windowsize", str(int(self.wid, 16)), "392", "560")
        wait_for(lambda: d.geometry(self.wid)[2:] == (392, 560), what="the size back")

    def test_edges_resize_it_down_to_its_minimum(self):
        self.desktop.check_edge_resizing(self, self.wid, (392, 560), (300, 345))

    def test_set_pin_toggles_keep_above(self):
        d, s = self.desktop, self.session
        above = lambda: "_NET_WM_STATE_ABOVE" in d.states(self.wid)
        for pinned in (True, True, False, False, True):
            self.assertEqual(s.invoke("set_pin", {"pinned": pinned}), ("ok", None))
            wait_for(lambda: above() == pinned, what=f"keep-above {pinned}")
        # Anything but a JSON boolean leaves the state alone.
        for bad in ({"pinned": "false"}, {"pinned": 0}, {"pinned": None}, {}, None):
            status, text = s.invoke("set_pin", bad)
            self.assertEqual(status, "err", bad)
            self.assertIn("pinned", text)
        time.sleep(0.3)
        self.assertTrue(above())
        self.assertEqual(s.invoke("set_pin", {"pinned": False}), ("ok", None))
        wait_for(lambda: not above(), what="keep-above off")

    def test_drag_window_follows_the_held_button(self):
        d, s = self.desktop, self.session
        x0, y0, w, h = d.geometry(self.wid)
        d.x("xdotool", "mousemove", str(x0 + w // 2), str(y0 + 20))
        d.x("xdotool", "mousedown", "1")
        try:
            self.assertEqual(s.invoke("drag_window", {"ignored": 1}), ("ok", None))
            time.sleep(0.3)
            for step in range(1, 11):
                d.x("xdotool", "mousemove", str(x0 + w // 2 + 15 * step), str(y0 + 20 + 10 * step))
                time.sleep(0.05)
        finally:
            d.x("xdotool", "mouseup", "1")
        # Wait for where the pointer ended, not for the first step on the way.
        moved_by = lambda: (lambda g: (g[0] - x0, g[1] - y0))(d.geometry(self.wid))
        wait_for(lambda: abs(moved_by()[0] - 150) <= 3 and abs(moved_by()[1] - 100) <= 3,
                 what="the window to follow the pointer")
        x1, y1, _, _ = d.geometry(self.wid)
        # Once the button is up the window stays where it was dropped.
        d.x("xdotool", "mousemove", "5", "5")
        time.sleep(0.3)
        self.assertEqual(d.geometry(self.wid)[:2], (x1, y1))

    def test_drag_window_after_the_button_is_up_moves_nothing(self):
        d, s = self.desktop, self.session
        x0, y0, w, h = d.geometry(self.wid)
        # A quick click on the page, over before the call comes in.
        d.x("xdotool", "mousemove", str(x0 + w // 2), str(y0 + 200))
        d.x("xdotool", "click", "1")
        self.assertEqual(s.invoke("drag_window"), ("ok", None))
        time.sleep(0.3)
        for step in range(1, 11):
            d.x("xdotool", "mousemove", str(x0 + w // 2 + 15 * step), str(y0 + 200 + 10 * step))
            time.sleep(0.05)
        time.sleep(0.5)
        self.assertEqual(d.geometry(self.wid)[:2], (x0, y0), "the window stays put")
        # A later press and release on the desktop is no drop either.
        d.x("xdotool", "mousemove", "5", "5", "click", "1")
        time.sleep(0.3)
        self.assertEqual(d.geometry(self.wid)[:2], (x0, y0))

    def test_zz_minimize(self):
        d, s = self.desktop, self.session
        self.assertEqual(s.invoke("minimize", {"window": "peer-x"}), ("ok", None))
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in d.states(self.wid), what="minimised")
        self.assertEqual(len(d.client_windows()), 1, "only the caller is touched")


if __name__ == "__main__":
    unittest.main()
