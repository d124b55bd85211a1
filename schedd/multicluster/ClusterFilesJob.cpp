// The job's cluster file operations (ScheddJob.h), over the files of
// ClusterFiles.h: which names each one hands on, which flags it sets.
#include <vector>

#include "core/ScheddJob.h"
#include "log/Debug.h"
#include "multicluster/ClusterFiles.h"
#include "multicluster/Multicluster.h"
#include "xdr/WqStream.h"

namespace {

// Turns the job's file pair texts into names valid on one side and hands these, with the job's
// owner, to the cf functions that stream, copy or remove files. Streaming needs one name of each
// pair and goes through names_of; copying inside the cluster needs both and parses the pairs
// itself. clusterFileFlags links the methods: receiving, copying and a finished output send set a
// bit, and deleteClusterFiles removes remote names only for a set bit. An empty list gives 0, and
// a failed parse or owner lookup gives -2.
enum Side { kLocal, kRemote };

// `out` is cleared only once the texts have parsed, so after false it still holds what the caller
// put there. For a pair with local name /u/in and remote name /w/in, kLocal yields /u/in and
// kRemote yields /w/in.
bool names_of(const Vector<String>& texts, Side side, std::vector<String>& out, String& error) {
    std::vector<cf::FilePair> pairs;
    if (!cf::parse_pairs(texts, pairs, error)) return false;
    out.clear();
    for (const cf::FilePair& p : pairs) out.push_back(side == kLocal ? p.local : p.remote);
    return true;
}

}  // namespace

// A job without cluster info counts as this cluster's own. With it the submitting cluster decides,
// so a job that MoveJob marks in the cluster it was submitted to still gives true.
bool KxJob::belongsHere() {
    return !hasClusterInfo() || submittingCluster == mc::local_cluster();
}

int KxJob::sendClusterInputFiles(WqStream& s, String& error) {
    if (clusterInputFiles.size() == 0) return 0;
    dprintfx(D_FULLDEBUG, "%s: Sending cluster input files.\n", "int KxJob::sendClusterInputFiles(WqStream&, String&)");
    std::vector<String> names;
    UserIdentity owner;
    // In the submitting cluster the input lies under the local names. A daemon elsewhere that
    // passes the job on has what receiveClusterInputFiles stored, and that is under the remote
    // names.
    if (!names_of(clusterInputFiles, belongsHere() ? kLocal : kRemote, names, error) ||
        cf::owner_of(this, owner, error) != 0) {
        // The receiver waits for the first ready flag: a 0 ends its side.
        cf::refuse_relay(s);
        return -2;
    }
    return cf::send_files(s, owner, names, error);
}

int KxJob::receiveClusterInputFiles(WqStream& s, String& error) {
    if (clusterInputFiles.size() == 0) return 0;
    // Set before any file moves, so that what arrived in part goes with the
    // job.
    clusterFileFlags.fetch_or(CLUSTER_INPUT_COPIED);
    std::vector<String> names;
    UserIdentity owner;
    if (!names_of(clusterInputFiles, kRemote, names, error) || cf::owner_of(this, owner, error) != 0) return -2;
    return cf::receive_files(s, owner, names, error);
}

int KxJob::sendClusterOutputFiles(WqStream& s, String& error) {
    if (clusterOutputFiles.size() == 0) return 0;
    std::vector<String> names;
    UserIdentity owner;
    // The job's output is under the remote names in whichever cluster it ran, so belongsHere is
    // not asked.
    if (!names_of(clusterOutputFiles, kRemote, names, error) || cf::owner_of(this, owner, error) != 0) {
        cf::refuse_relay(s);
        return -2;
    }
    const int rc = cf::send_files(s, owner, names, error);
    // Set only after a complete send: the bit lets deleteClusterFiles remove these files, and
    // after a failed send they may be the only copies.
    if (rc == 0) clusterFileFlags.fetch_or(CLUSTER_OUTPUT_COPIED);
    return rc;
}

// A job that stays in this cluster: each input file is copied, as its
// owner, to the name the job reads it by, before the job is taken.
int KxJob::copyLocalClusterInputFiles(String& error) {
    if (clusterInputFiles.size() == 0) return 0;
    // Set first, so that copies made in part go with the job.
    clusterFileFlags.fetch_or(CLUSTER_INPUT_COPIED);
    std::vector<cf::FilePair> pairs;
    UserIdentity owner;
    if (!cf::parse_pairs(clusterInputFiles, pairs, error) || cf::owner_of(this, owner, error) != 0) return -2;
    for (const cf::FilePair& p : pairs) {
        // With equal names the job reads the user's file itself; a copy would have one file as
        // both source and target.
        if (p.local == p.remote) continue;
        String why;
        if (cf::copy_file(owner, p.local, p.remote, why) != 0) {
            error = String::format("Input file %s of job %s was not copied to %s: %s.\n", p.local.c_str(), id().c_str(),
                                   p.remote.c_str(), why.c_str());
            return -2;
        }
    }
    return 0;
}

int KxJob::copyLocalClusterOutputFiles(String& error) {
    if (clusterOutputFiles.size() == 0) return 0;
    std::vector<cf::FilePair> pairs;
    UserIdentity owner;
    if (!cf::parse_pairs(clusterOutputFiles, pairs, error) || cf::owner_of(this, owner, error) != 0) return -2;
    for (const cf::FilePair& p : pairs) {
        if (p.local == p.remote) continue;
        String why;
        // The reverse of the input copy: from the name the job wrote to the name the user asked
        // for.
        if (cf::copy_file(owner, p.remote, p.local, why) != 0) {
            error = String::format("Output file %s of job %s was not copied to %s: %s.\n", p.remote.c_str(),
                                   id().c_str(), p.local.c_str(), why.c_str());
            return -2;
        }
    }
    // Reached only when each pair was copied or skipped. A failure part way leaves the bit off, so
    // no output file is removed before it has been delivered.
    clusterFileFlags.fetch_or(CLUSTER_OUTPUT_COPIED);
    return 0;
}

// `error` must come in empty: text left from an earlier call would be taken for a failed removal
// and turn the result into -2.
int KxJob::deleteClusterFiles(String& error) {
    const unsigned long long flags = clusterFileFlags.load();
    const bool inputs = (flags & CLUSTER_INPUT_COPIED) && clusterInputFiles.size() > 0;
    const bool outputs = (flags & CLUSTER_OUTPUT_COPIED) && clusterOutputFiles.size() > 0;
    if (!inputs && !outputs) return 0;
    const bool here = belongsHere();
    std::vector<String> names;
    // In the submitting cluster a pair with equal names is the user's own file and must stay: /u/a
    // with /u/a adds nothing, /u/a with /w/a adds /w/a. Elsewhere the local name is a path of
    // another cluster, so equality proves nothing and the remote name is taken.
    auto collect = [&](const Vector<String>& texts) {
        std::vector<cf::FilePair> pairs;
        String why;
        if (!cf::parse_pairs(texts, pairs, why)) return;
        for (const cf::FilePair& p : pairs)
            if (!here || p.local != p.remote) names.push_back(p.remote);
    };
    if (inputs) collect(clusterInputFiles);
    if (outputs) collect(clusterOutputFiles);
    int rc = 0;
    UserIdentity owner;
    if (!names.empty() && cf::owner_of(this, owner, error) != 0) rc = -2;
    for (size_t i = 0; owner.uid != static_cast<uid_t>(-1) && rc == 0 && i < names.size(); ++i) {
        String why;
        if (cf::remove_file(owner, names[i], why) != 0) {
            // The others still go; the first reason is kept.
            if (error.empty()) error = why;
            dprintfx(D_ALWAYS, "(VEVEZO) Cluster file copy %s of job %s is not removed: %s\n", names[i].c_str(),
                     id().c_str(), why.c_str());
        }
    }
    if (!error.empty() && rc == 0) rc = -2;
    clusterFileFlags.fetch_and(~static_cast<unsigned>(CLUSTER_INPUT_COPIED | CLUSTER_OUTPUT_COPIED));
    return rc;
}

// Rewrites each pair text in place in the form local,remote, with the names as parse_pairs gives
// them.
int ScheddJob::resolvePathNames() {
    KxJob* job = this->job();
    if (!job) return 0;
    auto resolve = [](LazyVector<String>& texts) {
        for (int i = 0; i < texts.size(); ++i) {
            // Each text is parsed alone, so that one which does not parse stays as it was and does
            // not keep the others from being rewritten.
            Vector<String> one;
            one.insert(texts[i]);
            std::vector<cf::FilePair> pair;
            String why;
            if (cf::parse_pairs(one, pair, why) && pair.size() == 1) texts[i] = pair[0].local + "," + pair[0].remote;
        }
    };
    resolve(job->clusterInputFiles);
    resolve(job->clusterOutputFiles);
    return 0;
}
