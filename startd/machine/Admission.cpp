// The admission decision of a listed step (Admission.h).
#include "machine/Admission.h"

#include "config/Expr.h"
#include "config/ExprContexts.h"
#include "config/SettingSource.h"
#include "records/Node.h"
#include "records/Step.h"

namespace startd {

// The order of the tests decides which reason is reported when several apply: a drained class on a
// machine that allows no starts gives kRejectNotAvailable.
int admission_decision(const AdmissionFacts& f) {
    if (!f.startsAllowed) return kRejectNotAvailable;
    if (!f.classKnown || f.classDrained) return kRejectClass;
    // The counts already include this step, hence > and not >=. With a limit of 4, a count of 4
    // means that this step takes the last starter and passes, while 5 is refused. The class limit
    // below works the same way.
    if (f.maxStarters >= 0 && f.inUse > f.maxStarters) return kRejectMaxStarters;
    if (f.classMax >= 0 && f.classInUse > f.classMax) return kRejectClass;
    if (f.terminated) return kRejectTerminated;
    if (f.mode == Step::PVM) return kRejectPvm;
    if (f.mode == Step::NQS) return kRejectNqs;
    if (f.checkpoint != 2) return kRejectCheckpoint;
    // Both 0 (false) and -1 (not evaluable) refuse the step.
    if (f.startMatch != 1) return kRejectStartFalse;
    return kAdmitted;
}

bool is_parallel_step(Step& step) {
    if (step.mode() == Step::PARALLEL || step.nodeCount() > 1) return true;
    // Reached with at most one node, since a higher count has already returned true. A null node
    // is skipped.
    for (int i = 0; i < step.nodeCount(); ++i) {
        Node* n = step.nodes()[i];
        if (n && (n->maxInstances() > 1 || n->minInstances() > 1 || n->initiatorCount(1) > 1)) return true;
    }
    return false;
}

int start_match(const SettingSource* settings, std::shared_ptr<const ExprMacros> macros, WqMachine* machine,
                Step* step) {
    const String text = settings ? settings->getString(wq::setting::START) : String();
    // The parentheses keep a setting with several operators together as one value. An empty text
    // becomes "START = (T)".
    const String statement = String::format("START = (%s)", text.empty() ? "T" : text.c_str());
    Expr* e = scan(statement.c_str(), nullptr, macros);
    if (!e) return -1;
    int result = 0;
    const int rc = evaluate_bool(e, &result, machine, step);
    // Freed before the result code is tested, so a failed evaluation releases the expression too.
    free_expr(e);
    if (rc != 0) return -1;
    return result != 0 ? 1 : 0;
}

// `release` is formatted with %s in the PVM, NQS, checkpoint and parallel messages, so it must not
// be null for those reasons.
String admission_log_line(int reason, const String& stepId, const char* release) {
    const char* id = stepId.c_str();
    switch (reason) {
        case kRejectTerminated:
            return String::format("The job step %s was already terminated, exiting from jobStarts()", id);
        case kRejectPvm:
            return String::format("The job step %s is a PVM job. Version %s of Waveqor for Linux does not support PVM.",
                                  id, release);
        case kRejectNqs:
            return String::format(
                "The job step %s is an NQS job. Version %s of Waveqor for Linux does not support NQS.", id, release);
        case kRejectCheckpoint:
            return String::format(
                "The job step %s is a checkpointing job. Version %s of Waveqor for Linux does not "
                "support checkpointing.",
                id, release);
        case kRejectParallel:
            return String::format(
                "The job step %s is a parallel job. Version %s of Waveqor for Linux does not run "
                "parallel job steps.",
                id, release);
        case kRejectStartFalse:
            return String::format(
                "The START expression of this machine is false for job step %s, or cannot be "
                "evaluated.",
                id);
        default:
            return String();
    }
}

}  // namespace startd
