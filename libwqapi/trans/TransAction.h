// Transactions: every message between two programs is an object of a class
// derived from TransAction. The receiving side runs an InboundTransAction
// (a user's request a WqUserCommand) made by its command driver
// (trans/CommandDriver.h); the sending side builds an OutboundTransAction
// and hands it to a MachineQueue (trans/MachineQueue.h).
//
// Reference counts. A transaction starts with count 0. get_ref adds one,
// rel_ref takes one away and deletes the transaction when the count reaches
// exactly 0; a count that would go below 0 aborts the process. The count
// is atomic (log/RefCount.h).
//
// The wire header of a transaction (docs/protocol.md) is the route flag
// word and the sender's protocol version, at the start of the transaction's
// record; route_trans_header is its one encoder and decoder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>

#include "base/String.h"
#include "log/RefCount.h"
#include "thread/Semaphore.h"
#include "xdr/Vector.h"

class WqStream;
class Machine;
class WqMachine;
class Element;
class MachineQueue;

// The socket kind an outbound transaction travels on: 1 stream, 2 datagram.
enum SocketType : int {
    WQ_STREAM_SOCKET = 1,
    WQ_DATAGRAM_SOCKET = 2,
};

namespace wq {

// The protocol version this library speaks; sent in every transaction
// header.
inline constexpr int kProtocolVersion = 130;

// Routes the header of a transaction in the stream's direction: the route
// flag word (unsigned int) and the protocol version (int). 1 on success, 0
// on failure (a failed decode leaves both unchanged).
int route_trans_header(WqStream& s, unsigned& routeFlag, int& version);

// The password database as the administrator check sees it: the uid of a
// user name, or -1 when there is no such user. Tests install their own
// lookup; null puts the system's (getpwnam_r) back.
using UidLookup = std::function<long(const char* name)>;
void set_uid_lookup(UidLookup fn);
long lookup_uid(const char* name);

}  // namespace wq

class TransAction {
public:
    TransAction();
    virtual ~TransAction();
    TransAction(const TransAction&) = delete;
    TransAction& operator=(const TransAction&) = delete;

    // Whether an element contained in what this transaction writes is sent;
    // every element is by default.
    virtual int enableRoute(Element*) { return 1; }
    // The protocol version of the program at the other end.
    virtual int remoteVersion();
    // Takes the run control of the thread model (Thread::gainControl)
    // before do_command runs. The control is on only in single-threaded
    // processes; in a daemon this (and an override giving it up) does
    // nothing, and handlers rely on their own locks (thread/Thread.h).
    virtual void set_thread_control();
    // The fields a query asks for; none by default.
    virtual Vector<int>* specificationVector() { return nullptr; }
    // Reference count (see the top of this file); the labels only name the
    // holder in traces.
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    // The count, read without the lock (for log lines only).
    virtual int display_ref() { return refs_.value(); }
    virtual unsigned routeFlag() = 0;
    // Writes or reads the transaction's contents on its stream.
    virtual void do_command() = 0;
    // Called just before and just after do_command, under the run control.
    virtual void log_trans_start();
    virtual void log_trans_end();

    // Runs do_command once under the control set_thread_control takes, with
    // log_trans_start and log_trans_end around it. Returns nonzero when the
    // transaction is done; 0 when do_command asked to be run again
    // (setReExecute). The caller gives the control up afterwards.
    int reExecute();

    // Nonzero once the exchange has completed. An outbound transaction's
    // queue sets it to 1 before do_command; do_command stores 0 there when a
    // write or read fails.
    int status() const { return status_; }
    void setStatus(int s) { status_ = s; }
    WqStream* stream() const { return stream_; }
    void setStream(WqStream* s) { stream_ = s; }
    void* context() const { return context_; }
    void setContext(void* c) { context_ = c; }

protected:
    // do_command calls this to have reExecute run it once more.
    void setReExecute(bool again) { reexecute_ = again; }

    int status_ = 0;
    WqStream* stream_ = nullptr;
    void* context_ = nullptr;

private:
    RefCount refs_;
    bool reexecute_ = false;
};

class InboundTransAction : public TransAction {
public:
    // The stream the transaction was read from and the machine that sent it
    // (null when the sender could not be validated: the command driver
    // passes the validation-failure marker, which is not stored).
    InboundTransAction(WqStream& stream, Machine* machine);
    ~InboundTransAction() override;

    // The peer's version as the transaction header gave it.
    int remoteVersion() override;
    // The flag word the stream received in the header.
    unsigned routeFlag() override;

    // Nonzero stops the transaction before do_command; nothing is filtered
    // by default.
    virtual int commandFilter() { return 0; }
    // The sending machine failed validation: the transaction counts as
    // complete (status 1) and runs nothing. Returns 1.
    virtual int validateFailure();
    // True only when `list` names the user the connection authenticated:
    // each listed name is resolved through the password database and its
    // uid compared with the uid the connection's opening proved. A name
    // carried inside a record never counts; an empty or null list and an
    // unauthenticated connection give false.
    virtual bool admin_match(Vector<String>* list);

    Machine* machine() const { return machine_; }

protected:
    Machine* machine_;
};

class WqUserCommand : public InboundTransAction {
public:
    WqUserCommand(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~WqUserCommand() override;

    int commandFilter() override { return 0; }

    // The user the request claims to come from (as decoded from its
    // record): for log lines and messages, never for permission checks.
    const String& userName() const { return user_name_; }
    void setUserName(const String& n) { user_name_ = n; }

protected:
    String user_name_;
};

class OutboundTransAction : public TransAction {
public:
    // Answers of reInit: send the transaction again, or give it up.
    enum _reinit_rc { REINIT_GIVE_UP = 0, REINIT_RESEND = 1 };

    // A transaction of `code` for a socket of kind `type`. Sending and
    // receiving kinds start at 0 (see setSendingKind/setReceivingKind).
    OutboundTransAction(int code, SocketType type);
    ~OutboundTransAction() override;

    // The queue's machine's version when known, else this library's.
    int remoteVersion() override;
    // sending kind << 28 | (receiving kind << 24 & 0x0F000000) | (code &
    // 0x00FFFFFF).
    unsigned routeFlag() override;

    // Runs one exchange on `s`, which is positioned at the start of a new
    // record: writes the header, then do_command under the control
    // set_thread_control takes (released afterwards). Returns the status:
    // nonzero when the exchange succeeded.
    virtual int executeCommand(WqStream* s);
    // Told by the queue when the transaction enters it (once) and when it
    // leaves it for good (once): sent, given up, purged or dropped with the
    // queue. Overrides call these bases.
    virtual void enqueued(MachineQueue* q);
    virtual void dequeued();
    // Told when a failed transaction goes back on its queue.
    virtual void requeue() {}
    // Told just before each attempt to send it.
    virtual void start() {}
    // Withdraws the transaction from its queue: a queued one is taken off
    // unsent (its cancel runs), one being sent is not sent again.
    virtual void purge();
    // Told when the transaction is withdrawn unsent (purge, queue purge).
    virtual void cancel() {}
    // After a failed exchange: REINIT_RESEND keeps it queued for another
    // attempt, REINIT_GIVE_UP drops it. `failures` counts this
    // transaction's failed attempts so far.
    virtual int reInit(int failures) { return REINIT_RESEND; }
    // What this transaction keeps its order with on a queue of several
    // lanes (trans/MachineQueue.h): those of one key go in the order
    // queued; an empty key (the default) keeps its place among all.
    virtual String orderKey() const { return String(); }

    int code() const { return code_; }
    SocketType socketType() const { return socket_type_; }
    int sendingKind() const { return sending_kind_; }
    int receivingKind() const { return receiving_kind_; }
    void setSendingKind(int k) { sending_kind_ = k; }
    void setReceivingKind(int k) { receiving_kind_ = k; }

    // The queue the transaction is on (null outside a queue), the machine
    // it was queued for and that machine's name ("" when none).
    MachineQueue* queue() const { return queue_.load(std::memory_order_acquire); }
    WqMachine* queueMachine() const { return queue_machine_; }
    String getQueueMachineName() const;
    void setQueueMachine(WqMachine* m) { queue_machine_ = m; }

    // True once purge was called.
    bool purged() const { return purged_.load(std::memory_order_acquire); }

protected:
    int code_;
    SocketType socket_type_;
    int sending_kind_ = 0;
    int receiving_kind_ = 0;

private:
    friend class MachineQueue;
    void markPurged() { purged_.store(true, std::memory_order_release); }

    std::atomic<MachineQueue*> queue_{nullptr};
    WqMachine* queue_machine_ = nullptr;
    std::atomic<bool> purged_{false};
};

namespace wq {
// Drops a transaction that will not be sent (no destination, a queue that
// is ending): takes a reference and gives it back, so that one nobody else
// holds is deleted and one a holder keeps stays the holder's. The label
// names the dropper in traces.
void drop_unsent(TransAction* t, const char* label = nullptr);
}  // namespace wq

// The end-of-transmission command of a queue: code 0 on the queue's socket
// kind. Its run ends the current record (the header the queue wrote) and
// so the connection; it gives the run control up where other transactions
// take it.
class EOTCmd : public OutboundTransAction {
public:
    explicit EOTCmd(SocketType type) : OutboundTransAction(0, type) {}
    ~EOTCmd() override;
    void set_thread_control() override;
    void do_command() override;
};
