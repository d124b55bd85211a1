// The shape check of an external start order: whether the machine list
// fits the step's nodes and the adapter lists are consistent. Pure: it
// reads its arguments only, so that every rule is tested without a daemon.
//
// The adapter lists are parallel (entry k of each is usage k) and give the
// same number of usages for every task; a request whose lists differ in
// length, or do not divide evenly among the tasks, is refused before any
// list is read past its end, and a list of machines that is empty never
// divides anything.
#include <strings.h>

#include <set>

#include "base/String.h"
#include "orders/ExternalStart.h"

namespace ext_start {

namespace {

// Judges a request by a fixed series of rules and answers with the code of the first one broken.
// verify_shape compares the machine count with the step's task totals, then the grouping of the
// names as the blocking mode demands, and last the adapter lists; refuse stores the log text and
// passes the code through, so that each rule is a single return. family maps a protocol name to
// the slot under which verify_shape collects its subsystem. code_name stands apart and only puts a
// code into words. Nothing is kept between calls.
int refuse(int code, std::string* why, const std::string& text) {
    if (why) *why = text;
    return code;
}

// The protocol families, by name ignoring case; -1 for no family.
int family(const std::string& p) {
    // The position is the family number, and verify_shape uses 2 (MPI_XCPI) and 3 (PVM) literally
    // and sizes its table for four. A change of order or length here has to be made there too.
    static const char* const kNames[] = {"MPI", "XCPI", "MPI_XCPI", "PVM"};
    for (int i = 0; i < 4; ++i)
        if (strcasecmp(p.c_str(), kNames[i]) == 0) return i;
    return -1;
}

}  // namespace

// Returns string literals, so the caller frees nothing. A value outside the listed codes gives
// "unknown answer" rather than null.
const char* code_name(int code) {
    switch (code) {
        case OK:
            return "started";
        case PROTOCOL_MISMATCH:
            return "the protocols differ between tasks, or an adapter refused a usage";
        case NO_STEP:
            return "no such step";
        case BAD_REQUEST:
            return "the request was refused";
        case NOT_ADMINISTRATOR:
            return "the requester is not an administrator";
        case BAD_STATE:
            return "the step is not in a state that can be started";
        case NO_MACHINE:
            return "no such machine, or the machine is not available or busy";
        case NO_INITIATOR:
            return "the step's class has no free initiator on the machine";
        case NOT_MET:
            return "the step's requirements do not hold on the machine";
        case BAD_SHAPE:
            return "the machine list does not fit the step";
        case INTERNAL_SCHEDULER:
            return "the central manager does not run the external scheduler";
        case OUT_OF_ORDER:
            return "the entries of one machine are not consecutive";
        case NO_ADAPTER:
            return "an adapter is not on its machine";
        case PROTOCOL_COUNT:
            return "the adapter lists do not fit the machine list";
        case IP_AND_US:
            return "one protocol is given with both US and IP";
        case UNKNOWN_PROTOCOL:
            return "unknown protocol";
        case EXCLUSIVE_PROTOCOL:
            return "MPI_XCPI or PVM is combined with another protocol";
        case BAD_SUBSYSTEM:
            return "a subsystem other than US or IP";
        default:
            return "unknown answer";
    }
}

// Later rules lean on earlier ones: the machine count is known to be above zero before anything is
// divided by it, and the lists are known to be of equal length before they are read side by side.
// Keep that order when adding a rule. On success `why` gets a text as well, so the caller must go
// by the code and not by whether `why` is empty.
int verify_shape(const std::vector<NodeShape>& nodes, int blocking, int factor,
                 const std::vector<std::string>& machines, const std::vector<std::string>& devices,
                 const std::vector<std::string>& protocols, const std::vector<std::string>& subsystems, size_t windows,
                 size_t memory, std::string* why) {
    const char* fn = "StartCommand::verifyUsage";
    const long long m = static_cast<long long>(machines.size());
    long long min_tasks = 0, max_tasks = 0, min_instances = 0, max_instances = 0;
    for (const NodeShape& n : nodes) {
        // Widened before the multiplication, so the product is not computed in int. A node of 1 to
        // 2 instances with 2 tasks each and a node of one instance with 1 task give 3 to 5 tasks
        // and 2 to 3 instances.
        min_tasks += static_cast<long long>(n.min_instances) * n.tasks;
        max_tasks += static_cast<long long>(n.max_instances) * n.tasks;
        min_instances += n.min_instances;
        max_instances += n.max_instances;
    }
    // Zero machines is tested by itself, because a minimum of 0 tasks would otherwise let an empty
    // list through to the division below.
    if (m == 0 || m < min_tasks || m > max_tasks)
        return refuse(
            BAD_SHAPE, why,
            String::format("%s: %lld machine entries for %lld to %lld tasks", fn, m, min_tasks, max_tasks).c_str());

    if (blocking == 0) {
        std::set<std::string> seen;
        for (size_t i = 0; i < machines.size(); ++i) {
            // A name that differs from the one before it but was seen earlier means its entries
            // are split: A, A, B passes, while A, B, A is refused at the third entry.
            if (i > 0 && machines[i] != machines[i - 1] && seen.count(machines[i]))
                return refuse(OUT_OF_ORDER, why,
                              String::format("%s: Out of order node %s (follows %s)", fn, machines[i].c_str(),
                                             machines[i - 1].c_str())
                                  .c_str());
            seen.insert(machines[i]);
        }
        // Entries of one machine are now known to be together, so the number of different names
        // can be held against the instance counts. A, A, B counts as 2.
        const long long distinct = static_cast<long long>(seen.size());
        if (distinct < min_instances || distinct > max_instances)
            return refuse(BAD_SHAPE, why,
                          String::format("%s: Min node instances=%lld, Node list size=%lld, Max node instances=%lld",
                                         fn, min_instances, distinct, max_instances)
                              .c_str());
        size_t idx = 0;
        std::string previous;
        for (const NodeShape& n : nodes) {
            // Never 0, so that idx moves on after each instance.
            const size_t tasks = n.tasks > 0 ? static_cast<size_t>(n.tasks) : 1;
            // Hands out the list in node order, each node taking up to its maximum of instances
            // before the next one starts. With nodes of 2 instances of 2 tasks and 1 instance of 1
            // task, A, A, B, B, C is read as A, A then B, B then C.
            for (int inst = 0; inst < n.max_instances && idx < machines.size(); ++inst) {
                const std::string& first = machines[idx];
                // Two instances in a row may not share a machine. With 2 tasks per instance, A, A,
                // A, A is refused at the third entry, where the second instance would begin on A
                // again.
                if (!previous.empty() && first == previous)
                    return refuse(
                        BAD_SHAPE, why,
                        String::format("%s: Machine %s assigned to node after  %s", fn, first.c_str(), previous.c_str())
                            .c_str());
                for (size_t k = 1; k < tasks; ++k) {
                    // The bound is tested before the name is read, so a list that ends inside an
                    // instance is refused, with "(none)" in the log text.
                    if (idx + k >= machines.size() || machines[idx + k] != first)
                        return refuse(BAD_SHAPE, why,
                                      String::format("%s: Found Machine %s instead of %zu occurances of %s", fn,
                                                     idx + k < machines.size() ? machines[idx + k].c_str() : "(none)",
                                                     tasks, first.c_str())
                                          .c_str());
                }
                previous = first;
                idx += tasks;
            }
        }
    } else if (blocking != 1) {
        // A factor of 0 or less becomes 1, which keeps the loop advancing and leaves nothing to
        // compare within a run. Unlimited blocking (1) enters neither branch, so its names may
        // come in any grouping.
        const size_t run = factor > 0 ? static_cast<size_t>(factor) : 1;
        for (size_t idx = 0; idx < machines.size(); idx += run) {
            const std::string& first = machines[idx];
            // The last run may be short. With factor 3, A, A, A, B, B passes and A, A, B is
            // refused.
            for (size_t k = 1; k < run && idx + k < machines.size(); ++k)
                if (machines[idx + k] != first)
                    return refuse(BAD_SHAPE, why,
                                  String::format("%s: Found Machine %s instead of %zu occurances of %s", fn,
                                                 machines[idx + k].c_str(), run, first.c_str())
                                      .c_str());
        }
    }

    // The adapter lists: all five of one length, the same count for every task.
    if (devices.empty() && protocols.empty() && subsystems.empty() && windows == 0 && memory == 0) {
        if (why) *why = String::format("%s Node check OK.  No adapter resources being assigned.", fn).c_str();
        return OK;
    }
    // Past this test d is above zero, since all-empty lists have already returned and an empty
    // device list beside a filled one fails the comparison. With 3 machines, 6 devices pass and 5
    // are refused.
    const size_t d = devices.size();
    if (protocols.size() != d || subsystems.size() != d || windows != d || memory != d ||
        d % static_cast<size_t>(m) != 0)
        return refuse(PROTOCOL_COUNT, why,
                      String::format("%s: Devices = %zu, Protocols = %zu, Subsystems = %zu, Windows = %zu, Memory = "
                                     "%zu, Machines = %lld",
                                     fn, d, protocols.size(), subsystems.size(), windows, memory, m)
                          .c_str());
    // Usages per task, at least 1 here, so j % w and j / w below are defined.
    const size_t w = d / static_cast<size_t>(m);
    // The first w entries, those of task 0, are the pattern for the rest. With w = 2, entry 5 is
    // window 1 of task 2 and is compared with entry 1. The comparison is exact, so a difference in
    // case counts as a mismatch.
    for (size_t j = w; j < protocols.size(); ++j)
        if (protocols[j] != protocols[j % w])
            return refuse(PROTOCOL_MISMATCH, why,
                          String::format("Window %zu on task %zu has protocol %s but previous tasks had protocol %s",
                                         j % w, j / w, protocols[j].c_str(), protocols[j % w].c_str())
                              .c_str());
    // One slot per protocol family, holding the first subsystem given for it; a filled slot marks
    // the family as used.
    std::string entry[4];
    for (size_t j = 0; j < protocols.size(); ++j) {
        const int f = family(protocols[j]);
        if (f < 0)
            return refuse(UNKNOWN_PROTOCOL, why,
                          String::format("%s is an unknown protocol", protocols[j].c_str()).c_str());
        if (entry[f].empty()) {
            // The first entry of a family sets the subsystem that its later entries must repeat:
            // MPI with US followed by MPI with IP is answered IP_AND_US.
            entry[f] = subsystems[j];
        } else if (entry[f] != subsystems[j]) {
            return refuse(IP_AND_US, why,
                          String::format("The protocol for %s communication is specified as both IP and User",
                                         protocols[j].c_str())
                              .c_str());
        }
    }
    auto others_set = [&](int f) {
        for (int i = 0; i < 4; ++i)
            if (i != f && !entry[i].empty()) return true;
        return false;
    };
    // Only families 2 and 3 must stand alone; MPI and XCPI may appear together, each with its own
    // subsystem.
    if (!entry[2].empty() && others_set(2))
        return refuse(EXCLUSIVE_PROTOCOL, why, "MPI_XCPI cannot be specified with any other protocol");
    if (!entry[3].empty() && others_set(3))
        return refuse(EXCLUSIVE_PROTOCOL, why, "PVM cannot be specified with any other protocol");
    // Comes last, so an unrecognized subsystem mixed with another one inside a family has already
    // been answered IP_AND_US; here it is caught when the family uses it throughout.
    for (const std::string& e : entry)
        if (!e.empty() && strcasecmp(e.c_str(), "US") != 0 && strcasecmp(e.c_str(), "IP") != 0)
            return refuse(BAD_SUBSYSTEM, why, String::format("%s is an unrecognized protocol", e.c_str()).c_str());
    if (why) *why = String::format("%s successful", fn).c_str();
    return OK;
}

}  // namespace ext_start
