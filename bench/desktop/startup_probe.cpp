// Starts the real program and reports, once its window is shown, the peak memory so far; then
// ends at once. The driver measures the wall time from exec to that line.

#include "Program.h"

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    return runProgram(argc, argv, [](Form1 &) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("shown %ld\n", usage.ru_maxrss);
        std::fflush(stdout);
        ::_exit(0);
    });
}
