"""Friend widgets: opening, re-activating, refusing, the window limit, and
how closing windows ends the program."""

import time
import unittest

import harness
from harness import wait_for

IDS = [f"{n:08x}-e89b-12d3-a456-4266141740{n:02x}" for n in range(1, 9)]


class FriendWidgets(harness.ProgramTestCase):
    """One program for the whole story, in order: each step builds on the last."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.main = cls.session.current()

    def widgets(self):
        return self.desktop.windows_titled(harness.PEER_TITLE)

    def open_peer(self, peer):
        self.session.switch(self.main)
        return self.session.invoke("open_peer", {"peer": peer})

    def test_1_opens_a_small_widget_on_top_without_taskbar_entry(self):
        d, s = self.desktop, self.session
        self.assertEqual(self.open_peer(IDS[0]), ("ok", None))
        wid = wait_for(self.widgets, what="the widget")[0]
        self.assertEqual(d.geometry(wid)[2:], (312, 202))
        self.assertEqual(d.min_size(wid), (260, 155))
        self.assertEqual(d.motif_decorations(wid), 0)
        self.assertTrue({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"} <= d.states(wid))
        # The page's icon, on the widget as on the main window.
        main_wid = d.windows_titled(harness.MAIN_TITLE)[0]
        self.assertIn((256, 256), d.icon_sizes(wid))
        self.assertEqual(d.icon_sizes(wid), d.icon_sizes(main_wid))
        new = [h for h in s.handles() if h != self.main]
        self.assertEqual(len(new), 1)
        s.switch(new[0])
        self.assertEqual(s.script("return [window.__TAMBER_API__, window.__TAMBER_PEER__]"),
                         ["http://127.0.0.1:8080", IDS[0]])

    def test_1a_the_widget_resizes_from_its_edges_down_to_its_minimum(self):
        self.desktop.check_edge_resizing(self, self.widgets()[0], (312, 202), (260, 155))

    def test_2_same_id_brings_the_widget_back(self):
        d = self.desktop
        wid = self.widgets()[0]
        d.x("xdotool", "windowminimize", str(int(wid, 16)))
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in d.states(wid), what="minimised")
        self.assertEqual(self.open_peer(IDS[0]), ("ok", None))
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in d.states(wid), what="restored")
        self.assertEqual(self.widgets(), [wid], "no second widget")
        self.assertEqual(len(self.session.handles()), 2)

    def test_3_refuses_malformed_ids_and_callers_other_than_main(self):
        good = IDS[0]
        bad = [good[:-1], good + "0", good[:-1] + "g", good[:-1] + "_", good.replace("-", "", 1) + "0",
               "{" + good[1:-1] + "}", "", " " + good[1:], good[:8] + "_" + good[9:]]
        for peer in bad:
            self.assertEqual(self.open_peer(peer), ("err", "invalid_peer"), peer)
        s = self.session
        widget = [h for h in s.handles() if h != self.main][0]
        s.switch(widget)
        self.assertEqual(s.invoke("open_peer", {"peer": IDS[1]}), ("err", "invalid_peer"))
        time.sleep(0.5)
        self.assertEqual(len(self.widgets()), 1)

    def test_4_upper_case_id_is_a_widget_of_its_own(self):
        self.assertEqual(self.open_peer(IDS[0].upper()), ("ok", None))
        wait_for(lambda: len(self.widgets()) == 2, what="a second widget")

    def test_5_eight_windows_at_most(self):
        for peer in IDS[1:6]:
            self.assertEqual(self.open_peer(peer), ("ok", None), peer)
        wait_for(lambda: len(self.desktop.client_windows()) == 8, what="eight windows")
        self.assertEqual(self.open_peer(IDS[6]), ("err", "too_many_widgets"))
        # An open widget is still brought back at the limit.
        self.assertEqual(self.open_peer(IDS[3]), ("ok", None))
        time.sleep(0.5)
        self.assertEqual(len(self.desktop.client_windows()), 8)

    def test_6_closing_main_leaves_widgets_and_the_last_close_ends_with_0(self):
        d, s = self.desktop, self.session
        s.switch(self.main)
        s.start_invoke("close_window")
        wait_for(lambda: not d.windows_titled(harness.MAIN_TITLE), what="main to close")
        time.sleep(0.5)
        self.assertEqual(len(self.widgets()), 7)
        self.assertTrue(d.program_running())
        remaining = s.handles()
        self.assertEqual(len(remaining), 7)
        for n, handle in enumerate(remaining[:-1]):
            s.switch(handle)
            s.start_invoke("close_window")
            wait_for(lambda: len(self.widgets()) == len(remaining) - n - 1,
                     what="the widget to close")
            self.assertTrue(d.program_running())
        s.switch(remaining[-1])
        try:
            s.start_invoke("close_window")
        except harness.WebDriverError:
            pass  # the program may be gone before the driver hears back
        self.assertEqual(d.exit_status(), 0)


if __name__ == "__main__":
    unittest.main()
