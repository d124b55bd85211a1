// A job: what was submitted together, identified as "<schedd host>.<job
// number>", with its owner's credential and its steps.
#pragma once

#include <atomic>

#include "model/Context.h"
#include "model/ModelFields.h"
#include "records/Credential.h"
#include "records/Step.h"
#include "thread/Semaphore.h"

class Job : public Context {
public:
    // Job types.
    enum { BATCH = 0, INTERACTIVE_JOB = 1 };

    Job();
    ~Job() override;
    int sub_type() const override { return WQ_TYPE_JOB; }
    const FieldTable* fields() const override;
    Element* fetch(WQ_Specification spec) override { return Context::fetch(spec); }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // After decoding: the steps belong to this job.
    int verify_content() override;
    // Makes every job of this process; a daemon installs its own subclass.
    static AllocFcn<Job> _allocFcn;
    static Job* allocate() { return new Job; }

    // Built on first use, under the job's identifier lock, from the schedule
    // daemon's host and the job number.
    const String& id();

    int number() const { return number_; }
    void setNumber(int n) { number_ = n; }
    const String& name() const { return name_; }
    void setName(const String& n) { name_ = n; }
    const String& scheddHost() const { return schedd_host_; }
    void setScheddHost(const String& h) { schedd_host_ = h; }
    const String& submitHost() const { return submit_host_; }
    void setSubmitHost(const String& h) { submit_host_ = h; }
    long long queueTime() const { return queue_time_; }
    void setQueueTime(long long t) { queue_time_ = t; }
    long long completionTime() const { return completion_time_; }
    void setCompletionTime(long long t) { completion_time_ = t; }
    int jobType() const { return job_type_; }
    void setJobType(int t) { job_type_ = t; }
    bool isBatch() const { return job_type_ == BATCH; }
    bool isInteractive() const { return job_type_ == INTERACTIVE_JOB; }
    int apiPort() const { return api_port_; }
    void setApiPort(int p) { api_port_ = p; }
    int queueKey() const { return queue_key_; }
    void setQueueKey(int k) { queue_key_ = k; }

    Credential* credential() const { return credential_.get(); }
    void setCredential(Credential* c) { credential_.reset(c); }
    // The identity of whoever submitted the job on the owner's behalf.
    Credential* submittingCredential() const { return submit_credential_.get(); }
    void setSubmittingCredential(Credential* c) { submit_credential_.reset(c); }
    // Both credentials become the process's shared ones (Credential::shared):
    // a daemon that keeps the job calls it once the job's identity is
    // settled. A submitting credential equal to the owner's is the same record.
    void shareCredentials();

    // The job's environment lists, one text per step environment.
    Vector<String>& environments() { return environments_; }

    StepList& steps();
    int stepCount() { return steps().size(); }
    // Appends a step (the job takes a reference).
    void addStep(Step* s) { steps().addStep(s); }
    Step* step(int i) { return steps().step(i); }

private:
    // (The number first, in the base's last word; the other words and the
    // identifier's flag last: a job of the schedule daemon adds one word
    // there, and a daemon holds one job per queued job.)
    int number_ = 0;
    String id_;
    // Jobs of one job command file share their name.
    SharedString name_;
    SharedString schedd_host_;
    SharedString submit_host_;
    long long queue_time_ = 0;
    long long completion_time_ = 0;
    ContextRef<Credential> credential_;
    ContextRef<Credential> submit_credential_;
    Vector<String> environments_;
    ContextRef<StepList> step_list_;

    // -- hist: the history record being written --
public:
    // Where the schedule daemon is appending the job's history record: the
    // history file's size before the append, its device and its inode. Kept
    // in the job queue store only, so that a daemon restarted before the job
    // left the store can tell whether the record reached the file.
    struct HistoryMark {
        long long offset = -1;  // -1: no record is being written
        long long device = 0;
        long long inode = 0;
    };
    HistoryMark historyMark() const;
    void setHistoryMark(const HistoryMark& m);

private:
    LazyVector<long long> history_mark_;  // empty but while a record is written

    // -- wqq: the job's cluster files --
public:
    // The job command file's cluster_input_file and cluster_output_file
    // values ("local_file,remote_file" each), in file order, each once.
    LazyVector<String> clusterInputFiles;
    LazyVector<String> clusterOutputFiles;
    // Adds a step's cluster files, leaving out those the job names already.
    void addClusterFiles(const Vector<String>& input, const Vector<String>& output);

    // -- multicluster: a job that is to run in, or came from, another cluster --
public:
    // The clusters the job is to go to, the first its target; empty for a
    // job of this cluster only (then none of these fields is written).
    // (The texts are LazyStrings: a local job leaves them all empty.)
    LazyVector<String> clusterList;
    LazyString submittingCluster;        // where it was submitted
    LazyString sendingCluster;           // the cluster that sent it here
    LazyString sendingSchedd;            // the outbound schedule daemon that sent it (this side's word)
    LazyVector<String> outboundSchedds;  // the outbound schedule daemons it passed
    LazyVector<String> scheddHistory;    // the inbound schedule daemons that took it
    // The cluster the site's cluster metric chose among clusterList (when
    // metricRequest, below, asks it to).
    LazyString selectedCluster;
    // The identifier its submitting cluster gave, kept wherever it goes
    // (id() answers it); empty until the job leaves that cluster.
    LazyString clusterJobId;
    // A moved job: the cluster it was moved to and the cluster it left.
    LazyString destinationCluster;
    LazyString sourceCluster;
    // Where the submitting command waits for return data: its host (as the
    // connection to its schedule daemon proved it) and port (returnPort,
    // below); -1 when it waits for none.
    LazyString origHost;

    // -- submission --
public:
    // The directory the job was submitted from, where its job command
    // file's relative names start when it is read again elsewhere.
    LazyString submitDir;
    bool hasClusterInfo() const { return clusterList.size() > 0; }

    // (The words of the record, together, so that none is padding.)
    int jobMoved = 0;  // 1: moved, not submitted
    // 1: the site's cluster metric chooses among clusterList.
    int metricRequest = 0;
    int returnPort = -1;

private:
    int queue_key_ = -1;
    int job_type_ = BATCH;
    int api_port_ = -1;
    std::atomic<bool> id_known_{false};
};
