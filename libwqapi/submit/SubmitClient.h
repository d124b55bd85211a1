// The submitting side of a job's hand-over to a schedule daemon: a job
// number (GetJobid, code 30), then the job with its files (JobArrived, code
// 34). The connection is the framework's authenticated one
// (docs/protocol.md): the daemon takes the job's owner from the uid the
// connection's opening proves, so a job can only be submitted for oneself.
//
//   SubmitClient c(host, port);
//   String schedd, err; int number;
//   if (c.getJobid(schedd, number, err) == 0) {
//       job.setScheddHost(schedd); job.setNumber(number); job.setQueueKey(number);
//       c.sendJob(job, executables, jcfPath, err);
//   }
//
// Executables: one file per step of the job, in step order (the daemon keeps
// executable i of the job as "<spool>/job%06d.ickpt.i", read back for step
// i). A client is used by one thread at a time. Its connection (one MUNGE
// credential) is opened by the first call and kept for the next ones until
// close(), a failure or the destructor ends it.
#pragma once

#include <vector>

#include "base/String.h"

class Job;
class WqStream;

class SubmitClient {
public:
    // How long one call waits for the daemon at each step (connect, opening,
    // each answer), unless setTimeout changes it.
    static constexpr int kDefaultTimeoutMs = 60 * 1000;

    // The schedule daemon at host:port (the framework's authenticated connection).
    SubmitClient(const String& host, int port);
    ~SubmitClient();
    SubmitClient(const SubmitClient&) = delete;
    SubmitClient& operator=(const SubmitClient&) = delete;

    // GetJobid. 0: scheddHost and number filled. 1: the daemon is drained ("Drained", -1).
    // -1: no connection or a broken answer; error holds the text.
    int getJobid(String& scheddHost, int& number, String& error);
    // JobArrived: the job record, then the job's executables (paths on this machine, in the
    // job's executable order), then the job command file flag and the file (empty jcfPath: flag 0).
    // 0: both acknowledgements 1. 1: refused (an acknowledgement 0). -1: connection failure.
    int sendJob(Job& job, const std::vector<String>& executables, const String& jcfPath, String& error);

    // The address connections are made from, so that the daemon sees the
    // configured machine this process is; empty (the default) takes the
    // process framework's machine address, else lets the system choose.
    void setSourceAddress(const String& address) { source_ = address; }
    // The daemon's host as messages name it (its address unless set).
    void setHostName(const String& name) { name_ = name; }
    // Whether the last connection was refused at its opening: the daemon
    // runs nothing from this process's address (no configured machine's).
    bool refused() const { return refused_; }
    // Bound of every wait, in milliseconds (at least 1).
    void setTimeout(int ms) { timeout_ms_ = ms < 1 ? 1 : ms; }
    // Each sendJob ends its connection: the end of transmission leaves
    // with the job's files, and the connection is closed once the daemon
    // has answered for them (the next call opens a new one).
    void setOneJobPerConnection(bool one) { one_job_ = one; }

    // Ends the connection (the next call opens a new one).
    void close();

    const String& host() const { return host_; }
    int port() const { return port_; }

private:
    String host_;
    int port_;
    String source_;
    String name_;
    bool refused_ = false;
    int timeout_ms_ = kDefaultTimeoutMs;
    WqStream* stream_ = nullptr;
    bool one_job_ = false;
    bool end_sent_ = false;  // the end of transmission is on its way

    WqStream* connection(String& error);
};
