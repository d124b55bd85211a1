// The start daemon's admission of a step that its start order listed: the
// reasons it may refuse it, checked in a fixed order, before a starter is
// launched. The decision itself is a pure function of what the table, the
// machine and the step say, so that every reason can be tested alone.
#pragma once

#include <memory>

#include "base/String.h"

class ExprMacros;
class SettingSource;
class Step;
class WqMachine;

namespace startd {

// Reject reasons of the admission (0: admitted).
enum AdmitReason : int {
    kAdmitted = 0,
    kRejectNotAvailable = 2,  // Suspend, Flush or Drain
    kRejectTerminated = 3,    // the step ended before it started
    kRejectClass = 4,         // no such class here, the class is drained or has no free starter
    kRejectStartFalse = 5,    // START is false for the step or cannot be evaluated
    kRejectMaxStarters = 6,   // the machine's starters are all in use
    kRejectPvm = 16,          // PVM steps are not run by this edition
    kRejectNqs = 17,          // NQS steps neither
    kRejectCheckpoint = 20,   // nor checkpointable ones
    kRejectParallel = 21      // (no longer given: the starter runs parallel steps)
};

// What the decision reads. The counts include the step being admitted.
struct AdmissionFacts {
    bool startsAllowed = true;  // no Suspend, Flush or Drain
    bool classKnown = true;     // the machine runs the step's class
    bool classDrained = false;
    int classInUse = 0;    // starters of the step's class in use
    int classMax = -1;     // the class's starters here (negative: no limit)
    int inUse = 0;         // starters in use on the machine
    int maxStarters = -1;  // the machine's starters (negative: no limit)
    bool terminated = false;
    int mode = 0;           // Step::Mode
    int checkpoint = 2;     // StepVars checkpoint kind (2: not checkpointable)
    bool parallel = false;  // more than one node or task
    int startMatch = 1;     // START for the step: 1 true, 0 false, -1 not evaluable
};

// The first reason that refuses the step, or kAdmitted. START is read last:
// it is the only check that costs an evaluation.
int admission_decision(const AdmissionFacts& f);

// Whether the step needs a parallel manager: a parallel step, more than one
// node, or a node of more than one instance or task.
bool is_parallel_step(Step& step);

// The machine's START expression for the step: 1 true, 0 false, -1 when it
// does not parse or cannot be evaluated. An unwritten START is true.
int start_match(const SettingSource* settings, std::shared_ptr<const ExprMacros> macros, WqMachine* machine,
                Step* step);

// The log line of a refusal for the step `stepId` (empty for the reasons
// whose refusal is logged where it is found).
String admission_log_line(int reason, const String& stepId, const char* release);

}  // namespace startd
