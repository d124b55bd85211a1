// Requests about the central manager as a whole: the names of the schedule
// daemons that are up (GetActiveSchedds 14: string elements, then the
// ending integer) and machines declared down by name (CleanMach 21: one
// element, a list of names; no answer). The clean request has no writer in
// this system; any validated machine may send it, as the table says. A
// negotiation cycle on request (RunScheduler 134), for an administrator.
#include <vector>

#include "core/StepCommands.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "model/Context.h"
#include "model/Element.h"
#include "records/Machine.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

// ---- the schedule daemons that are up ---------------------------------------------

// Called under the machine's lock (shared): only the name is copied here;
// it is written once every lock is released, so that a client that reads
// slowly holds up no machine's reports.
int GetActiveScheddsInboundTransaction::send_schedd_list(cmMachine* m, void* arg) {
    auto* t = static_cast<GetActiveScheddsInboundTransaction*>(arg);
    if (m->schedd_state != 0) return 1;
    t->names_.push_back(m->name());
    return 1;
}

void GetActiveScheddsInboundTransaction::do_command() {
    stream_->encode();
    names_.clear();
    cm::thecm->send_status(&GetActiveScheddsInboundTransaction::send_schedd_list, this);
    for (const String& name : names_) {
        Element* e = Element::allocate_string(name);
        const bool ok = stream_->route(e);
        e->deallocate();
        if (!ok) {
            dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", name.c_str());
            break;
        }
    }
    names_.clear();
    send_ending_integer();
}

// ---- machines declared down ------------------------------------------------------------

namespace {

bool schedd_is_up(cmMachine* m) {
    if (!m) return false;
    m->machine_lock().pr();
    const bool up = m->has(MACH_SCHEDD_UP);
    m->machine_lock().v();
    return up;
}

}  // namespace

CleanMachCommand::~CleanMachCommand() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

void CleanMachCommand::do_command() {
    const char* fn = "CleanMachCommand";
    dprintfx(D_ALWAYS, "Got CleanMach command\n");
    wq::CleanMachBody body;
    status_ = wq::decode_body(*stream_, body) ? 1 : 0;
    if (!status_ || !body.machines) {
        dprintfx(D_ALWAYS, "CleanMachCommand: routing error\n");
        wq::free_body(body);
        status_ = 0;
        return;
    }
    Vector<String> names;
    body.machines->to_vector(names);
    wq::free_body(body);
    dprintfx(D_FULLDEBUG, "CleanMachCommand: number of machines to check = %d\n", names.size());

    cm* d = cm::thecm;
    TracedLock::write(d->update_queues, fn, "Update Queues");
    std::vector<cmStep*> report;
    for (int i = 0; i < names.size(); ++i) {
        auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(names[i].c_str()));
        if (!m) {
            dprintfx(D_ALWAYS, "Machine %s not found\n", names[i].c_str());
            continue;
        }
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
        m->machine_lock().p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
        dprintfx(D_ALWAYS, "CleanMachCommand: checking machine =%s with %d steps running\n", m->name().c_str(),
                 m->resident_steps.count());
        std::vector<cmStep*> here;
        if (m->has(MACH_STARTD_UP)) {
            m->resident_steps.for_each([&](cmStep* s) {
                here.push_back(s);
                auto& down = s->extra().down_machines;
                down.push_back(m->name());
                if (down.size() == 1) {
                    report.push_back(s);
                    dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().c_str(), s->mode());
                }
            });
        }
        m->machine_down();
        m->machine_lock().v();
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
        // Whether a step's schedule daemon is up is read under that
        // machine's lock, never while holding this one's.
        bool schedd_up = false;
        for (cmStep* s : here) schedd_up = schedd_up || schedd_is_up(s->schedd_machine);
        if (schedd_up) {
            m->machine_lock().p();
            m->set(MACH_VERIFY_REQUESTED);
            m->machine_lock().v();
        }
    }
    for (cmStep* s : report) {
        cmMachine* sm = s->schedd_machine;
        if (schedd_is_up(sm) && d->queue_machine_down(s))
            dprintfx(D_ALWAYS, "Queued MachineDownCommand for step %s to %s\n", s->id().c_str(), sm->name().c_str());
        s->extra().down_machines.clear();
    }
    TracedLock::release(d->update_queues, fn, "Update Queues");
}

// ---- a negotiation cycle now ---------------------------------------------------------

void RunSchedulerInboundTransaction::do_command() {
    static const char fn[] = "virtual void RunSchedulerInboundTransaction::do_command()";
    cm* d = cm::thecm;
    wq::RunSchedulerBody body;
    const char* failed = nullptr;
    if (!wq::decode_body(*stream_, body, &failed)) {
        dprintfx(D_ALWAYS, "%s: Cannot read the record (%s).\n", fn, failed ? failed : "?");
        wq::free_body(body);
        status_ = 0;
        return;
    }
    auto* parms = dynamic_cast<CmdParms*>(body.parms);
    int answer = 0;
    bool accepted = false;
    if (!parms || !initialize_for_usercommand(parms)) {
        // Nothing is asked for; the answer stays 0.
        dprintfx(D_ALWAYS, "%s: Error found processing RunSchedulerCommand.\n", fn);
    } else if (!requester_is_admin()) {
        dprintfx(D_ALWAYS, "%s: %s has no permissions to issue RunScheduler command\n", fn, userName().c_str());
        answer = -7;
    } else if (d->settings().Max_CM_cycle_delay != 0) {
        dprintfx(D_ALWAYS, "%s: Negotiator interval must be zero to issue RunScheduler command\n", fn);
        answer = -4;
    } else {
        accepted = true;
    }
    wq::free_body(body);
    stream_->encode();
    wq::AckBody ack(answer);
    status_ = wq::encode_body(*stream_, ack) ? 1 : 0;
    if (!status_) dprintfx(D_ALWAYS, "%s: Cannot send the answer %d.\n", fn, answer);
    if (!accepted) return;
    dprintfx(D_NEGOTIATE, "%s: Posting event to do negotiation.\n", fn);
    d->post_negotiation_event();
}
