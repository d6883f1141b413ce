#!/usr/bin/python3
"""What an end-to-end test does on its desktop as a user would, run inside the test's desktop environment:

  tray [--status S]               the notification-area item: JSON {item, status, title, menu: [...]}
  tray-click LABEL                clicks the item's menu entry with that label (mnemonic marks ignored)
  press NAME [--role R] [--app A] presses a widget through AT-SPI (default role "push button")
  focused NAME [--role R] [--app A] waits until that widget is showing and has the keyboard focus
  menu NAME... [--app A]          activates a menu bar's item by its path, e.g. menu Corvelle Reload
  windows TITLE [--app A]         the shown top-level windows whose title matches the regular expression
                                  TITLE: JSON {windows: [titles]} (the way to find windows on Wayland)
  tree [--app A]                  the AT-SPI tree, for diagnostics

Each waits up to --timeout seconds for what it needs and prints one JSON line; the exit status is 0 on
success and 1 (with {"error": ...}) otherwise."""
import argparse
import json
import sys
import time

import dbus


def fail(text):
    print(json.dumps({"error": text}))
    sys.exit(1)


def until(deadline, attempt, what):
    last = None
    while True:
        try:
            out = attempt()
            if out is not None:
                return out
        except dbus.DBusException as e:
            last = e.get_dbus_message() or str(e)
        except Exception as e:  # noqa: BLE001 - any failure of one attempt is retried until the deadline
            last = str(e)
        if time.monotonic() >= deadline:
            fail("%s%s" % (what, (": " + last) if last else ""))
        time.sleep(0.05)


def label_of(text):
    return str(text).replace("_", "", 1) if "_" in str(text) else str(text)


def menu_entries(layout):
    _id, props, children = layout
    out = []
    for child in children:
        cid, cprops, _ = child
        entry = {"id": int(cid),
                 "label": label_of(cprops.get("label", "")),
                 "type": str(cprops.get("type", "standard")),
                 "enabled": bool(cprops.get("enabled", True)),
                 "visible": bool(cprops.get("visible", True))}
        if "toggle-state" in cprops:
            entry["toggle"] = int(cprops["toggle-state"])
        sub = menu_entries(child)
        if sub:
            entry["children"] = sub
        out.append(entry)
    return out


def tray_item(bus, deadline):
    def find():
        watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", introspect=False)
        items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                            dbus_interface=dbus.PROPERTIES_IFACE)
        return str(items[-1]) if items else None
    item = until(deadline, find, "no notification-area item registered")
    name, _, path = item.partition("/")
    return item, name, "/" + path


def read_tray(bus, deadline, status=None):
    item, name, path = tray_item(bus, deadline)

    def read():
        obj = bus.get_object(name, path, introspect=False)
        props = obj.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
        if status is not None and str(props.get("Status", "")) != status:
            return None
        out = {"item": item, "status": str(props.get("Status", "")), "title": str(props.get("Title", "")),
               "id": str(props.get("Id", "")), "icon_name": str(props.get("IconName", "")),
               "icon_theme_path": str(props.get("IconThemePath", "")), "menu": []}
        menu_path = props.get("Menu")
        if menu_path:
            menu = bus.get_object(name, str(menu_path), introspect=False)
            try:
                menu.AboutToShow(0, dbus_interface="com.canonical.dbusmenu")
            except dbus.DBusException:
                pass
            _rev, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                          dbus_interface="com.canonical.dbusmenu")
            out["menu"] = menu_entries(layout)
            out["menu_path"] = str(menu_path)
        return out
    return until(deadline, read, "the item never had status %s" % status if status else "cannot read the item")


def find_entry(entries, label):
    for e in entries:
        if e["label"] == label:
            return e
        found = find_entry(e.get("children", []), label)
        if found:
            return found
    return None


def tray_click(bus, deadline, label):
    def find():
        tray = read_tray(bus, deadline)
        entry = find_entry(tray["menu"], label)
        return (tray, entry) if entry else None
    tray, entry = until(deadline, find, "no menu entry %r" % label)
    name = tray["item"].partition("/")[0]
    menu = bus.get_object(name, tray["menu_path"], introspect=False)
    # Sent once: a click that ends the program (Quit) may leave the call without an answer.
    try:
        menu.Event(dbus.Int32(entry["id"]), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(int(time.time()) & 0xFFFFFFFF), dbus_interface="com.canonical.dbusmenu")
        return {"clicked": label, "id": entry["id"]}
    except dbus.DBusException as e:
        if e.get_dbus_name() in ("org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.ServiceUnknown",
                                 "org.freedesktop.DBus.Error.Disconnected"):
            return {"clicked": label, "id": entry["id"], "unanswered": e.get_dbus_name()}
        raise


def atspi_apps(app):
    import pyatspi
    desktop = pyatspi.Registry.getDesktop(0)
    for a in desktop:
        if a is not None and (app is None or a.name == app):
            yield a


def walk(node, depth=0):
    for child in node:
        if child is None:
            continue
        yield child, depth
        yield from walk(child, depth + 1)


def press(deadline, name, role, app):
    def attempt():
        for a in atspi_apps(app):
            for node, _ in walk(a):
                if node.name == name and node.getRoleName() == role:
                    states = node.getState()
                    import pyatspi
                    if not states.contains(pyatspi.STATE_SHOWING) or not states.contains(pyatspi.STATE_SENSITIVE):
                        continue
                    node.queryAction().doAction(0)
                    return {"pressed": name, "role": role, "app": a.name}
        return None
    return until(deadline, attempt, "no %s %r showing" % (role, name))


def focused(deadline, name, role, app):
    def attempt():
        import pyatspi
        for a in atspi_apps(app):
            for node, _ in walk(a):
                if node.name == name and node.getRoleName() == role:
                    states = node.getState()
                    if states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_FOCUSED):
                        return {"focused": name, "role": role, "app": a.name}
        return None
    return until(deadline, attempt, "no %s %r showing with the focus" % (role, name))


def activate_menu(deadline, path, app):
    """The item at the end of the path through menus (closed menus too: their items are activated directly)."""
    roles = ("menu", "menu item", "check menu item", "radio menu item")

    def attempt():
        for a in atspi_apps(app):
            node = a
            for name in path:
                found = None
                for child, _ in walk(node):
                    if child.name == name and child.getRoleName() in roles:
                        found = child
                        break
                if found is None:
                    break
                node = found
            else:
                import pyatspi
                if not node.getState().contains(pyatspi.STATE_SENSITIVE):
                    return None
                node.queryAction().doAction(0)
                return {"activated": path, "app": a.name}
        return None
    return until(deadline, attempt, "no menu item %s" % " > ".join(path))


def shown_windows(title, app):
    """GTK names a message dialog by its kind ("Warning", "Question"), not by its title: there the dialog's
    primary text stands for the title (this program's dialogs repeat the title as their first line)."""
    import re
    import pyatspi
    pattern = re.compile(title)
    out = []
    for a in atspi_apps(app):
        for w in a:
            if w is None or w.getRoleName() not in ("frame", "dialog", "alert", "window"):
                continue
            if not w.getState().contains(pyatspi.STATE_SHOWING):
                continue
            names = [w.name or ""]
            if w.getRoleName() == "alert":
                names += [node.name for node, _ in walk(w) if node.getRoleName() == "label" and node.name]
            found = next((n for n in names if pattern.search(n)), None)
            if found is not None:
                out.append(found)
    return {"windows": out}


def tree(app):
    lines = []
    for a in atspi_apps(app):
        lines.append("app %r" % a.name)
        for node, depth in walk(a):
            lines.append("  " * (depth + 1) + "%s %r" % (node.getRoleName(), node.name))
    return {"tree": lines}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["tray", "tray-click", "press", "focused", "menu", "windows", "tree"])
    p.add_argument("name", nargs="*")
    p.add_argument("--timeout", type=float, default=10)
    p.add_argument("--status")
    p.add_argument("--role", default="push button")
    p.add_argument("--app")
    a = p.parse_args()
    deadline = time.monotonic() + a.timeout
    if a.what in ("tray", "tray-click"):
        bus = dbus.SessionBus()
        out = read_tray(bus, deadline, a.status) if a.what == "tray" else tray_click(bus, deadline, a.name[0])
    elif a.what == "press":
        out = press(deadline, a.name[0], a.role, a.app)
    elif a.what == "focused":
        out = focused(deadline, a.name[0], a.role, a.app)
    elif a.what == "menu":
        out = activate_menu(deadline, a.name, a.app)
    elif a.what == "windows":
        out = shown_windows(a.name[0], a.app)
    else:
        out = tree(a.app)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
