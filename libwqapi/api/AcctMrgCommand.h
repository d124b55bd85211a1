// The command object of wqacctmrg: collects the job (or reservation)
// history file of one schedule daemon after another into one global history
// file.
//
//   AcctMrgCommand c("wqacctmrg", false);  // may throw a WqError*
//   c.verifyConfig();                        // admin check, output directory
//   c.buildFileName();
//   c.sendTransaction(WQ_SCHEDD, host);      // status() and bytes()
//
// One host's history is received into a file of its own next to the global
// file, flushed, then appended to the global file and flushed again; only
// then is the schedule daemon told it may empty its file. Whatever fails
// before that leaves the daemon's history where it was and the global file
// as it was.
#pragma once

#include <vector>

#include "base/String.h"

class AcctMrgCommand {
public:
    // Statuses of a transfer.
    enum {
        TRANSFERRED = 1,
        NO_CONNECTION = 0,
        SEND_FAILED = -1,
        NO_SPACE = -2,
        EMPTY = -3,
        NO_FILE = -4,
        RECEIVE_FAILED = -5,
        REFUSED = -6,
    };

    // Reads the configuration (the process object); throws the WqError* of
    // a configuration with errors.
    AcctMrgCommand(const String& program, bool reservation);
    ~AcctMrgCommand();
    AcctMrgCommand(const AcctMrgCommand&) = delete;
    AcctMrgCommand& operator=(const AcctMrgCommand&) = delete;

    // 0 when the configuration is read and this user is an administrator;
    // -1 no configuration, -2 no administrator list, -3 not an
    // administrator. Fills the output directory (GLOBAL_HISTORY).
    int verifyConfig();
    // The output file in the output directory: globalhist.YYYYMMDDHHmm, or
    // reservation_globalhist.YYYYMMDDHHmm, of the local time now.
    void buildFileName();
    // Asks the schedule daemon of host for its history, adds it to the
    // output file and acknowledges it; the status (above) and the bytes
    // received are left in the object.
    void sendTransaction(int daemon, const char* host);

    const String& outputDirectory() const { return directory_; }
    void setOutputDirectory(const String& d) { directory_ = d; }
    const String& fileName() const { return file_; }
    long bytes() const { return bytes_; }
    int status() const { return status_; }
    bool reservation() const { return reservation_; }

    // The machines of the cluster that run a schedule daemon, in file order.
    static std::vector<String> scheddMachines();
    // The file name for a time (tests).
    static String fileNameFor(bool reservation, long long time);

private:
    String program_;
    bool reservation_;
    String directory_;
    String file_;
    long bytes_ = 0;
    int status_ = NO_CONNECTION;
};
