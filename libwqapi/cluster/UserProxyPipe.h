// The user proxy and its pipe protocol. The schedule daemon runs as root
// and never reads, writes or parses a user's file with its own rights: it
// starts wquserproxy for one task of one job, and the proxy does the task
// as the job's owner. The two talk over the proxy's standard input (the
// daemon writes) and standard output (the proxy writes), both XDR record
// streams; the proxy's standard error carries its log lines and the job
// command file parser's messages, which the daemon collects.
//
// The proxy runs in two stages of one program. The root stage (-i) reads
// the owner's credential, takes on that user (never root) and executes the
// program again as the user (-f); the user stage writes the ready flag,
// does its one operation and writes the acknowledgement. Every message is
// one record; a reader moves past the rest of the record it read last
// before it reads the next (the daemon reads the very first flag from the
// fresh stream).
//
//   credential       D->P  the owner's Credential (element form)
//   ready            P->D  int 1; or int 0 and a text (the root stage could
//                          not become the user, or the stage runs as root)
//   -p (re-parse)    P->D  int 1 ready to receive the job command file (0:
//                          no temporary file, and the stage ends)
//                    D->P  the file (one NetFile frame)
//                    P->D  int 1 parsed (the Job follows in a record of its
//                          own), 2 the parse failed (messages on standard
//                          error), 3 the step count differs
//   -r (send)        D->P  one name list; per file P->D int 1 and the file
//                          in a record of its own, or int 0 and the loop ends
//   -w (receive)     D->P  one name list; per file P->D int 1 ready (a
//                          temporary file in the destination's directory
//                          exists), then D->P the file; or int 0 and the end
//   -rw (copy)       D->P  one record with two name lists (sources,
//                          destinations)
//   -d (delete)      D->P  one name list
//   acknowledgement  P->D  int 1 done, 0 and a text failed, -1 a transfer
//                          failed in the transfer layer (no text)
//
// A name list is an int count (0 .. kMaxNames), an int growth step, and the
// names. The proxy's temporary files are made with mkstemp (O_EXCL); the job
// command file's lives in a directory of its own that only the user may
// write, and goes with it.
#pragma once

#include <functional>

#include "base/String.h"
#include "xdr/Vector.h"

class Credential;
class Job;
class WqStream;

namespace wq::proxy {

// Operation flags of a run.
enum : int {
    kRootStage = 0x1,
    kUserStage = 0x2,
    kRead = 0x4,
    kWrite = 0x8,
    kDelete = 0x10,
    kParse = 0x20,
};

// Acknowledgements and parse results.
inline constexpr int kAckDone = 1;
inline constexpr int kAckFailed = 0;
inline constexpr int kAckTransfer = -1;
inline constexpr int kParsed = 1;
inline constexpr int kParseFailed = 2;
inline constexpr int kStepCountDiffers = 3;

// Most names a list may carry, and the longest -p field.
inline constexpr int kMaxNames = 4096;
inline constexpr int kMaxField = 1023;

// Exit statuses of the proxy.
enum : int {
    kExitOk = 0,
    kExitRootStage = 1,
    kExitUsage = 2,
    kExitNotReady = 4,
    kExitLists = 8,
    kExitCopy = 10,
    kExitSend = 12,
    kExitReceive = 14,
    kExitSigterm = 15,
    kExitDelete = 16,
};

struct Options {
    int flags = 0;
    bool version = false;
    String path;     // argv[0]
    String program;  // its last component
    // -p: where the job was submitted from, its number, its schedule
    // daemon, its step count; -w at the end of the same argument asks to
    // receive files after the job.
    String submitDir;
    int jobNumber = -1;
    String scheddHost;
    int steps = -1;
};

// The command line: 0, or kExitUsage with the reason in `why`.
int parse_options(int argc, const char* const* argv, Options& out, String* why);
// The one operation argument the user stage is started with ("" for none).
String mode_argument(const Options& o);
// The -p argument: "-p dir number host steps", with " -w" when `write`.
// Empty when a field holds a blank or is longer than kMaxField.
String parse_argument(const String& submitDir, int jobNumber, const String& scheddHost, int steps, bool write);
// The two usage lines.
String usage_text(const String& program);

// ---- messages, both ends: 1 done, 0 the stream failed or the input was
// refused -----------------------------------------------------------------

int write_flag(WqStream& s, int value);
int write_flag_text(WqStream& s, int value, const String& text);
// Reads one int; with `skip` first moves to the next record.
int read_flag(WqStream& s, int& value, bool skip = true);
// A text that follows a flag in its record.
int read_text(WqStream& s, String& text);
int write_credential(WqStream& s, Credential& c);
// The credential record; null when it cannot be read or is of another
// kind. The caller owns it (a record: rel_ref).
Credential* read_credential(WqStream& s);
// One record with one list, or two.
int write_lists(WqStream& s, const Vector<String>& a, const Vector<String>* b = nullptr);
// One list of the current record, bounded by kMaxNames.
int read_list(WqStream& s, Vector<String>& out);
int write_ack(WqStream& s, int value, const String& text);
// Moves to the next record first.
int read_ack(WqStream& s, int& value, String& text);
int write_job(WqStream& s, Job& job);
// Moves to the next record first; the caller holds one reference.
Job* read_job(WqStream& s);

// ---- the proxy's user stage ---------------------------------------------

// Parses the job command file `path` as this process's user: 0 with the
// job (one reference for the caller), nonzero with the parser's messages.
using Parser = std::function<int(const String& path, const Options& o, Job** job, String& messages)>;

struct Stage {
    WqStream* in = nullptr;
    WqStream* out = nullptr;
    Options options;
    Parser parse;
    // Where the job command file's private directory is made.
    String tempRoot = "/tmp";
};
// The ready flag, the operation and the acknowledgement; the exit status.
// A stage that runs as root sends the ready flag 0 and does nothing.
int run_user_stage(Stage& st);
// Removes the temporary file of a receive in progress (the exit and
// SIGTERM paths; async-signal-safe).
void remove_temporary_file();

// ---- the schedule daemon's side -----------------------------------------

// One conversation with a started proxy. Results: 0 done, -1 a stop the
// proxy declared (not ready, a parse failure), -2 a failure of the pipes or
// the proxy; the reason goes into `error`.
class DaemonSide {
public:
    DaemonSide(WqStream& to, WqStream& from, const String& host) : to_(to), from_(from), host_(host) {}
    // The credential, then the ready flag.
    int giveIdentity(Credential& owner, String& error);
    // The job command file: the proxy's ready flag, then the file.
    int sendJobCommandFile(const String& path, String& error);
    // The parse result and, after 1, the job (one reference for the
    // caller). -1 for 2 and 3 (with the texts of the daemon's side).
    int getJob(Job*& job, String& error);
    int sendLists(const Vector<String>& a, const Vector<String>* b, String& error);
    // The acknowledgement: 0 done, -2 failed (with the proxy's text), -1 a
    // transfer failed.
    int receiveAck(const char* verb, String& error);

    // The relays of files between a proxy and the transaction stream `tx`
    // to another cluster's schedule daemon, per file: the sender's ready
    // flag goes over tx as a record of its own, the receiver's comes back,
    // then the file passes from one stream to the other without being
    // stored. relayFilesOut runs with a proxy in -r mode (this side
    // sends), relayFilesIn with one in -w mode (this side receives); both
    // first hand the proxy the names. 0 every file went; -1 the other side
    // declared a stop (or one file failed in the transfer layer); -2 a
    // failure of this side, with the reason. The proxy's acknowledgement is
    // read unless a stream failed or a transfer was left unfinished.
    int relayFilesOut(WqStream& tx, const Vector<String>& names, String& error);
    int relayFilesIn(WqStream& tx, const Vector<String>& names, String& error);

private:
    WqStream& to_;
    WqStream& from_;
    String host_;
};

}  // namespace wq::proxy
