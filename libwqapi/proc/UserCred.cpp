// Users, groups and identity changes (see proc/UserCred.h).
#include "proc/UserCred.h"

#include <grp.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/Debug.h"
#include "records/Credential.h"

namespace {

std::atomic<UserDb*> g_db{nullptr};

void fill_user(const struct passwd& pw, UserIdentity& out) {
    out = UserIdentity();
    out.name = pw.pw_name ? pw.pw_name : "";
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    out.gecos = pw.pw_gecos ? pw.pw_gecos : "";
    out.home = pw.pw_dir ? pw.pw_dir : "";
    out.shell = pw.pw_shell ? pw.pw_shell : "";
}

void fill_group(const struct group& gr, GroupInfo& out) {
    out = GroupInfo();
    out.name = gr.gr_name ? gr.gr_name : "";
    out.gid = gr.gr_gid;
    for (char** m = gr.gr_mem; m && *m; ++m) out.members.emplace_back(*m);
}

// Runs a *_r look-up with a buffer that doubles on ERANGE.
template <class Entry, class Call>
int lookup_growing(Entry& entry, Call call, std::vector<char>& buf) {
    size_t size = 1024;
    for (;;) {
        buf.resize(size);
        Entry* found = nullptr;
        int rc = call(&entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            if (size >= SystemUserDb::kMaxBuffer) return ERANGE;
            size *= 2;
            continue;
        }
        if (rc == EINTR) continue;
        if (rc != 0) return rc;
        // Not found is a zero return with no entry (some systems give
        // ENOENT or ESRCH instead, handled by the caller as not found).
        return found ? 0 : ENOENT;
    }
}

int not_found_as_enoent(int rc) {
    return rc == ESRCH || rc == EBADF || rc == EPERM ? ENOENT : rc;
}

// Copies a text into the caller's growing buffer at *used.
bool pack(char** buffer, size_t* cap, size_t* used, const String& s, char** out) {
    size_t need = *used + static_cast<size_t>(s.length()) + 1;
    if (need > *cap) {
        size_t ncap = *cap ? *cap : 128;
        while (ncap < need) ncap *= 2;
        char* nb = static_cast<char*>(realloc(*buffer, ncap));
        if (!nb) return false;
        *buffer = nb;
        *cap = ncap;
    }
    memcpy(*buffer + *used, s.c_str(), static_cast<size_t>(s.length()) + 1);
    *out = reinterpret_cast<char*>(*used);  // an offset until the buffer is final
    *used = need;
    return true;
}

int to_passwd(const UserIdentity& u, struct passwd* pw, char** buffer, int size) {
    if (!pw || !buffer) {
        errno = EINVAL;
        return -1;
    }
    size_t cap = *buffer ? static_cast<size_t>(size > 0 ? size : 0) : 0;
    size_t used = 0;
    char* offs[5];
    const String* texts[5] = {&u.name, nullptr, &u.gecos, &u.home, &u.shell};
    String x("x");
    texts[1] = &x;
    for (int i = 0; i < 5; ++i) {
        if (!pack(buffer, &cap, &used, *texts[i], &offs[i])) {
            errno = ENOMEM;
            return -1;
        }
    }
    auto at = [&](char* off) { return *buffer + reinterpret_cast<size_t>(off); };
    pw->pw_name = at(offs[0]);
    pw->pw_passwd = at(offs[1]);
    pw->pw_uid = u.uid;
    pw->pw_gid = u.gid;
    pw->pw_gecos = at(offs[2]);
    pw->pw_dir = at(offs[3]);
    pw->pw_shell = at(offs[4]);
    return 0;
}

bool contains(const std::vector<gid_t>& v, gid_t g) {
    return std::find(v.begin(), v.end(), g) != v.end();
}

// The process-wide bracket lock.
std::recursive_mutex& bracket_mutex() {
    static std::recursive_mutex m;
    return m;
}

// Thread brackets open on this thread (see EuidBracket).
thread_local int t_thread_brackets = 0;

// The calls with 32-bit ids (the plain ones take 16-bit ids where both exist).
#ifdef SYS_setresuid32
constexpr long kSysSetgroups = SYS_setgroups32, kSysSetresgid = SYS_setresgid32, kSysSetresuid = SYS_setresuid32;
#else
constexpr long kSysSetgroups = SYS_setgroups, kSysSetresgid = SYS_setresgid, kSysSetresuid = SYS_setresuid;
#endif

// The id changes of a bracket: the C library's for the whole process, the
// raw system calls for the calling thread alone. -1 leaves an id as it is.
int change_groups(bool thread, size_t n, const gid_t* list) {
    if (!thread) return setgroups(n, list);
    return static_cast<int>(syscall(kSysSetgroups, n, list));
}

int change_egid(bool thread, gid_t gid) {
    if (!thread) return setegid(gid);
    return static_cast<int>(syscall(kSysSetresgid, static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)));
}

int change_euid(bool thread, uid_t uid) {
    if (!thread) return seteuid(uid);
    return static_cast<int>(syscall(kSysSetresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)));
}

}  // namespace

// ------------------------------------------------------------- databases

UserDb& UserDb::system() {
    static SystemUserDb db;
    return db;
}

UserDb& UserDb::current() {
    UserDb* db = g_db.load(std::memory_order_acquire);
    return db ? *db : system();
}

void UserDb::install(UserDb* db) {
    g_db.store(db, std::memory_order_release);
}

int SystemUserDb::userByName(const char* name, UserIdentity& out) {
    if (!name || !*name) return ENOENT;
    struct passwd pw;
    std::vector<char> buf;
    int rc = lookup_growing(
        pw, [name](struct passwd* e, char* b, size_t n, struct passwd** r) { return getpwnam_r(name, e, b, n, r); },
        buf);
    rc = not_found_as_enoent(rc);
    if (rc == 0) fill_user(pw, out);
    return rc;
}

int SystemUserDb::userByUid(uid_t uid, UserIdentity& out) {
    struct passwd pw;
    std::vector<char> buf;
    int rc = lookup_growing(
        pw, [uid](struct passwd* e, char* b, size_t n, struct passwd** r) { return getpwuid_r(uid, e, b, n, r); }, buf);
    rc = not_found_as_enoent(rc);
    if (rc == 0) fill_user(pw, out);
    return rc;
}

int SystemUserDb::groupByName(const char* name, GroupInfo& out) {
    if (!name || !*name) return ENOENT;
    struct group gr;
    std::vector<char> buf;
    int rc = lookup_growing(
        gr, [name](struct group* e, char* b, size_t n, struct group** r) { return getgrnam_r(name, e, b, n, r); }, buf);
    rc = not_found_as_enoent(rc);
    if (rc == 0) fill_group(gr, out);
    return rc;
}

int SystemUserDb::groupByGid(gid_t gid, GroupInfo& out) {
    struct group gr;
    std::vector<char> buf;
    int rc = lookup_growing(
        gr, [gid](struct group* e, char* b, size_t n, struct group** r) { return getgrgid_r(gid, e, b, n, r); }, buf);
    rc = not_found_as_enoent(rc);
    if (rc == 0) fill_group(gr, out);
    return rc;
}

int SystemUserDb::groupList(const char* user, gid_t base, std::vector<gid_t>& out) {
    if (!user || !*user) return ENOENT;
    int n = 64;
    std::vector<gid_t> g;
    for (;;) {
        g.resize(static_cast<size_t>(n));
        int want = n;
        if (getgrouplist(user, base, g.data(), &want) >= 0) {
            g.resize(static_cast<size_t>(want));
            out = std::move(g);
            return 0;
        }
        // Too small: want holds the number needed (some versions leave it
        // unchanged, so grow at least by doubling).
        if (n >= kMaxGroups) return ERANGE;
        n = std::min(kMaxGroups, std::max(want, n * 2));
    }
}

void TableUserDb::addUser(const UserIdentity& u) {
    std::lock_guard<std::mutex> g(m_);
    users_.push_back(u);
}

void TableUserDb::addGroup(const GroupInfo& gi) {
    std::lock_guard<std::mutex> g(m_);
    groups_.push_back(gi);
}

int TableUserDb::userByName(const char* name, UserIdentity& out) {
    std::lock_guard<std::mutex> g(m_);
    if (fail_) return std::exchange(fail_, 0);
    for (const auto& u : users_)
        if (name && u.name == name) return out = u, 0;
    return ENOENT;
}

int TableUserDb::userByUid(uid_t uid, UserIdentity& out) {
    std::lock_guard<std::mutex> g(m_);
    if (fail_) return std::exchange(fail_, 0);
    for (const auto& u : users_)
        if (u.uid == uid) return out = u, 0;
    return ENOENT;
}

int TableUserDb::groupByName(const char* name, GroupInfo& out) {
    std::lock_guard<std::mutex> g(m_);
    if (fail_) return std::exchange(fail_, 0);
    for (const auto& gi : groups_)
        if (name && gi.name == name) return out = gi, 0;
    return ENOENT;
}

int TableUserDb::groupByGid(gid_t gid, GroupInfo& out) {
    std::lock_guard<std::mutex> g(m_);
    if (fail_) return std::exchange(fail_, 0);
    for (const auto& gi : groups_)
        if (gi.gid == gid) return out = gi, 0;
    return ENOENT;
}

int TableUserDb::groupList(const char* user, gid_t base, std::vector<gid_t>& out) {
    std::lock_guard<std::mutex> g(m_);
    if (fail_) return std::exchange(fail_, 0);
    out.assign(1, base);
    for (const auto& gi : groups_) {
        if (gi.gid == base) continue;
        for (const auto& m : gi.members)
            if (user && m == user) {
                out.push_back(gi.gid);
                break;
            }
    }
    return 0;
}

// -------------------------------------------------------------- look-ups

int lookupUser(const char* name, UserIdentity& out) {
    UserDb& db = UserDb::current();
    UserIdentity u;
    int rc = db.userByName(name, u);
    if (rc != 0) return rc;
    rc = db.groupList(u.name.c_str(), u.gid, u.groups);
    if (rc != 0) return rc;
    out = std::move(u);
    return 0;
}

int lookupUser(uid_t uid, UserIdentity& out) {
    UserDb& db = UserDb::current();
    UserIdentity u;
    int rc = db.userByUid(uid, u);
    if (rc != 0) return rc;
    rc = db.groupList(u.name.c_str(), u.gid, u.groups);
    if (rc != 0) return rc;
    out = std::move(u);
    return 0;
}

int getpwnam_wq(const char* name, struct passwd* pw, char** buffer, int size) {
    UserIdentity u;
    int rc = UserDb::current().userByName(name, u);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return to_passwd(u, pw, buffer, size);
}

int getpwuid_wq(uid_t uid, struct passwd* pw, char** buffer, int size) {
    UserIdentity u;
    int rc = UserDb::current().userByUid(uid, u);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return to_passwd(u, pw, buffer, size);
}

// ------------------------------------------------------ identity changes

int setpcred(const UserIdentity& who) {
    if (who.uid == static_cast<uid_t>(-1) || who.gid == static_cast<gid_t>(-1)) {
        errno = EINVAL;
        return -1;
    }
    // Groups first, while the process may still change them.
    size_t n = who.groups.size();
    const gid_t* list = n ? who.groups.data() : &who.gid;
    if (setgroups(n ? n : 1, list) != 0) return -1;
    if (setresgid(who.gid, who.gid, who.gid) != 0) return -1;
    if (setresuid(who.uid, who.uid, who.uid) != 0) return -1;
    // Read everything back: a partial change must not run a program.
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0) return -1;
    if (ru != who.uid || eu != who.uid || su != who.uid || rg != who.gid || eg != who.gid || sg != who.gid) {
        errno = EPERM;
        return -1;
    }
    gid_t now[256];
    int k = getgroups(256, now);
    if (k >= 0 && static_cast<size_t>(k) <= 256) {
        for (int i = 0; i < k; ++i) {
            bool listed = now[i] == who.gid;
            for (size_t j = 0; j < n && !listed; ++j) listed = list[j] == now[i];
            if (!listed) {
                errno = EPERM;
                return -1;
            }
        }
    }
    // A non-root user must not be able to get root back.
    if (who.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int wq_linux_setpcred(const char* user, int* error) {
    UserIdentity u;
    int rc = lookupUser(user, u);
    if (rc == 0 && setpcred(u) != 0) rc = errno ? errno : EPERM;
    if (error) *error = rc;
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

int UserProcess::initialize() {
    if (who_.uid == 0) {
        errno = EPERM;
        return -1;
    }
    return setpcred(who_);
}

EuidBracket::EuidBracket(uid_t uid, gid_t gid)
    : lock_(bracket_mutex()), thread_(t_thread_brackets > 0), oldUid_(geteuid()), oldGid_(getegid()) {
    if (thread_) ++t_thread_brackets;
    // A user must not act with root's supplementary groups (group 0 among
    // them): it gets its one group. Back to root, the groups stay.
    if (uid != 0 && oldUid_ == 0) {
        std::vector<gid_t> only{gid};
        enter(uid, gid, &only);
    } else {
        enter(uid, gid, nullptr);
    }
}

EuidBracket::EuidBracket(const UserIdentity& who, Scope scope)
    : lock_(bracket_mutex()),
      thread_(scope == kThread || t_thread_brackets > 0),
      oldUid_(geteuid()),
      oldGid_(getegid()) {
    if (thread_) ++t_thread_brackets;
    enter(who.uid, who.gid, &who.groups);
}

void EuidBracket::enter(uid_t uid, gid_t gid, const std::vector<gid_t>* groups) {
    if (uid == oldUid_ && gid == oldGid_ && !groups) {
        ok_ = true;
        return;
    }
    // Changing the group or the groups needs root as the effective user.
    if (oldUid_ != 0 && change_euid(thread_, 0) != 0) {
        error_ = errno;
        return;
    }
    changed_ = true;
    if (groups) {
        int n = getgroups(0, nullptr);
        if (n >= 0) {
            oldGroups_.resize(static_cast<size_t>(n));
            n = getgroups(n, oldGroups_.data());
        }
        if (n < 0) {
            error_ = errno;
            return;
        }
        oldGroups_.resize(static_cast<size_t>(n));
        const std::vector<gid_t>& g = *groups;
        if (change_groups(thread_, g.empty() ? 1 : g.size(), g.empty() ? &gid : g.data()) != 0) {
            error_ = errno;
            return;
        }
        groupsChanged_ = true;
    }
    if (change_egid(thread_, gid) != 0 || change_euid(thread_, uid) != 0) {
        error_ = errno;
        return;
    }
    ok_ = true;
}

EuidBracket::~EuidBracket() {
    if (thread_) --t_thread_brackets;
    if (!changed_) return;
    int bad = 0;
    if (geteuid() != 0 && change_euid(thread_, 0) != 0) bad = errno;
    if (!bad && groupsChanged_ && change_groups(thread_, oldGroups_.size(), oldGroups_.data()) != 0) bad = errno;
    if (!bad && change_egid(thread_, oldGid_) != 0) bad = errno;
    // The effective user is root by now: back to root needs no change.
    if (!bad && oldUid_ != 0 && change_euid(thread_, oldUid_) != 0) bad = errno;
    if (bad)
        WQEXCEPT("Cannot restore effective uid %d and gid %d, errno = %d", static_cast<int>(oldUid_),
                 static_cast<int>(oldGid_), bad);
}

// ---------------------------------------------------------- job owners

const char* ownerCheckText(int code) {
    switch (code) {
        case kOwnerOk:
            return "the owner is valid";
        case kOwnerUnknown:
            return "the user is not known on this machine";
        case kOwnerUidMismatch:
            return "the user's uid on this machine differs from the job's";
        case kOwnerRoot:
            return "jobs of the super-user (uid 0) are not run";
        case kOwnerGroupUnknown:
            return "the job's group is not known on this machine";
        case kOwnerNotInGroup:
            return "the user is not a member of the job's group on this machine";
        case kOwnerLookupFailed:
            return "the password or group database cannot be read";
        default:
            return "unknown owner check result";
    }
}

int verifyJobOwner(const Credential& cred, UserIdentity* out) {
    return verifyJobOwner(cred, out, nullptr);
}

int verifyJobOwner(const Credential& cred, UserIdentity* out, const UserIdentity* handed) {
    if (cred.uid() == 0) return kOwnerRoot;
    UserDb& db = UserDb::current();
    UserIdentity u;
    int rc = db.userByName(cred.uname().c_str(), u);
    if (rc == 0) {
        // The handed groups serve only for the very entry they were looked
        // up for.
        if (handed && handed->name == u.name && handed->uid == u.uid && handed->gid == u.gid && !handed->groups.empty())
            u.groups = handed->groups;
        else
            rc = db.groupList(u.name.c_str(), u.gid, u.groups);
    }
    if (rc == ENOENT) return kOwnerUnknown;
    if (rc != 0) return kOwnerLookupFailed;
    if (u.uid == 0) return kOwnerRoot;
    if (u.uid != cred.uid()) return kOwnerUidMismatch;
    GroupInfo g;
    rc = UserDb::current().groupByGid(cred.gid(), g);
    if (rc == ENOENT) return kOwnerGroupUnknown;
    if (rc != 0) return kOwnerLookupFailed;
    if (!cred.gname().empty() && !(cred.gname() == g.name)) return kOwnerGroupUnknown;
    if (!contains(u.groups, cred.gid()) && u.gid != cred.gid()) return kOwnerNotInGroup;
    if (out) {
        u.gid = cred.gid();
        if (!contains(u.groups, u.gid)) u.groups.insert(u.groups.begin(), u.gid);
        *out = std::move(u);
    }
    return kOwnerOk;
}

String handedOwnerEntry(const UserIdentity& who) {
    // An environment entry is at most 32 pages long.
    constexpr int kMaxEntry = 128 * 1024 - 1;
    if (who.groups.empty() || who.name.empty()) return String();
    String e = String(kHandedOwnerVariable) + "=" +
               String::format("%u:%u:", static_cast<unsigned>(who.uid), static_cast<unsigned>(who.gid));
    for (size_t i = 0; i < who.groups.size(); ++i) {
        if (i) e += ",";
        e += String::format("%u", static_cast<unsigned>(who.groups[i]));
        if (e.length() > kMaxEntry) return String();
    }
    e += ":";
    e += who.name;
    return e.length() > kMaxEntry ? String() : e;
}

namespace {

// One decimal id at *p (not -1); advances *p past it.
bool parse_id(const char** p, unsigned* out) {
    const char* s = *p;
    unsigned long long v = 0;
    if (*s < '0' || *s > '9') return false;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + static_cast<unsigned>(*s - '0');
        if (v >= 0xffffffffull) return false;
    }
    *out = static_cast<unsigned>(v);
    *p = s;
    return true;
}

}  // namespace

bool parseHandedOwner(const char* value, UserIdentity& out) {
    if (!value) return false;
    const char* p = value;
    unsigned uid, gid;
    if (!parse_id(&p, &uid) || *p++ != ':' || !parse_id(&p, &gid) || *p++ != ':') return false;
    std::vector<gid_t> groups;
    for (;;) {
        unsigned g;
        if (!parse_id(&p, &g) || groups.size() >= static_cast<size_t>(SystemUserDb::kMaxGroups)) return false;
        groups.push_back(static_cast<gid_t>(g));
        const char sep = *p++;
        if (sep == ':') break;
        if (sep != ',') return false;
    }
    if (!*p) return false;
    out = UserIdentity();
    out.name = p;
    out.uid = static_cast<uid_t>(uid);
    out.gid = static_cast<gid_t>(gid);
    out.groups = std::move(groups);
    return true;
}

bool takeHandedOwner(UserIdentity& out) {
    const char* v = std::getenv(kHandedOwnerVariable);
    if (!v) return false;
    UserIdentity who;
    const bool parsed = parseHandedOwner(v, who);
    ::unsetenv(kHandedOwnerVariable);
    if (!parsed || ::getuid() != 0 || ::getauxval(AT_SECURE) != 0) return false;
    out = std::move(who);
    return true;
}

int credentialForUser(const char* name, Credential& cred) {
    UserIdentity u;
    if (lookupUser(name, u) != 0) return 1;
    GroupInfo g;
    String gname = UserDb::current().groupByGid(u.gid, g) == 0 ? g.name : String();
    cred.setUser(u.name, u.uid);
    cred.setGroup(gname, u.gid);
    Vector<int> groups;
    for (gid_t x : u.groups) {
        if (groups.size() >= Credential::kMaxGroups) break;
        groups.insert(static_cast<int>(x));
    }
    cred.setGroups(groups);
    return 0;
}

// ----------------------------------------------------------- environment

bool splitCommandLine(const char* line, std::vector<String>& words) {
    words.clear();
    if (!line) return true;
    String cur;
    bool inWord = false;
    for (const char* p = line; *p;) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(cur), cur.clear(), inWord = false;
            ++p;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            const char* end = strchr(p + 1, '\'');
            if (!end) return false;
            cur.append(p + 1, static_cast<int>(end - p - 1));
            p = end + 1;
        } else if (c == '"') {
            ++p;
            for (;;) {
                if (!*p) return false;
                if (*p == '"') {
                    ++p;
                    break;
                }
                if (*p == '\\' && (p[1] == '"' || p[1] == '\\' || p[1] == '$' || p[1] == '`')) ++p;
                cur += *p++;
            }
        } else if (c == '\\') {
            if (!p[1]) return false;
            cur += p[1];
            p += 2;
        } else {
            cur += c;
            ++p;
        }
    }
    if (inWord) words.push_back(cur);
    return true;
}

namespace {

const char* const kLoginNames[] = {"USER", "LOGNAME", "HOME", "SHELL", "PATH"};

// The index in kLoginNames of the entry's name, -1 for another name.
int login_index(const char* entry, bool* empty) {
    for (int i = 0; i < 5; ++i) {
        size_t n = strlen(kLoginNames[i]);
        if (strncmp(entry, kLoginNames[i], n) == 0 && entry[n] == '=') {
            *empty = entry[n + 1] == '\0';
            return i;
        }
    }
    return -1;
}

}  // namespace

std::vector<String> loginEnvironment(const UserIdentity& who, char* const* base) {
    std::vector<String> out;
    bool have[5] = {false, false, false, false, false};
    for (char* const* e = base; e && *e; ++e) {
        bool empty = false;
        int i = login_index(*e, &empty);
        if (i >= 0 && empty) continue;
        if (i >= 0) have[i] = true;
        out.emplace_back(*e);
    }
    const String values[5] = {who.name, who.name, who.home, who.shell.empty() ? String("/bin/sh") : who.shell,
                              String("/usr/bin:/bin")};
    for (int i = 0; i < 5; ++i)
        if (!have[i]) out.push_back(String(kLoginNames[i]) + "=" + values[i]);
    return out;
}

namespace {

// Finds `prog` in the PATH of env; the path to execute (prog itself when
// it holds a "/" or nothing matched).
String search_path(const String& prog, const std::vector<String>& env) {
    if (prog.find('/') >= 0) return prog;
    String path;
    for (const String& e : env)
        if (e.startsWith("PATH=")) path = e.substr(5);
    int start = 0;
    while (start <= path.length()) {
        int colon = path.find(':', start);
        String dir = path.substr(start, colon < 0 ? -1 : colon - start);
        if (dir.empty()) dir = ".";
        String cand = dir + "/" + prog;
        if (access(cand.c_str(), X_OK) == 0) {
            struct stat st;
            if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return cand;
        }
        if (colon < 0) break;
        start = colon + 1;
    }
    return prog;
}

int run_as(const UserIdentity& who, int flag, char** environment, const std::vector<String>& words) {
    if (words.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (who.uid == 0) {
        errno = EPERM;
        return -1;
    }
    uid_t ru, eu, su;
    if (getresuid(&ru, &eu, &su) != 0) return -1;
    if (ru != who.uid || eu != who.uid || su != who.uid) {
        if (flag & kPenvIdsTaken) {
            errno = EPERM;
            return -1;
        }
        if (setpcred(who) != 0) return -1;
    }
    std::vector<char*> listed;
    for (char* const* e = environment; e && *e; ++e)
        if (!(flag & kPenvUserEnvironment) || std::strcmp(*e, "USRENVIRON:") != 0) listed.push_back(*e);
    listed.push_back(nullptr);
    std::vector<String> env = loginEnvironment(who, listed.data());
    if ((flag & kPenvChdirHome) && chdir(who.home.c_str()) != 0) return -1;
    String prog = search_path(words[0], env);
    std::vector<char*> argv;
    for (const String& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const String& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Process::close_descriptors_from(3);
    execve(prog.c_str(), argv.data(), envp.data());
    return -1;
}

int run_as(const char* user, int flag, char** environment, const std::vector<String>& words) {
    if (words.empty()) {
        errno = ENOENT;
        return -1;
    }
    UserIdentity who;
    int rc = lookupUser(user, who);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return run_as(who, flag, environment, words);
}

std::vector<String> words_of(char* const* argv) {
    std::vector<String> words;
    for (char* const* a = argv; a && *a; ++a) words.emplace_back(*a);
    return words;
}

}  // namespace

int wqsetpenv(const char* user, int flag, char** environment, const char* program) {
    std::vector<String> words;
    if (!splitCommandLine(program, words)) {
        errno = EINVAL;
        return -1;
    }
    return run_as(user, flag, environment, words);
}

int wqsetpenv(const char* user, int flag, char** environment, char* const* argv) {
    return run_as(user, flag, environment, words_of(argv));
}

int wqsetpenv(const UserIdentity& who, int flag, char** environment, char* const* argv) {
    return run_as(who, flag, environment, words_of(argv));
}
