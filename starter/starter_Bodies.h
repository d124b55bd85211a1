// Stand-in until startd (BodiesStarter.h) and straffic (BodiesStepData.h):
// the least of the bodies the starter needs, in the wire form their owners
// announced. Replaced by the owners' headers once they are committed.
#pragma once

#include "fwork/TransBody.h"
#include "util/ModelFields.h"
#include "util/NetStream.h"
#include "util/String.h"

// Defines the payloads that pass between the starter and the daemons, with the flags and size
// limits used to send them. Each body lists its fields in one route method that serves both
// directions, so the order of its item calls is the wire layout and both ends must agree on it.
// Items are chained with &&, so routing stops at the first one that fails and returns false.
class Element;

namespace wq {

inline constexpr unsigned kRouteJobStepToStarter = 0x45000080u;
inline constexpr unsigned kRouteJobToStarter = 0x45000058u;
inline constexpr unsigned kRouteJobFromStarter = 0x54000058u;
inline constexpr int kStarterProtocolLevel = 111;
// 16 << 20 is 16,777,216 bytes, the most that StarterStatusBody lets a status datum hold.
inline constexpr unsigned kMaxStarterStatusBuffer = 16u << 20;
inline constexpr unsigned kSendJobStepRouteFlag = 0x25000058;
inline constexpr unsigned kSendCredentialsRouteFlag = 0x25000051;

struct StarterJobBody : TransBody {
    Element* job = nullptr;
    const char* name() const override { return "StarterJob"; }
    bool route(BodyRoute& r) override { return r.item("job", job, WQ_TYPE_JOB); }
};

struct StarterStepBody : TransBody {
    String step;
    explicit StarterStepBody(int c) : code(c) {}
    int code;
    const char* name() const override { return "StarterStep"; }
    bool route(BodyRoute& r) override { return r.item("step", step, kMaxBodyNameLength); }
};

struct StarterStatusBody : TransBody {
    String step;
    datum status{};
    const char* name() const override { return "StarterStatus"; }
    bool route(BodyRoute& r) override {
        return r.item("step", step, kMaxBodyNameLength) && r.item("status", status, kMaxStarterStatusBuffer);
    }
};

struct AvailableStarterBody : TransBody {
    int pid = 0;
    const char* name() const override { return "AvailableStarter"; }
    bool route(BodyRoute& r) override { return r.item("pid", pid); }
};

struct JobLimitBody : TransBody {
    int limit_kind = 0;
    int resource = 0;
    long long hard = -1;
    long long soft = -1;
    const char* name() const override { return "JobLimit"; }
    bool route(BodyRoute& r) override {
        // Each 64-bit limit travels as two ints, high half first. A hard limit of 5368709120
        // (0x140000000) gives hh = 1 and hl = 0x40000000; -1 gives -1 in both halves.
        int hh = static_cast<int>(hard >> 32), hl = static_cast<int>(hard & 0xffffffff);
        int sh = static_cast<int>(soft >> 32), sl = static_cast<int>(soft & 0xffffffff);
        if (!(r.item("limit_kind", limit_kind) && r.item("resource", resource) && r.item("hard_high", hh) &&
              r.item("hard_low", hl) && r.item("soft_high", sh) && r.item("soft_low", sl)))
            return false;
        // The low half goes through unsigned so that its top bit is not sign-extended over the
        // high half. For 4294967295, hh is 0 and hl is -1; without the cast the result would be
        // -1.
        hard = (static_cast<long long>(hh) << 32) | static_cast<unsigned>(hl);
        soft = (static_cast<long long>(sh) << 32) | static_cast<unsigned>(sl);
        return true;
    }
};

class StepIdBody : public TransBody {
public:
    String step;
    explicit StepIdBody(int code) : code_(code) {}
    const char* name() const override { return "StepId"; }
    bool route(BodyRoute& r) override { return r.item("step", step, kMaxBodyNameLength); }

private:
    int code_;
};

struct StepJobBody : TransBody {
    Element* job = nullptr;
    const char* name() const override { return "StepJob"; }
    bool route(BodyRoute& r) override { return r.item("job", job, WQ_TYPE_JOB); }
};

struct CredentialsBody : TransBody {
    // Borrowed when sending: the fake schedule daemon points this at a Credential on its stack, so
    // the body must not delete it.
    Element* credential = nullptr;
    const char* name() const override { return "Credentials"; }
    bool route(BodyRoute& r) override { return r.item("credential", credential, WQ_TYPE_CREDENTIAL); }
};

}  // namespace wq
