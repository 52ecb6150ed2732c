# Prints the applications menu as GNOME's menu parser (GMenu, through python3-gi) reads it,
# as JSON: each menu with its shown name, its entries (name and categories) and its submenus.
# The menu file is applications.menu behind the session's XDG_MENU_PREFIX, as a desktop
# reads it; the caller sets the XDG variables.
import json
import sys

try:
    import gi

    gi.require_version("GMenu", "3.0")
    from gi.repository import GMenu
except (ImportError, ValueError) as error:
    sys.exit(f"python3 cannot load GMenu ({error}): Debian packages gir1.2-gmenu-3.0 and python3-gi")


def walk(directory):
    tree = {"name": directory.get_name(), "entries": [], "menus": []}
    it = directory.iter()
    while True:
        kind = it.next()
        if kind == GMenu.TreeItemType.INVALID:
            break
        if kind == GMenu.TreeItemType.DIRECTORY:
            tree["menus"].append(walk(it.get_directory()))
        elif kind == GMenu.TreeItemType.ENTRY:
            info = it.get_entry().get_app_info()
            tree["entries"].append({"name": info.get_name(), "categories": info.get_categories() or ""})
    return tree


menu = GMenu.Tree.new("applications.menu", GMenu.TreeFlags.NONE)
try:
    menu.load_sync()
except Exception as error:  # GLib.Error: no menu file, or one that does not parse
    sys.exit(f"GMenu cannot load the menu: {error}")
print(json.dumps(walk(menu.get_root_directory())))
