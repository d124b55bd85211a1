// The preparation of a step's start (StartPreparation.h).
#include "traffic/StartPreparation.h"

#include <errno.h>

#include "config/SettingKeys.h"
#include "config/SettingSource.h"
#include "log/Debug.h"
#include "proc/Process.h"
#include "records/Adapter.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/Step.h"

namespace schedd {

// Tables come out in the order in which their adapter and protocol pair is first met. Usages (a0,
// p, window 3), (a0, q, window 1) and (a0, p, window 5) give two tables: a0/p with windows 3 and
// 5, and a0/q with window 1.
std::vector<SwitchTable> build_switch_tables(Step& step) {
    std::vector<SwitchTable> tables;
    for (int n = 0; n < step.nodes().size(); ++n) {
        Node* node = step.nodes()[n];
        UiLink* c = nullptr;
        for (WqMachine* m = node->machines().next(c); m; m = node->machines().next(c)) {
            // The usage hangs on the list link and not on the machine, so it is read through the
            // cursor before next() moves that on.
            NodeMachineUsage* u = MachineUsageList::attribute(c);
            if (!u) continue;
            for (int a = 0; a < u->adapters().size(); ++a) {
                const WqAdapterUsage* au = u->adapters()[a];
                // A negative window means none was given; window 0 is a real one and is kept.
                if (!au || au->window < 0) continue;
                // Looked up afresh for each usage: push_back may move the tables, so a pointer
                // kept from an earlier round could dangle.
                SwitchTable* t = nullptr;
                for (SwitchTable& e : tables)
                    if (e.adapter == au->adapter_name && e.protocol == au->protocol) t = &e;
                if (!t) {
                    tables.push_back(SwitchTable{au->adapter_name, au->protocol, {}});
                    t = &tables.back();
                }
                t->entries.push_back({m->name(), au->instance, au->window});
            }
        }
    }
    return tables;
}

void display_switch_tables(const String& stepId, const std::vector<SwitchTable>& tables) {
    if (tables.empty()) {
        dprintfx(D_FULLDEBUG, "JOB_START: Step %s has no switch table.\n", stepId.c_str());
        return;
    }
    for (const SwitchTable& t : tables) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s switch table of adapter %s, protocol %s:\n", stepId.c_str(),
                 t.adapter.c_str(), t.protocol.c_str());
        for (const SwitchTable::Entry& e : t.entries)
            dprintfx(D_ALWAYS, "JOB_START:     machine %s instance %d window %d\n", e.machine.c_str(), e.instance,
                     e.window);
    }
}

int renew_tokens(const String& program, const String& owner, const String& stepId) {
    if (program.empty()) return 0;
    // A relative path would depend on the daemon's working directory, so it is refused before a
    // process is made.
    if (program[0] != '/') {
        dprintfx(D_ALWAYS, "JOB_START: TOKEN_RENEWAL_PROGRAM %s is not an absolute path; not run for step %s.\n",
                 program.c_str(), stepId.c_str());
        return -1;
    }
    SpawnOptions opts;
    opts.path = program;
    // The program's own path comes first, as argv[0]. An empty owner still takes its place, so the
    // step's identifier stays the second argument.
    opts.argv = {program, owner, stepId};
    opts.processGroup = 1;
    opts.noHooks = true;
    // Its end is not waited for (the start order is answered under the
    // step's lock); a deleted Process is still reaped.
    auto* p = new Process();
    int pid = -1;
    if (p->spawn(opts) == 0) {
        pid = static_cast<int>(p->pid());
        dprintfx(D_SCHEDD, "JOB_START: Token renewal program %s started for %s, step %s (pid %d).\n", program.c_str(),
                 owner.c_str(), stepId.c_str(), pid);
    } else {
        dprintfx(D_ALWAYS, "JOB_START: Token renewal program %s cannot be run for step %s: errno %d.\n",
                 program.c_str(), stepId.c_str(), errno);
    }
    delete p;
    return pid;
}

// One of the two programs is enough, and missing settings count as none.
bool user_env_programs(const SettingSource* settings) {
    if (!settings) return false;
    return !settings->getString(wq::setting::JOB_USER_PROLOG).empty() ||
           !settings->getString(wq::setting::JOB_USER_EPILOG).empty();
}

void prepare_step_start(Step& own, Step& assigned, const SettingSource* settings) {
    // The windows are those of the order's copy of the step, but the log names the daemon's own
    // step.
    display_switch_tables(own.id(), build_switch_tables(assigned));
    const String program = settings ? settings->getString(wq::setting::TOKEN_RENEWAL_PROGRAM) : String();
    if (!program.empty()) {
        Credential* cred = own.job() ? own.job()->credential() : nullptr;
        // The result is not looked at: a renewal program that cannot be run is logged and does not
        // hold up the start.
        renew_tokens(program, cred ? cred->uname() : String(), own.id());
    }
    // The flag is written both ways, so a step that is started again after the settings changed
    // does not keep the old answer.
    if (user_env_programs(settings))
        own.setFlag(STEP_USER_ENV_CONFIGURED);
    else
        own.clearFlag(STEP_USER_ENV_CONFIGURED);
}

}  // namespace schedd
