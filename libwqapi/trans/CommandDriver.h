// The command driver and the command table. A daemon's command table maps
// each transaction code it accepts to the run operation of the
// CommandDriver instance for the code's handling class; a listener that has
// read a transaction's header calls that operation with the connection's
// stream, the sending machine (or WQ_VALIDATION_FAILED) and its context
// pointer, and keeps the connection for a further transaction when it
// returns 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/String.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "thread/Thread.h"
#include "trans/SenderRole.h"
#include "trans/TransAction.h"
#include "trans/TransActionCounter.h"
#include "xdr/NetStream.h"
#include "xdr/WqStream.h"

// What a listener passes as the machine when validating the sending
// machine failed: a negative pointer value, never a real record.
inline Machine* const WQ_VALIDATION_FAILED = reinterpret_cast<Machine*>(static_cast<intptr_t>(-1));

inline bool wq_validation_failed(const Machine* m) {
    return reinterpret_cast<intptr_t>(m) < 0;
}

namespace wq {
// True while the stream still holds its connection (a descriptor).
inline bool stream_connected(const WqStream& s) {
    return s.get_fd() >= 0;
}
}  // namespace wq

template <class T>
class CommandDriver {
public:
    // Creates the handler on the stream and the machine, runs it and
    // releases it. 1 when the transaction completed and the stream still
    // holds its connection, else 0.
    static int run(WqStream& stream, Machine* machine, void* context) {
        T* handler = new T(stream, machine);
        handler->get_ref(nullptr);
        dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", __PRETTY_FUNCTION__,
                 handler->display_ref());
        if (wq_validation_failed(machine)) {
            handler->validateFailure();
        } else {
            handler->setContext(context);
            TransActionCounter* counter = TransActionCounter::of(machine);
            if (counter) counter->incrData(TransActionCounter::IN_TRANSACTIONS);
            if (handler->commandFilter()) {
                dprintfx(D_NLS | D_DAEMON, 28, 1, "%1$s: Filter prevented transaction from executing.\n",
                         dprintf_command() ? dprintf_command() : "");
            } else {
                while (handler->reExecute() == 0) {
                }
                Thread::loseControl();
            }
            if (handler->status() == 0 && counter) counter->incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
        }
        int result = (handler->status() != 0 && wq::stream_connected(stream)) ? 1 : 0;
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 handler->display_ref() - 1);
        handler->rel_ref(nullptr);
        return result;
    }
};

// One entry per transaction code: the name the program registers the code
// under, the driver's run operation (null when the code is not accepted)
// and who may send it (trans/SenderRole.h), which the framework checks
// before the run operation is called.
using CommandRun = int (*)(WqStream&, Machine*, void*);

struct CommandTableEntry {
    String name;
    CommandRun run = nullptr;
    wq::SenderRole role = wq::SenderRole::Daemon;
};

// One row of a daemon's command table: the code (its name comes from the
// shared code table), who may send it, and the driver's run operation.
struct CommandRow {
    int code;
    wq::SenderRole role;
    CommandRun run;
};

class CommandTable {
public:
    static constexpr int kSize = wq::kTransCodeCount;  // codes 0..149

    // A table for program `p`: registerHandler takes each code's name from
    // the shared code table for that program.
    explicit CommandTable(wq::Program p) : program_(p) {}
    CommandTable(const CommandTable&) = delete;
    CommandTable& operator=(const CommandTable&) = delete;

    wq::Program program() const { return program_; }

    // Registers handling class T for `code` under the program's name for
    // it, for senders of `role`. 1 on success; 0 (logged) for a code outside
    // 0..149 or one the program does not receive. Registering a code again
    // replaces the entry.
    template <class T>
    int registerHandler(int code, wq::SenderRole role) {
        return add(code, &CommandDriver<T>::run, role);
    }
    // The same with the run operation itself (a daemon's table of rows).
    int add(int code, CommandRun run, wq::SenderRole role);
    // Adds every row of a daemon's table; a row that cannot be registered
    // is logged with `who`. Returns the number registered.
    int addRows(const CommandRow* rows, size_t count, const char* who);
    // The same under a name of the caller's choice, for codes no program of
    // the system uses (test daemons, test peers): 0 (logged) for a code the
    // shared table gives some program, whose name is never typed again.
    template <class T>
    int registerPrivate(int code, const char* name, wq::SenderRole role) {
        if (wq::trans_code_used(code)) return refusePrivate(code);
        return set(code, name, &CommandDriver<T>::run, role);
    }
    // The same under any name (in-process tests of the framework).
    template <class T>
    int registerHandler(int code, const char* name, wq::SenderRole role) {
        return set(code, name, &CommandDriver<T>::run, role);
    }

    // Stores an entry directly; 0 for a code outside 0..149 or a null name.
    int set(int code, const char* name, CommandRun run, wq::SenderRole role);
    // The entry for `code`, or null when the code is outside 0..149 or has
    // no run operation.
    const CommandTableEntry* lookup(int code) const;
    const CommandTableEntry& operator[](int code) const { return entries_[code]; }
    // Number of codes with a run operation.
    int registered() const;

    // What differs from the shared table: one line per code that the
    // shared table gives the program and is not registered, that is
    // registered and not given (codes in `privateCodes` excepted, when no
    // program uses them), or that is registered under another name. Empty
    // when the table is exactly the program's.
    std::vector<String> differences(const std::vector<int>& privateCodes = {}) const;

private:
    int refuse(int code);
    int refusePrivate(int code);

    wq::Program program_;
    CommandTableEntry entries_[kSize];
};
