// A second process for the named mutex tests. Usage: os2t_mutex_holder MODE NAME
//   own    create or open NAME, request it without limit, print "owned <rc>", hold it until
//          standard input ends, then release it and print "released <rc>"
//   try    create or open NAME, request it without waiting, print "<rc>" and end
//   create create NAME, print "<rc>", and keep it open until standard input ends
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/doscalls.h"

namespace {

APIRET CreateOrOpen(const char *name, HMTX *mutex)
{
    APIRET result = DosCreateMutexSem(name, mutex, 0, FALSE);
    if (result == ERROR_DUPLICATE_NAME)
        result = DosOpenMutexSem(name, mutex);
    return result;
}

void WaitForEndOfInput()
{
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const char *mode = argv[1];
    const char *name = argv[2];
    HMTX mutex = 0;
    if (std::strcmp(mode, "create") == 0) {
        std::printf("%u\n", static_cast<unsigned>(DosCreateMutexSem(name, &mutex, 0, FALSE)));
        std::fflush(stdout);
        WaitForEndOfInput();
        return 0;
    }
    if (APIRET result = CreateOrOpen(name, &mutex); result != NO_ERROR) {
        std::printf("open %u\n", static_cast<unsigned>(result));
        return 1;
    }
    if (std::strcmp(mode, "try") == 0) {
        std::printf("%u\n", static_cast<unsigned>(DosRequestMutexSem(mutex, SEM_IMMEDIATE_RETURN)));
        return 0;
    }
    if (std::strcmp(mode, "own") == 0) {
        std::printf("owned %u\n", static_cast<unsigned>(DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT)));
        std::fflush(stdout);
        WaitForEndOfInput();
        std::printf("released %u\n", static_cast<unsigned>(DosReleaseMutexSem(mutex)));
        DosCloseMutexSem(mutex);
        return 0;
    }
    return 2;
}
