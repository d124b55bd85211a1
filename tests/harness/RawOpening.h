// The records of an IP connection's opening (docs/protocol.md), one at a
// time, for tests that play a process which only pretends to be a daemon or
// a client: it hands out a nonce of its own, keeps the credential it is
// sent, or replays one to a real daemon.
//
// Header only: the framework's own tests use it without the harness.
#pragma once

#include <string>

#include "net/Auth.h"
#include "net/Socket.h"
#include "xdr/WqStream.h"

namespace wqtest {

// The server's first record: the magic and `nonce`.
inline bool send_opening_nonce(WqStream& s, const std::string& nonce) {
    s.encode();
    int magic = wq::kBoundOpeningMagic;
    datum n;
    n.size = static_cast<unsigned>(nonce.size());
    n.bytes = const_cast<char*>(nonce.data());
    return s.route(magic) && s.route_opaque(n, 64) && s.endofrecord(true);
}

// Reads the server's first record; false unless it has the opening's magic.
inline bool read_opening_nonce(WqStream& s, std::string& nonce) {
    s.decode();
    int magic = 0;
    datum d;
    const bool ok = s.route(magic) && s.route_opaque(d, 64);
    if (ok) nonce.assign(d.bytes ? d.bytes : "", d.size);
    delete[] d.bytes;
    s.skiprecord();
    return ok && magic == wq::kBoundOpeningMagic;
}

// The client's record: the magic, the MUNGE method and `cred`.
inline bool send_opening_credential(WqStream& s, const std::string& cred) {
    s.encode();
    int magic = wq::kBoundOpeningMagic, method = 1;
    datum d;
    d.size = static_cast<unsigned>(cred.size());
    d.bytes = const_cast<char*>(cred.data());
    return s.route(magic) && s.route(method) && s.route_opaque(d, wq::kMaxCredentialLength) && s.endofrecord(true);
}

// Reads the client's record and keeps its credential.
inline bool read_opening_credential(WqStream& s, std::string& cred) {
    s.decode();
    int magic = 0, method = 0;
    datum d;
    const bool ok = s.route(magic) && s.route(method) && s.route_opaque(d, wq::kMaxCredentialLength);
    if (ok) cred.assign(d.bytes ? d.bytes : "", d.size);
    delete[] d.bytes;
    return ok;
}

// The server's answer: 0 accepted, negative refused; -99 when none came.
inline int read_opening_answer(WqStream& s) {
    s.decode();
    int answer = -99;
    datum d;
    if (!s.route(answer) || !s.route_opaque(d, wq::kMaxCredentialLength)) answer = -99;
    delete[] d.bytes;
    return answer;
}

// `cred` replayed to the daemon at address:port, from `address`: its
// answer, or -99 when the exchange failed.
inline int replay_opening(const std::string& address, int port, const std::string& cred) {
    String why;
    Socket* c = Socket::connect_inet(address.c_str(), port, address.c_str(), 10000, &why);
    if (!c) return -99;
    c->set_timeout(10000);
    WqStream s(c);
    std::string nonce;
    if (!read_opening_nonce(s, nonce) || !send_opening_credential(s, cred)) return -99;
    return read_opening_answer(s);
}

}  // namespace wqtest
