// The external scheduler's start order (Start, code 84): a site's program,
// run by an administrator while SCHEDULER_TYPE is API, names an idle step
// and the machine of each of its tasks (and, in the extended form, the
// adapter usage of each task); the central manager checks the machines and
// the request's shape, charges the machines through the placement core's
// commit and starts the step as a cycle would. A preempted step is
// restarted where it was. The answer is one integer: 0, or a negative code
// (ExternalStart::Code).
//
// Who may ask: an administrator, by the connection's authenticated user
// (the command table admits any user; the handler refuses the rest).
#pragma once

#include <string>
#include <vector>

#include "base/String.h"
#include "core/StepCommands.h"
#include "xdr/Vector.h"

class cmMachine;
class cmStep;
class StartParms;

namespace ext_start {

// The answers of the Start command.
enum Code {
    OK = 0,
    PROTOCOL_MISMATCH = -1,
    NO_STEP = -5,
    BAD_REQUEST = -6,
    NOT_ADMINISTRATOR = -7,
    BAD_STATE = -9,
    NO_MACHINE = -10,
    NO_INITIATOR = -11,
    NOT_MET = -12,
    BAD_SHAPE = -13,
    INTERNAL_SCHEDULER = -14,
    OUT_OF_ORDER = -15,
    NO_ADAPTER = -21,
    PROTOCOL_COUNT = -22,
    IP_AND_US = -23,
    UNKNOWN_PROTOCOL = -24,
    EXCLUSIVE_PROTOCOL = -25,
    BAD_SUBSYSTEM = -26,
};

// One node of the step as the shape check sees it.
struct NodeShape {
    int min_instances = 1;
    int max_instances = 1;
    int tasks = 1;  // per instance
};

// The request's shape against the step's: the machine list (one name per
// task) fits the task and instance counts, one machine per instance with
// its tasks together (or runs of the blocking factor), and the adapter
// lists are parallel and consistent (one protocol per window for every
// task, one subsystem per protocol family, the exclusive families alone,
// subsystems US or IP). `blocking` 0 none, 1 unlimited, else by `factor`.
// 0 or a Code; `why` gets the log line of a refusal.
int verify_shape(const std::vector<NodeShape>& nodes, int blocking, int factor,
                 const std::vector<std::string>& machines, const std::vector<std::string>& devices,
                 const std::vector<std::string>& protocols, const std::vector<std::string>& subsystems, size_t windows,
                 size_t memory, std::string* why);

// The code's name for a log line or a program's message.
const char* code_name(int code);

}  // namespace ext_start

class StartCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    void do_command() override;

    // The machine may take one more task of the step: it is on the server
    // path, its run class of the step's class has a free initiator, the
    // step's requirements hold there (not for a step with a host list), and
    // its starters are not all in use. The caller holds the machine's lock.
    // 0 (the machine appended to `chosen`), NO_MACHINE, NO_INITIATOR or
    // NOT_MET.
    static int check_mach(cmStep* step, cmMachine* machine, std::vector<cmMachine*>* chosen);
    // Verifies the request against the step and the machines (adapters
    // named on the machine of the task that names them, the scheduler's
    // adapter test), charges the machines, records the adapter usages and
    // starts the step. Nothing stays charged when it answers a refusal.
    // The caller holds "Update Queues" and the step's write lock.
    static int start_step_ext(cmStep* step, const std::vector<cmMachine*>& chosen, StartParms& req);
    // A Preempted step restarted on the machines it holds: its preempted
    // initiators given back, off the system-preempted queue, Resume Pending,
    // its adapters tested and its machines charged again. 0, NO_STEP (not
    // on that queue), NOT_MET (an adapter no longer serves it) or
    // PROTOCOL_MISMATCH (a machine lost the step's run class); on a refusal
    // the step is Preempted on the queue again and nothing stays charged.
    // The caller holds "Update Queues" and the step's write lock, and sends
    // the ResumeJob order on 0.
    static int reassign_step(cmStep* step);
    static void decrement_preempted_initiators(cmStep* step);

private:
    int run(StartParms* req);
};
