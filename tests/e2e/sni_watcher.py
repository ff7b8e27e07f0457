#!/usr/bin/python3
"""A small StatusNotifier watcher and host for the desktop tests, on the session bus.

It takes the watcher's name, accepts the items that register, prints each item and its menu,
and acts on commands read from its standard input, one a line:
  menu              prints the menus of the registered items again
  click <label>     clicks the menu entry with that label, as a host does when it is chosen
Printed lines:
  ready
  item id=<Id> title=<Title> status=<Status> icon=<IconThemePath>/<IconName>.png
  entry label=<label> enabled=<true|false>      (separator entries: "entry separator")
  clicked <label> | no entry <label>
"""
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []  # (bus name, object path)


def say(line):
    print(line, flush=True)


def call(name, path, iface, method, args, reply):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def menu_of(name, path):
    props = call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                 GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
    menu = props.get("Menu")
    entries = []
    if menu:
        try:
            call(name, menu, "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
        except GLib.Error:
            pass
        _, layout = call(name, menu, "com.canonical.dbusmenu", "GetLayout",
                         GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        for child in layout[2]:
            cid, cprops, _ = child
            entries.append((cid, cprops))
    return props, menu, entries


def describe(name, path):
    props, _, entries = menu_of(name, path)
    say("item id=%s title=%s status=%s icon=%s/%s.png" % (
        props.get("Id"), props.get("Title"), props.get("Status"),
        props.get("IconThemePath"), props.get("IconName")))
    for _, p in entries:
        if p.get("type") == "separator":
            say("entry separator")
        else:
            say("entry label=%s enabled=%s" % (p.get("label", ""), str(p.get("enabled", True)).lower()))


def click(label):
    for name, path in items:
        _, menu, entries = menu_of(name, path)
        for cid, p in entries:
            if p.get("label") == label:
                call(name, menu, "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("i", 0), 0)), "()")
                say("clicked " + label)
                return
    say("no entry " + label)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        name, obj = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append((name, obj))
        invocation.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (name + obj,)))
        # The item's menu is read once it has answered this call.
        GLib.timeout_add(200, lambda: (describe(name, obj), False)[1])
    else:
        invocation.return_value(None)


def on_property(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [n + p for n, p in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_stdin(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    line = line.strip()
    try:
        if line == "menu":
            for name, path in items:
                describe(name, path)
        elif line.startswith("click "):
            click(line[len("click "):])
    except GLib.Error as e:
        say("error " + e.message)
    return True


node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_property, None)
loop = GLib.MainLoop()
Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                               lambda *a: say("ready"), lambda *a: (say("name lost"), loop.quit()))
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
loop.run()
