#!/usr/bin/python3
"""Recording stand-ins for the desktop services an app talks to on its session bus, for the end-to-end tests:
org.freedesktop.Notifications, org.kde.StatusNotifierWatcher and org.freedesktop.FileManager1. Each call is
appended as one JSON line to a file in the log folder given as the first argument; "ready" goes to stdout once
every name is owned. With --no-watcher nobody owns org.kde.StatusNotifierWatcher: a desktop without a
notification area; with --no-file-manager nobody owns org.freedesktop.FileManager1. A test makes the
notification server report an action with the method test.corvelle.Fakes.InvokeAction(id, action_key) on
/test, which emits ActionInvoked and then NotificationClosed (reason 2), as a desktop does when the user clicks,
and makes the watcher turn away the next n notification-area items with RefuseTrayRegistrations(n) (each refusal
is recorded as "tray.refused")."""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

LOG_DIR = sys.argv[1]
WATCHER = "--no-watcher" not in sys.argv[2:]
FILE_MANAGER = "--no-file-manager" not in sys.argv[2:]


def record(kind, **fields):
    fields["call"] = kind
    with open(os.path.join(LOG_DIR, kind.split(".")[0] + ".jsonl"), "a") as f:
        f.write(json.dumps(fields, default=str) + "\n")


def plain(v):
    """dbus-python values as plain JSON values."""
    if isinstance(v, (dbus.Boolean,)):
        return bool(v)
    if isinstance(v, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(v)
    if isinstance(v, dbus.Double):
        return float(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(v)
    if isinstance(v, dbus.Array):
        if v.signature == "y":
            return "<%d bytes>" % len(v)
        return [plain(x) for x in v]
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, dbus.Struct):
        return [plain(x) for x in v]
    return v


class Notifications(dbus.service.Object):
    IFACE = "org.freedesktop.Notifications"

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 0

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body", "body-markup", "persistence"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("corvelle-test-desktop", "corvelle", "1.0", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, sender=None):
        if replaces_id:
            nid = int(replaces_id)
        else:
            self.next_id += 1
            nid = self.next_id
        record("notifications.notify", id=nid, sender=str(sender), app_name=str(app_name),
               replaces_id=int(replaces_id), app_icon=str(app_icon), summary=str(summary), body=str(body),
               actions=[str(a) for a in actions], hints=plain(hints), expire_timeout=int(expire_timeout))
        return nid

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        record("notifications.close", id=int(nid))
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass


class Watcher(dbus.service.Object):
    IFACE = "org.kde.StatusNotifierWatcher"

    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.refuse = 0  # registrations still to turn away, as a watcher that fails or times out would

    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An object path names an item of the caller; a bus name an item at the usual path.
        item = str(sender) + str(service) if service.startswith("/") else str(service) + "/StatusNotifierItem"
        if self.refuse > 0:
            self.refuse -= 1
            record("tray.refused", service=str(service), sender=str(sender), item=item)
            raise dbus.DBusException("the test turned this registration away",
                                     name="org.freedesktop.DBus.Error.Failed")
        record("tray.register", service=str(service), sender=str(sender), item=item)
        if item not in self.items:
            self.items.append(item)
        self.StatusNotifierItemRegistered(item)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}


class FileManager(dbus.service.Object):
    IFACE = "org.freedesktop.FileManager1"

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/FileManager1")

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        record("filemanager.ShowFolders", uris=[str(u) for u in uris], startup_id=str(startup_id))

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        record("filemanager.ShowItems", uris=[str(u) for u in uris], startup_id=str(startup_id))

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowItemProperties(self, uris, startup_id):
        record("filemanager.ShowItemProperties", uris=[str(u) for u in uris], startup_id=str(startup_id))


class Control(dbus.service.Object):
    def __init__(self, bus, notifications, watcher):
        super().__init__(bus, "/test")
        self.notifications = notifications
        self.watcher = watcher

    @dbus.service.method("test.corvelle.Fakes", in_signature="us", out_signature="")
    def InvokeAction(self, nid, key):
        self.notifications.ActionInvoked(nid, key)
        self.notifications.NotificationClosed(nid, 2)

    @dbus.service.method("test.corvelle.Fakes", in_signature="u", out_signature="")
    def RefuseTrayRegistrations(self, n):
        if self.watcher is None:
            raise dbus.exceptions.DBusException("this desktop has no notification area")
        self.watcher.refuse = int(n)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    names = []
    # The test's own name last: the desktop waits for it, so every other name is owned by then.
    wanted = ["org.freedesktop.Notifications"]
    if WATCHER:
        wanted.append("org.kde.StatusNotifierWatcher")
    if FILE_MANAGER:
        wanted.append("org.freedesktop.FileManager1")
    wanted.append("test.corvelle.Fakes")
    for name in wanted:
        names.append(dbus.service.BusName(name, bus, do_not_queue=True))
    notifications = Notifications(bus)
    watcher = Watcher(bus) if WATCHER else None
    objects = [notifications, Control(bus, notifications, watcher)]
    if watcher:
        objects.append(watcher)
    if FILE_MANAGER:
        objects.append(FileManager(bus))
    print("ready", flush=True)
    GLib.MainLoop().run()
    del names, objects


if __name__ == "__main__":
    main()
