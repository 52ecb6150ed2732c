# Prints the applications menu as a real menu parser reads it, as JSON: each menu with its
# name, the names of its entries and its submenus. The caller sets the XDG variables.
import json
import sys

try:
    import xdg.Menu
except ImportError:
    sys.exit("python3 cannot import xdg.Menu (Debian package python3-xdg)")


def walk(menu):
    tree = {"name": menu.getName(), "entries": [], "menus": []}
    for entry in menu.getEntries():
        if isinstance(entry, xdg.Menu.Menu):
            tree["menus"].append(walk(entry))
        elif isinstance(entry, xdg.Menu.MenuEntry):
            tree["entries"].append(entry.DesktopEntry.getName())
    return tree


print(json.dumps(walk(xdg.Menu.parse())))
