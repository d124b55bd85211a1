// A test client of the library's query and command calls, run as the
// user a test chooses:
//   cm_control_client steps
//       one line per step the central manager holds:
//       step <id> state=<n> prio=<user priority> flags=<hex>
//   cm_control_client hold <type> <step>      the Hold record as the
//   cm_control_client relayhold <type> <step> (claiming to be a relay)
//   cm_control_client favorjob <type> <step>  library sends it, without
//       the command's own checks; prints result=<1 sent, -1 refused, 0 not>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/WqCommand.h"
#include "api/WqQuery.h"
#include "model/Context.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Step.h"
#include "records/StepVars.h"

namespace {

int steps() {
    WqQuery* q = wq_query(WQ_QUERY_JOBS);
    if (!q || wq_set_request(q, QUERY_ALL, nullptr, 0) != 0) return 2;
    int count = 0, error = 0;
    for (Context* o = wq_get_objs(q, WQ_CM, nullptr, &count, &error); o; o = wq_next_obj(q)) {
        auto* j = dynamic_cast<Job*>(o);
        if (!j) continue;
        for (int i = 0; i < j->stepCount(); ++i)
            if (Step* s = j->step(i))
                std::printf("step %s state=%d prio=%d flags=%x\n", s->id().c_str(), s->state(),
                            s->stepVars().userPriority, s->flags());
    }
    std::printf("count=%d error=%d\n", count, error);
    wq_deallocate(q);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "steps") == 0) return steps();
    if (argc < 4) return 2;
    const int type = std::atoi(argv[2]);
    Vector<String> none, list;
    list.insert(String(argv[3]));
    int result = 0;
    if (std::strcmp(argv[1], "hold") == 0 || std::strcmp(argv[1], "relayhold") == 0) {
        WqHoldCommand c("cm_control_client");
        auto* p = new WqHoldParms;
        p->get_ref(nullptr);
        if (p->setWqHoldParms(type, none, none, list, none) != 0) return 2;
        // A schedule daemon's relay claims origin 2.
        if (argv[1][0] == 'r') p->origin = 2;
        result = c.sendTransaction(p, WQ_CM, nullptr);
        p->rel_ref(nullptr);
    } else if (std::strcmp(argv[1], "favorjob") == 0) {
        WqFavorjobCommand c("cm_control_client");
        auto* p = new WqFavorjobParms;
        p->get_ref(nullptr);
        if (p->setWqFavorjobParms(type, list, none) != 0) return 2;
        result = c.sendTransaction(p, WQ_CM, nullptr);
        p->rel_ref(nullptr);
    } else {
        return 2;
    }
    std::printf("result=%d\n", result);
    return 0;
}
