// The identity a job runs under: user and group by name and by number, and
// the supplementary group numbers. A credential carries no password, token
// or key: what travels in it is a claim, and permission checks use the uid
// that the connection authenticated. Taking on the identity (set*id, the
// user proxy) is the process module's work.
#pragma once

#include <sys/types.h>

#include "model/Context.h"
#include "model/ModelFields.h"

class Credential : public Context {
public:
    // Longest user or group name accepted from a peer.
    static constexpr int kMaxNameLength = 256;
    // Most supplementary groups a credential keeps.
    static constexpr int kMaxGroups = 1024;

    Credential() = default;
    Credential(const String& user, uid_t uid, const String& group, gid_t gid);
    ~Credential() override = default;

    int sub_type() const override { return WQ_TYPE_CREDENTIAL; }
    const FieldTable* fields() const override;
    // Names too long, or more groups than kMaxGroups, are refused.
    int verify_content() override;
    static AllocFcn<Credential> _allocFcn;
    static Credential* allocate() { return new Credential; }

    const String& uname() const { return uname_; }
    const String& gname() const { return gname_; }
    uid_t uid() const { return static_cast<uid_t>(uid_); }
    gid_t gid() const { return static_cast<gid_t>(gid_); }
    const Vector<int>& groups() const { return groups_; }
    // A shared credential (below) is never changed: these end the process
    // when called on one.
    void setUser(const String& name, uid_t uid);
    void setGroup(const String& name, gid_t gid);
    void setGroups(const Vector<int>& g);
    // The super-user.
    bool isPrivileged() const { return uid_ == 0; }
    // The process's own real user and group (names from the password and
    // group databases; empty when they have none).
    static Credential* fromProcess();

    // ---- sharing ------------------------------------------------------------
    // A daemon holds the credentials of thousands of jobs, nearly all of a
    // few users: equal credentials are kept once. shared(c) answers the
    // process's shared credential equal to c (c itself, made shared, when
    // there was none), with one reference for the caller. A shared
    // credential is immutable; a job that needs another identity is given
    // another credential. The table keeps a reference of its own to each;
    // one no job holds any more is dropped when the table next grows, or
    // by dropUnusedShared.
    static Credential* shared(Credential* c);
    bool isShared() const { return shared_; }
    bool decodableInPlace() const override { return !shared_; }
    // Shared credentials kept now (tests and log lines).
    static int sharedCount();
    // Drops the shared credentials held by nothing but the table.
    static void dropUnusedShared();

private:
    String uname_;
    int uid_ = -1;
    String gname_;
    int gid_ = -1;
    bool shared_ = false;  // set once, under the table's lock, before others see it
    Vector<int> groups_;
};
