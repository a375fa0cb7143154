"""A room lived through in the real desktop program against a real room
service: creating it in the main window, a friend joining from outside, the
friend's widget and its keep-on-top button, editing the own card, copying an
invite to the desktop clipboard, how closing the windows ends the program,
and, after a restart, leaving the room while the widget is open.

The friend's side is played through the service's HTTP API, the user's side
through clicks and typing in the page. Set TAMBER_SHOTS=1 to keep screenshots
of the main window and the widget in /tmp/shots."""

import functools
import json
import os
import re
import time
import unittest

import harness
from harness import wait_for
from room_flows_support import Page, RoomService

SHOTS_DIR = "/tmp/shots"
# A poll every 2.4 s plus the request itself; generous for a loaded machine.
POLL_WAIT = 15.0


def step(method):
    """The tests are one story in order; once a step fails, the later ones
    would only report its fallout, so they are skipped instead."""

    @functools.wraps(method)
    def run(self):
        if type(self).failed_step:
            self.skipTest(f"an earlier step failed: {type(self).failed_step}")
        try:
            method(self)
        except unittest.SkipTest:
            raise
        except BaseException:
            type(self).failed_step = method.__name__
            raise

    return run


class RoomFlows(unittest.TestCase):
    failed_step = None

    @classmethod
    def setUpClass(cls):
        cls.service = RoomService()
        try:
            cls.desktop = harness.Desktop()
        except BaseException:
            cls.service.close()
            raise
        try:
            cls.session = cls.desktop.session(["--local-test", str(cls.service.port)])
        except BaseException:
            cls.desktop.close()
            cls.service.close()
            raise
        cls.page = Page(cls.session)
        cls.main = cls.session.current()
        cls.main_wid = wait_for(lambda: cls.desktop.windows_titled(harness.MAIN_TITLE),
                                what="the main window")[0]

    @classmethod
    def tearDownClass(cls):
        try:
            cls.session.close()
            cls.desktop.close()
        finally:
            cls.service.close()

    # Helpers -------------------------------------------------------------

    def to_main(self):
        self.session.switch(self.main)

    def to_widget(self):
        self.session.switch(type(self).widget)

    def shot(self, name):
        if os.environ.get("TAMBER_SHOTS") != "1":
            return
        os.makedirs(SHOTS_DIR, exist_ok=True)
        # Let the last layout reach the screen before it is taken.
        time.sleep(0.5)
        self.desktop.screenshot(os.path.join(SHOTS_DIR, name))

    def dialog_open(self, css):
        return self.page.script("return document.querySelector(arguments[0]).open", css)

    def mapped(self, wid):
        return "Map State: IsViewable" in self.desktop.x("xwininfo", "-id", wid)

    # The story -----------------------------------------------------------

    @step
    def test_1_create_a_room_and_open_a_friend_widget(self):
        cls, d, s, page, service = type(self), self.desktop, self.session, self.page, self.service
        self.assertTrue(page.shown("#welcome"))
        page.type("#enroll input[name=name]", "Аня")
        page.type("#enroll input[name=title]", "Свои люди")
        page.click("#enroll-button")
        wait_for(lambda: page.shown("#room"), what="the room view")
        self.assertFalse(page.shown("#welcome"))
        self.assertEqual(page.text("#room-title"), "Свои люди")

        # The session the page stored is the one the service knows.
        stored = json.loads(page.storage(f"tamber-session:{service.base}"))
        cls.token, cls.me = stored["token"], stored["room"]["me"]
        self.assertEqual(service.call("GET", "room?since=0", token=cls.token)["me"], cls.me)
        self.assertEqual(page.cards(),
                         [[cls.me, "Аня · ты", "На связи", "here", "Пока без сообщения",
                           "Изменить"]])
        self.assertTrue(page.shown("#waiting"))

        invite = service.call("POST", "invite", token=cls.token)["invite"]
        joined = service.call("POST", "join", {"name": "Борис", "invite": invite})
        cls.friend, cls.friend_token = joined["room"]["me"], joined["token"]
        wait_for(lambda: len(page.cards()) == 2, POLL_WAIT, what="the friend's card")
        self.assertEqual(page.cards(), [
            [cls.me, "Аня · ты", "На связи", "here", "Пока без сообщения", "Изменить"],
            [cls.friend, "Борис", "На связи", "here", "Пока без сообщения", "Виджет"],
        ])
        self.assertEqual(page.text("#member-count"), "2 / 8 в комнате")
        self.assertFalse(page.shown("#waiting"))
        self.assertEqual(page.attribute("#connection", "data-online"), "true")
        friend_button = f'#members article[data-member="{cls.friend}"] button'
        self.assertEqual(page.attribute(friend_button, "aria-label"), "Открыть виджет — Борис")
        self.shot("desktop-main.png")

        page.click(friend_button)
        wid = wait_for(lambda: d.windows_titled(harness.PEER_TITLE), what="the widget")[0]
        cls.widget_wid = wid
        self.assertEqual(d.geometry(wid)[2:], (312, 202))
        self.assertIn("_NET_WM_STATE_ABOVE", d.states(wid))
        self.assertNotIn("_NET_WM_STATE_ABOVE", d.states(self.main_wid))
        handles = [h for h in s.handles() if h != self.main]
        self.assertEqual(len(handles), 1)
        cls.widget = handles[0]

        self.to_widget()
        wait_for(lambda: page.cards("#peer"), POLL_WAIT, what="the card in the widget")
        self.assertEqual(page.cards("#peer"),
                         [[cls.friend, "Борис", "На связи", "here", "Пока без сообщения", None]])
        self.assertEqual(page.script("return document.querySelector('#peer').children.length"), 1)
        self.assertFalse(page.shown("#welcome") or page.shown("#room"))
        self.assertEqual(page.script("return document.documentElement.className.split(' ').sort()"),
                         ["detached", "native"])
        self.assertTrue(page.shown("#pin") and page.shown("#close"))
        self.assertFalse(page.shown("#minimize"))
        self.shot("desktop-widget.png")

    @step
    def test_2_the_widget_follows_the_friend_at_its_next_poll(self):
        page = self.page
        self.service.call("PATCH", "profile", {"name": "Борис", "status": "busy",
                                               "text": "На созвоне до шести", "photo": None},
                          token=self.friend_token)
        self.to_widget()
        busy = [self.friend, "Борис", "Занят", "busy", "На созвоне до шести"]
        wait_for(lambda: page.cards("#peer") == [busy + [None]],
                 POLL_WAIT, what="the widget to show the new status")
        # The main window polls for itself and sees the same change.
        self.to_main()
        wait_for(lambda: page.cards()[1:] == [busy + ["Виджет"]],
                 POLL_WAIT, what="the main window to show the new status")

    @step
    def test_3_own_name_and_status_through_the_editor(self):
        page = self.page
        self.to_main()
        page.click("#members article.self button")
        wait_for(lambda: self.dialog_open("#edit-dialog"), what="the editor")
        self.assertEqual(page.script("return document.querySelector('#edit [name=name]').value"),
                         "Аня")
        page.type("#edit input[name=name]", "Аня Котова")
        page.click('#edit select[name=status] option[value="away"]')
        page.type("#edit textarea[name=text]", "Ушла за чаем")
        page.record_notices()
        page.click("#edit button[type=submit]")
        wait_for(lambda: not self.dialog_open("#edit-dialog"), what="the editor to close")
        self.assertEqual(page.cards()[0],
                         [self.me, "Аня Котова · ты", "Отошёл", "away", "Ушла за чаем",
                          "Изменить"])
        self.assertEqual(page.notices(), ["Статус обновлён"])
        # The change is the service's, not only the page's.
        room = self.service.call("GET", "room?since=0", token=self.friend_token)
        own = next(m for m in room["members"] if m["id"] == self.me)
        self.assertEqual([own["name"], own["status"], own["text"]],
                         ["Аня Котова", "away", "Ушла за чаем"])

    @step
    def test_4_copy_an_invite_to_the_desktop_clipboard(self):
        d, page, service = self.desktop, self.page, self.service
        self.to_main()
        d.set_clipboard("before")
        wait_for(lambda: d.clipboard() == "before", what="the earlier clipboard")
        page.click("#invite")
        wait_for(lambda: self.dialog_open("#invite-dialog"), what="the invite dialog")
        link = page.script("return document.querySelector('#invite-link').value")
        self.assertRegex(link, "^" + re.escape(service.base) + r"/#join=[A-Za-z0-9_-]{32}$")

        page.record_notices()
        page.click("#copy-invite")
        # Exactly the link: no line break or anything else after the code.
        wait_for(lambda: d.clipboard() == link, what="the link on the clipboard")
        wait_for(page.notices, what="the copy notice")
        self.assertEqual(page.notices(), ["Ссылка скопирована"])
        self.assertFalse(self.dialog_open("#invite-dialog"))
        self.assertFalse(page.shown("#copy-error"))

        # What was copied is a live invite: a third friend gets in with it and
        # leaves again, and the main window follows both.
        code = link.rsplit("=", 1)[1]
        guest = service.call("POST", "join", {"name": "Вера", "invite": code})
        wait_for(lambda: len(page.cards()) == 3, POLL_WAIT, what="the third card")
        service.call("DELETE", "membership", token=guest["token"])
        wait_for(lambda: len(page.cards()) == 2, POLL_WAIT, what="the third card to go")

    @step
    def test_5_pin_and_unpin_the_widget(self):
        d, page = self.desktop, self.page
        key = f"tamber-pin:{self.friend}"
        self.to_widget()

        def state():
            return ("_NET_WM_STATE_ABOVE" in d.states(self.widget_wid),
                    page.attribute("#pin", "aria-pressed"), page.storage(key))

        # A widget starts on top and records that under its own key.
        wait_for(lambda: state() == (True, "true", "1"), what="the widget's first state")
        for above, pressed, stored in ((False, "false", "0"), (True, "true", "1"),
                                       (False, "false", "0")):
            page.click("#pin")
            wait_for(lambda: state() == (above, pressed, stored),
                     what=f"pin state {above}")
        # The main window keeps its own choice.
        self.assertNotIn("_NET_WM_STATE_ABOVE", d.states(self.main_wid))
        self.assertEqual(page.storage("tamber-pin"), "0")
        # The widget is left unpinned: the restart below shows whether that
        # choice outlives the program.

    @step
    def test_6_closing_main_keeps_the_widget_and_the_last_close_exits_with_0(self):
        d, page = self.desktop, self.page
        self.to_main()
        try:
            page.click("#close")
        except harness.WebDriverError:
            pass  # the window may be gone before the driver hears back
        wait_for(lambda: not d.windows_titled(harness.MAIN_TITLE), what="the main window to close")
        time.sleep(0.5)
        self.assertTrue(d.program_running())
        self.assertEqual(d.windows_titled(harness.PEER_TITLE), [self.widget_wid])
        self.assertTrue(self.mapped(self.widget_wid))

        # Alone, the widget still polls.
        self.service.call("PATCH", "profile", {"name": "Борис", "status": "here",
                                               "text": "Освободился", "photo": None},
                          token=self.friend_token)
        self.to_widget()
        wait_for(lambda: page.cards("#peer") == [[self.friend, "Борис", "На связи", "here",
                                                  "Освободился", None]],
                 POLL_WAIT, what="the lone widget to follow")

        try:
            page.click("#close")
        except harness.WebDriverError:
            pass
        self.assertEqual(d.exit_status(), 0)

    @step
    def test_7_after_a_restart_leaving_reaches_the_open_widget(self):
        cls, d, service = type(self), self.desktop, self.service
        self.session.close()
        cls.session = d.session(["--local-test", str(service.port)])
        cls.page = page = Page(cls.session)
        cls.main = self.session.current()
        cls.main_wid = wait_for(lambda: d.windows_titled(harness.MAIN_TITLE),
                                what="the main window")[0]
        # The stored session brings the room back without enrolling again.
        wait_for(lambda: len(page.cards()) == 2, POLL_WAIT, what="the room from storage")
        self.assertEqual([c[1] for c in page.cards()], ["Аня Котова · ты", "Борис"])

        page.click(f'#members article[data-member="{self.friend}"] button')
        wid = wait_for(lambda: d.windows_titled(harness.PEER_TITLE), what="the widget")[0]
        cls.widget = [h for h in self.session.handles() if h != self.main][0]
        self.to_widget()
        wait_for(lambda: page.cards("#peer"), POLL_WAIT, what="the card in the widget")
        # Unpinned last time, so not on top now, although a new widget would be.
        wait_for(lambda: page.attribute("#pin", "aria-pressed") == "false"
                 and page.storage(f"tamber-pin:{self.friend}") == "0", what="the stored pin")
        self.assertNotIn("_NET_WM_STATE_ABOVE", d.states(wid))

        self.to_main()
        page.record_notices()
        page.click("#leave")
        wait_for(lambda: self.dialog_open("#leave-dialog"), what="the leave dialog")
        page.click("#confirm-leave")
        wait_for(lambda: page.shown("#welcome"), what="the welcome view")
        self.assertFalse(page.shown("#room"))
        self.assertEqual(page.notices(), ["Ты вышел из комнаты"])
        self.assertIsNone(page.storage(f"tamber-session:{service.base}"))
        room = service.call("GET", "room?since=0", token=self.friend_token)
        self.assertEqual([m["id"] for m in room["members"]], [self.friend])

        # The widget shares the session that just ended, so it reads as the friend gone.
        self.to_widget()
        wait_for(lambda: page.text("#peer") == "Друг вышел из комнаты.",
                 what="the widget to see the session end")
        self.assertEqual(page.cards("#peer"), [])


if __name__ == "__main__":
    unittest.main()
