// wq_submit_xtnd: a job command file from the parser to the schedule
// daemon of this machine (GetJobid, then JobArrived), and the temporary
// file of a job command file read from standard input.
#include "api/WqSubmit.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/WqError.h"
#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "jcf/JobCommandFile.h"
#include "log/Debug.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"
#include "records/Task.h"
#include "submit/SubmitClient.h"
#include "trans/ReturnData.h"

namespace {

const char* program() {
    const char* p = dprintf_command();
    return p && *p ? p : "wqsubmit";
}

// The names of WQ_CLUSTER_LIST, blank separated.
std::vector<String> cluster_list() {
    std::vector<String> names;
    const char* env = getenv("WQ_CLUSTER_LIST");
    if (!env) return names;
    const char* s = env;
    while (*s) {
        while (*s == ' ' || *s == '\t') s++;
        const char* b = s;
        while (*s && *s != ' ' && *s != '\t') s++;
        if (s > b) names.emplace_back(b, static_cast<int>(s - b));
    }
    return names;
}

struct JobRef {
    Job* job = nullptr;
    ~JobRef() { reset(); }
    void reset(Job* j = nullptr) {
        if (job) job->rel_ref("wq_submit_xtnd");
        job = j;
    }
    Job* release() {
        Job* j = job;
        job = nullptr;
        return j;
    }
};

void add_faults(WqError& err, const JcfErrors& faults) {
    for (const JcfError& f : faults) err.addText(WqError::ERROR, f.text());
}

// What the daemon keeps as executable i: the program of step i (its master
// task's executable; the job command file itself when no executable was
// given).
bool step_executables(Job& job, std::vector<String>& out, String& why) {
    out.clear();
    for (int i = 0; i < job.stepCount(); i++) {
        Step* s = job.step(i);
        Task* t = s ? s->masterTask() : nullptr;
        if (!t || t->taskVars().executable.empty()) {
            why = String::format("step %d of the job has no program to run", i);
            return false;
        }
        out.push_back(t->taskVars().executable);
    }
    return true;
}

// How long a refused job for another cluster waits for the reason.
constexpr int kRefusalWaitMs = 5000;

String strip_newlines(const String& text) {
    String t = text;
    while (!t.empty() && t.c_str()[t.length() - 1] == '\n') t = t.substr(0, t.length() - 1);
    return t;
}

}  // namespace

JobManagement::~JobManagement() {
    delete waiting_;
}

void JobManagement::setWaiting(wq::ReturnDataListener* w) {
    delete waiting_;
    waiting_ = w;
}

int wq_submit_outcome(JobManagement* job_mgmt, int timeoutMs, WqSubmitOutcome& out) {
    out = WqSubmitOutcome();
    wq::ReturnDataListener* w = job_mgmt ? job_mgmt->waiting() : nullptr;
    if (!w) return 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return 0;
        ReturnData got;
        String why;
        // Only daemons reach it: the listener refuses any other process.
        const int heard = w->wait(wq::ReturnDataListener::kAnyCommand, String(), static_cast<int>(left), got, &why);
        if (heard <= 0) return heard;
        const String text = strip_newlines(got.messages);
        // Data kind 1 is the outcome; 0 a text on the way.
        if (got.flags != 1) {
            if (!text.empty()) out.information.push_back(text);
            continue;
        }
        out.heard = true;
        out.rc = got.rc;
        out.text = text;
        return 1;
    }
}

namespace {

int submit(const char* file, JobManagement** job_mgmt, Job** job, const char* submit_cwd, const char* requested,
           WqError** error) {
    if (job_mgmt) *job_mgmt = nullptr;
    if (job) *job = nullptr;
    if (error) *error = nullptr;
    auto err = std::make_unique<WqError>();
    auto finish = [&](int rc) {
        if (error && !err->empty()) *error = err.release();
        return rc;
    };
    const char* me = program();
    if (!file || !*file) {
        err->addText(WqError::ERROR, String::format("%s: No job command file was given.", me));
        return finish(kWqSubmitFailed);
    }

    ApiProcess* proc = nullptr;
    try {
        proc = ApiProcess::create(1);
    } catch (WqError* e) {
        err->append(*e);
        delete e;
    }
    std::shared_ptr<const ConfigSnapshot> config = proc ? proc->theConfig() : nullptr;
    if (!config) {
        err->add(WqError::ERROR, 1, 16, "%1$s: 7831-023 Could not obtain configuration data.\n", me);
        err->addText(WqError::ERROR, String::format("%s: %s", me, config_location_text().c_str()));
        return finish(kWqSubmitFailed);
    }

    // A job for another cluster goes to this machine's schedule daemon like
    // any other, with the cluster list; the daemon sends it on. Each named
    // cluster must be a configured cluster other than this one; this
    // cluster's own name alone submits here. Several clusters, or "any"
    // (every configured remote cluster), leave the choice to the site's
    // cluster metric.
    std::vector<String> clusters = cluster_list();
    String localCluster;
    std::vector<String> targets;
    bool metric = false;
    if (!clusters.empty()) {
        if (RecordRef<WqCluster> c = WqConfigRecords::cluster()) localCluster = c->cluster_name();
        String list;
        for (const String& n : clusters) {
            if (!list.empty()) list += " ";
            list += n;
        }
        const bool here = clusters.size() == 1 && !localCluster.empty() && clusters[0] == localCluster;
        String why;
        auto remote = [](const RecordRef<WqConfig>& r) {
            const auto* stanza = dynamic_cast<const WqClusterStanza*>(r.get());
            return stanza && !stanza->isDefault() && stanza->local() == 0;
        };
        const bool any = clusters.size() == 1 && strcasecmp(clusters[0].c_str(), "any") == 0;
        if (!here && localCluster.empty()) {
            why = "this cluster has no local cluster stanza";
        } else if (any) {
            metric = true;
            for (RecordRef<WqConfig>& r : WqConfigRecords::stanzas(StanzaType::Cluster))
                if (remote(r)) targets.push_back(r->getMyName());
            if (targets.empty()) why = "no remote cluster is configured";
        } else if (!here) {
            metric = clusters.size() > 1;
            for (const String& n : clusters) {
                if (!remote(WqConfigRecords::find_stanza(n.c_str(), StanzaType::Cluster))) {
                    why = String::format("%s is not a configured remote cluster", n.c_str());
                    targets.clear();
                    break;
                }
                bool twice = false;
                for (const String& t : targets) twice = twice || t == n;
                if (!twice) targets.push_back(n);
            }
        }
        if (!here && targets.empty()) {
            err->add(WqError::ERROR, 2, 23,
                     "%1$s: 7831-055 The job cannot be submitted to the cluster list \"%2$s\": %3$s.\n", me,
                     list.c_str(), why.c_str());
            return finish(kWqSubmitFailed);
        }
    }

    std::unique_ptr<Credential> self(Credential::fromProcess());
    if (!self) {
        err->addText(WqError::ERROR, String::format("%s: The identity of this process cannot be read.", me));
        return finish(kWqSubmitFailed);
    }
    JcfOptions options;
    options.config = config.get();
    options.owner = self.get();
    options.submitHost = proc->hostName();
    if (submit_cwd) options.submitCwd = submit_cwd;

    // A file with faults never reaches the daemon.
    JcfErrors faults;
    JcfInfo info;
    JobRef parsed;
    if (jcf_parse_file(file, options, &parsed.job, faults, &info) != 0) {
        add_faults(*err, faults);
        return finish(kWqSubmitFailed);
    }

    const String host = proc->hostName();
    WqMachine* machine = proc->myMachine();
    const String address = machine && !machine->address().empty() ? machine->address() : host;
    const int port = proc->machineInt("SCHEDD_STREAM_PORT", 9605);
    SubmitClient client(address, port);
    // From this machine's configured address, as every command: the daemon
    // tells its machines apart by it.
    client.setSourceAddress(proc->myAddress());
    client.setHostName(host);
    // One job, and the connection ends with it.
    client.setOneJobPerConnection(true);

    String scheddHost, why;
    int number = -1;
    int rc = client.getJobid(scheddHost, number, why);
    if (rc == 1) {
        err->add(WqError::ERROR, 2, 20,
                 "%1$s: 7831-052 The Waveq_schedd on host %2$s is drained and accepts no jobs.\n", me, host.c_str());
        return finish(kWqSubmitFailed);
    }
    if (rc != 0 && client.refused()) {
        // It connected, and was refused: the reason says so and names the host.
        err->addText(WqError::ERROR, String::format("%s: %s", me, why.c_str()));
        return finish(kWqSubmitFailed);
    }
    if (rc != 0 || number < 1 || scheddHost.empty()) {
        err->add(WqError::ERROR, 1, 15, "%1$s: 7831-021 Cannot connect to Waveq_schedd on host %2$s.\n", me,
                 host.c_str());
        if (rc == 0) why = String::format("the answer held no job number (%d)", number);
        if (!why.empty()) err->addText(WqError::ERROR, String::format("%s: %s", me, why.c_str()));
        return finish(kWqSubmitFailed);
    }

    // Again with the job's number and daemon only when the file's macros
    // name them; the text is the one read above. Otherwise the job parsed
    // above is the job, and only its number and daemon are set below.
    if (info.identityLeft) {
        parsed.reset();
        options.jobNumber = number;
        options.scheddHost = scheddHost;
        faults.clear();
        JcfInfo again;
        if (jcf_parse_text(std::string_view(info.text.c_str(), static_cast<size_t>(info.text.length())), file, options,
                           &parsed.job, faults, &again) != 0) {
            add_faults(*err, faults);
            return finish(kWqSubmitFailed);
        }
    }
    Job& j = *parsed.job;
    j.setNumber(number);
    j.setScheddHost(scheddHost);
    j.setQueueKey(number);
    j.setSubmitHost(host);
    // A job for another cluster: its schedule daemons tell this command
    // what becomes of it, at a port of its own.
    std::unique_ptr<wq::ReturnDataListener> waiting;
    if (!targets.empty()) {
        for (const String& t : targets) j.clusterList.insert(t);
        j.submittingCluster = localCluster;
        j.metricRequest = metric ? 1 : 0;
        waiting = std::make_unique<wq::ReturnDataListener>();
        String lwhy;
        if (waiting->listen(proc->myAddress(), &lwhy) == 0) {
            j.returnPort = waiting->port();
            j.origHost = proc->myAddress();
        } else {
            dprintfx(D_FULLDEBUG, "%s: cannot wait for the job's outcome: %s\n", me, lwhy.c_str());
            waiting.reset();
        }
        if (submit_cwd && *submit_cwd) {
            j.submitDir = submit_cwd;
        } else {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) j.submitDir = cwd;
        }
    }

    if (requested && *requested)
        for (int i = 0; i < j.stepCount(); i++)
            if (Step* st = j.step(i)) st->requestedReservationId = requested;

    std::vector<String> executables;
    if (!step_executables(j, executables, why)) {
        err->addText(WqError::ERROR, String::format("%s: %s.", me, why.c_str()));
        return finish(kWqSubmitFailed);
    }
    rc = client.sendJob(j, executables, String(file), why);
    if (rc == 1) {
        err->add(WqError::ERROR, 2, 21, "%1$s: 7831-053 The Waveq_schedd on host %2$s refused the job %3$s.%4$d.\n", me,
                 host.c_str(), scheddHost.c_str(), number);
        if (!why.empty()) err->addText(WqError::ERROR, String::format("%s: %s", me, why.c_str()));
        // A job for another cluster hears why, when the daemon says so.
        if (waiting) {
            JobManagement refused(scheddHost, number, address, port);
            refused.setWaiting(waiting.release());
            WqSubmitOutcome outcome;
            if (wq_submit_outcome(&refused, kRefusalWaitMs, outcome) == 1 && !outcome.text.empty())
                err->addText(WqError::ERROR, strip_newlines(outcome.text));
        }
        return finish(kWqSubmitFailed);
    }
    if (rc != 0) {
        err->add(WqError::ERROR, 1, 15, "%1$s: 7831-021 Cannot connect to Waveq_schedd on host %2$s.\n", me,
                 host.c_str());
        if (!why.empty()) err->addText(WqError::ERROR, String::format("%s: %s", me, why.c_str()));
        return finish(kWqSubmitFailed);
    }
    if (job_mgmt) {
        *job_mgmt = new JobManagement(scheddHost, number, address, port);
        (*job_mgmt)->setWaiting(waiting.release());
    }
    if (job) *job = parsed.release();
    return finish(0);
}

}  // namespace

int wq_submit_xtnd(const char* file, JobManagement** job_mgmt, Job** job, const char*, const char*, int,
                   const char* submit_cwd, WqError** error, int) {
    return submit(file, job_mgmt, job, submit_cwd, nullptr, error);
}

int wq_submit_for_reservation(const char* file, const char* requested_reservation, JobManagement** job_mgmt, Job** job,
                              WqError** error) {
    return submit(file, job_mgmt, job, nullptr, requested_reservation, error);
}

char* write_stdin() {
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp && strlen(tmp) < 512 ? tmp : "/tmp") + "/wqsubmit.XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) return nullptr;
    char buf[8192];
    size_t total = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        total += static_cast<size_t>(n);
        if (total > kJcfMaxFileSize) {
            ok = false;
            break;
        }
        for (ssize_t off = 0; off < n && ok;) {
            ssize_t w = write(fd, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                ok = false;
            else
                off += w;
        }
        if (!ok) break;
    }
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(path.c_str());
        return nullptr;
    }
    return strdup(path.c_str());
}

void rm_temp_file(const char* path) {
    if (path && *path) unlink(path);
}
