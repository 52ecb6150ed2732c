# A stand-in notification service for the tests: owns org.freedesktop.Notifications on the
# session bus that DBUS_SESSION_BUS_ADDRESS names, appends each Notify call to the file
# given as the first argument as one JSON line, and makes the file given as the second
# argument once it owns the name. Runs until it is ended.
import json
import sys

try:
    import gi

    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
except (ImportError, ValueError) as error:
    sys.exit(f"python3 cannot load Gio ({error}): Debian package python3-gi")

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""
record, ready = sys.argv[1], sys.argv[2]
calls = 0


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global calls
    if method == "Notify":
        app, _replaces, icon, summary, body, _actions, _hints, _timeout = parameters.unpack()
        with open(record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"app": app, "icon": icon, "summary": summary, "body": body}) + "\n")
        calls += 1
        invocation.return_value(GLib.Variant("(u)", (calls,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    else:
        invocation.return_value(GLib.Variant("(ssss)", ("recorder", "tests", "1", "1.2")))


def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)


def on_name(connection, name):
    open(ready, "w").close()


def on_lost(connection, name):
    sys.exit("cannot own the name " + name)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 on_lost)
GLib.MainLoop().run()
