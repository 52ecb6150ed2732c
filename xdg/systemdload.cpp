// libsystemd, loaded when a program first calls it: the entries of sd-bus that the desktop
// notifications call and of sd-journal that the fleet report reads with, each passing the
// call on to the library. deskctl's other commands (a logon, an export) do not pay for
// loading libsystemd and the six libraries behind it at every start. When it cannot be
// loaded, every call answers as a bus or a journal that cannot be opened.
//
// The entries are hidden: they serve this program alone and never stand in for the real
// ones of another library in the process.
// Sanitizer builds link the library at the start instead (see xdg/CMakeLists.txt).
#ifndef WKS_SYSTEMD_LINKED

#include <cerrno>
#include <cstdarg>

#pragma GCC visibility push(hidden)
#include <systemd/sd-bus.h>
#include <systemd/sd-journal.h>
#pragma GCC visibility pop

#include "xdg/loadedentry.h"

namespace {

#pragma GCC visibility push(hidden)

#ifndef WKS_SYSTEMD_LIBRARY
#error "WKS_SYSTEMD_LIBRARY names libsystemd to load (its soname)"
#endif

void *Library()
{
    static void *const library = xdg::LoadLibrary(WKS_SYSTEMD_LIBRARY);
    return library;
}

template <typename Function> Function *Entry(Function *function, const char *name)
{
    return xdg::LoadedEntry(Library(), function, name);
}

#pragma GCC visibility pop

} // namespace

// Each entry resolves its counterpart once, then calls it; without it, the answer of a bus
// or journal that cannot be opened, and nothing to free.
#define WKS_SYSTEMD_ENTRY(name) static auto *const entry = Entry(&::name, #name)

#pragma GCC visibility push(hidden)
extern "C" {

int sd_bus_open_user(sd_bus **bus)
{
    WKS_SYSTEMD_ENTRY(sd_bus_open_user);
    return entry != nullptr ? entry(bus) : -ENOSYS;
}

int sd_bus_message_new_method_call(sd_bus *bus, sd_bus_message **message, const char *destination,
                                   const char *path, const char *interface, const char *member)
{
    WKS_SYSTEMD_ENTRY(sd_bus_message_new_method_call);
    return entry != nullptr ? entry(bus, message, destination, path, interface, member) : -ENOSYS;
}

int sd_bus_message_appendv(sd_bus_message *message, const char *types, va_list arguments)
{
    WKS_SYSTEMD_ENTRY(sd_bus_message_appendv);
    return entry != nullptr ? entry(message, types, arguments) : -ENOSYS;
}

int sd_bus_message_append(sd_bus_message *message, const char *types, ...)
{
    va_list arguments;
    va_start(arguments, types);
    int result = sd_bus_message_appendv(message, types, arguments);
    va_end(arguments);
    return result;
}

int sd_bus_call(sd_bus *bus, sd_bus_message *message, uint64_t usec, sd_bus_error *error, sd_bus_message **reply)
{
    WKS_SYSTEMD_ENTRY(sd_bus_call);
    return entry != nullptr ? entry(bus, message, usec, error, reply) : -ENOSYS;
}

void sd_bus_error_free(sd_bus_error *error)
{
    WKS_SYSTEMD_ENTRY(sd_bus_error_free);
    if (entry != nullptr)
        entry(error);
}

sd_bus_message *sd_bus_message_unref(sd_bus_message *message)
{
    WKS_SYSTEMD_ENTRY(sd_bus_message_unref);
    return entry != nullptr ? entry(message) : nullptr;
}

sd_bus *sd_bus_flush_close_unref(sd_bus *bus)
{
    WKS_SYSTEMD_ENTRY(sd_bus_flush_close_unref);
    return entry != nullptr ? entry(bus) : nullptr;
}

int sd_journal_open(sd_journal **journal, int flags)
{
    WKS_SYSTEMD_ENTRY(sd_journal_open);
    return entry != nullptr ? entry(journal, flags) : -ENOSYS;
}

int sd_journal_open_directory(sd_journal **journal, const char *path, int flags)
{
    WKS_SYSTEMD_ENTRY(sd_journal_open_directory);
    return entry != nullptr ? entry(journal, path, flags) : -ENOSYS;
}

int sd_journal_add_match(sd_journal *journal, const void *data, size_t size)
{
    WKS_SYSTEMD_ENTRY(sd_journal_add_match);
    return entry != nullptr ? entry(journal, data, size) : -ENOSYS;
}

int sd_journal_next(sd_journal *journal)
{
    WKS_SYSTEMD_ENTRY(sd_journal_next);
    return entry != nullptr ? entry(journal) : -ENOSYS;
}

int sd_journal_get_realtime_usec(sd_journal *journal, uint64_t *usec)
{
    WKS_SYSTEMD_ENTRY(sd_journal_get_realtime_usec);
    return entry != nullptr ? entry(journal, usec) : -ENOSYS;
}

void sd_journal_restart_data(sd_journal *journal)
{
    WKS_SYSTEMD_ENTRY(sd_journal_restart_data);
    if (entry != nullptr)
        entry(journal);
}

int sd_journal_enumerate_available_data(sd_journal *journal, const void **data, size_t *length)
{
    WKS_SYSTEMD_ENTRY(sd_journal_enumerate_available_data);
    return entry != nullptr ? entry(journal, data, length) : -ENOSYS;
}

void sd_journal_close(sd_journal *journal)
{
    WKS_SYSTEMD_ENTRY(sd_journal_close);
    if (entry != nullptr)
        entry(journal);
}

} // extern "C"
#pragma GCC visibility pop

#endif // WKS_SYSTEMD_LINKED
