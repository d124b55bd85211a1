// The frame every user command to the central manager arrives through: the
// steps selected by the command's name lists (each with a counted
// reference), the two-stage test and processing of each, whole jobs routed
// back to a querying command, and the ending integer that closes most
// answers. The handlers (queries, priority, cancel, hold) build on it.
//
// Who asks: the connection's authenticated user. The user name inside a
// parameter record is a claim; initialize_for_usercommand refuses a record
// that names anyone else, and the owner and administrator tests use the
// authenticated name.
#pragma once

#include <vector>

#include "base/String.h"
#include "core/StepScan.h"
#include "trans/TransAction.h"
#include "xdr/Vector.h"

class CmdParms;
class cmStep;

class UserCommand : public WqUserCommand, public ScanSteps {
public:
    UserCommand(WqStream& stream, Machine* machine);
    ~UserCommand() override;

    // The steps of the jobs of the job list.
    void scan_cmdjoblist(Vector<cmStep*>* set);
    // The steps of the step list.
    void scan_cmdsteplist(Vector<cmStep*>* set);
    // The steps whose job belongs to a user of the user list.
    void scan_userlist(Vector<cmStep*>* set);
    // The steps on the machines of the host list (up to its first empty name).
    void scan_hostlist(Vector<cmStep*>* set);
    // Routes the jobs of the selected steps (each once, in first-seen
    // order); 1, or 0 when a route failed.
    int route_joblist(Vector<cmStep*>* set);
    // Gives up the reference of every selected step; the set's size.
    int release_refs(Vector<cmStep*>* set);
    // The ending integer (1 for an administrator) and the end of the record.
    void send_ending_integer();

    // The requester's identity from the record: 0 refuses the command (the
    // connection is unauthenticated, or the record names another user than
    // the authenticated one: logged with both names). On success userName()
    // is the authenticated user's name.
    int initialize_for_usercommand(CmdParms* parms);
    // Whether `user` may change the step: its job's owner, or an
    // administrator.
    int check_permission(const String& user, cmStep* step);
    // Whether the authenticated requester is in the WAVEQ_ADMIN list (a
    // command relayed for a user is never an administrator's).
    bool requester_is_admin();
    // Whether the sending machine is a configured machine that runs a
    // schedule daemon and the connection is a daemon's (what a relayed
    // command, origin word 2, needs).
    bool from_schedd_machine();

protected:
    // The command came through a schedule daemon for the user it names.
    bool relayed_ = false;
    Vector<String> user_list;
    Vector<String> host_list;
    Vector<String> step_list;
    Vector<String> job_list;
    Vector<String> group_list;
    Vector<String> class_list;
    Vector<String> list7;
    // The steps whose jobs are being routed (filled by route_joblist).
    Vector<String> routed_steps;
    unsigned command_word = 0;
    int command_value = 0;
    int step_seen = 0;
    int host_match = 0;
    // Identifiers of the job and step lists that named a step this central
    // manager holds (counted by scan_cmdjoblist and scan_cmdsteplist).
    int ids_matched = 0;

    // Whether the step's job comes from one of the host-list names (up to
    // the first empty one).
    bool job_from_host_list(cmStep* step);
    // Every step of the global step tree, each with a counted reference
    // (released by the caller with rel_ref("UserCommand")).
    static std::vector<cmStep*> collect_all_steps(const char* fn);
};

// The owner's name of a step's job ("" when unknown).
String step_owner(cmStep* step);
