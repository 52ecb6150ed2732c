// GIO, loaded when a session first marks launchers trusted: the entries of libgio (and the
// GLib and GObject libraries it brings) that the trust marks call, each passing the call on to
// the library. deskctl's other commands (and a logon without a session bus) do not pay for
// loading the nine libraries at every start. When GIO cannot be loaded there is no metadata
// store either (GVfs needs it): every call answers as for a file without metadata.
//
// The entries are hidden: they serve this program alone and never stand in for the real
// ones of another library in the process.
// Sanitizer builds link the library at the start instead (see xdg/CMakeLists.txt).
#ifndef WKS_GIO_LINKED

#pragma GCC visibility push(hidden)
#include <gio/gio.h>
#pragma GCC visibility pop

#include "xdg/loadedentry.h"

namespace {

#pragma GCC visibility push(hidden)

#ifndef WKS_GIO_LIBRARY
#error "WKS_GIO_LIBRARY names GIO's library to load (its soname)"
#endif

// GIO, loaded once (GLib and GObject with it); null when it cannot be.
void *Library()
{
    static void *const library = xdg::LoadLibrary(WKS_GIO_LIBRARY);
    return library;
}

template <typename Function> Function *Entry(Function *function, const char *name)
{
    return xdg::LoadedEntry(Library(), function, name);
}

#pragma GCC visibility pop

} // namespace

// Each entry resolves its counterpart once, then calls it; without it, the answer of a file
// that keeps no metadata (no file, no list, nothing set) and nothing to free.
#define WKS_GIO_ENTRY(name) static auto *const entry = Entry(&::name, #name)

#pragma GCC visibility push(hidden)
extern "C" {

GFile *g_file_new_for_path(const char *path)
{
    WKS_GIO_ENTRY(g_file_new_for_path);
    return entry != nullptr ? entry(path) : nullptr;
}

void g_object_unref(gpointer object)
{
    WKS_GIO_ENTRY(g_object_unref);
    if (entry != nullptr)
        entry(object);
}

void g_error_free(GError *error)
{
    WKS_GIO_ENTRY(g_error_free);
    if (entry != nullptr)
        entry(error);
}

GFileAttributeInfoList *g_file_query_writable_namespaces(GFile *file, GCancellable *cancellable, GError **error)
{
    WKS_GIO_ENTRY(g_file_query_writable_namespaces);
    return entry != nullptr ? entry(file, cancellable, error) : nullptr;
}

void g_file_attribute_info_list_unref(GFileAttributeInfoList *list)
{
    WKS_GIO_ENTRY(g_file_attribute_info_list_unref);
    if (entry != nullptr)
        entry(list);
}

GFileInfo *g_file_query_info(GFile *file, const char *attributes, GFileQueryInfoFlags flags,
                             GCancellable *cancellable, GError **error)
{
    WKS_GIO_ENTRY(g_file_query_info);
    return entry != nullptr ? entry(file, attributes, flags, cancellable, error) : nullptr;
}

const char *g_file_info_get_attribute_string(GFileInfo *info, const char *attribute)
{
    WKS_GIO_ENTRY(g_file_info_get_attribute_string);
    return entry != nullptr ? entry(info, attribute) : nullptr;
}

GFileInfo *g_file_info_new(void)
{
    WKS_GIO_ENTRY(g_file_info_new);
    return entry != nullptr ? entry() : nullptr;
}

void g_file_info_set_attribute_string(GFileInfo *info, const char *attribute, const char *value)
{
    WKS_GIO_ENTRY(g_file_info_set_attribute_string);
    if (entry != nullptr)
        entry(info, attribute, value);
}

gboolean g_file_set_attributes_from_info(GFile *file, GFileInfo *info, GFileQueryInfoFlags flags,
                                         GCancellable *cancellable, GError **error)
{
    WKS_GIO_ENTRY(g_file_set_attributes_from_info);
    return entry != nullptr ? entry(file, info, flags, cancellable, error) : FALSE;
}

} // extern "C"
#pragma GCC visibility pop

#endif // WKS_GIO_LINKED
