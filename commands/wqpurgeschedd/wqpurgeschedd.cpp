// wqpurgeschedd: stands in for one run for a schedule daemon whose machine
// is lost and that the administration file fences (schedd_fenced = true,
// then a reconfiguration of the central manager). It asks the central
// manager for that daemon's jobs and for the machines, orders every start
// daemon that runs one of its steps to purge it (PurgeJob, with the port of
// a listener of its own on which the start daemon sends the step's final
// status, JobStatus), has the start daemons remove the step's files
// (RmStartdFilesTx), reports each step removed to the central manager
// (JobRemoved), mails the owners and prints what was purged. It keeps no
// files and exits when every step is reported.
//
// Only the step's own start daemons are heard on the listener; a step no
// start daemon confirms within ten minutes is forced, and the summary marks
// the machine "PURGE NOT CONFIRMED". Only an administrator may run it; the
// daemons hear it only from root or the administrator's account.
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PurgeModel.h"
#include "api/ApiProcess.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "common/CmdFrame.h"
#include "common/CmdHelpers.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Context.h"
#include "net/Auth.h"
#include "proc/Mailer.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStartd.h"
#include "trans/BodiesStatus.h"
#include "trans/BodiesStepData.h"
#include "trans/MachineQueue.h"
#include "trans/SenderRole.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

using purge::PurgeStep;

namespace {

// Every open step is forced once this long has passed since start-up.
constexpr long long kForceAllMs = 600 * 1000;
// Attempts after the first: queries, purge and file orders.
constexpr int kQueryRetries = 5;
constexpr int kOrderRetries = 3;

constexpr uint64_t kPlain = D_ALWAYS | D_NOHEADER;

std::string g_target;  // the schedule daemon's machine, as configured
purge::PurgeIndex g_index;
std::unique_ptr<purge::Gate> g_stepsDone;
std::atomic<int> g_port{-1};
// Start-up, from which the ten minutes count.
const auto g_started = std::chrono::steady_clock::now();
InetListenInfo g_listener;

[[noreturn]] void end_run(int status) {
    if (Printer* p = Printer::getDefPrinter()) p->flushPrint();
    std::fflush(nullptr);
    // The listener's and the queues' threads still run.
    _exit(status);
}

void usage() {
    dprintfx(kCmdMsg, 8, 17,
             "%1$s: Usage: [-?] [-H] [-v] [-h <hostname>]\n\t        \n\t-H means \"display usage\"\n\t        \t-v "
             "means \"display command version\"\n\t        \t-h means \"purge jobs scheduled by <hostname>\"\n",
             MyName);
}

// The process object: the library's command process, which also serves
// the listener the start daemons report on (its command table is the purge
// program's) and knows the configured machines by address.
class PurgeProcess : public ApiProcess {
public:
    PurgeProcess() : ApiProcess(1) {}
    const char* myName() override { return "wqpurgeschedd"; }
    void init_params() override {
        ApiProcess::init_params();
        std::shared_ptr<const ConfigSnapshot> snap = theConfig();
        if (snap) {
            std::vector<String> admins = snap->cluster().getList(wq::setting::WAVEQ_ADMIN);
            setAdminUid(admins.empty() ? -1 : wq::lookup_uid(admins.front().c_str()));
        }
        rebuildSenderDirectory();
    }
    // Reads the configuration as a command; false without one.
    bool start() {
        ReadOptions options;
        options.hostName = hostName();
        ConfigErrors errors;
        if (!WqConfigRecords::reread(options, errors)) {
            for (const ConfigError& e : errors) dprintfx(kPlain, "%s: %s\n", MyName, e.text().c_str());
            return false;
        }
        init_params();
        theApiProcess = this;
        return theConfig() != nullptr;
    }
};

PurgeProcess* g_process = nullptr;

WqMachine* machine_record(const std::string& name) {
    return Machine::find_machine(name.c_str());
}

int startd_port(const std::string& machine) {
    std::shared_ptr<const ConfigSnapshot> snap = g_process->theConfig();
    return snap ? snap->machineSettings(machine.c_str()).getInt(wq::setting::STARTD_STREAM_PORT) : 0;
}

// ---- the owner's mail ------------------------------------------------------

std::string ctime_text(long long t) {
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    return ctime_r(&tt, buf) ? std::string(buf) : std::string("\n");
}

void send_mail(const PurgeStep& s) {
    dprintfx(D_FULLDEBUG, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n", s.id.c_str(), 1,
             Step::REMOVED, 0);
    if (s.api || s.reconstructed || s.notification != StepVars::NOTIFY_ALWAYS) return;
    LocalMailer mailer;
    if (s.notifyUser.empty())
        mailer.initialize(String(s.owner.c_str()), String(s.submitHost.c_str()), String(s.jobName.c_str()));
    else
        mailer.initialize(String(s.notifyUser.c_str()), String(), String(s.jobName.c_str()));
    if (!s.interactive) {
        mailer.append_line("\nWaveqor Job Step: %s", s.id.c_str());
        mailer.append_line("\tExecutable: %s", s.executable.c_str());
        mailer.append_line("\tExecutable arguments: %s", s.arguments.c_str());
    } else {
        mailer.append_line("\nInteractive Waveqor Job Step: %s", s.id.c_str());
    }
    mailer.append_line("This job step was dispatched to run %d time(s).", s.dispatchCount);
    mailer.append_line("Submitted at: %s", ctime_text(s.submitTime).c_str());
    if (s.startTime > 0) mailer.append_line("Started at: %s", ctime_text(s.startTime).c_str());
    mailer.append_line("The job step was canceled by %s at: %s", "the Waveqor administrator",
                       ctime_text(s.completionTime).c_str());
    mailer.append_line("Exited at: %s", ctime_text(s.completionTime).c_str());
    mailer.append_line("%s", purge::format_duration("Real Time:", s.completionTime - s.submitTime).c_str());
    if (mailer.send() != 0) dprintfx(kPlain, "%s: The mail for step %s could not be sent.\n", MyName, s.id.c_str());
}

// ---- outbound transactions ---------------------------------------------------

void finish_step(const std::shared_ptr<PurgeStep>& s);

// Lets `machine` go for the step (with its start time when it reported
// one); the step is finished when that was its last machine.
void let_go(const std::shared_ptr<PurgeStep>& s, const std::string& machine, int startTime, bool confirmed) {
    bool done = false;
    {
        std::lock_guard<std::mutex> g(s->lock);
        purge::StepMachine* m = s->machine(machine);
        if (!m || m->state == purge::kRemoved) return;
        if (s->startTime == 0 && startTime > 0) s->startTime = startTime;
        if (confirmed) m->unconfirmed = false;
        done = s->letGo(machine);
    }
    if (done) finish_step(s);
}

// Gives the machine up for the step on a thread of its own, so that no
// sender thread waits for the step's completion.
void force_remove(const std::shared_ptr<PurgeStep>& s, const std::string& machine) {
    {
        std::lock_guard<std::mutex> g(s->lock);
        purge::StepMachine* m = s->machine(machine);
        if (!m || m->state == purge::kRemoved || m->state == purge::kCompleted) return;
    }
    std::thread([s, machine] { let_go(s, machine, 0, false); }).detach();
}

// PurgeJob (16): the step and this program's port; the start daemon
// answers 1 when it holds the step (its final status follows on the port),
// 0 when not.
class PurgeJobOutboundTransaction : public OutboundTransAction {
public:
    PurgeJobOutboundTransaction(std::shared_ptr<PurgeStep> s, std::string machine)
        : OutboundTransAction(wq::TC_PurgeJobCmd, WQ_STREAM_SOCKET),
          step_(std::move(s)),
          machine_(std::move(machine)) {}
    void do_command() override {
        WqStream* st = stream();
        dprintfx(D_FULLDEBUG, "Enqueing purge job transaction for step %s to Startd on machine %s.\n",
                 step_->id.c_str(), machine_.c_str());
        wq::PurgeJobBody body;
        body.step = step_->id.c_str();
        body.port = g_port.load();
        if (!st || !wq::encode_body(*st, body)) {
            dprintfx(kPlain, "Cannot send purge job transaction data for step %s to Startd on machine %s. errno=%d.\n",
                     step_->id.c_str(), machine_.c_str(), errno);
            setStatus(0);
            return;
        }
        wq::AckBody ack(-1);
        if (!wq::decode_body(*st, ack) || ack.value == -1) {
            dprintfx(
                kPlain,
                "Cannot receive acknowledgement from Startd on machine %s for purge job transaction for step %s.\n",
                machine_.c_str(), step_->id.c_str());
            setStatus(0);
            return;
        }
        setStatus(1);
        answered_ = true;
        if (ack.value != 0) return;
        dprintfx(kPlain, "Startd on machine %s doesn't recognize step %s. Calling forceRemove.\n", machine_.c_str(),
                 step_->id.c_str());
        {
            std::lock_guard<std::mutex> g(step_->lock);
            if (purge::StepMachine* m = step_->machine(machine_)) m->unconfirmed = false;
        }
        force_remove(step_, machine_);
    }
    int reInit(int failures) override {
        if (failures <= kOrderRetries) return REINIT_RESEND;
        dprintfx(kCmdMsg, 8, 26,
                 "Tried to send purge job transaction for step %1$s to Startd on %2$s %3$d times. Giving up.\n",
                 step_->id.c_str(), machine_.c_str(), failures);
        dprintfx(kCmdMsg, 8, 27, "Job step %1$s is declared to be removed from %2$s.\n", step_->id.c_str(),
                 machine_.c_str());
        force_remove(step_, machine_);
        return REINIT_GIVE_UP;
    }
    void dequeued() override {
        OutboundTransAction::dequeued();
        // Dropped unanswered (the queue ended): the machine is given up.
        if (!answered_) force_remove(step_, machine_);
    }

private:
    std::shared_ptr<PurgeStep> step_;
    std::string machine_;
    bool answered_ = false;
};

// RmStartdFilesTx (17): the step's files leave the start daemon. No answer.
class RmStartdFilesOutboundTransaction : public OutboundTransAction {
public:
    RmStartdFilesOutboundTransaction(std::string step, std::string machine, std::shared_ptr<purge::Gate> done)
        : OutboundTransAction(wq::TC_RmStartdFilesTx, WQ_STREAM_SOCKET),
          step_(std::move(step)),
          machine_(std::move(machine)),
          done_(std::move(done)) {}
    void do_command() override {
        wq::StepIdBody body(wq::TC_RmStartdFilesTx);
        body.step = step_.c_str();
        const bool ok = stream() && wq::encode_body(*stream(), body);
        if (!ok)
            dprintfx(kPlain, "REMOVE_STARTD_FILES: Step %s cannot send transaction to %s. errno = %d.\n", step_.c_str(),
                     machine_.c_str(), errno);
        else
            dprintfx(D_FULLDEBUG, "REMOVE_STARTD_FILES: Step %s successfully sent transaction to Startd on %s.\n",
                     step_.c_str(), machine_.c_str());
        setStatus(ok ? 1 : 0);
    }
    int reInit(int failures) override { return failures <= kOrderRetries ? REINIT_RESEND : REINIT_GIVE_UP; }
    // Posted once, delivered or not.
    void dequeued() override {
        OutboundTransAction::dequeued();
        if (done_) done_->post();
        done_.reset();
    }

private:
    std::string step_, machine_;
    std::shared_ptr<purge::Gate> done_;
};

// JobRemoved (8) to the central manager: the step and dispatch time 0;
// tried until the central manager has answered whether it took the step
// out of its queues (it answers once its checks are done). A step it
// refuses is still there: the summary lists it apart.
class JobRemovedOutboundTransaction : public OutboundTransAction {
public:
    explicit JobRemovedOutboundTransaction(std::shared_ptr<PurgeStep> step)
        : OutboundTransAction(wq::TC_JobRemoved, WQ_STREAM_SOCKET), step_(std::move(step)) {}
    void do_command() override {
        dprintfx(D_FULLDEBUG, "Sending status update for step %s to central manager.\n", step_->id.c_str());
        wq::StepReportBody body(wq::TC_JobRemoved);
        body.step = step_->id.c_str();
        body.dispatch_time = 0;
        if (!stream() || !wq::encode_body(*stream(), body)) {
            dprintfx(kPlain, "Cannot send step id %s to central manager. Will retry.\n", step_->id.c_str());
            setStatus(0);
            return;
        }
        wq::AckBody ack(wq::kReportRefused);
        if (!wq::decode_body(*stream(), ack)) {
            // Sent again: a step already taken out is answered as taken.
            dprintfx(kPlain, "No answer from the central manager for the removal of step %s. Will retry.\n",
                     step_->id.c_str());
            setStatus(0);
            return;
        }
        setStatus(1);
        if (ack.value == wq::kReportRefused) {
            dprintfx(kPlain, "%s: The central manager refused the removal of step %s.\n", MyName, step_->id.c_str());
            std::lock_guard<std::mutex> g(step_->lock);
            step_->refused = true;
        }
        if (!posted_) {
            posted_ = true;
            if (g_stepsDone) g_stepsDone->post();
        }
    }
    int reInit(int) override { return REINIT_RESEND; }

private:
    std::shared_ptr<PurgeStep> step_;
    bool posted_ = false;
};

bool queue_to_startd(const std::string& machine, OutboundTransAction* t) {
    WqMachine* m = machine_record(machine);
    const int port = startd_port(machine);
    if (!m || port <= 0) {
        dprintfx(kPlain, "%s: No start daemon is configured on %s.\n", MyName, machine.c_str());
        delete t;
        return false;
    }
    return MachineQueue::sendTo(m->name().c_str(), port, WQ_STREAM_SOCKET, t, m) != 0;
}

// The step has let go of every machine: the owner's mail, the file orders,
// Removed, and the central manager's report once the files are gone.
void finish_step(const std::shared_ptr<PurgeStep>& s) {
    std::vector<std::string> others;
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->completionTime = static_cast<int>(::time(nullptr));
        for (const purge::StepMachine& m : s->machines)
            if (m.name != g_target) others.push_back(m.name);
    }
    send_mail(*s);
    auto files = std::make_shared<purge::Gate>(static_cast<int>(others.size()));
    for (const std::string& m : others)
        if (!queue_to_startd(m, new RmStartdFilesOutboundTransaction(s->id, m, files))) files->post();
    dprintfx(D_FULLDEBUG, "%s state change to Removed.\n", s->id.c_str());
    g_index.stepRemoved(*s);
    // A file order gives up after its attempts; the wait is bounded anyway.
    files->wait(5 * 60 * 1000);
    if (!g_process->queueNegotiator(new JobRemovedOutboundTransaction(s)))
        dprintfx(kPlain, "%s: The removal of step %s cannot be queued to the central manager.\n", MyName,
                 s->id.c_str());
}

// ---- the start daemons' status reports -------------------------------------

// JobStatus (63) on the listener: the step's status on the sending machine.
// Heard only from the step's own start daemons; answered 1 when the step
// and its status there are known and not yet terminated, else -1.
class StatusUpdateInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        WqStream* st = stream();
        if (!st) return;
        const std::string from = machine() ? machine()->name().c_str() : "";
        wq::JobStatusBody body;
        wq::BodyFree release(body);
        const char* failed = nullptr;
        if (!wq::decode_body(*st, body, &failed)) {
            dprintfx(kPlain, "Error receiving step %s status from Startd on %s. errno = %d\n", body.step.c_str(),
                     from.c_str(), errno);
            return;
        }
        const std::string id = body.step.c_str();
        dprintfx(D_FULLDEBUG, "Received step id %s from Startd on %s.\n", id.c_str(), from.c_str());
        auto* reported = dynamic_cast<Status*>(body.status);
        std::shared_ptr<PurgeStep> s = g_index.findStep(id);
        std::vector<const Machine*> allowed;
        if (s) {
            std::lock_guard<std::mutex> g(s->lock);
            for (const purge::StepMachine& m : s->machines)
                if (WqMachine* r = machine_record(m.name)) allowed.push_back(r);
        }
        // The report is the start daemon's word: only a machine the step
        // was sent to speaks for it.
        if (s && !wq::confirm_sender(*st, machine(), wq::TC_JobStatus, allowed.data(), allowed.size())) {
            status_ = 0;
            return;
        }
        int answer = -1;
        int started = 0;
        if (!s) {
            dprintfx(kPlain, "Could not find corresponding Step for %s.\n", id.c_str());
        } else {
            std::lock_guard<std::mutex> g(s->lock);
            purge::StepMachine* m = s->machine(from);
            if (!m)
                dprintfx(kPlain, "No Status was found for machine %s on step %s.\n", from.c_str(), id.c_str());
            else if (m->state == purge::kRemoved || m->state == purge::kCompleted)
                dprintfx(kPlain, "Status for machine %s on step %s is already terminated.\n", from.c_str(), id.c_str());
            else
                answer = 1;
            if (reported) started = reported->startTime();
        }
        wq::AckBody ack(answer);
        status_ = wq::encode_body(*st, ack) ? 1 : 0;
        if (answer == 1 && reported && reported->isTerminated()) {
            dprintfx(D_FULLDEBUG, "Step %s ended on %s with status %s.\n", id.c_str(), from.c_str(),
                     reported->stateName());
            let_go(s, from, started, true);
        }
    }
};

const CommandRow kRows[] = {
    {wq::TC_JobStatus, wq::SenderRole::StepDaemon, &CommandDriver<StatusUpdateInboundTransaction>::run},
};

// ---- the procedure ------------------------------------------------------------

std::vector<Context*> ask(WqQuery& q, const char* what) {
    std::vector<Context*> out;
    for (int attempt = 0; attempt <= kQueryRetries; ++attempt) {
        int count = 0, err = 0;
        Context* o = q.getObjs(WQ_CM, nullptr, &count, &err);
        if (o || err >= 0 || err == kQueryNothingToReport) {
            for (; o; o = q.nextObj()) out.push_back(o);
            return out;
        }
        dprintfx(D_FULLDEBUG, "%s: the %s query failed (%d); it is tried again.\n", MyName, what, err);
        ::sleep(1);
    }
    return out;
}

std::string text(const String& s) {
    return s.c_str();
}

// The steps of the central manager's jobs, or the skeletons the machines'
// lists of running steps give when it returned none.
std::vector<std::shared_ptr<PurgeStep>> steps_of(const std::vector<Context*>& jobs,
                                                 const std::vector<Context*>& machines) {
    std::vector<std::shared_ptr<PurgeStep>> out;
    for (Context* c : jobs) {
        Job* j = dynamic_cast<Job*>(c);
        if (!j || text(j->scheddHost()) != g_target) continue;
        for (int i = 0; i < j->stepCount(); ++i) {
            Step* st = j->step(i);
            if (!st) continue;
            auto s = std::make_shared<PurgeStep>();
            s->id = text(st->id());
            s->jobId = g_target + "." + std::to_string(j->number());
            UiLink* cur = nullptr;
            while (WqMachine* m = st->machineList().next(cur)) {
                purge::StepMachine pm;
                pm.name = text(m->name());
                if (!s->machine(pm.name)) s->machines.push_back(pm);
            }
            if (Credential* cr = j->credential()) s->owner = text(cr->uname());
            s->submitHost = text(j->submitHost());
            s->jobName = text(j->name());
            s->submitTime = static_cast<int>(j->queueTime());
            s->startTime = st->startTime;
            s->dispatchCount = st->dispatchCount;
            s->api = j->apiPort() > 0;
            StepVars& v = st->stepVars();
            s->notification = v.notification;
            s->notifyUser = v.notifyUser.c_str();
            if (Task* t = st->masterTask()) {
                s->executable = text(t->taskVars().executable);
                s->arguments = text(t->taskVars().execArgs);
            }
            s->interactive = j->isInteractive() || !st->masterTask();
            out.push_back(s);
        }
    }
    if (!out.empty()) return out;
    // Rebuilt from the machines' running steps.
    for (Context* c : machines) {
        auto* m = dynamic_cast<WqMachine*>(c);
        if (!m) continue;
        std::vector<std::string> running;
        for (int i = 0; i < m->step_list().size(); ++i) running.push_back(text(m->step_list()[i]));
        for (const std::string& tail : purge::target_step_ids(g_target, running)) {
            const std::string id = g_target + "." + tail;
            std::shared_ptr<PurgeStep> s;
            for (auto& o : out)
                if (o->id == id) s = o;
            if (!s) {
                s = std::make_shared<PurgeStep>();
                s->id = id;
                s->jobId = id.substr(0, id.rfind('.'));
                s->reconstructed = true;
                out.push_back(s);
            }
            purge::StepMachine pm;
            pm.name = text(m->name());
            if (!s->machine(pm.name)) s->machines.push_back(pm);
        }
    }
    return out;
}

// Whether the central manager holds the target fenced, by its own machine
// record (what this program's administration file says counts for nothing
// until the central manager has reread it). A target the central manager
// does not list is not tested.
bool target_fenced(const std::vector<Context*>& machines) {
    for (Context* c : machines) {
        auto* m = dynamic_cast<WqMachine*>(c);
        if (m && text(m->name()) == g_target) return m->schedd_fenced() != 0;
    }
    return true;
}

void force_all_steps() {
    for (const auto& s : g_index.steps()) {
        std::vector<std::string> open;
        {
            std::lock_guard<std::mutex> g(s->lock);
            for (const purge::StepMachine& m : s->machines)
                if (m.state != purge::kRemoved) open.push_back(m.name);
        }
        for (const std::string& m : open) force_remove(s, m);
    }
}

void purge_jobs() {
    WqQueryMachines qm;
    qm.setRequest(QUERY_ALL, nullptr, QUERY_FILTER_ALL, 0);
    std::vector<Context*> machines = ask(qm, "machine");
    WqQueryJobs qj;
    char* hosts[] = {const_cast<char*>(g_target.c_str()), nullptr};
    qj.setRequest(QUERY_HOST, hosts, QUERY_FILTER_ALL, 0);
    std::vector<Context*> jobs = ask(qj, "job");

    if (!target_fenced(machines)) {
        dprintfx(kCmdMsg, 8, 18, "Central Manager has not fenced off the target schedd (%1$s).\n", g_target.c_str());
        dprintfx(kCmdMsg, 8, 19, "Specify schedd_fenced = true in the admin file for the target schedd (%1$s).\n",
                 g_target.c_str());
        dprintfx(kCmdMsg, 8, 20, "Reconfig the central manager and then retry this command.\n");
        // Refused: nothing was purged.
        end_run(1);
    }
    std::vector<std::shared_ptr<PurgeStep>> found = steps_of(jobs, machines);
    std::vector<std::shared_ptr<PurgeStep>> steps;
    for (auto& s : found) {
        if (g_index.insertStep(s))
            steps.push_back(s);
        else
            dprintfx(D_FULLDEBUG, "insertStep: ATTENTION Step %s is a duplicate.\n", s->id.c_str());
    }
    if (steps.empty()) {
        dprintfx(kCmdMsg, 8, 21, "No jobs were found that were scheduled from %1$s.\n", g_target.c_str());
        end_run(0);
    }
    g_stepsDone = std::make_unique<purge::Gate>(static_cast<int>(steps.size()));
    for (const auto& s : steps) {
        std::vector<std::string> others;
        bool done = false;
        {
            std::lock_guard<std::mutex> g(s->lock);
            for (purge::StepMachine& m : s->machines) {
                if (m.name == g_target) {
                    dprintfx(kCmdMsg, 8, 27, "Job step %1$s is declared to be removed from %2$s.\n", s->id.c_str(),
                             m.name.c_str());
                    m.state = purge::kRemoved;
                } else {
                    m.state = purge::kOrderOut;
                    m.unconfirmed = true;
                    others.push_back(m.name);
                }
            }
            done = s->completeIfDone();
        }
        for (const std::string& m : others)
            if (!queue_to_startd(m, new PurgeJobOutboundTransaction(s, m))) force_remove(s, m);
        if (done) finish_step(s);
    }
    // Ten minutes after start-up every open step is forced; the reports to
    // the central manager are then waited for as long as they take.
    const long long spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_started).count();
    if (!g_stepsDone->wait(kForceAllMs > spent ? kForceAllMs - spent : 0)) {
        force_all_steps();
        g_stepsDone->wait(-1);
    }
    std::vector<std::shared_ptr<PurgeStep>> purged, refused;
    for (const auto& s : steps) {
        std::lock_guard<std::mutex> g(s->lock);
        (s->refused ? refused : purged).push_back(s);
    }
    Printer::setDefPrinter(cmd_printers().out);
    if (!purged.empty()) dprintfx(kPlain, "%s", purge::summary_text(g_target, purged).c_str());
    if (refused.empty()) end_run(0);
    // Never reported purged: the central manager still holds these.
    dprintfx(kPlain,
             "\nThe central manager refused to remove the following %d job step(s), which were scheduled from %s; "
             "they were not purged:\n",
             static_cast<int>(refused.size()), g_target.c_str());
    for (const auto& s : refused) dprintfx(kPlain, "\t%s\n", s->id.c_str());
    end_run(1);
}

bool is_administrator(const ConfigSnapshot& snap, int& status) {
    const std::vector<String> admins = snap.cluster().getList(wq::setting::WAVEQ_ADMIN);
    if (admins.empty()) {
        dprintfx(kCmdMsg, 1, 8,
                 "%1$s: 7831-007 WAVEQ_ADMIN not specified in configuration file!\nNo administrator commands are "
                 "permitted.\n",
                 MyName);
        status = 16;
        return false;
    }
    // By uid, as the daemons judge it.
    const uid_t me = ::getuid();
    for (const String& a : admins) {
        const long uid = wq::lookup_uid(a.c_str());
        if (uid >= 0 && static_cast<uid_t>(uid) == me) return true;
    }
    dprintfx(kCmdMsg, 1, 18, "%1$s: 7831-025 Only the Waveqor administrator is permitted to issue this command.\n",
             MyName);
    status = 16;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    CmdPrinters& printers = cmd_init("wqpurgeschedd", kCmdOut | kCmdErr | kCmdNull);
    cmd_ascii_check(argc, argv);
    const char* host = nullptr;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "h:v?H")) != -1;) {
        switch (c) {
            case 'h':
                host = optarg;
                break;
            case 'v':
                print_version();
                cmd_exit(0);
            default:
                usage();
                cmd_exit(0);
        }
    }
    // Everything but usage and version goes to standard error until the
    // summary.
    Printer::setDefPrinter(printers.err);
    if (!host || !*host) {
        dprintfx(kCmdMsg, 8, 15, "%1$s: 7831-189 No schedd host was specified.\n", MyName);
        usage();
        cmd_exit(1);
    }
    auto* p = new PurgeProcess;
    g_process = p;
    {
        // The library's own lines stay off the output.
        Printer::setDefPrinter(printers.null);
        const bool ok = p->start();
        Printer::setDefPrinter(printers.err);
        if (!ok) {
            cmd_no_configuration();
        }
    }
    std::shared_ptr<const ConfigSnapshot> snap = p->theConfig();
    int status = 0;
    if (!is_administrator(*snap, status)) cmd_exit(status);
    // The target is a configured machine, named as the configuration names
    // it (a short name or an alias finds its stanza).
    const Stanza* st = snap->find_stanza(host, StanzaType::Machine);
    if (!st) {
        dprintfx(kPlain, "%s: %s is not a machine of this cluster.\n", MyName, host);
        cmd_exit(1);
    }
    g_target = st->name().c_str();

    // The listener the start daemons report on: a free port on this
    // machine's address, served with the purge program's table.
    wq::auth_set_server_kind(wq::Program::PurgeSchedd);
    p->initCommandTable();
    p->commandTable()->addRows(kRows, std::size(kRows), "wqpurgeschedd");
    g_listener.port = 0;
    g_listener.service_name = "wqpurgeschedd";
    Printer::setDefPrinter(printers.null);
    const int rc = p->startStreamConnectionThread(g_listener);
    Printer::setDefPrinter(printers.err);
    if (rc != 0 || g_listener.port <= 0) {
        dprintfx(kPlain, "%s: Cannot open a listener for the start daemons' reports.\n", MyName);
        end_run(1);
    }
    g_port.store(g_listener.port);
    std::thread work(purge_jobs);
    work.join();
    end_run(0);
}
