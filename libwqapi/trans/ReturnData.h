// What becomes of a command after its answer: a ReturnData record that a
// daemon sends to the host and port where the command waits (ReturnData,
// code 136, on a stream connection), and the waiting side of the command.
//
// The record: `rc` the result (negative for a failure), `type` the kind of
// return, `flags` the kind of data (1 a failure, 0 information), `cmd` the
// code of the command answered, `messages` the text for the user, and for
// a move the job and the schedule daemon that holds it. The receiver
// answers one int: 1 received, 0 not readable.
#pragma once

#include "base/String.h"
#include "model/Context.h"
#include "model/ModelFields.h"
#include "trans/TransAction.h"
#include "trans/TransBody.h"

class Element;
class RemoteCmdParms;
class Socket;
struct PeerIdentity;

// 45620..45639: the ReturnData fields in their order below.
inline constexpr WQ_Specification WQ_RETURNDATA_FIRST = wq_model_specs::spec(45620);

class ReturnData : public Context {
public:
    ReturnData();
    int sub_type() const override { return WQ_TYPE_RETURN_DATA; }
    const char* type_name() const override { return "ReturnData"; }
    const FieldTable* fields() const override;
    static AllocFcn<ReturnData> _allocFcn;
    static ReturnData* allocate() { return new ReturnData; }

    int rc = 1;
    String destHostname;
    String text2;  // not used by the move
    int socketPort = -1;
    int cmd = -1;
    int type = 0;
    int flags = 0;
    int timestamp = 0;
    String messages;
    String jobId;          // a move's job
    String holdingSchedd;  // the schedule daemon that holds the moved job
};

namespace wq {

// ReturnData (136): one return data record.
struct ReturnDataBody : TransBody {
    Element* data = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// Delivers one return data record to `host`:`port` (the waiting command),
// sent again after a failed exchange at most kReturnDataRetries times.
class ReturnDataOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kReturnDataRetries = 3;
    // Takes over the caller's reference on the record.
    explicit ReturnDataOutboundTransaction(ReturnData* data);
    ~ReturnDataOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;

private:
    ReturnData* data_;
    int retries_ = 0;
};

// Sends the text with its result to the command that waits at the host
// and port of `r` (nothing when it names no port or no host): return kind
// `returnType`, data kind `dataType`, command code `cmd`, result `rc`. 1
// when the delivery was queued.
int send_cmd_return_data(const RemoteCmdParms& r, int returnType, int dataType, int cmd, int rc, const String& text,
                         const String& jobId = String());

// The waiting side of a command. listen() opens a listener on any free
// port of `address`; wait() accepts connections for up to `timeoutMs` and
// reads the first return data record for code `cmd` from a daemon's
// connection whose peer address is `from` (other connections are refused
// and closed). 1 with the record in `out`, 0 on time out, -1 on error.
class ReturnDataListener {
public:
    // wait() for a record of any command code.
    static constexpr int kAnyCommand = -0x7fffffff - 1;
    ReturnDataListener() = default;
    ~ReturnDataListener();
    ReturnDataListener(const ReturnDataListener&) = delete;
    ReturnDataListener& operator=(const ReturnDataListener&) = delete;

    int listen(const String& address, String* why);
    int port() const;
    int wait(int cmd, const String& from, int timeoutMs, ReturnData& out, String* why);
    // As wait, for a record of any code and kind (a query's answer carries
    // its records): 1 with the record in `out`, which holds one reference
    // for the caller (rel_ref when done).
    int wait_record(const String& from, int timeoutMs, ReturnData*& out, String* why);

private:
    Socket* listener_ = nullptr;
};

}  // namespace wq
