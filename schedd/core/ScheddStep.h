// The schedule daemon's run-time record of one job step. It wraps the
// data-model Step (not owned) with what the daemon needs while the step is
// alive: the owning ScheddJob (one job reference), the step's machines as
// an indexed list with a status pointer and an orders-in-flight word per
// machine, the outbound step transactions queued for it, the step lock,
// reject bookkeeping, a usage-report counter and the credential proxy.
//
// A daemon holds every queued step, and most of them never have an order
// in flight, a proxy or a reader of their executable: the transaction
// list, its lock, the proxy and the executable lock live in an extension
// made on first use.
//
// There is one ScheddStep per step identifier; the step tree holds one
// reference, every machine step-queue entry and every queued step
// transaction one each. The last rel_stepRef deletes the record.
//
// Lock order: the table of named locks (thread/LockRanks.h).
#pragma once

#include <atomic>

#include "base/String.h"
#include "base/UiList.h"
#include "model/Context.h"
#include "records/Status.h"
#include "records/Step.h"
#include "thread/Semaphore.h"

class OutboundTransAction;
class ScheddJob;
class WqMachine;

// Bits of ScheddStep::stepFlags.
enum ScheddStepFlag : unsigned {
    // The central manager refused the step (or never knew it): its end is
    // not reported there.
    STEP_NO_CM_REPORT = 0x01,
    // Set only while purgeTransActions runs on the step.
    STEP_PURGING = 0x02,
    // Removed while not running: the owner gets no end-of-step mail.
    STEP_REMOVED_NOT_RUNNING = 0x08,
    // Inserted by the start-up scan of the job queue; while set an ended
    // state does not count toward the job's end.
    STEP_FROM_JOB_QUEUE = 0x20,
    // The step's end has been counted toward its job's end: filing it again
    // in an ended state (a flag change, a repeated report) counts nothing.
    STEP_END_COUNTED = 0x40,
    // Purged from the central manager while this daemon was away: the
    // owner was mailed by the purge program and gets no second mail.
    STEP_PURGED = 0x80,
};

// Bits of ScheddStep's per-machine orders word.
enum ScheddMachineOrder : unsigned {
    ORDER_VERIFY_QUEUED = 0x04,
    ORDER_START_QUEUED = 0x10,
};

// The credential proxy of a step: a child process with a reference count
// of its own that accepts signal 15. It serves a security mechanism this
// edition does not run, so no proxy is started unless a starter function
// is installed (ScheddStep::proxyStarter).
class GetDceProcess {
public:
    virtual ~GetDceProcess() = default;
    virtual int get_ref(const char* label) = 0;
    virtual int rel_ref(const char* label) = 0;
    virtual int display_ref() const = 0;
    virtual int kill(int sig) = 0;
};

class ScheddStep : public Context {
public:
    using enum ScheddStepFlag;
    using enum ScheddMachineOrder;

    // Starts a credential proxy for a step (one reference for the caller),
    // null on failure. Null (the default): no proxy can be started.
    using ProxyStarter = GetDceProcess* (*)(ScheddStep*);
    static ProxyStarter proxyStarter;

    explicit ScheddStep(Step* step);
    ~ScheddStep() override;
    ScheddStep(const ScheddStep&) = delete;
    ScheddStep& operator=(const ScheddStep&) = delete;

    // A ScheddStep never travels: the step travels as its data-model Step.
    int encode(WqStream&) override { return 1; }
    int decode(WQ_Specification, WqStream&) override { return 1; }
    Element* fetch(WQ_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(WQ_Specification, Element* e) override;

    // ---- references -------------------------------------------------------
    // `tag` names the holder in the log (the operation's signature text).
    void get_stepRef(const char* tag);
    // The count after the release; at 0 the record is gone.
    int rel_stepRef(const char* tag);
    int stepRefCount() const { return display_ref(); }

    // ---- the records it ties together ------------------------------------
    Step* getStep() const { return step; }
    // The step's own identifier (the key in the step tree): the step keeps
    // it once known, so the record holds no copy.
    const String& getStepId() const;
    ScheddJob* getJob() const { return job; }
    // Adopts the caller's job reference (the step tree hands over the one
    // its job look-up took); the destructor releases it.
    void setJob(ScheddJob* j) { job = j; }

    // ---- flags (changed under stepLock) ------------------------------------
    unsigned getStepFlags() const { return stepFlags; }
    void setStepFlag(unsigned bits) { stepFlags |= bits; }
    void clearStepFlag(unsigned bits) { stepFlags &= ~bits; }
    bool hasStepFlag(unsigned bits) const { return (stepFlags & bits) != 0; }

    // ---- the step lock, traced as "ScheddStep lock" --------------------------
    // `caller` is the taking operation's signature text.
    void lockStep(const char* caller);
    void readLockStep(const char* caller);
    void unlockStep(const char* caller);
    // The executable lock, traced as "executable lock".
    void lockExecutable(const char* caller);
    void readLockExecutable(const char* caller);
    void unlockExecutable(const char* caller);

    // ---- machines ----------------------------------------------------------
    // Rebuilds the machine list and the two parallel arrays from the step's
    // current machine list; forgets orders, statuses and the reject machine.
    void createMachineList();
    int machineCount() const;
    // Entry i of the machine list; null outside it.
    WqMachine* machineAt(int i) const;
    // The index of m in the machine list, or -1.
    int machineIndex(WqMachine* m) const;
    // The status last applied for machine i (null outside the list or when
    // none was); the records belong to the step's machine list.
    Status* machineStatusAt(int i) const;
    void setMachineStatus(int i, Status* s);
    unsigned machineOrdersAt(int i) const;
    void setMachineOrders(int i, unsigned bits);
    void clearMachineOrders(int i, unsigned bits);

    // Applies a machine status code to machine i and files the step on (or
    // leaves it off) that machine's step queue; returns the machine's
    // status code afterwards (-1 when machine i has no status record).
    int enqueueStep(int machineIndex, int code);
    // Off machine i's step queue; the machine's status becomes 0.
    void dequeueStep(int machineIndex);
    // dequeueStep, then enqueueStep.
    int requeueStep(int machineIndex, int code);

    // The machine that runs the step's primary task instance, or null.
    WqMachine* getPrimaryMachine();

    // ---- outbound step transactions ------------------------------------------
    // Hooks of OutboundStepTransAction: listed while on a machine queue.
    void enqueued(OutboundTransAction* transaction);
    void dequeued(OutboundTransAction* transaction);
    // Withdraws every listed transaction.
    void purgeTransActions();
    int activeTransactionCount();
    // The list's lock, traced as "activeTransactions lock" (made with the
    // extension when the step has none yet).
    Semaphore& activeTransactionsLock() { return extension().transactionsLock; }

    // ---- credential proxy ------------------------------------------------------
    // The proxy with one added reference for the caller, or null.
    GetDceProcess* proxy();
    // Replaces the proxy; called with stepLock held.
    void proxy(GetDceProcess* process);
    // 1 when the step has a running proxy afterwards, -1 on failure.
    int startProxy();

private:
    // First here: it fills the word after the base's reference count.
    unsigned stepFlags = 0;

public:
    // ---- reject and usage bookkeeping (under stepLock) --------------------------
    int reject_count = 0;
    // The index in the machine list of the machine that rejected the
    // start, -1 when none did (kept with the machine list).
    int rejectMachine() const;
    void setRejectMachine(int i);
    int usageReportCount = 0;
    // ---- the step's life (under stepLock) ------------------------------------
    // Times the step went Running.
    int dispatchCount = 0;

    // ---- stores gathered on the report lanes (rep, under stepLock) ------------
    // While a report lane applies a report to the step, storeStepGathered
    // only sets storePending; the lane stores the step once after the last of the
    // step's reports it holds (KxDaemon::endReportWork), so that reports
    // that came together cost one commit. (Here, beside the counts, to fill
    // their word.)
    bool storeGathering = false;
    bool storePending = false;

    // The step lock is public so that callers can take it with the trace
    // helpers above or their own tracing text.
    Semaphore stepLock{1, 0, "ScheddStep lock"};
    // The executable lock (made with the extension: only a step whose
    // executable is read or removed ever takes it).
    Semaphore& executableLock() { return extension().executableLock; }

    // Texts for the owner: who cancelled the step, why it cannot run, the
    // machines' messages of a reject (nearly always none: a pointer).
    LazyString messageText;
    // The status code of machine i; -1 when it has no status record.
    int machineCode(int i) {
        WqMachine* m = machineAt(i);
        Status* st = (m && step) ? step->statusOf(m) : nullptr;
        return st ? st->state() : -1;
    }

private:
    // Machine i of the list with the status last applied to it and its
    // orders-in-flight word; one block for the whole list.
    struct MachineSlot {
        WqMachine* machine = nullptr;
        Status* status = nullptr;
        unsigned orders = 0;
    };
    // What few steps need: the outbound transactions listed while queued
    // (and their lock), the credential proxy, the executable lock, and the
    // machine list of a step that was started (a queued step has none).
    struct Extension {
        UiList<OutboundTransAction> activeTransactions;
        Semaphore transactionsLock{1, 0, "activeTransactions lock"};
        Semaphore executableLock{1, 0, "executable lock"};
        GetDceProcess* proxyProcess = nullptr;
        MachineSlot* machineSlots = nullptr;
        int machineListSize = 0;
        int rejectMachine = -1;
    };
    // Made on first use (safe from any thread); null while nothing was put
    // there.
    Extension& extension();
    Extension* extension_if_any() const { return extension_.load(std::memory_order_acquire); }

    void freeMachineSlots();
    // Slot i of the machine list; null outside it.
    MachineSlot* slot(int i) const;
    // The status record that the step's machine list associates with
    // machine i; null when none.
    Status* statusRecord(int i);
    void stopProxy(const char* caller);

    Step* step;
    ScheddJob* job = nullptr;
    std::atomic<Extension*> extension_{nullptr};
};
