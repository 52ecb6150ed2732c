// The program's entry: runs the refresh and hands its exit code to the system.
#include "driver/refresh.h"

#define EXIT_CODE_MAX 255   /* a process exit status holds 8 bits */

int main(int argc, char *argv[])
{
    ULONG exitCode = RefreshMain(argc, argv);

    /* A code above 255 would come out as its low 8 bits, possibly 0, which would report a
     * failed workstation query as success: such a code is given as 255. */
    if (exitCode > EXIT_CODE_MAX)
        exitCode = EXIT_CODE_MAX;
    return (int)exitCode;
}
