/*
 * Turns what the Waveq library knows into the monitor's own plain rows, names and settings, so
 * that the windows above need not touch library objects. A query clears the caller's rows, asks a
 * daemon with the library's own output silenced, copies the returned objects into rows and then
 * frees them; a failed query leaves no rows and an error text. The configuration side reads the
 * snapshot held by the one global process object, and the cluster record beside it. Without
 * either, the readers give empty or default values instead of failing. A reread refreshes that
 * shared state, so values fetched earlier have to be fetched again.
 */
#include "MonitorQuery.h"
#include "MonitorText.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "api/ApiProcess.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "common/CmdFrame.h"
#include "common/CmdText.h"
#include "config/AdminFile.h"
#include "config/ConfigError.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "model/Element.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "records/StepVars.h"

namespace xwq {

namespace {

std::string text(const String& s) {
    return std::string(s.c_str());
}

// Cuts at the first dot, so "n1.site.org" gives "n1". A name without a dot comes back whole,
// because substr accepts npos as the length.
std::string hostPart(const std::string& host) {
    return host.substr(0, host.find('.'));
}

std::string queryError(int err) {
    if (err == kQueryCannotConnect) return "the central manager cannot be reached";
    return "the query failed (" + std::to_string(err) + ")";
}

// Asks the central manager for all objects of the query's kind, quietly,
// and hands each to `each`; nothing to report is an empty answer.
// `requests` empty: every object.
template <class Query, class Each>
QueryResult queryAll(Each each, int daemon = WQ_CM, const std::string& host = {},
                     const std::vector<QueryRequest>& requests = {}) {
    QueryResult res;
    Query q;
    // With no requests the query is opened to every object, so a caller whose selection came out
    // empty must not get this far; queryJobs returns before that.
    if (requests.empty()) q.setRequest(QUERY_ALL, nullptr, QUERY_FILTER_ALL, 0);
    for (const QueryRequest& r : requests) {
        std::vector<char*> list;
        for (const std::string& w : r.words) list.push_back(const_cast<char*>(w.c_str()));
        // The word list is an array of C strings ended by a null pointer. A request without words
        // passes null instead of an array holding just the terminator.
        list.push_back(nullptr);
        if (q.setRequest(r.flags, r.words.empty() ? nullptr : list.data(), QUERY_FILTER_ALL, 0) != 0) {
            res.error = "the request was refused";
            return res;
        }
    }
    int count = 0, err = 0;
    Context* first = nullptr;
    {
        // The silencing lasts for this block alone, so the library can print again by the time the
        // objects are handed out.
        CmdQuietLibrary quiet;
        first = q.getObjs(daemon, host.empty() ? nullptr : host.c_str(), &count, &err);
    }
    // A null first object is a failure only with a negative code other than the nothing-to-report
    // one. An empty answer therefore falls through to the loop, which runs zero times, and ends as
    // ok with no rows.
    if (!first && err < 0 && err != kQueryNothingToReport) {
        res.error = queryError(err);
        return res;
    }
    // The callback has to copy what it wants to keep, since the objects are given back to the
    // query right after the loop.
    for (Context* o = first; o; o = q.nextObj()) each(o);
    q.freeObjs();
    res.ok = true;
    return res;
}

// Flattens one step and its job into a row of plain values. Job-wide fields such as owner and
// submit time repeat in the rows of all its steps. The window count is not set here and keeps its
// -1, which is shown blank.
JobRow rowOf(Job* job, Step* s) {
    JobRow r;
    r.scheddHost = text(job->scheddHost());
    r.job = job->number();
    // The step number is the last word of host.job.step.
    const std::string id = text(s->id());
    const size_t dot = id.rfind('.');
    // The last dot is the one that counts, so dots inside the host name do no harm: "n1.site.12.3"
    // gives step 3. An id without a dot gives 0.
    r.step = dot == std::string::npos ? 0 : atoi(id.c_str() + dot + 1);
    if (Credential* c = job->credential()) r.owner = text(c->uname());
    r.jobName = text(job->name());
    r.stepName = text(s->name());
    StepVars& v = s->stepVars();
    r.jobClass = text(v.jobClass);
    r.group = text(v.group);
    r.submitTime = job->queueTime();
    r.state = s->state();
    // The step's own flags say whether it is held now; the hold its job
    // command file asked for stays in its variables after a release.
    r.holdFlags = static_cast<int>(s->flags()) & (kFavoured | kSystemHold | kUserHold);
    r.priority = v.userPriority;
    // A step that is not in a running state keeps an empty machine name, which is how the row says
    // it holds no machine.
    if (isRunningState(r.state))
        if (WqMachine* m = s->getFirstMachine()) r.firstMachine = text(m->name());
    r.checkpointing = r.state == kStepRunning && s->ckpt().ckptInProgress != 0;
    r.suspended = r.state == kStepRunning && s->hasFlag(MACHINE_SUSPENDED);
    r.dispatchTime = s->dispatchTime;
    r.startTime = s->startTime;
    r.completionTime = s->completionDate;
    r.holdUntil = v.startDate;
    r.completionCode = s->completionCode;
    r.dispatchOrder = s->q_sysprio;
    // A negative size counts as 0, and the widening to long long comes before the multiplication
    // so that large sizes do not overflow an int: 3000000 kilobytes become 3072000000 bytes.
    r.imageSizeBytes = static_cast<long long>(std::max(0, v.imageSize)) * 1024;  // kept in kilobytes
    r.stepType = s->isParallel() ? "Parallel" : "Serial";
    r.hostCount = s->machineList().count();
    r.account = text(v.account);
    if (Credential* c = job->credential()) r.unixGroup = text(c->gname());
    r.ckptFile = text(v.ckptFile);
    r.checkpointable = v.checkpoint;
    r.ckptHardLimit = static_cast<int>(v.ckptTimeLimit.hard());
    r.ckptSoftLimit = static_cast<int>(v.ckptTimeLimit.soft());
    r.reservationId = text(s->reservationId);
    // A job of this cluster alone leaves the cluster texts empty.
    if (job->hasClusterInfo()) {
        // The blank goes between the names here ("east west"), while the two schedule daemon lists
        // below put one after each name ("n1 n2 "), as JobRow describes them.
        for (int i = 0; i < job->clusterList.size(); ++i)
            r.requestedCluster += (i ? " " : "") + text(job->clusterList[i]);
        r.schedulingCluster = text(job->selectedCluster);
        if (r.schedulingCluster.empty()) r.schedulingCluster = text(job->clusterList[0]);
        r.submittingCluster = text(job->submittingCluster);
        // Relies on the owner having been filled in above; without a credential both stay empty.
        r.submittingUser = r.owner;
        for (int i = 0; i < job->scheddHistory.size(); ++i)
            r.scheddHosts += hostPart(text(job->scheddHistory[i])) + " ";
        for (int i = 0; i < job->outboundSchedds.size(); ++i)
            r.outboundSchedds += hostPart(text(job->outboundSchedds[i])) + " ";
    }
    return r;
}

}  // namespace

// Returns the complete message to show, or an empty string when the monitor can start. A missing
// ADMIN_FILE and an empty one are treated alike, and that test comes before the one for central
// managers.
std::string configProblem(const ConfigSnapshot& config) {
    std::optional<String> admin = config.param("ADMIN_FILE");
    if (!admin || admin->empty()) return "7846-039 No ADMIN_FILE specified in Waveq_config.  Cannot start xwaveq.\n";
    if (config.centralManagers().empty())
        return "7846-041 Can not get configuration information.  xwaveq cannot continue\n";
    return "";
}

// Initialises the command layer first, then obtains and checks the configuration, and locates the
// daemons only from one that passed. The error pointer may be null; it is written on failure only.
bool startMonitorProcess(const char* name, std::string* error) {
    cmd_init(name, kCmdOut | kCmdErr | kCmdNull);
    std::shared_ptr<const ConfigSnapshot> config = cmd_config_check();
    if (!config) {
        if (error) *error = "no configuration";
        return false;
    }
    const std::string problem = configProblem(*config);
    if (!problem.empty()) {
        if (error) *error = problem;
        return false;
    }
    cmd_locate(*config);
    return true;
}

// Needs the global process object and reads again under the host name that object already has. On
// a failed read it returns before the process parameters are renewed, with the first reported
// error as the text.
bool rereadMonitorConfig(std::string* error) {
    ApiProcess* proc = ApiProcess::theApiProcess;
    if (!proc) {
        if (error) *error = "no configuration";
        return false;
    }
    ReadOptions options;
    options.hostName = proc->hostName();
    ConfigErrors errors;
    if (!WqConfigRecords::reread(options, errors)) {
        if (error)
            *error = errors.empty() ? std::string("the configuration cannot be read") : errors.front().text().c_str();
        return false;
    }
    proc->init_params();
    // The snapshot is fetched after init_params so that locating works from what the process holds
    // now, not from one taken before the reread.
    if (std::shared_ptr<const ConfigSnapshot> config = proc->theConfig()) cmd_locate(*config);
    return true;
}

// Produces one row per step, so a job with three steps gives three rows. A null selection means
// all jobs, whereas a selection that yields no requests succeeds with no rows.
QueryResult queryJobs(std::vector<JobRow>& rows, const QueryHosts& hosts, const JobQuerySelection* selection) {
    rows.clear();
    std::vector<QueryRequest> requests;
    if (selection) {
        requests = queryRequests(*selection);
        // A selection that selects nothing asks nobody.
        if (requests.empty()) return QueryResult{true, {}};
    }
    // A query host's own schedule daemon answers for its jobs; else the
    // central manager, at the override host when one is set.
    const int daemon = hosts.query.empty() ? WQ_CM : WQ_SCHEDD;
    // The query host wins over the override when both are set. When both are empty the host stays
    // empty and queryAll passes null to the library.
    const std::string& host = hosts.query.empty() ? hosts.override : hosts.query;
    return queryAll<WqQueryJobs>(
        [&](Context* o) {
            auto* job = dynamic_cast<Job*>(o);
            if (!job) return;
            for (int i = 0; i < job->stepCount(); ++i)
                if (Step* s = job->step(i)) rows.push_back(rowOf(job, s));
        },
        daemon, host, requests);
}

// Follows the same course as queryAll but stays separate, because this query object is built with
// a kind and its fields are fetched one by one as elements.
QueryResult queryReservations(std::vector<ReservationRow>& rows) {
    rows.clear();
    QueryResult res;
    WqQuery q(WQ_QUERY_RESERVATIONS);
    if (q.setRequest(QUERY_ALL, nullptr, QUERY_FILTER_ALL, 0) != 0) {
        res.error = "the reservation query was refused";
        return res;
    }
    int count = 0, err = 0;
    Context* first = nullptr;
    {
        CmdQuietLibrary quiet;
        first = q.getObjs(WQ_CM, nullptr, &count, &err);
    }
    if (!first && err < 0 && err != kQueryNothingToReport) {
        res.error = queryError(err);
        return res;
    }
    for (Context* o = first; o; o = q.nextObj()) {
        ReservationRow r;
        Element* e = nullptr;
        // The state counts as present only if the fetch succeeded, gave an element and that
        // element converted to an integer.
        r.haveState = wq_get_data(o, WQ_RESERVATION_STATE, &e) == 0 && e && e->to_int(r.state) != 0;
        if (e) e->deallocate();
        // Cleared so that a second fetch which sets nothing cannot leave the element just
        // deallocated to be used and released again.
        e = nullptr;
        r.haveId = wq_get_data(o, WQ_RESERVATION_ID, &e) == 0 && e;
        if (e) {
            String id;
            e->to_string(id);
            r.id = text(id);
            e->deallocate();
        }
        // A reservation lacking its state or id still gets a row; haveState and haveId tell the
        // reader which fields to believe.
        rows.push_back(std::move(r));
    }
    q.freeObjs();
    res.ok = true;
    return res;
}

namespace {

// The names of the configuration's stanzas of one kind, the default one
// left out.
std::vector<std::string> stanzaNames(StanzaType type) {
    std::vector<std::string> out;
    ApiProcess* p = ApiProcess::theApiProcess;
    // The shared pointer keeps the snapshot alive for the whole loop, as the stanza pointers
    // belong to it. No process or no configuration gives an empty list.
    if (std::shared_ptr<const ConfigSnapshot> config = p ? p->theConfig() : nullptr)
        for (const Stanza* st : config->stanzas(type))
            if (!st->isDefault()) out.push_back(text(st->name()));
    return out;
}

}  // namespace

std::vector<std::string> configuredMachines() {
    return stanzaNames(StanzaType::Machine);
}

// Expects the rows of the machines that did report to be there already. Names are compared without
// regard to case, and against the growing list, so a name configured twice is added once.
void addMadeUpMachines(std::vector<MachineRow>& rows, const std::vector<std::string>& configured) {
    for (const std::string& name : configured) {
        const bool reported = std::any_of(rows.begin(), rows.end(), [&](const MachineRow& r) {
            return strcasecmp(r.name.c_str(), name.c_str()) == 0;
        });
        if (reported) continue;
        MachineRow r;
        r.name = name;
        r.scheddState = "Down";
        r.startdState = "Down";
        r.arch = "(Unknown)";
        r.opsys = "(Unknown)";
        // Architecture and system come from the machine's record when it has them; an empty value
        // there leaves "(Unknown)" standing.
        if (WqMachine* m = WqMachine::find_machine(name.c_str())) {
            if (!text(m->architecture()).empty()) r.arch = text(m->architecture());
            if (!text(m->opsys()).empty()) r.opsys = text(m->opsys());
        }
        r.maxValue = 0;
        r.windowCount = -1;
        r.madeUp = true;
        rows.push_back(std::move(r));
    }
}

QueryResult queryMachines(std::vector<MachineRow>& rows, const QueryHosts& hosts) {
    rows.clear();
    QueryResult res = queryAll<WqQueryMachines>(
        [&](Context* o) {
            auto* m = dynamic_cast<WqMachine*>(o);
            if (!m) return;
            MachineRow r;
            r.name = text(m->name());
            r.cpus = m->cpus();
            r.scheddState = cmdtext::scheddStateText(m->schedd_state_code());
            // Negative figures are shown as 0, here and for the running count and the load
            // average.
            r.scheddQueued = std::max(0, m->schedd_figure(WqMachine::SF_TOTAL));
            r.scheddRunning = std::max(0, m->schedd_figure(WqMachine::SF_RUNNING));
            r.startdRunning = m->step_list().size();
            r.startdState = text(m->startd_state());
            if (r.startdState.empty()) r.startdState = "Down";
            // A draining start daemon is split by its remaining work: with two steps it reads
            // "Draining", with none "Drained". The running count must therefore be set before this
            // line.
            if (r.startdState == "Drain") r.startdState = r.startdRunning ? "Draining" : "Drained";
            r.loadAverage = m->load_average() < 0 ? 0 : m->load_average();
            r.keyboardIdle = m->keyboard_idle();
            r.arch = text(m->architecture());
            r.opsys = text(m->opsys());
            r.maxValue = m->max_starters();
            r.freeDisk = m->disk();
            r.memory = m->real_memory();
            r.swap = m->swap();
            r.customMetric = m->custom_metric();
            const Vector<String>& names = m->run_class_names();
            const Vector<int>& flags = m->run_class_flags();
            // The flags run parallel to the names by index; a class beyond the end of the flags
            // counts as not drained.
            for (int i = 0; i < names.size(); ++i)
                r.runClasses.push_back(
                    {text(names[i]), i < flags.size() && (flags[i] & WqMachine::kRunClassDrained) != 0});
            rows.push_back(std::move(r));
        },
        WQ_CM, hosts.override);
    // Done only after a successful query; otherwise an unreachable central manager would make
    // every configured machine look down. Sorting follows, so the added rows fall into place among
    // the reported ones.
    if (res.ok) addMadeUpMachines(rows, configuredMachines());
    std::sort(rows.begin(), rows.end(),
              [](const MachineRow& a, const MachineRow& b) { return strcasecmp(a.name.c_str(), b.name.c_str()) < 0; });
    return res;
}

// Draws on two sources that may be absent independently: the cluster record for managers, port and
// scheduler, and the snapshot for the schedule daemon hosts. Whatever is absent leaves its fields
// at their defaults.
ClusterPlaces clusterPlaces() {
    ClusterPlaces p;
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (c) {
        const Vector<String>& cms = c->central_managers();
        for (int i = 0; i < cms.size(); ++i) p.centralManagers.push_back(text(cms[i]));
        p.port = c->negotiator_stream_port();
        p.scheduler = text(c->scheduler_type_name());
    }
    ApiProcess* proc = ApiProcess::theApiProcess;
    if (std::shared_ptr<const ConfigSnapshot> config = proc ? proc->theConfig() : nullptr)
        for (const Stanza* st : config->stanzas(StanzaType::Machine))
            if (!st->isDefault() && config->machineSettings(st->name().c_str()).getBool(wq::setting::SCHEDD_HOST))
                p.scheddHosts.push_back(text(st->name()));
    return p;
}

DceSettings dceSettings() {
    DceSettings d;
    ApiProcess* proc = ApiProcess::theApiProcess;
    if (std::shared_ptr<const ConfigSnapshot> config = proc ? proc->theConfig() : nullptr) {
        d.enabled = config->cluster().getBool(wq::setting::DCE_ENABLEMENT);
        d.adminGroup = text(config->cluster().getString(wq::setting::DCE_ADMIN_GROUP));
    }
    return d;
}

// Looks the setting up in the local host's machine settings, so the path may differ from host to
// host. Empty when there is no configuration.
std::string masterPath() {
    ApiProcess* proc = ApiProcess::theApiProcess;
    std::shared_ptr<const ConfigSnapshot> config = proc ? proc->theConfig() : nullptr;
    return config ? text(config->machineSettings(localHost().c_str()).getString(wq::setting::MASTER)) : std::string();
}

std::string localClusterName() {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    return c ? text(c->cluster_name()) : std::string();
}

std::vector<std::string> clusterNames() {
    return stanzaNames(StanzaType::Cluster);
}

// Falls back to the name as given when the machine is not found or its address cannot be had, so a
// caller gets its own text back.
std::string addressOf(const std::string& machine) {
    if (WqMachine* m = WqMachine::find_machine(machine.c_str())) {
        String dotted;
        if (m->get_host_entry(dotted)) return text(dotted);
    }
    return machine;
}

// The login has to be known first, because both the cluster administrator test and addStanzaRights
// compare against it. The comparison is exact, including case.
UserRights currentUser() {
    UserRights u;
    std::unique_ptr<Credential> self(Credential::fromProcess());
    if (self) u.login = text(self->uname());
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (c) {
        Vector<String> admins = c->admins();
        for (int i = 0; i < admins.size(); ++i)
            if (text(admins[i]) == u.login) u.admin = true;
    }
    ApiProcess* p = ApiProcess::theApiProcess;
    if (std::shared_ptr<const ConfigSnapshot> config = p ? p->theConfig() : nullptr) addStanzaRights(u, *config);
    return u;
}

// Appends the names of the class and group stanzas whose ADMIN list holds the user's login. It
// does not clear the lists first, and it does not skip default stanzas as stanzaNames does.
void addStanzaRights(UserRights& user, const ConfigSnapshot& config) {
    auto names = [&](StanzaType type, std::vector<std::string>& into) {
        for (const Stanza* st : config.stanzas(type))
            for (const String& a : st->getList(wq::setting::ADMIN))
                if (text(a) == user.login) into.push_back(text(st->name()));
    };
    names(StanzaType::Class, user.adminClasses);
    names(StanzaType::Group, user.adminGroups);
}

// The user's own stanza, or the default one, names the group. The word Unix_Group in any case is
// no group name but a request to ask the given function, which is not called otherwise.
std::string defaultGroup(const ConfigSnapshot& config, const std::string& login,
                         const std::function<std::string(const std::string&)>& unixGroup) {
    const Stanza& st = config.find_stanza_or_default(login.c_str(), StanzaType::User);
    const std::string group = text(st.getString(wq::setting::DEFAULT_GROUP));
    if (strcasecmp(group.c_str(), "Unix_Group") == 0) return unixGroup(login);
    return group;
}

std::string primaryGroupOf(const std::string& login) {
    struct passwd pw {};
    struct passwd* who = nullptr;
    std::vector<char> buf(16384);
    // getpwnam_r returns 0 for an unknown user too and then leaves the result null, so both are
    // tested. The entry's strings live in buf, which must outlast their use.
    if (getpwnam_r(login.c_str(), &pw, buf.data(), buf.size(), &who) != 0 || !who) return "";
    struct group g {};
    struct group* found = nullptr;
    std::vector<char> gbuf(16384);
    if (getgrgid_r(who->pw_gid, &g, gbuf.data(), gbuf.size(), &found) != 0 || !found) return "";
    return found->gr_name;
}

std::string currentDefaultGroup(const std::string& login) {
    ApiProcess* p = ApiProcess::theApiProcess;
    std::shared_ptr<const ConfigSnapshot> config = p ? p->theConfig() : nullptr;
    return config ? defaultGroup(*config, login, primaryGroupOf) : std::string();
}

std::string localHost() {
    return text(OfficialHostname);
}

// Takes the group the process runs under, which can differ from the one primaryGroupOf reads from
// the user's password entry.
std::string userGroup() {
    struct group g {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (getgrgid_r(getgid(), &g, buf.data(), buf.size(), &found) != 0 || !found) return "";
    return found->gr_name;
}

}  // namespace xwq
