// Requests about the central manager as a whole: the names of the schedule
// daemons that are up (GetActiveSchedds 14: string elements, then the
// ending integer).
#include "StepCommands.h"
#include "cm.h"
#include "cmMachine.h"
#include "util/Debug.h"
#include "util/Element.h"
#include "util/WqStream.h"

// ---- the schedule daemons that are up ---------------------------------------------

int GetActiveScheddsInboundTransaction::send_schedd_list(cmMachine* m, void* arg) {
    auto* t = static_cast<GetActiveScheddsInboundTransaction*>(arg);
    if (m->schedd_state != 0) return 1;
    Element* e = Element::allocate_string(m->name());
    const bool ok = t->stream_->route(e);
    e->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", m->name().c_str());
        return 0;
    }
    return 1;
}

void GetActiveScheddsInboundTransaction::do_command() {
    stream_->encode();
    cm::thecm->send_status(&GetActiveScheddsInboundTransaction::send_schedd_list, this);
    send_ending_integer();
}
