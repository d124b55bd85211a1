// The variables of a step and of a task: what the job command file sets
// (files, class, account, checkpointing, notification, limits) and what the
// task runs.
#pragma once

#include <cstdint>

#include "model/Context.h"
#include "model/ModelFields.h"

// A resource limit: hard and soft, -1 meaning none. Kinds 0 to 5 are the
// operating system's resource numbers (0 CPU time, 1 file size, 2 data, 3
// stack, 4 core, 5 resident set); 11 is the job CPU limit, 12 the
// wall-clock limit and 13 the checkpoint time limit. A plain value: a step
// holds seventeen of them, so each is its three numbers and nothing more.
class WqLimit {
public:
    enum Kind {
        CPU = 0,
        FILE_SIZE = 1,
        DATA = 2,
        STACK = 3,
        CORE = 4,
        RSS = 5,
        JOB_CPU = 11,
        WALL_CLOCK = 12,
        CKPT_TIME = 13
    };
    static constexpr long long kNoLimit = -1;

    constexpr explicit WqLimit(int kind = CPU) : kind_(kind) {}

    int kind() const { return kind_; }
    long long hard() const { return hard_; }
    long long soft() const { return soft_; }
    void set(long long hard, long long soft) {
        hard_ = hard;
        soft_ = soft;
    }
    void setHard(long long v) { hard_ = v; }
    void setSoft(long long v) { soft_ = v; }
    // Name of the limit in limit messages ("cpu", "wall_clock", ...) and
    // its unit ("seconds" or "bytes"), from the kind.
    const String& name() const;
    const String& units() const;
    bool operator==(const WqLimit& o) const { return kind_ == o.kind_ && hard_ == o.hard_ && soft_ == o.soft_; }

private:
    int kind_;
    long long hard_ = kNoLimit;
    long long soft_ = kNoLimit;
};

// A limit on the processes of the step; two words of its own (kept in the
// padding after the kind, so a process limit is 32 bytes).
class ProcessLimit : public WqLimit {
public:
    constexpr explicit ProcessLimit(int kind = CPU) : WqLimit(kind) {}
    bool operator==(const ProcessLimit& o) const {
        return WqLimit::operator==(o) && word1 == o.word1 && word2 == o.word2;
    }
    int word1 = 0;
    int word2 = 0;
};

// A limit travels as a 64-bit array (growth step 5): hard, soft (and a
// process limit's two words); the kind is the field's. Encoding and
// decoding go through the values in place; only the element forms of fetch
// and insert make a vector.
template <class L, int N>
struct LimitFieldCodec {
    static constexpr int kKind = WQ_TYPE_ARRAY;
    static constexpr int kMember = WQ_TYPE_INT64;
    static constexpr int kStep = 5;
    static void values(const L& l, long long (&v)[N]) {
        v[0] = l.hard();
        v[1] = l.soft();
        if constexpr (N == 4) {
            v[2] = l.word1;
            v[3] = l.word2;
        }
    }
    // A limit needs at least its hard and soft values.
    static int apply(L& l, const long long* v, int n) {
        if (n < 2) return 0;
        l.set(v[0], v[1]);
        if constexpr (N == 4) {
            if (n >= 4) {
                l.word1 = static_cast<int>(v[2]);
                l.word2 = static_cast<int>(v[3]);
            }
        }
        return 1;
    }
    static Element* fetch(L& l) {
        long long v[N];
        values(l, v);
        Vector<long long> out(N, kStep);
        for (long long x : v) out.insert(x);
        return Element::allocate_array(out);
    }
    static int store(L& l, Element* e) {
        Vector<long long> v;
        if (!e || !e->to_vector(v)) return 0;
        long long w[N] = {};
        int n = 0;
        for (; n < N && n < v.size(); ++n) w[n] = v[n];
        return apply(l, w, n);
    }
    static int offered(L&, WqStream&) { return 1; }
    static int encode(L& l, WqStream& s) {
        long long v[N];
        values(l, v);
        return FieldIO::encode_int64s(s, v, N, kStep);
    }
    static int decode(L& l, WqStream& s, int kind) {
        long long v[N] = {};
        int n = 0;
        if (!FieldIO::decode_int64s(s, kind, v, N, n)) return 0;
        if (!apply(l, v, n)) return FieldIO::wrong_kind(WQ_TYPE_ARRAY, WQ_TYPE_ARRAY);
        return 1;
    }
};
template <>
struct FieldCodec<WqLimit> : LimitFieldCodec<WqLimit, 2> {};
template <>
struct FieldCodec<ProcessLimit> : LimitFieldCodec<ProcessLimit, 4> {};

// The process's table of limit values that records hold: each distinct
// value once, with a count of its holders, named by a 32-bit index (0 is
// "no limit" and is never counted). A value stays where it is while it is
// held, so a reader needs no lock.
namespace limit_values {
// The index of `l` (made when no record holds it yet), with one hold more.
std::uint32_t hold(const ProcessLimit& l);
// One hold more of a held index, or one less (the last frees the value).
void hold(std::uint32_t index);
void release(std::uint32_t index);
// The value of a held index other than 0.
const ProcessLimit& at(std::uint32_t index);
// Distinct values held now (for tests).
int distinct();
}  // namespace limit_values

// A limit that is usually "no limit", held as an index into the process's
// table of limit values: 4 bytes, and the limits many steps share (a
// class's defaults) are one value. It reads as a const L& wherever a limit
// is read (an unset one reads as none, of its kind K); set() and the other
// setters change it. edit() gives a copy to change (edit()->word1 = 7)
// that is stored back at the end of the statement.
template <class L, int K>
class LazyLimit {
public:
    LazyLimit() = default;
    LazyLimit(const LazyLimit& o) : index_(o.index_) { limit_values::hold(index_); }
    LazyLimit& operator=(const LazyLimit& o) {
        if (this != &o) {
            limit_values::hold(o.index_);
            limit_values::release(index_);
            index_ = o.index_;
        }
        return *this;
    }
    LazyLimit& operator=(const L& l) {
        assign(l);
        return *this;
    }
    ~LazyLimit() { limit_values::release(index_); }

    operator const L&() const { return get(); }  // NOLINT: reads as a limit
    const L& get() const { return index_ ? static_cast<const L&>(limit_values::at(index_)) : kNone; }
    bool held() const { return index_ != 0; }
    int kind() const { return K; }
    long long hard() const { return get().hard(); }
    long long soft() const { return get().soft(); }
    const String& name() const { return kNone.name(); }
    const String& units() const { return kNone.units(); }

    void set(long long hard, long long soft) {
        L t = get();
        t.set(hard, soft);
        assign(t);
    }
    void setHard(long long v) { set(v, soft()); }
    void setSoft(long long v) { set(hard(), v); }

    // A copy of the limit that goes back into the field when it ends.
    class Edit : public L {
    public:
        explicit Edit(LazyLimit& owner) : L(owner.get()), owner_(owner) {}
        ~Edit() { owner_.assign(*this); }
        Edit(const Edit&) = delete;
        Edit& operator=(const Edit&) = delete;
        Edit& operator=(const L& l) {
            L::operator=(l);
            return *this;
        }
        L* operator->() { return this; }

    private:
        LazyLimit& owner_;
    };
    Edit edit() { return Edit(*this); }

    friend bool operator==(const LazyLimit& a, const LazyLimit& b) { return a.get() == b.get(); }
    friend bool operator==(const LazyLimit& a, const L& b) { return a.get() == b; }

private:
    static constexpr L kNone{K};
    // The kind is the field's: a value of another kind keeps K.
    void assign(const L& l) {
        ProcessLimit t(K);
        t.set(l.hard(), l.soft());
        if constexpr (requires { l.word1; }) {
            t.word1 = l.word1;
            t.word2 = l.word2;
        }
        const std::uint32_t was = index_;
        index_ = t == ProcessLimit(K) ? 0 : limit_values::hold(t);
        limit_values::release(was);
    }

    std::uint32_t index_ = 0;
};

// A lazy limit travels as the limit it reads as: nothing on the wire or on
// disk tells the two apart.
template <class L, int K>
struct FieldCodec<LazyLimit<L, K>> {
    using Plain = FieldCodec<L>;
    static constexpr int kKind = Plain::kKind;
    static constexpr int kMember = Plain::kMember;
    static Element* fetch(LazyLimit<L, K>& l) {
        L t = l.get();
        return Plain::fetch(t);
    }
    static int store(LazyLimit<L, K>& l, Element* e) {
        L t = l.get();
        if (!Plain::store(t, e)) return 0;
        l = t;
        return 1;
    }
    static int offered(LazyLimit<L, K>&, WqStream&) { return 1; }
    static int encode(LazyLimit<L, K>& l, WqStream& s) {
        L t = l.get();
        return Plain::encode(t, s);
    }
    static int decode(LazyLimit<L, K>& l, WqStream& s, int kind) {
        L t = l.get();
        if (!Plain::decode(t, s, kind)) return 0;
        l = t;
        return 1;
    }
};

class StepVars : public Context {
public:
    // Checkpoint kinds.
    enum { USER_INITIATED = 0, SYSTEM_INITIATED = 1, CHECKPOINT_NO = 2, CHECKPOINT_YES = 3 };
    // Notification: the starter mails at the start for ALWAYS and START.
    enum { NOTIFY_ALWAYS = 0, NOTIFY_ERROR = 1, NOTIFY_START = 2, NOTIFY_NEVER = 3, NOTIFY_COMPLETE = 4 };
    // Hold kinds; 1 and 2 count as held.
    enum { NO_HOLD = 0, USER_HOLD = 1, SYSTEM_HOLD = 2, USERSYS_HOLD = 3 };
    // Bits of the step flags.
    enum { RESTART = 0x1, RESTART_FROM_CKPT = 0x2, RESTART_ON_SAME_NODES = 0x4 };

    StepVars();
    ~StepVars() override = default;
    int sub_type() const override { return WQ_TYPE_STEP_VARS; }
    // Texts most steps leave empty are LazyStrings: a pointer each until set.
    const FieldTable* fields() const override;
    static AllocFcn<StepVars> _allocFcn;
    static StepVars* allocate() { return new StepVars; }

    // (First: it fills the base's last word.)
    int checkpoint = CHECKPOINT_NO;
    LazyString account;
    LazyString ckptDir;
    LazyString ckptFile;
    // Where and how often a checkpointing step checkpoints, in a part of
    // its own made when one is first set: most steps never checkpoint.
    // ckpt() reads it (its defaults while there is none), editCkpt() makes
    // it.
    struct Checkpoint {
        LazyString ckptExecuteDir;  // its step directory is removed at clean-up when ckptExecDirSrc is 1
        LazyString ckptSubdir;
        int ckptExecDirSrc = 0;  // 1 from the configuration, 2 from the job
        int ckptInterval = 0;
    };
    const Checkpoint& ckpt() const { return ckpt_.get(); }
    Checkpoint& editCkpt() { return ckpt_.edit(); }
    SharedString jobClass;
    LazyString comment;
    // The environment: which of the job's environment lists, and its
    // entries ("NAME=value").
    int envIndex = -1;
    int envFlags = 0;
    LazyVector<String> env;
    // The output and error files are nearly always the same few texts
    // (/dev/null, a name per job command file): shared.
    SharedString errorFile;
    int disk = 0;
    int imageSize = 0;
    SharedString initialDir;
    LazyString shell;
    LazyString environment;  // the job command file's environment text
    LazyString rset;
    // The "mcm_affinity_options" words, lower case, one blank apart (empty:
    // none given); read by the central manager with rset_mcm_affinity.
    LazyString mcmAffinityOptions;
    SharedString group;
    int hold = NO_HOLD;
    int notification = NOTIFY_NEVER;
    SharedString inputFile;
    LazyString notifyUser;
    SharedString outputFile;

private:
    LazyPart<Checkpoint> ckpt_;

public:
    int startDate = 0;  // deferred until then
    int userPriority = 50;
    int machineOrder = 0;
    int smt = 0;
    int bulkXfer = 0;
    int blockingFactor = 0;  // read only for a blocking mode other than 0 and 1
    int blocking = 0;        // 0 none, 1 unlimited, else by the factor
    int nodeUsage = 0;
    int stepFlags = 0;
    // Seventeen limits, nearly always none: a pointer each until set.
    LazyLimit<ProcessLimit, WqLimit::CORE> coreLimit;
    LazyLimit<ProcessLimit, WqLimit::CPU> cpuLimit;
    LazyLimit<ProcessLimit, WqLimit::DATA> dataLimit;
    LazyLimit<ProcessLimit, WqLimit::FILE_SIZE> fileLimit;
    LazyLimit<ProcessLimit, WqLimit::RSS> rssLimit;
    LazyLimit<ProcessLimit, WqLimit::STACK> stackLimit;
    LazyLimit<WqLimit, WqLimit::CKPT_TIME> ckptTimeLimit;
    LazyLimit<WqLimit, WqLimit::JOB_CPU> stepCpuLimit;
    LazyLimit<WqLimit, WqLimit::WALL_CLOCK> wallClockLimit;
    LazyLimit<WqLimit, WqLimit::WALL_CLOCK> origWallClockLimit;
    // The limits as submitted, before the class limits cut them.
    LazyLimit<ProcessLimit, WqLimit::CORE> origCoreLimit;
    LazyLimit<ProcessLimit, WqLimit::CPU> origCpuLimit;
    LazyLimit<ProcessLimit, WqLimit::DATA> origDataLimit;
    LazyLimit<ProcessLimit, WqLimit::FILE_SIZE> origFileLimit;
    LazyLimit<ProcessLimit, WqLimit::RSS> origRssLimit;
    LazyLimit<ProcessLimit, WqLimit::STACK> origStackLimit;
    LazyLimit<WqLimit, WqLimit::WALL_CLOCK> defaultWallClockLimit;
    int userStepData = 0;
    // The step's flag word when a move to another cluster marked it; the
    // cluster that takes the moved job gives it back.
    int flagsBeforeMove = 0;
    // (Beside the two words above, so that no word of the record is
    // padding: a daemon holds one per queued step.)
    int largePage = 0;  // tested by the central manager

    bool restart() const { return (stepFlags & RESTART) != 0; }
    bool restartFromCkpt() const { return (stepFlags & RESTART_FROM_CKPT) != 0; }
    bool isCheckpointable() const { return checkpoint != CHECKPOINT_NO; }
    bool isHeld() const { return hold == USER_HOLD || hold == SYSTEM_HOLD; }
    static const char* checkpointName(int v);
    static const char* notificationName(int v);
    static const char* holdName(int v);
};

class TaskVars : public Context {
public:
    TaskVars() = default;
    ~TaskVars() override = default;
    int sub_type() const override { return WQ_TYPE_TASK_VARS; }
    const FieldTable* fields() const override;
    static AllocFcn<TaskVars> _allocFcn;
    static TaskVars* allocate() { return new TaskVars; }

    SharedString executable;
    SharedString execArgs;
    LazyString taskExecutable;
    LazyString taskExecArgs;
    long long execSize = 0;

    // The last component of the executable, and the directory before it.
    String execBase() const;
    String execPath() const;
    String taskExecBase() const;
    String taskExecPath() const;
};
