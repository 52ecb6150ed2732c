// The entries of a library loaded on first use (GIO, libsystemd): a program that calls them
// only now and then does not pay for loading the library and those it brings at every start.
#pragma once

#include <dlfcn.h>

namespace xdg {

// The library of the soname, loaded once per call site's static; null when it cannot be.
// Its own dependencies are searched by dlsym along with it.
inline void *LoadLibrary(const char *soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// The library's entry of the given name, typed as our own of that name; null when the
// library could not be loaded or lacks it.
template <typename Function> Function *LoadedEntry(void *library, Function *, const char *name)
{
    return library != nullptr ? reinterpret_cast<Function *>(dlsym(library, name)) : nullptr;
}

} // namespace xdg
