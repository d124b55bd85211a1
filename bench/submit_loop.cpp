// A submitter that stays up: submits the job command file `file` `count`
// times through the library's submit call (a new connection and
// authentication for each job, as wqsubmit makes), one after another, and
// writes each call's milliseconds, one a line, to `times`. Its exit status
// is the number of refused submissions (at most 100). bench_e2e runs eight
// of these as the jobs' owner to show the rate the schedule daemon accepts
// without a process start per job.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "api/WqError.h"
#include "api/WqSubmit.h"
#include "common/CmdFrame.h"
#include "records/Job.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s file count times\n", argv[0]);
        return 100;
    }
    cmd_init("wqsubmit", kCmdOut | kCmdErr);
    const int count = std::atoi(argv[2]);
    FILE* times = std::fopen(argv[3], "w");
    if (times == nullptr) return 100;
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        JobManagement* mgmt = nullptr;
        Job* job = nullptr;
        WqError* error = nullptr;
        const int rc = wq_submit_xtnd(argv[1], &mgmt, &job, nullptr, nullptr, 10, nullptr, &error, 1);
        if (rc != 0 || job == nullptr) ++refused;
        if (job != nullptr) job->rel_ref("wq_submit_xtnd");
        delete mgmt;
        delete error;
        std::fprintf(times, "%.3f\n",
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::fclose(times);
    return refused > 100 ? 100 : refused;
}
