/*
 * The variable set here survives the exec, so the restarted program returns at the check.
 */
#include "OmpWaiting.h"

#include <cstdlib>
#include <unistd.h>

void OmpWaiting::startWithShortWaits(char** argv) {
    if (std::getenv("GOMP_SPINCOUNT"))
        return;
    setenv("GOMP_SPINCOUNT", "30000", 1);
    execv("/proc/self/exe", argv);
}
