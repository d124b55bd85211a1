// A test client of the library's job query, asking the schedule daemon of
// this machine: one line per job and per step it returned.
//   traffic_query_client all | step <step-id> | user <name>
//   job <id> steps=<n> / step <id> state=<n> / count=<n> error=<e>
#include <cstdio>
#include <cstring>

#include "api/WqQuery.h"
#include "model/Context.h"
#include "records/Job.h"
#include "records/Step.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int flags = QUERY_ALL;
    if (std::strcmp(argv[1], "step") == 0) flags = QUERY_STEPID;
    if (std::strcmp(argv[1], "user") == 0) flags = QUERY_USER;
    char* words[] = {argc > 2 ? argv[2] : nullptr, nullptr};
    WqQuery* q = wq_query(WQ_QUERY_JOBS);
    if (!q || wq_set_request(q, flags, flags == QUERY_ALL ? nullptr : words, 0) != 0) return 2;
    int count = 0, error = 0;
    for (Context* o = wq_get_objs(q, WQ_SCHEDD, nullptr, &count, &error); o; o = wq_next_obj(q)) {
        auto* j = dynamic_cast<Job*>(o);
        if (!j) continue;
        std::printf("job %s steps=%d\n", j->id().c_str(), j->stepCount());
        for (int i = 0; i < j->stepCount(); ++i)
            if (Step* s = j->step(i)) std::printf("step %s state=%d\n", s->id().c_str(), s->state());
    }
    std::printf("count=%d error=%d\n", count, error);
    wq_deallocate(q);
    return 0;
}
