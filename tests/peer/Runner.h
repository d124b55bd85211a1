// Runs a parsed peer script: opens and accepts connections, writes what
// the script says and prints, one line each, what comes back.
#pragma once

#include <functional>
#include <string>

#include "Script.h"
#include "trans/TransAction.h"

class WqStream;
struct PeerIdentity;

namespace wqpeer {

// The protocol version a header carries unless the script says otherwise:
// the library's own.
inline constexpr int kDefaultProtocolVersion = wq::kProtocolVersion;

// The opening of a stream connection, as the framework does it.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    // False when this build has no opening to offer.
    virtual bool available() const = 0;
    // 1 accepted, 0 refused or failed.
    virtual int clientOpen(WqStream& s, bool unixSocket) = 0;
    virtual int serverAccept(WqStream& s, int fd, bool unixSocket, PeerIdentity& id) = 0;
};

// wq::auth_client_open and wq::auth_server_accept (net/Auth.h).
Authenticator& framework_authenticator();

struct RunOptions {
    int timeoutMs = 30000;                        // each wait for the peer; the script's "timeout" changes it
    Authenticator* auth = nullptr;                // null: the framework's
    std::function<void(const std::string&)> out;  // one received item or event per call
    std::function<void(const std::string&)> err;  // one failure line
};

// 0 when every command succeeded; 1 at the first failure, which is
// reported through `err` as "line N: <what>".
int run_script(const Script& script, const RunOptions& options);

}  // namespace wqpeer
