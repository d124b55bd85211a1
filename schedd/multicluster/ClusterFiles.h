// A job's cluster files: the job command file's cluster_input_file and
// cluster_output_file statements, each "local_file,remote_file": the
// file's path in the cluster the job was submitted in, and its path in the
// cluster where it runs. Input files go from their local to their remote
// names before the job runs, output files back after it ended.
//
// Every file is opened, made, renamed and removed as the job's owner (on
// this cluster), never as the daemon: in a child that takes on the user's
// identity, which walks the path one component at a time from "/" and
// follows no link on the way (a link anywhere in the path refuses it). A
// file is made under a new name beside its place and renamed into place
// once all of it arrived; a name that holds a link, a directory or another
// user's file is not replaced. Paths are absolute, without "." or ".."
// components and without a newline.
//
// Between two schedule daemons the files travel in the order of the list,
// each as: the sender's int (1 ready, 0 not) in a record, the receiver's
// int (1 ready, 0 not) in a record, then the file's frame (NetFile). Either
// side's 0 ends the relay on both.
//
// A job that leaves for another cluster with cluster output files leaves
// a return ticket in the spool of the daemon that sent it: the cluster it
// went to, its owner and the output files as the owner's job command file
// named them. An output file return is taken only against that ticket.
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/String.h"
#include "proc/UserCred.h"
#include "xdr/Vector.h"

class Job;
class WqStream;

namespace cf {

struct FilePair {
    String local;
    String remote;
};

// Whether `path` is one a cluster file may have (see above); the reason
// when not.
bool plain_path(const String& path, String& why);
// "local,remote" texts (blanks around each name are dropped) into pairs;
// false, with the reason, at the first text that is not of that form or
// names a path that is not plain.
bool parse_pairs(const Vector<String>& texts, std::vector<FilePair>& out, String& why);

// ---- files as a user ----

// The regular file `path` opened for reading as `who`: its descriptor, or
// -1 with the reason.
int open_for_reading(const UserIdentity& who, const String& path, String& why);

// A file being made as `who` under a new name beside `path`.
struct NewFile {
    int dirFd = -1;  // the directory it goes in, as the walk opened it
    int fd = -1;     // the new file, open for writing
    String temp;     // its name now, in that directory
    String name;     // its name once in place
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();
};
// 0, or -1 with the reason (a link on the way or in the place, the place
// holds a directory or a file of another user, the user may not write
// there).
int create_beside(const UserIdentity& who, const String& path, NewFile& f, String& why);
// Renames the made file into place, as `who`. 0, or -1 with the reason (the
// new name is then removed).
int commit(const UserIdentity& who, NewFile& f, String& why);
// Removes the made file, as `who`.
void abandon(const UserIdentity& who, NewFile& f);
// Removes the regular file `path` as `who` (a link in its place is left).
// 0 (also when there is none), or -1 with the reason.
int remove_file(const UserIdentity& who, const String& path, String& why);
// Copies `from` to `to`, both as `who`. 0, or -1 with the reason.
int copy_file(const UserIdentity& who, const String& from, const String& to, String& why);

// The local user that the job's credential names, with its groups: 0, or
// -1 with the reason (no such user, another uid, the super-user).
int owner_of(Job* job, UserIdentity& who, String& why);

// ---- the relay between schedule daemons ----

// Largest cluster file either side carries.
inline constexpr long long kMaxFileSize = 8LL << 30;

// Sends each of `names` (read as `who`) on `s`. 0 all went; -1 the
// receiver said it is not ready; -2 this side failed (the reason in why;
// the stream may be out of step).
int send_files(WqStream& s, const UserIdentity& who, const std::vector<String>& names, String& why);
// The sender's "not ready" for the first file: the receiver's side of the
// relay ends. 1 written.
int refuse_relay(WqStream& s);
// Receives the files the sender relays into `names` in their order, each
// made as `who`. The same results; -1 when the sender said it is not
// ready.
int receive_files(WqStream& s, const UserIdentity& who, const std::vector<String>& names, String& why);

// ---- return tickets ----

struct ReturnTicket {
    String jobId;
    String cluster;  // where the job went
    String owner;    // its owner's name here
    uid_t uid = static_cast<uid_t>(-1);
    Vector<String> outputFiles;  // "local,remote" as the owner named them
};

// Whether a job identifier can name a ticket file.
bool ticket_name_ok(const String& jobId);
// 0, or -1 with the reason.
int write_ticket(const String& spool, const ReturnTicket& t, String& why);
// 0 when the job has a ticket, -1 with the reason otherwise.
int read_ticket(const String& spool, const String& jobId, ReturnTicket& t, String& why);
void remove_ticket(const String& spool, const String& jobId);

// Whether the gateway of `fromCluster` may return output files for the
// ticket's job, the job record it sent claiming `claimed` as the job's
// output files: only the cluster the job went to, and only the files the
// owner named, each once, all of them. 0, or -1 with the reason.
int check_return(const ReturnTicket& t, const String& fromCluster, const Vector<String>& claimed, String& why);

}  // namespace cf
