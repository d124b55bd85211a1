// Users and their credentials on this machine: look-ups in the password and
// group databases (through a seam that tests replace), taking on a user's
// identity in a child before exec (setpcred), effective-uid brackets for the
// daemons, the login environment (wqsetpenv) and the checks a job owner
// must pass before anything runs under its name. The super-user is never
// accepted as a job owner: a job's credential is a claim from the network,
// and a claim of uid 0 must not become a root process.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <mutex>
#include <vector>

#include "base/String.h"
#include "proc/Process.h"

class Credential;

// A user as the password database knows it, with the groups it belongs to.
struct UserIdentity {
    String name;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    String gecos;
    String home;
    String shell;
    // Supplementary groups, the primary group included (as getgrouplist
    // gives them); filled by lookupUser, not by the UserDb look-ups.
    std::vector<gid_t> groups;
};

struct GroupInfo {
    String name;
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<String> members;
};

// The password and group databases. Each look-up returns 0 when found,
// ENOENT when there is no such entry, or another errno when the database
// could not be read. The system's databases are used unless a test installs
// another (install is not thread-safe against running look-ups: do it
// before any child starts).
class UserDb {
public:
    virtual ~UserDb() = default;
    virtual int userByName(const char* name, UserIdentity& out) = 0;
    virtual int userByUid(uid_t uid, UserIdentity& out) = 0;
    virtual int groupByName(const char* name, GroupInfo& out) = 0;
    virtual int groupByGid(gid_t gid, GroupInfo& out) = 0;
    // The groups of `user`: `base` first, then every group listing the user
    // as a member.
    virtual int groupList(const char* user, gid_t base, std::vector<gid_t>& out) = 0;

    static UserDb& system();
    static UserDb& current();
    // Null puts the system's databases back. The object is not owned.
    static void install(UserDb* db);
};

// getpwnam_r, getgrnam_r and getgrouplist, their buffers grown on ERANGE up
// to kMaxBuffer bytes (kMaxGroups groups).
class SystemUserDb : public UserDb {
public:
    static constexpr size_t kMaxBuffer = 1 << 20;
    static constexpr int kMaxGroups = 65536;
    int userByName(const char* name, UserIdentity& out) override;
    int userByUid(uid_t uid, UserIdentity& out) override;
    int groupByName(const char* name, GroupInfo& out) override;
    int groupByGid(gid_t gid, GroupInfo& out) override;
    int groupList(const char* user, gid_t base, std::vector<gid_t>& out) override;
};

// Entries given by the program (tests): nothing is read from the system.
class TableUserDb : public UserDb {
public:
    void addUser(const UserIdentity& u);
    void addGroup(const GroupInfo& g);
    // The next look-up of any kind fails with `err` (0 clears it).
    void failWith(int err) { fail_ = err; }
    int userByName(const char* name, UserIdentity& out) override;
    int userByUid(uid_t uid, UserIdentity& out) override;
    int groupByName(const char* name, GroupInfo& out) override;
    int groupByGid(gid_t gid, GroupInfo& out) override;
    int groupList(const char* user, gid_t base, std::vector<gid_t>& out) override;

private:
    std::mutex m_;
    std::vector<UserIdentity> users_;
    std::vector<GroupInfo> groups_;
    int fail_ = 0;
};

// The user and its groups (UserDb::current()). 0, ENOENT or an errno.
int lookupUser(const char* name, UserIdentity& out);
int lookupUser(uid_t uid, UserIdentity& out);

// The password entry into *pw, its texts in *buffer (malloc'ed, may start
// null; grown with realloc as needed, from `size` bytes, and kept for the
// caller to free). 0 when found; -1 with errno (ENOENT: no such user).
int getpwnam_wq(const char* name, struct passwd* pw, char** buffer, int size);
int getpwuid_wq(uid_t uid, struct passwd* pw, char** buffer, int size);

// Child side, after fork and before exec: the process takes on the user's
// identity for good: supplementary groups, then real, effective and saved
// group, then user ids; each is read back and must match. 0, or -1 with
// errno. Only system calls: safe in a child of a threaded program.
int setpcred(const UserIdentity& who);
// The same by name (looks the user up first, in the child). 0, or -1 with
// the error number in *error (when given) and in errno.
int wq_linux_setpcred(const char* user, int* error);

// A process that runs as `who`: its initialize() switches the credentials
// (setpcred) and refuses the super-user, so nothing is executed as root on
// behalf of a job owner.
class UserProcess : public Process {
public:
    explicit UserProcess(const UserIdentity& who) : who_(who) {}
    int initialize() override;
    const UserIdentity& identity() const { return who_; }

private:
    UserIdentity who_;
};

// Effective-uid bracket: while it lives the whole process has the given
// effective user and group, and as supplementary groups the identity's
// (or, from root to another user by ids alone, only that group, so that
// root's groups do not stay); the destructor puts the old ones back.
// Brackets are serialised process-wide (one thread at a time, nested on one
// thread), because a process bracket changes every thread's ids. Needs a real or
// saved uid of 0 unless the ids are the current ones. A bracket that cannot
// restore the old identity ends the process: running on as the user would
// be worse.
//
// A thread bracket (kThread) changes the calling thread's ids only, by the
// raw system calls (the kernel keeps credentials per thread): the C
// library's calls change every thread, one signal and one wait each, for
// each of the changes in and out. It suits a few file operations on one
// thread (made as the user, checked as the user) while the other threads
// go on as they were. Brackets nested in a thread bracket are thread
// brackets too, so that none hands its ids to the other threads. A thread
// or child started inside one starts with the user's ids.
class EuidBracket {
public:
    enum Scope { kProcess, kThread };
    EuidBracket(uid_t uid, gid_t gid);
    explicit EuidBracket(const UserIdentity& who, Scope scope = kProcess);
    ~EuidBracket();
    EuidBracket(const EuidBracket&) = delete;
    EuidBracket& operator=(const EuidBracket&) = delete;
    // True when the ids were taken on; false leaves the old ones (error()
    // holds the errno).
    bool ok() const { return ok_; }
    int error() const { return error_; }

private:
    void enter(uid_t uid, gid_t gid, const std::vector<gid_t>* groups);

    std::unique_lock<std::recursive_mutex> lock_;
    bool thread_ = false;
    bool ok_ = false;
    int error_ = 0;
    bool changed_ = false;
    bool groupsChanged_ = false;
    uid_t oldUid_;
    gid_t oldGid_;
    std::vector<gid_t> oldGroups_;
};

// Why a job owner was refused (verifyJobOwner).
enum OwnerCheck {
    kOwnerOk = 0,
    kOwnerUnknown = 1,       // no such user on this machine
    kOwnerUidMismatch = 2,   // the name's uid here differs from the credential's
    kOwnerRoot = 3,          // uid 0: never runs a job
    kOwnerGroupUnknown = 4,  // the credential's group is not known here
    kOwnerNotInGroup = 5,    // the user is not a member of that group here
    kOwnerLookupFailed = 6,  // the databases could not be read
};
// A sentence for the refusal.
const char* ownerCheckText(int code);

// Checks the job owner that `cred` claims against this machine's databases:
// the name must exist with the same uid, which must not be 0; the group (by
// gid, and by name when the credential names one) must exist and contain
// the user. On success `out` (when given) is the identity to run with: the
// local user with the credential's gid as its group.
int verifyJobOwner(const Credential& cred, UserIdentity* out = nullptr);

// The same, with the owner's entry and groups as the start daemon looked
// them up when it launched this starter (null: none handed): when the
// handed entry is the credential's user with the local uid and primary
// group, its groups stand for the group-list look-up; every check is made
// as above.
int verifyJobOwner(const Credential& cred, UserIdentity* out, const UserIdentity* handed);

// The owner handed to a starter: a long-lived start daemon looks the step's
// owner up (its name-service modules stay loaded) and puts the result into
// the environment of the starter it launches; the starter takes it out
// before anything else can see it, so that a fresh process per step does
// not load those modules for the group list.
inline constexpr const char* kHandedOwnerVariable = "WAVEQ_STARTER_OWNER";
// The environment entry "NAME=value" for `who`; empty when it would be
// longer than an environment entry may be.
String handedOwnerEntry(const UserIdentity& who);
// The value back into name, uid, gid and groups; false for anything but
// exactly what handedOwnerEntry writes.
bool parseHandedOwner(const char* value, UserIdentity& out);
// Removes the entry from this process's environment. True with `out` only
// when there was one and it is to be believed: the process was started by
// root (real uid 0) and not through a set-id program, so that only the
// start daemon can hand a root starter an owner.
bool takeHandedOwner(UserIdentity& out);

// Fills `cred` for the local user `name`: user, uid, primary group and
// supplementary groups. 0, or 1 when the user is unknown or the databases
// fail.
int credentialForUser(const char* name, Credential& cred);

// The words of a command line, split at blanks and tabs. Single quotes keep
// everything literally, double quotes keep blanks (a backslash escapes " \ $
// ` inside them), a backslash outside quotes escapes the next character.
// Nothing is expanded: no variables, globs or command substitution. False
// for an unterminated quote or a trailing backslash.
bool splitCommandLine(const char* line, std::vector<String>& words);

// The login environment of `who` over `base` (NAME=value entries, may be
// null): every entry of base in order, except empty USER=, LOGNAME=, HOME=,
// SHELL= and PATH= entries; then USER, LOGNAME, HOME and SHELL with the
// user's values and PATH=/usr/bin:/bin, each only when base has no non-empty
// entry of that name (a job's own setting wins).
std::vector<String> loginEnvironment(const UserIdentity& who, char* const* base);

// Flag bits of wqsetpenv.
enum : int {
    // The list holds the word "USRENVIRON:": the program gets the user's
    // login environment with the list's other words; the word itself is no
    // variable and is not passed on.
    kPenvUserEnvironment = 0x1,
    kPenvChdirHome = 0x2,  // change to the user's home directory first
    // The caller has taken the user's ids already: the call refuses (EPERM)
    // unless the real, effective and saved ids are the user's.
    kPenvIdsTaken = 0x8,
};

// Child side: runs `program` (a command line, split by splitCommandLine;
// the first word is the program, found in the new environment's PATH when
// it holds no "/") as `user` with the user's login environment over
// `environment`. When the process is not yet the user it takes on the
// user's identity (setpcred). The super-user is refused. Returns only on
// failure: -1 with errno.
int wqsetpenv(const char* user, int flag, char** environment, const char* program);
// The same with the argument vector given (argv[0] is the program).
int wqsetpenv(const char* user, int flag, char** environment, char* const* argv);
// The same for a user the caller has just looked up (lookupUser or
// verifyJobOwner): a child forked for it reads the databases no second time.
int wqsetpenv(const UserIdentity& who, int flag, char** environment, char* const* argv);
