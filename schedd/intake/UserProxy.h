// The schedule daemon's driver of the user proxy (wquserproxy): one child
// for one task of one job, started as root with its three pipes and ended
// with SIGTERM once the daemon has what it needs. The conversation itself
// is the library's (cluster/UserProxyPipe.h).
//
// Results throughout: 0 done, -1 a stop the proxy declared (not ready, a
// parse failure), -2 a failure of the driver, the pipes or the proxy; the
// reason goes into the caller's error text.
#pragma once

#include <memory>

#include "base/String.h"
#include "proc/Process.h"
#include "xdr/Vector.h"

class Job;
class FileDesc;
class WqStream;

class UserProxyProcess : public Process {
public:
    // `mode` is the one operation argument ("-p ...", "-rw", "-d").
    UserProxyProcess(const String& program, const String& mode, Job* job, String& error);
    ~UserProxyProcess() override;

    // Starts the child: -2 with the reason when it cannot be.
    int spawnChild();
    // The owner's credential, then the proxy's ready flag.
    int giveChildIdentity();
    // The re-parse: identity, job command file, parsed job; the job comes
    // back in `parsed` (one reference for the caller). The parser's
    // messages (also its warnings after a good parse) go into the error
    // text.
    int mergeJobObjects(const String& jobCommandFile, Job*& parsed);
    int copyLocalFiles(const Vector<String>& sources, const Vector<String>& destinations);
    int deleteFiles(const Vector<String>& names);
    // The relays of a job's cluster files with the transaction stream `tx`
    // to another cluster's schedule daemon, the proxy (in -r or -w mode)
    // given its identity first.
    int transmitFilesFromChild(WqStream& tx, const Vector<String>& names);
    int transmitFilesToChild(WqStream& tx, const Vector<String>& names);
    // SIGTERM, and what the child left on its standard error into the log.
    void childTermination();

    // What the child wrote on its standard error so far.
    String collectStdErr();

private:
    String program_;
    String mode_;
    Job* job_;
    String& error_;
    String host_;
    FileDesc* pipes_[3] = {nullptr, nullptr, nullptr};
    std::unique_ptr<WqStream> to_;
    std::unique_ptr<WqStream> from_;
    bool ended_ = false;
};

namespace userproxy {

// Where the proxy program is: beside this schedule daemon's own program,
// else beside the configured one (SCHEDD).
String program_path();

// The job command file of a job that came from another cluster, read again
// in its spool copy as the user the job runs as here: the parsed job's step
// settings that depend on the user (environment, initial directory,
// standard files) replace the received ones. 0, with the parser's warnings
// (if any) in `message`; else -1 or -2 with the reason in `message` (the
// job is unchanged).
int reparse_job(Job* job, const String& spool, String& message);

}  // namespace userproxy
