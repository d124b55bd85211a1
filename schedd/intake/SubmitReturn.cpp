// Return data for the command that submitted a job for another cluster:
// what became of the job on its way (assigned to a gateway, taken by the
// other cluster, refused, lost) reaches the waiting wqsubmit as a
// ReturnData record at the host and port the job carries.
//
// In the job's own cluster the record goes straight to the command, which
// must prove to run as the job's owner (the owner this cluster checked
// when the job arrived). From another cluster it goes, over TLS, to the
// schedule daemon of the sending cluster that handed the job over, as
// RemoteReturn (136); that daemon passes it on only to a command whose job
// it sent (remotecmd::note_waiting_command), as the user it noted.
// Delivery runs on a thread of its own, a few attempts each, so no caller
// waits on the command's host.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "cluster/BodiesRemoteCmd.h"
#include "cluster/MultiCluster.h"
#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "log/Debug.h"
#include "multicluster/RemoteCmd.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "thread/Thread.h"
#include "trans/ReturnData.h"

namespace {

constexpr int kAttempts = 4;
const char* const kRef = "KxDaemon::sendSubmitReturnData";

struct SubmitReturn {
    ReturnData* data = nullptr;
    long uid = -1;   // local delivery: the command's user
    String cluster;  // else the cluster and schedule daemon to pass it
    String schedd;
    ~SubmitReturn() {
        if (data) data->rel_ref(kRef);
    }
};

void run_submit_return(void* arg) {
    std::unique_ptr<SubmitReturn> r(static_cast<SubmitReturn*>(arg));
    String why;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500 << attempt));
        const int done = r->cluster.empty() ? wq::deliver_return_data(*r->data, r->uid, &why)
                                            : wq::send_return_data_to_cluster(*r->data, r->cluster, r->schedd, &why);
        if (done) return;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) Return data for the submitter of job %s (%s port %d) could not be sent: %s.\n",
             r->data->jobId.c_str(), r->data->destHostname.c_str(), r->data->socketPort, why.c_str());
}

// The word by which `cluster`'s stanza names the schedule daemon at
// `address` ("" when it names none there).
String stanza_word(const String& cluster, const String& address) {
    std::vector<String> theirs;
    if (wq::mc::remote_schedds(cluster, theirs) != 0) return String();
    for (const String& w : theirs) {
        if (w == address) return w;
        WqMachine* m = WqConfigRecords::find_machine(w.c_str());
        if (m && m->address() == address) return w;
    }
    return String();
}

}  // namespace

int KxDaemon::sendSubmitReturnData(Job* job, int returnType, int dataType, int cmd, int rc, const String& text) {
    if (!job || job->origHost.empty() || job->returnPort <= 0 || job->returnPort > 65535) return 0;
    auto r = std::make_unique<SubmitReturn>();
    const String submitting = job->submittingCluster;
    if (submitting.empty() || wq::mc::is_local_cluster(submitting)) {
        Credential* owner = job->credential();
        if (!owner || owner->isPrivileged()) return 0;
        r->uid = static_cast<long>(owner->uid());
    } else {
        // Back the way the job came: the cluster the handshake proved and
        // the gateway of it that sent the job.
        r->cluster = job->sendingCluster;
        r->schedd = stanza_word(r->cluster, job->sendingSchedd);
        if (r->cluster.empty() || r->schedd.empty()) {
            dprintfx(D_ALWAYS, "(VEVEZO) No schedule daemon of cluster %s to return data for job %s to.\n",
                     r->cluster.c_str(), job->id().c_str());
            return 0;
        }
    }
    auto* data = new ReturnData;
    data->get_ref(kRef);
    data->rc = rc;
    data->destHostname = job->origHost;
    data->socketPort = job->returnPort;
    data->cmd = cmd;
    data->type = returnType;
    data->flags = dataType;
    data->messages = text;
    data->jobId = job->id();
    r->data = data;
    dprintfx(D_FULLDEBUG, "(VEVEZO) Return data for job %s to %s port %d: rc %d, flags %d: %s\n", data->jobId.c_str(),
             data->destHostname.c_str(), data->socketPort, rc, dataType, text.c_str());
    SubmitReturn* raw = r.release();
    if (Thread::start(Thread::default_attrs, &run_submit_return, raw, 0, "SubmitReturnData") > 0) return 1;
    delete raw;
    return 0;
}
