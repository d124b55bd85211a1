// A test's checkpoint command: the library call with the step, the type and
// the wait given, and what came of it on standard output.
//
//   wqckptcall STEP TYPE SECONDS
#include <cstdio>
#include <cstdlib>

#include "api/WqCkpt.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: wqckptcall STEP TYPE SECONDS\n");
        return 2;
    }
    WqCkptResult r;
    const int rc = wq_ckpt(argv[1], std::atoi(argv[2]), std::atoi(argv[3]), &r);
    std::printf("ckpt rc=%d event=%d return_code=%d start=%d end=%d\n", rc, r.event, r.returnCode, r.startTime,
                r.endTime);
    std::printf("message: %s\n", r.message.c_str());
    return 0;
}
