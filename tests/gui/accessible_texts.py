#!/usr/bin/python3
"""Prints what a screen reader finds in the running window program, so that a run under a
real X server can check the window's texts: one line "ROLE: NAME" per named object (line
breaks in a name shown as " / "), then one line "row: DESCRIPTION | STATUS" per flash task
row. Needs the accessibility bus of the session and the program started with
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
    accessible_texts.py [APPLICATION_NAME]   (default ZQTools)
"""
import re
import sys

import pyatspi


def walk(node, found):
    try:
        found.append((node.getRoleName(), (node.name or "").replace("\n", " / ")))
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:  # an object that went away while it was read
        return
    for child in children:
        if child is not None:
            walk(child, found)


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "ZQTools"
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            walk(app, found)
    if not found:
        print(f"no application named {name} on the accessibility bus", file=sys.stderr)
        return 1
    for role, text in found:
        if text:
            print(f"{role}: {text}")
    # A row's status label follows its description label ("#N. host — file").
    labels = [text for role, text in found if role == "label"]
    for k, text in enumerate(labels[:-1]):
        if re.match(r"#\d+\. ", text):
            print(f"row: {text} | {labels[k + 1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
