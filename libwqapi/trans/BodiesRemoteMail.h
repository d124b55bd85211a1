// The bodies of mail between the schedule daemons of clusters that work
// together: ForwardMail (149), from a schedule daemon of this cluster to an
// outbound one, and RemoteMail (139), from an outbound schedule daemon to
// an inbound one of the user's cluster. Both carry the same items: the
// user's cluster, the user, the host the job was submitted from, the
// subject, the text, and the job the mail is about. Each is answered with
// one Ack (1). The wire form is listed in docs/protocol.md.
#pragma once

#include "base/String.h"
#include "trans/TransBody.h"

namespace wq {

// Longest mail text a body accepts.
inline constexpr int kMaxMailText = 1 << 20;

// `code` says which of the two it is.
struct MailBody : TransBody {
    explicit MailBody(int c = 0) : code(c) {}
    int code;
    String cluster;
    String user;
    String submitHost;
    String subject;
    String message;
    String job;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

}  // namespace wq
