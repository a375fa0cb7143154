"""Prints, as JSON, what a screen reader finds of every program on the
accessibility bus: each object's role, name, own text, element id and
states, with its children. Run with the system's Python, which has pyatspi,
in the environment of the display and session bus to read."""

import json
import sys

import pyatspi


def own_text(accessible):
    try:
        text = accessible.queryText()
    except NotImplementedError:
        return None
    return text.getText(0, text.characterCount)


def element_id(accessible):
    try:
        return accessible.getAttributes() and dict(
            a.split(":", 1) for a in accessible.getAttributes() if ":" in a).get("id")
    except Exception:  # an object that went away while being read
        return None


def node(accessible, depth=0):
    states = accessible.getState()
    entry = {
        "role": accessible.getRoleName(),
        "name": accessible.name,
        "text": own_text(accessible),
        "id": element_id(accessible),
        "showing": states.contains(pyatspi.STATE_SHOWING),
        "sensitive": states.contains(pyatspi.STATE_SENSITIVE),
        "children": [],
    }
    if depth < 60:
        for child in accessible:
            if child is not None:
                entry["children"].append(node(child, depth + 1))
    return entry


def main():
    desktop = pyatspi.Registry.getDesktop(0)
    json.dump([node(app) for app in desktop if app is not None], sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
