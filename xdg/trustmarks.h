// Marking the exported launchers trusted in the session's metadata store, where the desktops
// that run desktop-folder launchers only when trusted (GNOME's desktop icons, XFCE) read it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace xdg {

// True when a session bus is reachable by address (DBUS_SESSION_BUS_ADDRESS, or the bus
// socket in XDG_RUNTIME_DIR).
bool SessionBusPresent();

// What one marking pass found.
struct TrustMarks {
    bool store = false; // the session keeps file metadata (a metadata service on its bus)
    size_t marked = 0;  // entries whose marks this pass set: new, or changed since marked
    size_t kept = 0;    // entries whose marks already matched their bytes
};

// Marks the desktop entries in the desktop folder (to any depth, never through a link)
// whose TryExec names the launcher as trusted in the session's metadata store: the mark that
// GNOME's desktop icons read and the SHA-256 checksum of the entry that XFCE's desktop reads.
// An entry whose marks already say so and whose checksum matches its bytes is left alone, so a
// logon that changed nothing writes nothing. Without a session bus, or when the session keeps
// no file metadata (no GVfs: KDE, LXQt), it does nothing and returns true with marks->store
// false. False, with *why, when the store refuses the marks of an entry (the others are still
// tried).
bool TrustLaunchers(const std::filesystem::path &desktopFolder, const std::filesystem::path &launcher,
                    TrustMarks *marks, std::string *why);

} // namespace xdg
