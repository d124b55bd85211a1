// A start daemon and a schedule daemon as far as one starter sees them,
// for the starter's tests and its benchmark: the start daemon's Unix
// socket (SendJobStep 88, JobStatus 63, UserTasksTerminated 117,
// AvailableStarter 129) and the schedule daemon's stream port
// (SendCredentials 81, SendExecutable 59), on the same sockets and with the
// same bodies as the real daemons. Each serves its connections on a thread
// of its own and records what it was sent.
#pragma once

#include <fcntl.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/Element.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Status.h"
#include "records/Step.h"
#include "records/Task.h"
#include "store/FileTransfer.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesStarter.h"
#include "trans/BodiesStepData.h"
#include "trans/TransAction.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace startertest {

// One report the start daemon received.
struct Report {
    // Stays 0, with no messages, when the status was empty or did not decode to a Status; such a
    // report is recorded all the same.
    int state = 0;
    int exitStatus = 0;
    std::vector<std::string> messages;
    std::chrono::steady_clock::time_point when;
};

// One checkpoint update the start daemon received.
struct CkptReport {
    // Stays -1 when the update received was not a CkptUpdateData, so the entry still counts but
    // matches no real event.
    int event = -1;
    int returnCode = 0;
    int primaryError = 0;
    int startTime = 0;
    int endTime = 0;
    std::string message;
};

// The accept loop and connection handling shared by both fake daemons. A derived class sets
// listener_, calls run once, and answers requests in serve, which is called on the connection's
// own thread.
class FakeServer {
public:
    // This call alone would come too late for a derived class: its members are gone by now and
    // serve is pure virtual, while threads might still be using both. Each derived destructor
    // therefore calls stop itself first, and this second call finds nothing left to do.
    virtual ~FakeServer() { stop(); }
    void stop() {
        stopping_ = true;
        if (listener_) listener_->shutdown_io();
        // The accepting thread is joined first because it alone adds to open_ and served_; after
        // this neither list can grow.
        if (thread_.joinable()) thread_.join();
        {
            // Shutting the sockets down ends the reads that serving threads wait in. The lock must
            // be released before the joins below, since each serving thread takes conn_m_ to
            // remove its entry and would otherwise never finish.
            std::lock_guard<std::mutex> g(conn_m_);
            for (Socket* c : open_) c->shutdown_io();
        }
        for (std::thread& t : served_)
            if (t.joinable()) t.join();
        served_.clear();
        delete listener_;
        listener_ = nullptr;
    }

    // Connections opened and authenticated so far.
    int connections() const { return opened_.load(); }

protected:
    // Each connection on a thread of its own: a daemon that keeps its
    // connection open (a queue's idle time) holds no other sender.
    void run(bool unixSocket) {
        // The thread uses listener_ at once, so start must have set it before calling run.
        thread_ = std::thread([this, unixSocket] {
            while (!stopping_) {
                // A null result only means that no connection came in this time; the loop then
                // looks at stopping_ again.
                Socket* c = listener_->accept(200);
                if (!c) continue;
                {
                    // The connection is listed before its thread starts, so stop can find and shut
                    // down every connection that has a thread to join.
                    std::lock_guard<std::mutex> g(conn_m_);
                    open_.push_back(c);
                }
                served_.emplace_back([this, c, unixSocket] { serveConnection(c, unixSocket); });
            }
        });
    }
    void serveConnection(Socket* c, bool unixSocket) {
        {
            WqStream s(c);
            PeerIdentity id;
            if (wq::auth_server_accept(s, c->fd(), unixSocket, id)) {
                opened_.fetch_add(1);
                s.set_peer_identity(&id);
                for (;;) {
                    // A handler usually leaves the stream encoding after its answer. Each round
                    // switches back to decoding and skips to the next record, so bytes left unread
                    // by the last request are not taken for a header.
                    s.decode();
                    s.skiprecord();
                    unsigned flag = 0;
                    int version = 0;
                    if (!wq::route_trans_header(s, flag, version)) break;
                    // The low 24 bits of the flag are the transaction code: 0x45000058 leaves
                    // 0x58, which is 88, SendJobStep.
                    int code = static_cast<int>(flag & 0xFFFFFF);
                    if (code == 0) break;
                    s.set_route_flag(flag);
                    // A handler returns false to end the connection and true to wait for another
                    // request on it.
                    if (!serve(code, s)) break;
                }
                // The stream holds a pointer to id, which is destroyed before s because it was
                // declared later, so the pointer is cleared first.
                s.set_peer_identity(nullptr);
            }
            // The entry is removed before s is destroyed at the end of this block, so stop only
            // reaches connections still being served.
            std::lock_guard<std::mutex> g(conn_m_);
            open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
        }
    }
    // Several connections may run this at the same time, so an override must lock whatever state
    // it shares with the test or with other requests.
    virtual bool serve(int code, WqStream& s) = 0;
    // Sends v as a record of its own and leaves the stream encoding; whoever reads next must call
    // decode first.
    static bool ack(WqStream& s, int v) {
        s.encode();
        return s.route(v) && s.endofrecord(true);
    }
    Socket* listener_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<int> opened_{0};
    std::thread thread_;
    std::vector<std::thread> served_;  // touched by the accepting thread, then by stop
    // Guards open_ only. The derived classes keep their own m_ for what they record, and the two
    // are never held together.
    std::mutex conn_m_;
    std::vector<Socket*> open_;
};

// Plays the start daemon: hands out jobs by step name and records reports, pids and checkpoint
// updates for the test to wait on or copy out.
class FakeStartd : public FakeServer {
public:
    ~FakeStartd() override {
        // Serving threads encode from the jobs in jobs_, so they must have ended before the jobs
        // are deleted.
        stop();
        // One job may be registered under several steps. With two names mapped to the same
        // pointer, done holds it once and it is deleted once.
        std::vector<Job*> done;
        for (auto& [step, job] : jobs_)
            if (std::find(done.begin(), done.end(), job) == done.end()) done.push_back(job);
        for (Job* j : done) delete j;
    }
    // `path`: the start daemon's socket in the communication directory.
    bool start(const std::string& path, std::string* why) {
        String w;
        listener_ = Socket::listen_unix(Socket::kUnixStream, path.c_str(), -1, -1, 0600, 16, &w);
        if (!listener_) {
            *why = w.c_str();
            return false;
        }
        run(true);
        return true;
    }
    // The job it hands to the starter that asks for `step` (it owns it).
    void setJob(const std::string& step, Job* job) {
        std::lock_guard<std::mutex> g(m_);
        jobs_[step] = job;
    }
    std::vector<Report> reports() {
        // The list is copied under the lock, so the test can examine it while further reports
        // arrive.
        std::lock_guard<std::mutex> g(m_);
        return reports_;
    }
    int tasksTerminated() {
        std::lock_guard<std::mutex> g(m_);
        return tasks_terminated_;
    }
    std::vector<int> availablePids() {
        std::lock_guard<std::mutex> g(m_);
        return available_;
    }
    // The master task pids of MasterTaskStarted (116).
    std::vector<int> masterPids() {
        std::lock_guard<std::mutex> g(m_);
        return master_pids_;
    }
    // Waits until a report satisfies `pred` (bounded).
    bool waitFor(const std::function<bool(const std::vector<Report>&)>& pred, int ms = 30000) {
        std::unique_lock<std::mutex> g(m_);
        // The predicate is checked before the first wait, so a report that came earlier counts;
        // the result is false if it still fails after ms milliseconds. It runs with m_ held, so it
        // must look only at its argument: calling reports() or another locking method from it
        // would deadlock.
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(reports_); });
    }
    // True if the state was reported at any point, not only in the latest report.
    static bool hasState(const std::vector<Report>& r, int state) {
        for (const Report& x : r)
            if (x.state == state) return true;
        return false;
    }
    void clear() {
        // Only the reports and the terminated count are reset; pids, checkpoint updates, jobs and
        // the grant answer stay.
        std::lock_guard<std::mutex> g(m_);
        reports_.clear();
        tasks_terminated_ = 0;
    }
    // Checkpoint updates (CkptUpdate 93), and the answer given to a
    // request (1 granted, 0 refused).
    std::vector<CkptReport> ckptReports() {
        std::lock_guard<std::mutex> g(m_);
        return ckpt_;
    }
    void setCkptGrant(int v) {
        std::lock_guard<std::mutex> g(m_);
        ckpt_grant_ = v;
    }
    bool waitForCkpt(const std::function<bool(const std::vector<CkptReport>&)>& pred, int ms = 30000) {
        std::unique_lock<std::mutex> g(m_);
        // Shares cv_ with waitFor. Every notification wakes both kinds of waiter, and each goes
        // back to waiting unless its own list satisfies it.
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(ckpt_); });
    }
    static bool hasEvent(const std::vector<CkptReport>& r, int event) {
        for (const CkptReport& x : r)
            if (x.event == event) return true;
        return false;
    }

protected:
    bool serve(int code, WqStream& s) override {
        switch (code) {
            case wq::TC_SendJobStep: {
                wq::StarterStepBody b(code);
                if (!wq::decode_body(s, b)) return false;
                Job* job = nullptr;
                {
                    std::lock_guard<std::mutex> g(m_);
                    auto it = jobs_.find(b.step.c_str());
                    if (it != jobs_.end()) job = it->second;
                }
                // The integer tells the starter whether a job record follows. An unknown step gets
                // 0 and the connection stays open for its next request.
                if (!ack(s, job ? 1 : 0)) return false;
                if (!job) return true;
                s.set_route_flag(wq::kRouteJobToStarter);
                wq::StarterJobBody jb;
                jb.job = job;
                if (!wq::encode_body(s, jb)) return false;
                // The starter's reply is read, but neither its value nor a failure to read it
                // matters: the request counts as served.
                s.decode();
                int a = 0;
                s.route(a);
                return true;
            }
            case wq::TC_JobStatus: {
                wq::StarterStatusBody b;
                if (!wq::decode_body(s, b)) return false;
                Report r;
                r.when = std::chrono::steady_clock::now();
                // The status is itself an encoded element inside the body's byte buffer, so it is
                // decoded a second time through a memory stream.
                if (b.status.bytes && b.status.size) {
                    XDR x;
                    xdrmem_create(&x, b.status.bytes, b.status.size, XDR_DECODE);
                    Element* e = nullptr;
                    {
                        // The inner block ends the stream's life before xdr_destroy takes away the
                        // XDR it works on.
                        WqStream ms(&x);
                        if (!Element::route_decode(ms, e)) e = nullptr;
                    }
                    xdr_destroy(&x);
                    // The cast yields null both for a failed decode and for an element of another
                    // type, and the report then keeps its defaults.
                    if (auto* st = dynamic_cast<Status*>(e)) {
                        r.state = st->state();
                        r.exitStatus = st->exitStatus();
                        for (int i = 0; i < st->messages().size(); ++i) r.messages.push_back(st->messages()[i].c_str());
                    }
                    if (e) {
                        // Routing the element through a stream whose operation is XDR_FREE
                        // releases what decoding allocated. No data is read or written, so a
                        // zeroed XDR without a buffer is enough. The messages were copied into the
                        // report before this.
                        XDR f{};
                        f.x_op = XDR_FREE;
                        WqStream fs(&f);
                        fs.route(e);
                    }
                }
                // Freed only now because the memory stream above read straight from this buffer.
                delete[] b.status.bytes;
                {
                    // The report is stored before the acknowledgement is sent, so once the starter
                    // has its answer the test can already see the report.
                    std::lock_guard<std::mutex> g(m_);
                    reports_.push_back(r);
                }
                cv_.notify_all();
                return ack(s, 1);
            }
            case wq::TC_UserTasksTerminatedTx: {
                wq::StarterStepBody b(code);
                if (!wq::decode_body(s, b)) return false;
                {
                    std::lock_guard<std::mutex> g(m_);
                    ++tasks_terminated_;
                }
                cv_.notify_all();
                return ack(s, 1);
            }
            case wq::TC_MasterTaskStartedCmd: {
                wq::MasterTaskStartedBody b;
                if (!wq::decode_body(s, b)) return false;
                {
                    std::lock_guard<std::mutex> g(m_);
                    master_pids_.push_back(b.pid);
                }
                cv_.notify_all();
                return ack(s, 1);
            }
            case wq::TC_CkptUpdate: {
                wq::CkptUpdateBody b;
                if (!wq::decode_body(s, b)) return false;
                CkptReport r;
                if (auto* u = dynamic_cast<CkptUpdateData*>(b.update)) {
                    r.event = u->event;
                    r.returnCode = u->returnCode;
                    r.primaryError = u->primaryError;
                    r.startTime = u->startTime;
                    r.endTime = u->endTime;
                    r.message = u->message.c_str();
                }
                // u points into the body, so its fields had to be copied to r before this.
                wq::free_body(b);
                int grant = 0;
                {
                    std::lock_guard<std::mutex> g(m_);
                    ckpt_.push_back(r);
                    grant = ckpt_grant_;
                }
                cv_.notify_all();
                // Only a REQUEST gets an answer, the configured grant. For other events nothing is
                // sent and the connection stays open.
                return r.event == CkptUpdateData::REQUEST ? ack(s, grant) : true;
            }
            case wq::TC_AvailableStarterCmd: {
                wq::AvailableStarterBody b;
                if (!wq::decode_body(s, b)) return false;
                // This message is not acknowledged and wakes no waiter, so a test has to poll
                // availablePids for it.
                std::lock_guard<std::mutex> g(m_);
                available_.push_back(b.pid);
                return true;
            }
            default:
                return false;
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, Job*> jobs_;
    std::vector<Report> reports_;
    std::vector<int> available_;
    std::vector<int> master_pids_;
    int tasks_terminated_ = 0;
    std::vector<CkptReport> ckpt_;
    // Checkpoint requests are granted unless the test calls setCkptGrant(0).
    int ckpt_grant_ = 1;
};

// Plays the schedule daemon over TCP: answers with one credential, one job and one executable
// whatever step is named, and counts the requests for each.
class FakeSchedd : public FakeServer {
public:
    bool start(const std::string& address, int port, std::string* why) {
        String w;
        listener_ = Socket::listen_inet(Socket::kTcp, address.c_str(), port, 16, &w);
        if (!listener_) {
            *why = w.c_str();
            return false;
        }
        run(false);
        return true;
    }
    // The owner it answers SendCredentials with, and the file it sends as
    // every step's executable (none: it answers 0).
    void setCredential(const std::string& user, uid_t uid, const std::string& group, gid_t gid) {
        // All four values change under one lock, so a request never gets the user of one owner
        // with the ids of another.
        std::lock_guard<std::mutex> g(m_);
        user_ = user;
        uid_ = uid;
        group_ = group;
        gid_ = gid;
    }
    void setExecutable(const std::string& path) {
        std::lock_guard<std::mutex> g(m_);
        exe_ = path;
    }
    // The whole job it answers SendJobStep with (it owns it; none: 0).
    void setFullJob(Job* job) {
        std::lock_guard<std::mutex> g(m_);
        // The previous job is deleted at once, so the caller must not use its pointer after
        // handing over a new one. Null leaves no job, and requests are then answered 0.
        delete full_job_;
        full_job_ = job;
    }
    int jobRequests() {
        std::lock_guard<std::mutex> g(m_);
        return job_requests_;
    }
    ~FakeSchedd() override {
        stop();
        delete full_job_;
    }
    int credentialRequests() {
        std::lock_guard<std::mutex> g(m_);
        return cred_requests_;
    }
    int executableRequests() {
        std::lock_guard<std::mutex> g(m_);
        return exe_requests_;
    }

protected:
    bool serve(int code, WqStream& s) override {
        switch (code) {
            case wq::TC_SendCredentials: {
                wq::StepIdBody b(code);
                if (!wq::decode_body(s, b)) return false;
                // Lives on the stack until encode_body has returned, which is as long as the
                // body's pointer to it is used. It is filled under the lock and sent after the
                // lock is released.
                Credential c;
                {
                    std::lock_guard<std::mutex> g(m_);
                    ++cred_requests_;
                    c.setUser(user_.c_str(), uid_);
                    c.setGroup(group_.c_str(), gid_);
                }
                // No integer answer comes before the credential, so the switch to encoding that
                // ack makes elsewhere is made here.
                s.encode();
                s.set_route_flag(wq::kSendCredentialsRouteFlag);
                wq::CredentialsBody cb;
                cb.credential = &c;
                return wq::encode_body(s, cb);
            }
            case wq::TC_SendJobStep: {
                wq::StepIdBody b(code);
                if (!wq::decode_body(s, b)) return false;
                Job* job = nullptr;
                {
                    std::lock_guard<std::mutex> g(m_);
                    ++job_requests_;
                    job = full_job_;
                }
                if (!ack(s, job ? 1 : 0)) return false;
                if (!job) return true;
                s.set_route_flag(wq::kSendJobStepRouteFlag);
                wq::StepJobBody jb;
                jb.job = job;
                std::lock_guard<std::mutex> g(m_);
                if (!wq::encode_body(s, jb)) return false;
                s.decode();
                int a = 0;
                s.route(a);
                return true;
            }
            case wq::TC_SendExecutable: {
                wq::StepIdBody b(code);
                if (!wq::decode_body(s, b)) return false;
                std::string exe;
                {
                    std::lock_guard<std::mutex> g(m_);
                    ++exe_requests_;
                    // The path is copied so that opening and sending the file, which may take
                    // long, happen without the lock.
                    exe = exe_;
                }
                // -1 stands for both no executable set and a file that cannot be opened; either
                // way the starter is answered 0 and may send another request.
                int fd = exe.empty() ? -1 : ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
                if (!ack(s, fd >= 0 ? 1 : 0)) return false;
                if (fd < 0) return true;
                FileDesc f(fd);
                NetFile nf(exe.c_str(), &f);
                // A transfer that fails returns false below, which ends the connection rather than
                // looking for a new request in a stream left partway through a file.
                bool ok = nf.send(s) >= 0;
                f.close();
                return ok;
            }
            default:
                return false;
        }
    }

private:
    std::mutex m_;
    std::string user_, group_, exe_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int cred_requests_ = 0;
    int exe_requests_ = 0;
    int job_requests_ = 0;
    Job* full_job_ = nullptr;
};

// What one test step is made of.
struct StepSpec {
    std::string scheddHost;
    int jobNumber = 1;
    std::string machine;  // the machine it runs on
    std::string user;
    uid_t uid = 0;
    std::string group;
    gid_t gid = 0;
    std::string executable = "/bin/sh";
    std::string args;
    std::string initialDir;
    std::string input = "/dev/null";
    std::string output;
    std::string error;
    std::string jobClass = "small";
    // The step's shell; empty: none named (/bin/sh).
    std::string shell;
    // Octal: with 022 a file created with mode 0666 ends up 0644.
    int umask = 022;
    std::vector<std::string> env;
    // Checkpointing: StepVars::CHECKPOINT_NO unless set, with the job
    // command file's directory and file name.
    int checkpoint = StepVars::CHECKPOINT_NO;
    std::string ckptDir;
    std::string ckptFile;
};

// A one-step serial job as a schedule daemon sends it.
inline Job* makeJob(const StepSpec& sp) {
    // The caller owns the result until setJob or setFullJob takes it. Give a job to one fake
    // daemon only, since each deletes the jobs it holds.
    Job* job = new Job;
    job->setScheddHost(sp.scheddHost.c_str());
    job->setNumber(sp.jobNumber);
    job->setName("testjob");
    job->setCredential(new Credential(sp.user.c_str(), sp.uid, sp.group.c_str(), sp.gid));
    Step* st = new Step;
    st->setNumber(0);
    st->setName("0");
    st->setMode(Step::SERIAL);
    st->umask = sp.umask;
    StepVars* v = new StepVars;
    v->initialDir = sp.initialDir.c_str();
    v->inputFile = sp.input.c_str();
    v->outputFile = sp.output.c_str();
    v->errorFile = sp.error.c_str();
    v->jobClass = sp.jobClass.c_str();
    // Left unset rather than set to an empty string, so the job names no shell at all.
    if (!sp.shell.empty()) v->shell = sp.shell.c_str();
    v->group = "No_Group";
    for (const std::string& e : sp.env) v->env.insert(e.c_str());
    v->checkpoint = sp.checkpoint;
    v->ckptDir = sp.ckptDir.c_str();
    v->ckptFile = sp.ckptFile.c_str();
    st->setStepVars(v);
    Node* n = new Node;
    Task* t = new Task;
    // The step's single task is the master, with one instance on the one machine, which is what
    // makes the job serial.
    t->setParallelType(Task::MASTER);
    TaskVars* tv = new TaskVars;
    tv->executable = sp.executable.c_str();
    tv->execArgs = sp.args.c_str();
    t->setTaskVars(tv);
    t->addInstance(sp.machine.c_str(), 0);
    n->addTask(t);
    st->addNode(n);
    job->addStep(st);
    // addStep links the job to its step; this sets the link in the other direction.
    st->setJob(job);
    st->addMachine(Machine::get_machine(sp.machine.c_str()));
    return job;
}

}  // namespace startertest
