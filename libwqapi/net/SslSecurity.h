// The framework's SSL security object: the TLS keys of this cluster, loaded
// once and re-read on request. Listeners of the SSL kind take the current
// context for each new connection; a connection keeps the context it began
// with, so re-reading the keys never disturbs one in progress.
#pragma once

#include <memory>
#include <mutex>

#include "base/String.h"
#include "net/Tls.h"

class SslSecurity {
public:
    SslSecurity() = default;
    SslSecurity(const SslSecurity&) = delete;
    SslSecurity& operator=(const SslSecurity&) = delete;

    // Loads the key directory `keyDir` with the TLS 1.2 cipher list
    // `cipherList` (empty: the default). 0 on success; otherwise non-zero,
    // nothing is loaded and error() says why.
    int initializeSsl(const char* keyDir, const char* cipherList);
    // Re-reads the keys of the directory given to initializeSsl (the
    // authorized keys may have changed). 0 on success; on failure the keys
    // loaded before stay in use and error() says why.
    int readKeys();

    std::shared_ptr<const wq::tls::Context> context() const;
    String error() const;

private:
    mutable std::mutex mutex_;
    String dir_, ciphers_, error_;
    std::shared_ptr<const wq::tls::Context> ctx_;
};
