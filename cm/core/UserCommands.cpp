// The user-command frame (UserCommands.h): step selection by the command's
// lists, routing whole jobs back, the ending integer, and who the requester
// is. A handler that changes steps tests each twice: once when it is
// selected and again, under "Update Queues", before it is changed.
#include "core/UserCommands.h"

#include <pwd.h>

#include <cstdlib>
#include <vector>

#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "fwork/NetProcess.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "net/PeerIdentity.h"
#include "proc/UserCred.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "records/Machine.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "trans/BodiesQuery.h"
#include "xdr/WqStream.h"

namespace {

// Turns a user's request into a set of referenced steps and settles whose rights it runs with. A
// handler first has initialize_for_usercommand fix the user name, since the owner and
// administrator tests depend on it, then runs the scans for the name lists it was given. The scans
// ask the handler's check_step and leave one reference per selected step, which either
// process_step_list or release_refs must give back, not both. Querying commands can send the
// selected steps' jobs with route_joblist and close the answer with send_ending_integer.
const char* const kRef = "UserCommand";

// The name of a uid from the password database ("" when it has none).
String user_of_uid(uid_t uid) {
    struct passwd pw {};
    char* buf = nullptr;
    String name;
    // pw_name points into the allocated buffer, so it is copied into `name` before the buffer is
    // freed.
    if (getpwuid_wq(uid, &pw, &buf, 1024) == 0 && pw.pw_name) name = pw.pw_name;
    std::free(buf);
    return name;
}

}  // namespace

// A null step, a missing job and a missing credential all end in the empty name, so callers need
// no null tests of their own.
String step_owner(cmStep* s) {
    Job* j = s ? s->job() : nullptr;
    Credential* c = j ? j->credential() : nullptr;
    return c ? c->uname() : String();
}

UserCommand::UserCommand(WqStream& stream, Machine* machine) : WqUserCommand(stream, machine) {}

UserCommand::~UserCommand() = default;

int UserCommand::initialize_for_usercommand(CmdParms* parms) {
    const PeerIdentity* id = stream_ ? stream_->peer_identity() : nullptr;
    if (!parms || !id || !id->authenticated) {
        dprintfx(D_ALWAYS, "User command from an unauthenticated connection refused.\n");
        return 0;
    }
    // The name comes from this host's password database, not from the record. A uid without a name
    // is refused here, before the relay case is looked at.
    String who = user_of_uid(id->uid);
    if (who.empty()) {
        dprintfx(D_ALWAYS, "User command from uid %d refused: the uid has no user name here.\n",
                 static_cast<int>(id->uid));
        return 0;
    }
    // A schedule daemon of this cluster relays a command that another
    // cluster's user gave, mapped to a user of this cluster: it acts with
    // that user's rights, never with the daemon's own.
    if (parms->relayed() && !parms->text.empty() && from_schedd_machine()) {
        dprintfx(D_FULLDEBUG, "User command relayed by the schedule daemon on %s for user %s.\n", id->address.c_str(),
                 parms->text.c_str());
        relayed_ = true;
        setUserName(parms->text);
        return 1;
    }
    // An empty claim names nobody else: the command is the connection's.
    if (!parms->text.empty() && parms->text != who) {
        dprintfx(D_ALWAYS, "User command refused: the record names user %s, the connection is user %s (uid %d).\n",
                 parms->text.c_str(), who.c_str(), static_cast<int>(id->uid));
        return 0;
    }
    setUserName(who);
    return 1;
}

bool UserCommand::requester_is_admin() {
    if (relayed_) return false;
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    // Without a cluster record there is no administrator list, and nobody counts as an
    // administrator.
    if (!c) return false;
    Vector<String> admins = c->admins();
    return admin_match(&admins);
}

int UserCommand::check_permission(const String& user, cmStep* s) {
    // An empty name has to fail first: step_owner also returns an empty name for a step whose
    // owner is unknown, and the comparison below would then match.
    if (user.empty()) return 0;
    if (step_owner(s) == user) return 1;
    return requester_is_admin() ? 1 : 0;
}

bool UserCommand::from_schedd_machine() {
    const PeerIdentity* id = stream_ ? stream_->peer_identity() : nullptr;
    if (!id || !id->authenticated || !machine_) return false;
    auto* m = dynamic_cast<WqMachine*>(machine_);
    if (!m || !WqConfigRecords::is_configured(m) || !m->schedd_runs_here()) return false;
    // With no process object the administrator uid is -1 and the connection must be uid 0. With an
    // administrator uid of 500, uids 0 and 500 pass and 501 does not.
    long admin = WqNetProcess::theWqNetProcess ? WqNetProcess::theWqNetProcess->adminUid() : -1;
    return id->uid == 0 || (admin >= 0 && static_cast<long>(id->uid) == admin);
}

std::vector<cmStep*> UserCommand::collect_all_steps(const char* fn) {
    cm* d = cm::thecm;
    std::vector<cmStep*> all;
    dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for write.\n", fn, "global_steppath");
    d->global_steppath.lock().p();
    BT_Path::Stack p(0, 5);
    for (void* e = d->global_steppath.cursor().locate_first(p); e; e = d->global_steppath.cursor().locate_next(p)) {
        auto* s = static_cast<cmStep*>(e);
        // Taken while the tree is still locked, so the step cannot disappear between the walk and
        // the caller's use of it.
        s->get_ref(kRef);
        all.push_back(s);
    }
    d->global_steppath.lock().v();
    dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.\n", fn, "global_steppath");
    return all;
}

bool UserCommand::job_from_host_list(cmStep* s) {
    Job* j = s->job();
    const String host = j ? j->scheddHost() : String();
    // An empty entry ends the list, so a step whose job has no known host never matches.
    for (int i = 0; i < host_list.size() && !host_list[i].empty(); ++i)
        if (host_list[i] == host) return true;
    return false;
}

void UserCommand::scan_cmdjoblist(Vector<cmStep*>* set) {
    if (job_list.size() == 0) {
        dprintfx(D_FULLDEBUG, "No jobs in the joblist\n");
        return;
    }
    cm* d = cm::thecm;
    for (int i = 0; i < job_list.size(); ++i) {
        // Reset for each job, because the handler's check_step has to set it, even for a step it
        // refuses. That separates a job that does not exist from one whose steps were all refused.
        // With three names, one unknown and one fully refused, ids_matched grows by 2.
        step_seen = 0;
        d->scan_steps(set, job_list[i], this);
        if (!step_seen)
            dprintfx(D_ALWAYS, "Job %s does not exist\n", job_list[i].c_str());
        else
            ++ids_matched;
    }
}

void UserCommand::scan_cmdsteplist(Vector<cmStep*>* set) {
    if (step_list.size() == 0) {
        dprintfx(D_FULLDEBUG, "No steps in the steplist\n");
        return;
    }
    const char* fn = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
    cm* d = cm::thecm;
    for (int i = 0; i < step_list.size(); ++i) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        d->global_steppath.lock().pr();
        cmStep* s = d->global_steppath.do_find(&step_list[i]);
        d->global_steppath.lock().v();
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (!s) {
            dprintfx(D_ALWAYS, "Step %s does not exist\n", step_list[i].c_str());
            continue;
        }
        // Counted before check_step, so a step that exists but is refused still counts as found.
        ++ids_matched;
        if (check_step(s))
            set->insert(s);
        else
            s->rel_ref(kRef);
    }
}

void UserCommand::scan_userlist(Vector<cmStep*>* set) {
    if (user_list.size() == 0) {
        dprintfx(D_FULLDEBUG, "No users in the userlist\n");
        return;
    }
    // The tree's lock is already released when this returns, so check_step runs without it.
    std::vector<cmStep*> all = collect_all_steps("UserCommand::scan_userlist");
    for (cmStep* s : all) {
        const String owner = step_owner(s);
        for (int i = 0; i < user_list.size(); ++i)
            if (user_list[i] == owner) ScanSteps::update_step_list(s, set, this);
    }
    // Gives back the references of the collection itself. A selected step keeps the separate one
    // update_step_list took, so it stays valid in the set.
    for (cmStep* s : all) s->rel_ref(kRef);
}

void UserCommand::scan_hostlist(Vector<cmStep*>* set) {
    if (host_list.size() == 0 || host_list[0].empty()) {
        dprintfx(D_FULLDEBUG, "No hosts in the hostlist\n");
        return;
    }
    for (int i = 0; i < host_list.size() && !host_list[i].empty(); ++i) {
        // A name that finds no machine, or one that is not a cmMachine, is passed over without an
        // error.
        auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(host_list[i].c_str()));
        if (m) cm::thecm->scan_steps(set, m, this);
    }
}

int UserCommand::route_joblist(Vector<cmStep*>* set) {
    std::vector<Job*> jobs;
    for (int i = 0; i < set->size(); ++i) {
        cmStep* s = (*set)[i];
        // Filled completely before the first job is sent, so that the identifiers of the whole
        // selection are there while any job is routed.
        routed_steps.insert(s->id());
        Job* j = s->cmjob() ? static_cast<Job*>(s->cmjob()) : s->job();
        if (!j) continue;
        bool seen = false;
        // Jobs are compared by pointer. Steps of jobs A, B and A give the list A, B, so two jobs
        // are sent for three steps.
        for (Job* k : jobs) seen = seen || k == j;
        if (!seen) jobs.push_back(j);
    }
    int ok = 1;
    for (Job* j : jobs) {
        Element* e = j;
        // Lives for one pass of the loop, so the routing flag and the element filter are in force
        // for this job's route and end with it.
        StreamRoute scope(*stream_, wq::kQueryJobsRouteFlag, [this](Element* x) { return enableRoute(x); });
        if (!stream_->route(e)) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
            ok = 0;
            // The first failed route stops the sending; routed_steps is still cleared below, so
            // the next call starts empty.
            break;
        }
    }
    routed_steps.clear();
    return ok;
}

// For a set that is not run through process_step_list, which releases the references itself.
int UserCommand::release_refs(Vector<cmStep*>* set) {
    for (int i = 0; i < set->size(); ++i) (*set)[i]->rel_ref(kRef);
    return set->size();
}

void UserCommand::send_ending_integer() {
    // A requester without a name gets 0 without the administrator list being consulted.
    int indicator = (!userName().empty() && requester_is_admin()) ? 1 : 0;
    wq::QueryAnswerWriter w(*stream_);
    if (!w.ending(indicator)) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    // Tried even when the integer could not be written. Failing to end the record also clears
    // status_, while a failed integer is just logged.
    if (!w.finish()) {
        dprintfx(D_ALWAYS, "Cannot send end of record\n");
        status_ = 0;
    }
}
