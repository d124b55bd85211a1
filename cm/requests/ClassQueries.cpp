// QueryClasses (119): receives a QueryParms record (its flags, and with
// QUERY_CLASS its class list), sums over the machines that reported the
// slots of each class they run and the slots free now, and answers the
// four lists and the ending integer in one record.
#include "requests/ClassQueries.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "core/cm.h"
#include "log/Debug.h"
#include "records/CmdParms.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "thread/LockTrace.h"
#include "trans/BodiesQuery.h"
#include "xdr/WqStream.h"

namespace {

const char* const kFn = "QueryClassesInboundTransaction::do_command";

bool state_is(const String& state, const char* word) {
    return strncasecmp(state.c_str(), word, strlen(word)) == 0;
}

}  // namespace

void QueryClassesInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query classes command\n");
    wq::QueryRequestBody body(0);
    QueryParms* q = nullptr;
    if (wq::decode_body(*stream_, body)) {
        q = dynamic_cast<QueryParms*>(body.parms);
        if (q) q->get_ref("query");
    }
    wq::free_body(body);
    if (q) {
        initialize_for_usercommand(q);
        class_list = q->classes;
        command_word = static_cast<unsigned>(q->flags);
        cm::thecm->send_status(&QueryClassesInboundTransaction::add_machine, this);
        q->rel_ref("query");
    }
    answer_.ending = (!userName().empty() && requester_is_admin()) ? 1 : 0;
    stream_->encode();
    stream_->set_route_flag(wq::kQueryClassesRouteFlag);
    const char* failed = nullptr;
    status_ = wq::encode_body(*stream_, answer_, &failed);
    if (!status_) dprintfx(D_ALWAYS, "QueryClasses: failed to send %s\n", failed ? failed : "the answer");
    stream_->set_route_flag(0);
}

int QueryClassesInboundTransaction::add_machine(cmMachine* m, void* self) {
    static_cast<QueryClassesInboundTransaction*>(self)->AddMachineClasses(m);
    return 1;
}

void QueryClassesInboundTransaction::AddMachineClasses(cmMachine* m) {
    const String& state = m->startd_state();
    if (state_is(state, "Down") || m->run_policy.classes.empty()) return;
    const bool unavailable = state_is(state, "Drain") || state_is(state, "Suspend") || state_is(state, "Flush");
    const long long limit = m->run_policy.max_starters < 0 ? INT_MAX : m->run_policy.max_starters;
    long long in_use = 0;
    for (const cmMachine::RunClassPolicy& p : m->run_policy.classes)
        if (RunClassRec* r = m->find_runclass(p.name.c_str())) in_use += r->count.getReal();
    const bool full = in_use >= limit;
    const long long starters_free = limit - in_use > 0 ? limit - in_use : 0;
    cmModel& model = cmModel::current();
    for (const cmMachine::RunClassPolicy& p : m->run_policy.classes) {
        if ((command_word & QueryParms::QUERY_CLASS) != 0) {
            bool listed = false;
            for (int i = 0; i < class_list.size() && !listed; ++i) listed = class_list[i] == p.name;
            if (!listed) continue;
        }
        const long long slots = p.max_starters;
        RunClassRec* run = m->find_runclass(p.name.c_str());
        const long long used = run ? run->count.getReal() : 0;
        int flags = limit < slots ? wq::CLASS_FREE_BY_MAX_STARTERS | wq::CLASS_MAX_BY_MAX_STARTERS : 0;
        const long long maximum = slots < limit ? slots : limit;
        long long free = 0;
        if (full) {
            flags |= wq::CLASS_FREE_BY_MAX_STARTERS;
        } else if (!unavailable && (p.flags & cmMachine::kZeroMax) == 0) {
            const long long class_free = slots - used > 0 ? slots - used : 0;
            free = class_free < starters_free ? class_free : starters_free;
            if (starters_free < class_free || starters_free == 0) flags |= wq::CLASS_FREE_BY_MAX_STARTERS;
        }
        TracedLock::read(model.classpath.lock(), kFn, "classpath");
        if (ClassRec* c = model.classpath.do_find(p.name.c_str())) {
            const int running = c->steps_running.getReal();
            if (c->maxjobs == 0 || (c->maxjobs > 0 && running >= c->maxjobs)) {
                flags |= wq::CLASS_FREE_BY_MAXJOBS;
                free = 0;
                dprintfx(D_ALWAYS, "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n",
                         p.name.c_str(), running, c->maxjobs);
            }
        }
        TracedLock::release(model.classpath.lock(), kFn, "classpath");
        size_t at = 0;
        while (at < answer_.names.size() && !(answer_.names[at] == p.name)) ++at;
        if (at == answer_.names.size()) {
            answer_.names.push_back(p.name);
            answer_.maximum.push_back(0);
            answer_.free.push_back(0);
            answer_.constraints.push_back(0);
            dprintfx(D_FULLDEBUG, "QueryClasses: %s added to class_names\n", p.name.c_str());
        }
        auto add = [](int& to, long long by) {
            const long long v = static_cast<long long>(to) + by;
            to = v > INT_MAX ? INT_MAX : static_cast<int>(v);
        };
        add(answer_.free[at], free);
        add(answer_.maximum[at], maximum);
        answer_.constraints[at] |= flags;
    }
}
