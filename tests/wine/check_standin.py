#!/usr/bin/env python3
"""Runs the real Tamber.exe under Wine + Xvfb against the stand-in WebView2
runtime (a test-only WebView2Loader.dll that follows a scenario instead of
running the page, and writes a transcript of every call it saw), then
judges the transcript, the X windows and the exit status.

  session:  the main window opens, its page given the whole inner size, and
            resizes from its corner (Windows' resize border around the page)
            with the mouse (grows, and stops at its minimum when dragged
            inward), as does the widget; the four page files are served through
            the resource hook with their headers and exact bodies; the bridge
            and the window's script are in place before the first navigation;
            open_peer opens a 312x202 keep-above widget (seen from X);
            set_pin, drag_window (button up), minimize (the view is hidden) and
            open_peer again (restored, shown), copy_text (the Windows
            clipboard holds the link) and close_window answer as they must;
            another origin is refused, both as navigation and as a sender;
            the context menu keeps only editing items; local network access
            is granted to our page (local test mode), not to another
            origin; each view takes the
            keyboard as it arrives; closing the last
            window exits 0; every call comes on the UI thread.
  recovery: a browser-process exit brings both windows back with new views
            loaded as at first; a page that keeps crashing gets the notice;
            unresponsive reports reload the page only at the third within ten
            seconds; the third browser exit
            within a minute leaves the notice in every window, whose close
            buttons end the program with 0. It runs as a runtime without the
            context-menu event, where the view's own menu is switched off.
  widget_refused: the runtime fails the widget's view twice (asked again
            once): open_peer is answered "web_view_unavailable", and the
            window was never shown; the next open_peer opens it, answered once
            its view is there.
  widget_retried: the runtime fails the widget's first view once: asked
            again, the view comes, and open_peer answers ok only then.
  widget_hangs: the runtime never answers the widget's two requests (a
            short-deadline build of the program): each counts as failed at
            the deadline; open_peer and a second press for the same widget
            meanwhile both answer "web_view_unavailable", and only then; the
            views arriving long after are let go; the next press opens the
            widget, and the program ends with 0 (no hidden window left).
  runtime_update: the runtime is updated under the program: the widget's
            view comes back ERROR_INVALID_STATE; a new environment is made and
            the view comes from it; a later press works too, the main window
            keeps its view.
  main_refused: the runtime fails the main window's view twice: the start
            fails (101, "setup failed") and the window was never shown.
  main_lost: after a browser-process exit the runtime fails the main
            window's new view twice: the main window closes, the widget runs
            on with its new view, and closing it ends the program with 0.
  Every scenario: the application id is set before the runtime is asked for
            anything (so before any window).

Usage: check_standin.py SCENARIO PREFIX_DIR WORK_DIR WIN_BUILD_DIR WEB_DIR
(TAMBER_WINE and TAMBER_WINESERVER name Wine's programs.)
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time

from wine_check import start_display, verdict

PEER = "0f8fad5b-d9cb-469f-a165-70867728950e"
PEER2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
LINK = "http://127.0.0.1:8080/#join=" + "a" * 32
PAGE = "http://tamber.localhost/index.html"
FILES = {"index.html": "text/html", "app.js": "text/javascript", "style.css": "text/css",
         "icon.png": "image/png"}
MENU = ["back", "forward", "reload", "separator", "cut", "copy", "paste", "separator", "selectAll",
        "separator", "inspectElement", "saveAs", "print"]


def call(view, msg_id, cmd, args, source=None):
    step = {"view": view, "post": {"id": msg_id, "cmd": cmd, "args": json.dumps(args)}}
    if source:
        step["source"] = source
    return step


SCENARIOS = {
    "session": [
        {"wait_views": 1},
        {"view": 0, "permission": "http://tamber.localhost"},
        {"view": 0, "permission": "https://example.com"},
        {"touch": "main_open"},
        {"wait_file": "main_resized"},
        {"view": 0, "context_menu": MENU},
        {"view": 0, "navigate": "https://tamber.localhost/index.html"},
        call(0, 1, "open_peer", {"peer": PEER}),
        {"wait_views": 2},
        {"touch": "widget_open"},
        {"wait_file": "widget_seen"},
        call(1, 1, "set_pin", {"pinned": False}),
        call(1, 2, "drag_window", {}),
        call(0, 2, "copy_text", {"text": LINK}),
        {"wait_ms": 300},
        {"clipboard": True},
        call(0, 3, "minimize", {}, source="https://tamber.localhost/index.html"),
        call(1, 4, "minimize", {}),
        {"wait_ms": 500},
        call(0, 5, "open_peer", {"peer": PEER}),
        {"wait_ms": 500},
        call(1, 3, "close_window", {}),
        {"wait_ms": 500},
        call(0, 4, "close_window", {}),
    ],
    "recovery": [
        {"wait_views": 1},
        call(0, 1, "open_peer", {"peer": PEER}),
        {"wait_views": 2},
        {"fault": "browser_process_exited"},
        {"wait_views": 4},
        {"view": 2, "fault": "render_process_exited"},
        {"wait_ms": 300},
        {"view": 2, "fault": "render_process_exited"},
        {"wait_ms": 300},
        {"view": 2, "fault": "render_process_exited"},
        {"wait_ms": 300},
        {"view": 3, "fault": "render_process_unresponsive"},
        {"wait_ms": 300},
        {"touch": "one_report"},
        {"view": 3, "fault": "render_process_unresponsive"},
        {"view": 3, "fault": "render_process_unresponsive"},
        {"wait_ms": 300},
        {"fault": "browser_process_exited"},
        {"wait_views": 5},
        {"fault": "browser_process_exited"},
        {"wait_ms": 500},
        {"click_close_buttons": True},
    ],
    "widget_refused": [
        {"wait_views": 1},
        call(0, 1, "open_peer", {"peer": PEER}),
        {"wait_ms": 1000},
        call(0, 2, "open_peer", {"peer": PEER}),
        {"wait_views": 2},
        {"wait_ms": 300},
        call(1, 1, "close_window", {}),
        {"wait_ms": 300},
        call(0, 3, "close_window", {}),
    ],
    "widget_retried": [
        {"wait_views": 1},
        call(0, 1, "open_peer", {"peer": PEER}),
        {"wait_views": 2},
        {"wait_ms": 300},
        call(1, 1, "close_window", {}),
        {"wait_ms": 300},
        call(0, 2, "close_window", {}),
    ],
    "widget_hangs": [
        {"wait_views": 1},
        call(0, 1, "open_peer", {"peer": PEER}),
        {"wait_ms": 1000},
        call(0, 2, "open_peer", {"peer": PEER}),
        {"wait_ms": 9000},
        call(0, 3, "open_peer", {"peer": PEER}),
        {"wait_views": 2},
        {"wait_ms": 11000},
        call(1, 1, "close_window", {}),
        {"wait_ms": 300},
        call(0, 4, "close_window", {}),
    ],
    "runtime_update": [
        {"wait_views": 1},
        call(0, 1, "open_peer", {"peer": PEER}),
        {"wait_views": 2},
        call(0, 2, "open_peer", {"peer": PEER2}),
        {"wait_views": 3},
        {"wait_ms": 300},
        call(1, 1, "close_window", {}),
        call(2, 1, "close_window", {}),
        {"wait_ms": 300},
        call(0, 3, "close_window", {}),
    ],
    "main_refused": [
        {"wait_views": 1},
    ],
    "main_lost": [
        {"wait_views": 1},
        call(0, 1, "open_peer", {"peer": PEER}),
        {"wait_views": 2},
        {"fault": "browser_process_exited"},
        {"wait_views": 3},
        {"wait_ms": 500},
        call(2, 1, "close_window", {}),
    ],
}

# Which requests for a view (counted from 0) the runtime fails, and which it
# leaves unanswered; a failure is asked again once.
REFUSED_VIEWS = {"widget_refused": [1, 2], "widget_retried": [1], "main_refused": [0, 1], "main_lost": [2, 4]}
HUNG_VIEWS = {"widget_hangs": [1, 2]}
# The runtime is updated at this request: older environments make no more views.
UPDATED_AT = {"runtime_update": 1}
# A build that waits 4 s for a view instead of 30 s.
SHORT_DEADLINE = {"widget_hangs"}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def x_window(env, name):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    for line in tree.splitlines():
        match = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+', line)
        if match and match.group(2) == name:
            return match.group(1), int(match.group(3)), int(match.group(4))
    return None


def geometry(env, xid):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", xid], env=env, capture_output=True,
                         text=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def drag(env, start, end):
    """Presses the primary button at start, moves to end in two steps, releases."""
    def xdotool(*args):
        subprocess.run(["xdotool", *map(str, args)], env=env, capture_output=True)
        time.sleep(0.3)
    xdotool("mousemove", *start)
    xdotool("mousedown", 1)
    xdotool("mousemove", (start[0] + end[0]) // 2, (start[1] + end[1]) // 2)
    xdotool("mousemove", *end)
    xdotool("mouseup", 1)
    time.sleep(0.3)


def resize_from_corner(env, name):
    """Drags the window's bottom-right corner out by 60x40, its top edge (the band
    above the page) down by 30, then the corner inward far past its minimum;
    returns the sizes before, after growing and after shrinking, and how far the
    top edge and the height moved."""
    found = x_window(env, name)
    if not found:
        return None
    x, y, w, h = geometry(env, found[0])
    drag(env, (x + w - 2, y + h - 2), (x + w + 58, y + h + 38))
    grown = geometry(env, found[0])
    drag(env, (grown[0] + grown[2] // 2, grown[1] + 1), (grown[0] + grown[2] // 2, grown[1] + 31))
    lowered = geometry(env, found[0])
    drag(env, (lowered[0] + lowered[2] - 2, lowered[1] + lowered[3] - 2), (lowered[0] + 20, lowered[1] + 20))
    shrunk = geometry(env, found[0])
    return (w, h), grown[2:], shrunk[2:], (lowered[1] - grown[1], lowered[3] - grown[3])


def run(kind, prefix, work, exe, loader):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copy(exe, os.path.join(work, "Tamber.exe"))
    shutil.copy(loader, os.path.join(work, "WebView2Loader.dll"))
    scenario = os.path.join(work, "scenario.json")
    transcript = os.path.join(work, "transcript.jsonl")
    with open(scenario, "w") as out:
        # The recovery runs on a runtime older than the context-menu event.
        json.dump({"version": "130.0.2849.80", "steps": SCENARIOS[kind],
                   "without_menu_event": kind == "recovery",
                   "refuse_controllers": REFUSED_VIEWS.get(kind, []),
                   "hang_controllers": HUNG_VIEWS.get(kind, []), "hang_ms": 16000,
                   "update_at_request": UPDATED_AT.get(kind, -1)}, out)
    wine = os.environ.get("TAMBER_WINE", "/usr/lib/wine/wine64")
    wineserver = os.environ.get("TAMBER_WINESERVER", "/usr/lib/wine/wineserver")
    xvfb, display = start_display()
    env = dict(os.environ, DISPLAY=display, WINEPREFIX=prefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=",
               TAMBER_STANDIN_SCENARIO=windows_path(scenario),
               TAMBER_STANDIN_TRANSCRIPT=windows_path(transcript))
    seen = {}
    try:
        program = subprocess.Popen([wine, os.path.join(work, "Tamber.exe"), "--local-test", "8080"], cwd=work,
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 150
        status = None
        while time.monotonic() < deadline:
            status = program.poll()
            if status is not None:
                break
            if os.path.exists(os.path.join(work, "main_open")) and "main_sizes" not in seen:
                time.sleep(0.5)
                seen["main_sizes"] = resize_from_corner(env, "Перемигалка")
                open(os.path.join(work, "main_resized"), "w").close()
            if os.path.exists(os.path.join(work, "widget_open")) and "widget" not in seen:
                for _ in range(50):  # Wine maps it a moment after it is shown
                    seen["widget"] = x_window(env, "Tamber · Друг")
                    if seen["widget"]:
                        break
                    time.sleep(0.1)
                if seen["widget"]:
                    props = subprocess.run(["xprop", "-id", seen["widget"][0], "_NET_WM_STATE"], env=env,
                                           capture_output=True, text=True).stdout
                    seen["widget_state"] = props
                    seen["widget_sizes"] = resize_from_corner(env, "Tamber · Друг")
                open(os.path.join(work, "widget_seen"), "w").close()
            time.sleep(0.2)
        if status is None:
            program.kill()
            program.wait()
        errors = program.stderr.read()
    finally:
        subprocess.run([wineserver, "-k"], env=env, capture_output=True)
        xvfb.terminate()
        xvfb.wait()
    lines = []
    if os.path.exists(transcript):
        with open(transcript, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f if line.strip()]
    return status, errors, lines, seen


def calls(lines, name, **fields):
    return [l for l in lines if l["call"] == name and all(l.get(k) == v for k, v in fields.items())]


def first_seq(lines, name, **fields):
    found = calls(lines, name, **fields)
    return found[0]["seq"] if found else None


def check_common(lines, failures):
    starts = calls(lines, "CreateCoreWebView2EnvironmentWithOptions")
    if not starts:
        failures.append("no environment was asked for")
        return
    ui = starts[0]["thread"]
    off = [l for l in lines if l["thread"] != ui]
    if off:
        failures.append(f"{len(off)} calls off the UI thread, first: {off[0]}")
    # Wine keeps no application id (its getter is a stub answering E_NOTIMPL);
    # where the system keeps one, it must be ours. check_pe_resources.py sees
    # the program ask for it.
    if starts[0].get("app_id_result") != -2147467263 and starts[0].get("app_id") != "app.tamber.widget":
        failures.append(f"application id when the runtime was first asked: {starts[0].get('app_id')!r}")
    unmodelled = [l for l in lines if l["call"].endswith(".unmodelled")]
    if unmodelled:
        failures.append(f"calls the stand-in does not model: {unmodelled[:3]}")


def check_view_setup(lines, view, init_must_hold, failures):
    """The view's settings, background, filter and scripts, all before its first navigation."""
    navigate = first_seq(lines, "ICoreWebView2.Navigate", view=view)
    if navigate is None:
        failures.append(f"view {view}: never navigated")
        return
    scripts = calls(lines, "ICoreWebView2.AddScriptToExecuteOnDocumentCreated", view=view)
    if len(scripts) != 2 or any(s["seq"] > navigate for s in scripts):
        failures.append(f"view {view}: scripts {[(s['script'], s['seq']) for s in scripts]} vs navigate {navigate}")
    else:
        if "__SHELL__" not in scripts[0]["text"] or "chrome" not in scripts[0]["text"]:
            failures.append(f"view {view}: the first script is not the bridge")
        for needle in init_must_hold:
            if needle not in scripts[1]["text"]:
                failures.append(f"view {view}: the window's script lacks {needle!r}: {scripts[1]['text'][:200]!r}")
    filters = calls(lines, "ICoreWebView2.AddWebResourceRequestedFilter", view=view)
    if [f["uri"] for f in filters] != ["http://tamber.localhost/*"] or filters[0]["seq"] > navigate:
        failures.append(f"view {view}: filters {filters}")
    colour = calls(lines, "ICoreWebView2Controller2.put_DefaultBackgroundColor", view=view)
    if not colour or colour[0]["argb"] != "#ff151714" or colour[0]["seq"] > navigate:
        failures.append(f"view {view}: background {colour}")
    runs = calls(lines, "page.script_runs", view=view)
    loaded = first_seq(lines, "page.loaded", view=view)
    if len(runs) < 2 or loaded is None or runs[0]["seq"] > loaded:
        failures.append(f"view {view}: scripts did not run before the page ({runs}, loaded {loaded})")


def replies(lines, view):
    out = {}
    for l in calls(lines, "ICoreWebView2.PostWebMessageAsJson", view=view):
        reply = json.loads(l["json"])
        out[reply["id"]] = reply
    return out


def default_api_base(build):
    """The room service the cross build put into app.js."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("TAMBER_DEFAULT_API_BASE:"):
                return line.split("=", 1)[1].strip()
    return None


def page_file(web, build, name):
    with open(os.path.join(web, name), "rb") as f:
        body = f.read()
    if name == "app.js":
        body = body.replace(b"@TAMBER_DEFAULT_API_BASE@", default_api_base(build).encode())
    return body


def check_session(status, lines, seen, web, build, failures):
    if status != 0:
        failures.append(f"exit status {status}, expected 0")
    check_view_setup(lines, 0, ["127.0.0.1:8080"], failures)
    check_view_setup(lines, 1, ["127.0.0.1:8080", PEER], failures)
    for name, content_type in FILES.items():
        served = calls(lines, "page.request", view=0, uri="http://tamber.localhost/" + name)
        if not served or not served[0]["answered"]:
            failures.append(f"{name}: not served through the resource hook")
            continue
        s = served[0]
        body = page_file(web, build, name)
        if bytes.fromhex(s["body_hex"]) != body:
            failures.append(f"{name}: body differs from web/{name} ({s['body_hex_length']} bytes)")
        headers = s["headers"].split("\r\n")
        if s["status"] != 200 or s["reason"] != "OK" or f"Content-Type: {content_type}" not in \
                [h.split(";")[0] for h in headers]:
            failures.append(f"{name}: {s['status']} {s['reason']} {headers}")
        has_policy = any(h.startswith("Content-Security-Policy: ") for h in headers)
        if has_policy != (name == "index.html"):
            failures.append(f"{name}: policy header {'present' if has_policy else 'missing'}: {headers}")
    # The runtime's order: a navigation is announced before any of its requests.
    announced = first_seq(lines, "page.navigation_starting", view=0)
    requested = first_seq(lines, "page.request", view=0)
    if announced is None or requested is None or announced > requested:
        failures.append(f"navigation announced at {announced}, first request at {requested}")
    # Each new view arrives in the active window and takes the keyboard.
    for view in (0, 1):
        focus = first_seq(lines, "ICoreWebView2Controller.MoveFocus", view=view)
        spoke = first_seq(lines, "page.posts", view=view)
        if focus is None or spoke is None or focus > spoke:
            failures.append(f"view {view}: keyboard focus at {focus}, before the page's first message at {spoke}")
    https = calls(lines, "page.navigation_starting", view=0, uri="https://tamber.localhost/index.html")
    if not https or not https[0]["cancelled"]:
        failures.append(f"a navigation to https://tamber.localhost was not cancelled: {https}")
    menu = calls(lines, "page.context_menu", view=0)
    if not menu or menu[0]["shown"] != ["cut", "copy", "paste", "separator", "selectAll"] or menu[0]["handled"]:
        failures.append(f"context menu: {menu}")
    for setting, value in (("IsZoomControlEnabled", False), ("IsPinchZoomEnabled", False),
                           ("AreDevToolsEnabled", False), ("AreBrowserAcceleratorKeysEnabled", False)):
        puts = calls(lines, "ICoreWebView2Settings.put_" + setting)
        if not puts or any(p["value"] != value for p in puts):
            failures.append(f"{setting}: {puts}")
    main, widget = replies(lines, 0), replies(lines, 1)
    expected_main = {1: {"id": 1, "ok": True}, 2: {"id": 2, "ok": True},
                     3: {"id": 3, "ok": False, "error": "Command minimize not allowed by ACL"}}
    for msg_id, reply in expected_main.items():
        if main.get(msg_id) != reply:
            failures.append(f"main window call {msg_id}: {main.get(msg_id)}, expected {reply}")
    for msg_id in (1, 2, 4):
        if widget.get(msg_id) != {"id": msg_id, "ok": True}:
            failures.append(f"widget call {msg_id}: {widget.get(msg_id)}")
    if main.get(5) != {"id": 5, "ok": True}:
        failures.append(f"open_peer for an open widget: {main.get(5)}")
    # A minimised view is hidden, and shown again when its window comes back.
    visible = [v["value"] for v in calls(lines, "ICoreWebView2Controller.put_IsVisible", view=1)]
    if False not in visible or visible[visible.index(False):][-1:] != [True]:
        failures.append(f"the widget's view visibility through minimise and restore: {visible}")
    clip = calls(lines, "page.clipboard")
    if not clip or clip[0]["text"] != LINK:
        failures.append(f"clipboard: {clip}")
    # X sees each window with Windows' resize border around its inner size.
    widget_x = seen.get("widget")
    border = (widget_x[1] - 312) // 2 if widget_x else 0
    band = 5  # above the page, at the prefix's 100 %
    if not widget_x or border <= 0 or widget_x[1:] != (312 + 2 * border, 202 + band + border):
        failures.append(f"widget as X sees it: {widget_x}")
    if "_NET_WM_STATE_ABOVE" not in seen.get("widget_state", ""):
        failures.append(f"widget not kept above: {seen.get('widget_state')!r}")
    # The page gets the whole inner size below the band: the resize border lies outside it.
    for view, size in ((0, (392, 560)), (1, (312, 202))):
        bounds = calls(lines, "ICoreWebView2Controller.put_Bounds", view=view)
        first = bounds[0] if bounds else {}
        if (first.get("left"), first.get("top"), first.get("right"), first.get("bottom")) != \
                (0, band, size[0], band + size[1]):
            failures.append(f"view {view}: first bounds {first}, expected 0,{band} {size[0]}x{size[1]}")
    # Frameless windows resize from their edges, never below their minimum.
    for window, (inner, inner_minimum) in {"main_sizes": ((392, 560), (300, 345)),
                                          "widget_sizes": ((312, 202), (260, 155))}.items():
        size = (inner[0] + 2 * border, inner[1] + band + border)
        minimum = (inner_minimum[0] + 2 * border, inner_minimum[1] + band + border)
        sizes = seen.get(window)
        if not sizes or sizes[0] != size or tuple(sizes[1]) != (size[0] + 60, size[1] + 40) \
                or tuple(sizes[2]) != minimum or tuple(sizes[3]) != (30, -30):
            failures.append(f"{window} (start, grown by 60x40, shrunk past the minimum, "
                            f"top edge and height after dragging the top down by 30): {sizes}")
    # Local test mode: our page may reach the local network, nobody else is answered.
    asked = [(p["uri"], p["state"]) for p in calls(lines, "page.permission", view=0)]
    if asked != [("http://tamber.localhost", "allow"), ("https://example.com", "default")]:
        failures.append(f"local network access requests answered {asked}")
    removed = calls(lines, "ICoreWebView2.remove_ProcessFailed")
    if len(removed) != 2:
        failures.append(f"events not removed by their tokens on close: {removed}")


def check_recovery(status, lines, failures):
    if status != 0:
        failures.append(f"exit status {status}, expected 0")
    exits = calls(lines, "page.browser_exits")
    environments = calls(lines, "environment_completed")
    if len(exits) != 3 or len(environments) != 3:
        failures.append(f"{len(exits)} browser exits, {len(environments)} environments made (expected 3, 3)")
    # Views 2 and 3 are the two windows after the first exit, loaded as at first.
    check_view_setup(lines, 2, ["127.0.0.1:8080"], failures)
    check_view_setup(lines, 3, ["127.0.0.1:8080", PEER], failures)
    reloads = calls(lines, "ICoreWebView2.Reload", view=2)
    if len(reloads) != 2:
        failures.append(f"a crashing page was reloaded {len(reloads)} times, expected 2")
    if not calls(lines, "ICoreWebView2Controller.Close", view=2):
        failures.append("the page that kept crashing kept its view")
    reports = calls(lines, "page.process_failed", view=3, kind=2)
    reloads = calls(lines, "ICoreWebView2.Reload", view=3)
    if len(reports) != 3 or len(reloads) != 1 or reloads[0]["seq"] < reports[2]["seq"]:
        failures.append(f"unresponsive reports {[r['seq'] for r in reports]} reloaded at "
                        f"{[r['seq'] for r in reloads]}: only the third within ten seconds may")
    # After the second exit only the window without the notice gets a view.
    views_made = calls(lines, "controller_completed")
    if len(views_made) != 5:
        failures.append(f"{len(views_made)} views made, expected 5")
    check_view_setup(lines, 4, ["127.0.0.1:8080", PEER], failures)
    # Without the menu event the view's own menu is switched off altogether.
    for view in range(5):
        menus = calls(lines, "ICoreWebView2Settings.put_AreDefaultContextMenusEnabled")
        if calls(lines, "ICoreWebView2.add_ContextMenuRequested", view=view):
            failures.append(f"view {view}: a menu event on a runtime without it")
    if len(menus) != 5 or any(m["value"] for m in menus):
        failures.append(f"default menus on a runtime without the menu event: {menus}")
    clicked = calls(lines, "page.close_buttons_clicked")
    if not clicked or clicked[0]["count"] != 2:
        failures.append(f"close buttons after the third exit: {clicked}")


def view_refused(lines, request, failures):
    """The request failed, and its window was not shown meanwhile."""
    done = calls(lines, "controller_completed", request=request)
    if not done or done[0]["result"] >= 0 or done[0]["parent_visible"]:
        failures.append(f"view request {request}: {done}, expected a failure in a window not yet shown")


def answered_at(lines, view, msg_id):
    found = [l["seq"] for l in calls(lines, "ICoreWebView2.PostWebMessageAsJson", view=view)
             if json.loads(l["json"]).get("id") == msg_id]
    return found[0] if found else None


UNAVAILABLE = {"ok": False, "error": "web_view_unavailable"}


def check_widget_refused(status, lines, failures):
    if status != 0:
        failures.append(f"exit status {status}, expected 0")
    for request in (1, 2):
        view_refused(lines, request, failures)
    for request in (0, 3):
        made = calls(lines, "controller_completed", request=request)
        if not made or made[0]["parent_visible"]:
            failures.append(f"view request {request}: {made}: a window is shown only once its view is there")
    main = replies(lines, 0)
    if main.get(1) != dict(id=1, **UNAVAILABLE):
        failures.append(f"open_peer whose view failed twice: {main.get(1)}")
    answered = answered_at(lines, 0, 1)
    second_refusal = first_seq(lines, "controller_completed", request=2)
    if answered is None or second_refusal is None or answered < second_refusal:
        failures.append(f"open_peer answered at {answered}, before the view was asked again ({second_refusal})")
    answered = answered_at(lines, 0, 2)
    loading = first_seq(lines, "ICoreWebView2.Navigate", view=1)
    if main.get(2) != {"id": 2, "ok": True} or answered is None or loading is None or answered < loading:
        failures.append(f"open_peer again: {main.get(2)} at {answered}, the widget's page asked for at {loading}")


def check_widget_retried(status, lines, failures):
    if status != 0:
        failures.append(f"exit status {status}, expected 0")
    view_refused(lines, 1, failures)
    made = calls(lines, "controller_completed", request=2)
    if not made or made[0]["result"] != 0 or made[0]["view"] != 1 or made[0]["parent_visible"]:
        failures.append(f"the widget's second request: {made}")
    answered = answered_at(lines, 0, 1)
    loading = first_seq(lines, "ICoreWebView2.Navigate", view=1)
    if replies(lines, 0).get(1) != {"id": 1, "ok": True} or answered is None or loading is None \
            or answered < loading:
        failures.append(f"open_peer: {replies(lines, 0).get(1)} at {answered}, the page asked for at {loading}")


def check_widget_hangs(status, lines, failures):
    if status != 0:
        failures.append(f"exit status {status}, expected 0 (no window or worker left behind)")
    hung = [l["request"] for l in calls(lines, "controller_hangs")]
    if hung != [1, 2]:
        failures.append(f"requests left unanswered: {hung}, expected [1, 2] (asked again at the deadline)")
    main = replies(lines, 0)
    second_request = first_seq(lines, "ICoreWebView2Environment.CreateCoreWebView2Controller", request=2)
    for msg_id in (1, 2):
        at = answered_at(lines, 0, msg_id)
        if main.get(msg_id) != dict(id=msg_id, **UNAVAILABLE) or at is None or second_request is None \
                or at < second_request:
            failures.append(f"open_peer {msg_id} while the view never came: {main.get(msg_id)} at {at}, "
                            f"the second request at {second_request}")
    if main.get(3) != {"id": 3, "ok": True}:
        failures.append(f"open_peer after the failed one: {main.get(3)}")
    # The hung requests are answered long after their deadlines (into a window
    # undone meanwhile): nothing of them is loaded or shown.
    for request in (1, 2):
        late = calls(lines, "controller_completed", request=request)
        if not late or late[0]["seq"] < (answered_at(lines, 0, 2) or 0):
            failures.append(f"request {request}: no late answer after the page's {late}")
            continue
        view = late[0]["view"]
        if view >= 0 and (not calls(lines, "ICoreWebView2Controller.Close", view=view) or
                          calls(lines, "ICoreWebView2.Navigate", view=view)):
            failures.append(f"the late view {view} of request {request} was not let go unloaded")


def check_runtime_update(status, lines, failures):
    if status != 0:
        failures.append(f"exit status {status}, expected 0")
    stale = calls(lines, "controller_completed", request=1)
    if not stale or stale[0]["result"] != -2147019873:  # HRESULT_FROM_WIN32(ERROR_INVALID_STATE)
        failures.append(f"the request after the update: {stale}, expected ERROR_INVALID_STATE")
    environments = calls(lines, "environment_completed")
    if len(environments) != 2:
        failures.append(f"{len(environments)} environments made, expected 2 (one new one)")
    for request in (2, 3):
        asked = calls(lines, "ICoreWebView2Environment.CreateCoreWebView2Controller", request=request)
        made = calls(lines, "controller_completed", request=request)
        if not asked or asked[0]["environment"] != 1 or not made or made[0]["result"] != 0:
            failures.append(f"request {request}: {asked} {made}, expected a view of the new environment")
    main = replies(lines, 0)
    for msg_id in (1, 2, 3):
        if main.get(msg_id) != {"id": msg_id, "ok": True}:
            failures.append(f"main window call {msg_id} after the update: {main.get(msg_id)}")
    if calls(lines, "ICoreWebView2Controller.Close", view=0)[:1] and \
            calls(lines, "ICoreWebView2Controller.Close", view=0)[0]["seq"] < (answered_at(lines, 0, 3) or 0):
        failures.append("the main window lost its view over the update")


def check_main_refused(status, errors, lines, failures):
    if status != 101:
        failures.append(f"exit status {status}, expected 101")
    if "setup failed: web_view_unavailable (cannot create the web view: " not in errors:
        failures.append(f"stderr does not name the failed start: {errors!r}")
    view_refused(lines, 0, failures)
    view_refused(lines, 1, failures)


def check_main_lost(status, lines, failures):
    if status != 0:
        failures.append(f"exit status {status}, expected 0 once the widget closed")
    for request in (2, 4):
        lost = calls(lines, "controller_completed", request=request)
        if not lost or lost[0]["result"] >= 0:
            failures.append(f"the main window's new view, request {request}: {lost}, expected a failure")
    widget = calls(lines, "controller_completed", request=3)
    if not widget or widget[0]["view"] != 2:
        failures.append(f"the widget's new view: {widget}")
    if replies(lines, 2).get(1) != {"id": 1, "ok": True}:
        failures.append(f"the widget's close_window after the main window went: {replies(lines, 2)}")


def main(argv):
    kind = argv[0]
    prefix, work, build, web = (os.path.abspath(a) for a in argv[1:])
    exe = os.path.join(build, "shell", "platform", "win32",
                       "tamber_short_deadline.exe" if kind in SHORT_DEADLINE else "Tamber.exe")
    loader = os.path.join(build, "standin", "WebView2Loader.dll")
    status, errors, lines, seen = run(kind, prefix, work, exe, loader)
    failures = []
    if not lines:
        failures.append(f"no transcript; exit {status}, stderr {errors!r}")
    else:
        check_common(lines, failures)
        if kind == "session":
            check_session(status, lines, seen, web, build, failures)
        elif kind == "recovery":
            check_recovery(status, lines, failures)
        elif kind == "widget_refused":
            check_widget_refused(status, lines, failures)
        elif kind == "widget_retried":
            check_widget_retried(status, lines, failures)
        elif kind == "widget_hangs":
            check_widget_hangs(status, lines, failures)
        elif kind == "runtime_update":
            check_runtime_update(status, lines, failures)
        elif kind == "main_refused":
            check_main_refused(status, errors, lines, failures)
        else:
            check_main_lost(status, lines, failures)
        done = calls(lines, "scenario.done")
        # The failed start never gets as far as a page.
        if not done and kind != "main_refused":
            steps = calls(lines, "scenario.step")
            failures.append(f"the scenario stopped after step {steps[-1]['step'] if steps else None}")
    if failures and errors.strip():
        failures.append("stderr: " + errors.strip()[-2000:])
    return verdict(failures, f"Tamber.exe against the stand-in runtime: {kind} as it must be")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
