/*
 * Flushes C stdio streams, then exits 0 via _exit, skipping destructors.
 */
#include "platform/ProgramEnd.h"

#include <cstdio>
#include <unistd.h>

namespace platform {

void ProcessEnd::endNow()
{
    std::fflush(nullptr);
    ::_exit(0);
}

} // namespace platform
