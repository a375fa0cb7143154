"""What a screen reader finds in the real program, read through AT-SPI on
the test's own accessibility bus: the texts of the room view, and the menu
of a text field."""

import json
import os
import subprocess
import unittest

import harness
from harness import wait_for
from room_flows_support import Page, RoomService

# pyatspi is a package of the system's Python.
SYSTEM_PYTHON = "/usr/bin/python3"
READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "accessibility_tree.py")


def tree(desktop):
    result = subprocess.run([SYSTEM_PYTHON, READER], env=desktop.env, capture_output=True,
                            text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError("reading the accessibility tree failed: " + result.stderr)
    return json.loads(result.stdout)


def walk(nodes):
    for node in nodes:
        yield node
        yield from walk(node["children"])


class RoomTexts(unittest.TestCase):
    """The connection indicator and the member count, which the page lays out
    in flex rows."""

    @classmethod
    def setUpClass(cls):
        cls.service = RoomService()
        try:
            cls.desktop = harness.Desktop(accessible=True)
        except BaseException:
            cls.service.close()
            raise
        try:
            cls.session = cls.desktop.session(["--local-test", str(cls.service.port)])
        except BaseException:
            cls.desktop.close()
            cls.service.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.session.close()
            cls.desktop.close()
        finally:
            cls.service.close()

    def test_the_status_reads_its_text_and_the_count_is_there(self):
        page = Page(self.session)
        page.type("#enroll input[name=name]", "Аня")
        page.click("#enroll-button")
        wait_for(lambda: page.attribute("#connection", "data-online") == "true",
                 what="the indicator online")
        self.assertEqual(page.text("#member-count"), "1 / 8 в комнате")

        def texts():
            nodes = list(walk(tree(self.desktop)))
            return ([(n["role"], n["text"]) for n in nodes if n["id"] == "connection"],
                    len([n for n in nodes if n["text"] == "1 / 8 в комнате"]))

        # The indicator's own text, not only its parent's; the count once.
        wanted = ([("status bar", "Связь есть")], 1)
        try:
            wait_for(lambda: texts() == wanted, what="the room's texts in the accessibility tree")
        except AssertionError:
            pass
        self.assertEqual(texts(), wanted)

class FieldMenu(harness.ProgramTestCase):
    """A right click in a field of the welcome form, whatever the system's
    language: the program's own Russian names, in the state the web view
    gave each item."""

    desktop_options = {"accessible": True}

    LABELS = ["Вырезать", "Копировать", "Вставить", "Удалить", "Выделить всё", "Вставить эмодзи"]

    def shown_menu(self):
        """(label, sensitive) of every menu item on screen."""
        return [(n["name"], n["sensitive"]) for n in walk(tree(self.desktop))
                if n["role"] == "menu item" and n["showing"]]

    def menu_of(self, css):
        d, s = self.desktop, self.session
        x, y = s.script("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
                        css)
        wid = d.windows_titled(harness.MAIN_TITLE)[0]
        d.x("xdotool", "mousemove", "--window", str(int(wid, 16)), str(x), str(y), "click", "3")
        try:
            return wait_for(self.shown_menu, what="the field's menu")
        finally:
            d.x("xdotool", "key", "Escape")
            wait_for(lambda: not self.shown_menu(), what="the menu to close")

    def test_the_field_menu_speaks_russian_in_the_state_the_view_gave(self):
        s, d = self.session, self.desktop
        d.set_clipboard("вставка")
        wait_for(lambda: d.clipboard() == "вставка", what="text to paste")
        field = "#enroll input[name=name]"
        s.script("document.querySelector(arguments[0]).value = ''", field)
        # Nothing to cut, copy or delete in an empty field.
        self.assertEqual(self.menu_of(field), [
            ("Вырезать", False), ("Копировать", False), ("Вставить", True), ("Удалить", False),
            ("Выделить всё", True), ("Вставить эмодзи", True)])
        s.script("const f = document.querySelector(arguments[0]);"
                 "f.value = 'Вася'; f.focus(); f.select();", field)
        self.assertEqual(self.menu_of(field), [(label, True) for label in self.LABELS])


if __name__ == "__main__":
    unittest.main()
