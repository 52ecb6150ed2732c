// Loadable modules: DosLoadModule finds a module by its plain name in the folders of
// WKS_LIBPATH and then in the module folder beside the workstation library, never in the
// current folder and never by a path the caller gives; DosQueryProcAddr and DosFreeModule.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "core/textcase.h"
#include "core/traced.h"
#include "platform/doscalls.h"

namespace {

constexpr size_t MODULE_NAME_MAX = 8;
constexpr size_t MODULES_MAX = 1024;

struct ModuleTable {
    std::mutex lock;
    std::map<HMODULE, void *> loaded; // handle → dlopen handle
    HMODULE nextHandle = 1;
};

ModuleTable &Table()
{
    static ModuleTable table;
    return table;
}

// The file name of a module name: upper case plus ".so"; nullopt when the name is not a
// plain module name of 1 to 8 letters, digits or '_'.
std::optional<std::string> FileNameOf(PCSZ name)
{
    if (name == nullptr)
        return std::nullopt;
    std::string file;
    for (const char *p = name; *p != 0; p++) {
        char c = wks::UpperAscii(*p);
        if (file.size() == MODULE_NAME_MAX)
            return std::nullopt;
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return std::nullopt;
        file += c;
    }
    if (file.empty())
        return std::nullopt;
    return file + ".so";
}

// The folders searched, in order: the absolute entries of WKS_LIBPATH, then the module folder.
std::vector<std::filesystem::path> SearchFolders()
{
    std::vector<std::filesystem::path> folders;
    if (std::optional<std::string> libpath = wks::EnvValue("WKS_LIBPATH")) {
        size_t start = 0;
        while (start <= libpath->size()) {
            size_t end = libpath->find(':', start);
            if (end == std::string::npos)
                end = libpath->size();
            std::string entry = libpath->substr(start, end - start);
            // Empty and relative entries would name the current folder or depend on it.
            if (!entry.empty() && entry[0] == '/')
                folders.emplace_back(entry);
            start = end + 1;
        }
    }
    if (std::filesystem::path builtIn = wks::ModuleFolder(); !builtIn.empty())
        folders.push_back(builtIn);
    return folders;
}

// True for an owner whose files a module may come from: this user or root.
bool TrustedOwner(const struct stat &status)
{
    return status.st_uid == geteuid() || status.st_uid == 0;
}

// A module is taken only from a place that no other user could have written it to: the
// file that the name resolves to, links followed, and every folder above it up to / belong
// to this user or root and are writable by neither their group nor every user. A folder
// above the module's own that only root owns and that has the sticky bit (as /tmp) passes:
// nobody else can rename or remove what lies in it. Gives the resolved file on success.
std::optional<std::filesystem::path> TrustedModuleFile(const std::filesystem::path &candidate)
{
    char real[PATH_MAX];
    if (realpath(candidate.c_str(), real) == nullptr)
        return std::nullopt;
    struct stat status {};
    if (stat(real, &status) != 0 || !S_ISREG(status.st_mode) || !TrustedOwner(status) ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    std::filesystem::path file(real);
    std::filesystem::path folder = file.parent_path();
    for (bool ownFolder = true;; ownFolder = false) {
        if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !TrustedOwner(status))
            return std::nullopt;
        bool stickyRootFolder = !ownFolder && status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyRootFolder)
            return std::nullopt;
        if (folder == folder.root_path() || folder.parent_path() == folder)
            return file;
        folder = folder.parent_path();
    }
}

// dlsym looks through the libraries a module uses as well; an entry counts only when the
// module itself defines it.
bool DefinedBy(void *opened, void *address)
{
    link_map *module = nullptr;
    if (dlinfo(opened, RTLD_DI_LINKMAP, &module) != 0 || module == nullptr)
        return false;
    Dl_info info{};
    link_map *owner = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void **>(&owner), RTLD_DL_LINKMAP) == 0)
        return false;
    return owner == module;
}

APIRET LoadModule(PCSZ moduleName, HMODULE *module)
{
    if (module == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::optional<std::string> fileName = FileNameOf(moduleName);
    if (!fileName)
        return ERROR_INVALID_NAME;
    for (const std::filesystem::path &folder : SearchFolders()) {
        std::filesystem::path candidate = folder / *fileName;
        struct stat status {};
        if (stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        std::optional<std::filesystem::path> trusted = TrustedModuleFile(candidate);
        if (!trusted)
            continue;
        // The first module found is the one; a damaged one is not passed over for another.
        void *opened = dlopen(trusted->c_str(), RTLD_NOW | RTLD_LOCAL);
        if (opened == nullptr)
            return ERROR_MOD_NOT_FOUND;
        ModuleTable &table = Table();
        std::lock_guard guard(table.lock);
        if (table.loaded.size() >= MODULES_MAX) {
            dlclose(opened);
            return ERROR_TOO_MANY_HANDLES;
        }
        HMODULE handle = table.nextHandle++;
        table.loaded[handle] = opened;
        *module = handle;
        return NO_ERROR;
    }
    return ERROR_MOD_NOT_FOUND;
}

APIRET QueryProcAddr(HMODULE module, ULONG ordinal, PCSZ procName, PFN *entry)
{
    if (entry == nullptr)
        return ERROR_INVALID_PARAMETER;
    // An entry by ordinal is exported under the name ORDINAL_<n>.
    std::string symbol;
    if (ordinal != 0)
        symbol = "ORDINAL_" + std::to_string(ordinal);
    else if (procName != nullptr && *procName != 0)
        symbol = procName;
    else
        return ERROR_INVALID_PARAMETER;
    ModuleTable &table = Table();
    std::lock_guard guard(table.lock);
    auto found = table.loaded.find(module);
    if (found == table.loaded.end())
        return ERROR_INVALID_HANDLE;
    void *address = dlsym(found->second, symbol.c_str());
    if (address == nullptr || !DefinedBy(found->second, address))
        return ERROR_PROC_NOT_FOUND;
    *entry = reinterpret_cast<PFN>(address);
    return NO_ERROR;
}

APIRET FreeModule(HMODULE module)
{
    void *opened = nullptr;
    {
        ModuleTable &table = Table();
        std::lock_guard guard(table.lock);
        auto found = table.loaded.find(module);
        if (found == table.loaded.end())
            return ERROR_INVALID_HANDLE;
        opened = found->second;
        table.loaded.erase(found);
    }
    dlclose(opened);
    return NO_ERROR;
}

} // namespace

APIRET DosLoadModule(PSZ failedName, ULONG failedNameSize, PCSZ moduleName, HMODULE *module)
{
    return wks::TracedCall<APIRET>(
        "DosLoadModule",
        [&] {
            APIRET result = LoadModule(moduleName, module);
            if (result != NO_ERROR && failedName != nullptr && failedNameSize > 0) {
                size_t length = moduleName != nullptr ? strnlen(moduleName, failedNameSize - 1) : 0;
                if (length > 0)
                    std::memcpy(failedName, moduleName, length);
                failedName[length] = 0;
            }
            return result;
        },
        [&] { return std::string(moduleName != nullptr ? moduleName : "null"); });
}

APIRET DosQueryProcAddr(HMODULE module, ULONG ordinal, PCSZ procName, PFN *entry)
{
    return wks::TracedCall<APIRET>(
        "DosQueryProcAddr", [&] { return QueryProcAddr(module, ordinal, procName, entry); },
        [&] { return std::to_string(module) + "," + std::to_string(ordinal) + "," +
                     (procName != nullptr ? procName : "null"); });
}

APIRET DosFreeModule(HMODULE module)
{
    return wks::TracedCall<APIRET>(
        "DosFreeModule", [&] { return FreeModule(module); },
        [&] { return std::to_string(module); });
}
