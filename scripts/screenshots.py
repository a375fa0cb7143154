#!/usr/bin/env python3
"""Takes the README's pictures from the real programs on a virtual display.

    python3 scripts/screenshots.py [BUILD_DIR]      (default: build)

It needs a build made by the test command (its desktop program answers
WebDriver), Xvfb, openbox, WebKitWebDriver and ImageMagick (scripts/deps.sh
test), and node with playwright-core (npm ci) for the phone picture. It
starts a room service of its own with a room of four friends, shows the room
in the Linux program with a friend's widget beside it, and the same room in
Chromium at a phone's size, and writes docs/desktop.png and docs/phone.png.
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
os.environ.setdefault("TAMBER_BIN", os.path.join(BUILD, "shell", "platform", "gtk", "tamber"))
os.environ.setdefault("TAMBER_SERVICE_BIN", os.path.join(BUILD, "service", "tamber-service"))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))

import harness  # noqa: E402
from harness import wait_for  # noqa: E402
from room_flows_support import Page, RoomService  # noqa: E402

OUT = os.path.join(ROOT, "docs")
GAP = 24       # between the two windows
MARGIN = 20    # around them
BACKDROP = "#3b4236"

FRIENDS = [
    # name, status, message, the photo's two colours
    ("Аня", "here", "Дома, пишите — отвечу быстро", ("#ddf88b", "#4f7a28")),
    ("Борис", "busy", "Созвон до шести, потом свободен", ("#ffba97", "#8a3b2a")),
    ("Вера", "away", "Ушла за кофе ☕", ("#c1c8b9", "#3f4a5c")),
    ("Глеб", "rest", "В отпуске до понедельника 🌊", ("#d3c5ff", "#3d2f7a")),
]


def photo(colours, letter):
    """A small JPEG portrait stand-in: a soft gradient with a letter."""
    with tempfile.NamedTemporaryFile(suffix=".jpg") as out:
        subprocess.run(
            ["convert", "-size", "256x256", f"radial-gradient:{colours[0]}-{colours[1]}",
             "-gravity", "center", "-fill", "#ffffffcc", "-pointsize", "120",
             "-annotate", "+0+8", letter, "-quality", "82", out.name],
            check=True)
        return base64.b64encode(out.read()).decode()


def fill_room(service):
    sessions = []
    for i, (name, status, text, colours) in enumerate(FRIENDS):
        if i == 0:
            session = service.call("POST", "rooms", {"name": name, "title": "Свои"})
        else:
            code = service.call("POST", "invite", token=sessions[0]["token"])["invite"]
            session = service.call("POST", "join", {"name": name, "invite": code})
        service.call("PATCH", "profile",
                     {"status": status, "text": text, "photo": photo(colours, name[0])},
                     token=session["token"])
        sessions.append(session)
    return sessions


def shoot(path, area, display):
    x, y, w, h = area
    with tempfile.NamedTemporaryFile(suffix=".png") as raw:
        subprocess.run(["import", "-window", "root", raw.name],
                       env={**os.environ, **display.env}, check=True, timeout=30)
        # Outside the windows the virtual display is black; a calm backdrop
        # instead. The dark theme itself never uses pure black.
        subprocess.run(
            ["convert", raw.name, "-crop", f"{w}x{h}+{x}+{y}", "+repage",
             "-fill", BACKDROP, "-opaque", "black", "-strip",
             "-define", "png:compression-level=9", path],
            check=True, timeout=30)


def desktop_picture(service, sessions):
    desktop = harness.Desktop()
    session = None
    try:
        session = desktop.session(["--local-test", str(service.port)])
        page = Page(session)
        main = session.current()
        host = sessions[0]
        key = f"tamber-session:{service.base}"
        value = json.dumps({"token": host["token"], "room": host["room"]})
        page.script("localStorage.setItem(arguments[0], arguments[1]); location.reload();", key, value)
        session.wait_loaded()
        wait_for(lambda: len(page.cards()) == len(FRIENDS), 15, what="the room's cards")
        friend = sessions[1]["room"]["me"]
        assert session.invoke("open_peer", {"peer": friend}) == ("ok", None)
        widget = wait_for(lambda: desktop.windows_titled(harness.PEER_TITLE), what="the widget")[0]
        main_wid = desktop.windows_titled(harness.MAIN_TITLE)[0]
        session.switch(main)
        # Photos are drawn once they have loaded; give the widget its poll.
        wait_for(lambda: page.script(
            "return [...document.images].every(i => i.complete)"), what="the photos")
        mx, my = MARGIN, MARGIN
        desktop.x("xdotool", "windowmove", str(int(main_wid, 16)), str(mx), str(my))
        _, _, mw, mh = desktop.geometry(main_wid)
        wx = mx + mw + GAP
        desktop.x("xdotool", "windowmove", str(int(widget, 16)), str(wx), str(my))
        _, _, ww, wh = desktop.geometry(widget)
        wait_for(lambda: desktop.geometry(widget)[:2] == (wx, my), what="the widget in place")
        time.sleep(3)
        shoot(os.path.join(OUT, "desktop.png"),
              (0, 0, wx + ww + MARGIN, max(mh, wh) + 2 * MARGIN), desktop.display)
    finally:
        if session:
            session.close()
        desktop.close()


def phone_picture(service, sessions):
    member = sessions[2]
    subprocess.run(
        ["node", os.path.join(ROOT, "scripts", "screenshot_phone.mjs"), service.base,
         json.dumps({"token": member["token"], "room": member["room"]}),
         os.path.join(OUT, "phone.png")],
        check=True, timeout=120, cwd=ROOT)


def main():
    os.makedirs(OUT, exist_ok=True)
    service = RoomService()
    try:
        sessions = fill_room(service)
        desktop_picture(service, sessions)
        phone_picture(service, sessions)
    finally:
        service.close()
    for name in ("desktop.png", "phone.png"):
        path = os.path.join(OUT, name)
        print(f"{path}: {os.path.getsize(path)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
