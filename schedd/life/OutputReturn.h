// The return of a job's cluster output files to the cluster it came from
// (CopyOutputFiles, 58), once all its steps ended here.
//
// Wire, each item in a record of its own: the job (as RemoteJob carries
// it); the receiver's int (1 taken, 2 the job has no cluster fields, 0
// refused: nothing more follows); the files as ClusterFiles.h relays them;
// the receiver's int 1 once all were written.
//
// The receiver takes it only over TLS from a gateway of the cluster that
// ran the job (the handshake proved its key, the address is one of its
// stanza's hosts), only for a job that left this cluster for that cluster
// with cluster output files (its return ticket), and only for the output
// files its owner named here, all of them. The files are written as that
// owner, under the names the owner's job command file gave, never through
// a link. A refused return writes nothing.
#pragma once

#include <vector>

#include "base/String.h"
#include "multicluster/Multicluster.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"

class KxDaemon;
class ScheddJob;

// At the end of a job (every step ended), under its ScheddJob lock: the
// copy of its cluster output files back where they belong. True when a
// return to another cluster took the job over (it ends the job); false
// when the caller ends it now (the copy was made here, or could not be
// started, and the owner was told).
bool copy_back_cluster_output(KxDaemon* d, ScheddJob* sj);

class CopyOutputFilesOutboundTx : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    // `cluster`: where the files go, tried on `targets` in turn (six times
    // each).
    CopyOutputFilesOutboundTx(ScheddJob* job, std::vector<mc::Gateway> targets, const String& cluster);
    ~CopyOutputFilesOutboundTx() override;
    void do_command() override;
    int reInit(int failures) override;
    bool queueOn(size_t index);

private:
    void cleanupJob();
    void mail(const String& text);
    ScheddJob* scheddJob_;
    std::vector<mc::Gateway> targets_;
    String cluster_;
    String jobId_;
    size_t index_ = 0;
    int retries_ = 0;
    bool cleaned_ = false;
};

class CopyOutputFilesInboundTx : public InboundTransAction {
public:
    CopyOutputFilesInboundTx(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~CopyOutputFilesInboundTx() override;
    void do_command() override;
    // A gateway of another cluster is no machine of this one: it arrives
    // here and is judged by what its connection proved.
    int validateFailure() override;
};
