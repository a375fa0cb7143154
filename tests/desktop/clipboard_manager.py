"""A small clipboard manager for the tests, doing what desktop ones do: it
owns CLIPBOARD_MANAGER; when a program asks it to SAVE_TARGETS it reads the
text from the CLIPBOARD owner at once and answers; and when that owner's
window is destroyed (its program ended) it takes CLIPBOARD over and serves
the saved text. It writes one JSON line to standard output for "ready" and
for each text it saved. Run with the system's Python, which has Xlib, on the
display in DISPLAY."""

import json
import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event


def say(**what):
    print(json.dumps(what, ensure_ascii=False), flush=True)


class Manager:
    def __init__(self):
        self.d = display.Display()
        screen = self.d.screen()
        self.window = screen.root.create_window(
            0, 0, 1, 1, 0, screen.root_depth, event_mask=X.PropertyChangeMask)
        atom = self.d.intern_atom
        self.manager = atom("CLIPBOARD_MANAGER")
        self.clipboard = atom("CLIPBOARD")
        self.save_targets = atom("SAVE_TARGETS")
        self.targets = atom("TARGETS")
        self.utf8 = atom("UTF8_STRING")
        self.null = atom("NULL")
        self.incoming = atom("TAMBER_TEST_SAVED")
        self.saved = None
        self.watched = None
        self.window.set_selection_owner(self.manager, X.CurrentTime)
        if self.d.get_selection_owner(self.manager) != self.window:
            raise SystemExit("another clipboard manager owns CLIPBOARD_MANAGER")
        self.later = []

    def run(self):
        say(ready=True)
        while True:
            e = self.later.pop(0) if self.later else self.d.next_event()
            if e.type == X.SelectionRequest:
                self.on_request(e)
            elif e.type == X.DestroyNotify and self.watched is not None and e.window == self.watched:
                # The program that copied is gone: keep its text on the clipboard.
                self.watched = None
                self.window.set_selection_owner(self.clipboard, X.CurrentTime)
                self.d.flush()
                say(owner=True)

    def read_clipboard(self):
        self.window.convert_selection(self.clipboard, self.utf8, self.incoming, X.CurrentTime)
        self.d.flush()
        while True:
            e = self.d.next_event()
            if e.type == X.SelectionNotify and e.selection == self.clipboard:
                break
            self.later.append(e)
        if e.property == X.NONE:
            return None
        prop = self.window.get_full_property(self.incoming, X.AnyPropertyType)
        self.window.delete_property(self.incoming)
        return bytes(prop.value).decode("utf-8") if prop is not None else None

    def on_request(self, e):
        prop = e.property or e.target
        ok = False
        if e.selection == self.manager and e.target == self.save_targets:
            owner = self.d.get_selection_owner(self.clipboard)
            text = self.read_clipboard()
            if text is not None:
                self.saved = text
                ok = True
                if owner and getattr(owner, "id", 0):
                    self.watched = owner
                    owner.change_attributes(event_mask=X.StructureNotifyMask)
                e.requestor.change_property(prop, self.null, 32, [])
                say(saved=text)
        elif e.selection == self.clipboard and self.saved is not None:
            if e.target == self.targets:
                e.requestor.change_property(prop, Xatom.ATOM, 32,
                                            [self.targets, self.utf8, Xatom.STRING])
                ok = True
            elif e.target in (self.utf8, Xatom.STRING):
                e.requestor.change_property(prop, e.target, 8, self.saved.encode("utf-8"))
                ok = True
        reply = event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                      target=e.target, property=prop if ok else X.NONE)
        e.requestor.send_event(reply, event_mask=0)
        self.d.flush()


if __name__ == "__main__":
    try:
        Manager().run()
    except KeyboardInterrupt:
        sys.exit(0)
