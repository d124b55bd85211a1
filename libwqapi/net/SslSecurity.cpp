// The framework's SSL security object (net/SslSecurity.h).
#include "net/SslSecurity.h"

// The keys are loaded before the lock is taken, so context() never waits on file reads. Both
// settings are kept even when the load fails, so a later readKeys can retry with them.
int SslSecurity::initializeSsl(const char* keyDir, const char* cipherList) {
    String dir(keyDir ? keyDir : "");
    String ciphers(cipherList ? cipherList : "");
    String why;
    std::shared_ptr<const wq::tls::Context> c = wq::tls::Context::load(dir, ciphers, &why);
    std::lock_guard<std::mutex> g(mutex_);
    dir_ = dir;
    ciphers_ = ciphers;
    if (!c) {
        error_ = why;
        ctx_.reset();
        return 1;
    }
    error_ = String();
    ctx_ = std::move(c);
    return 0;
}

int SslSecurity::readKeys() {
    String dir, ciphers;
    {
        std::lock_guard<std::mutex> g(mutex_);
        dir = dir_;
        ciphers = ciphers_;
    }
    String why;
    std::shared_ptr<const wq::tls::Context> c = wq::tls::Context::load(dir, ciphers, &why);
    std::lock_guard<std::mutex> g(mutex_);
    // ctx_ is left alone here, unlike in initializeSsl, which drops it.
    if (!c) {
        error_ = why;
        return 1;
    }
    error_ = String();
    ctx_ = std::move(c);
    return 0;
}

// The caller's shared_ptr keeps its context alive after a re-read has replaced ctx_.
std::shared_ptr<const wq::tls::Context> SslSecurity::context() const {
    std::lock_guard<std::mutex> g(mutex_);
    return ctx_;
}

String SslSecurity::error() const {
    std::lock_guard<std::mutex> g(mutex_);
    return error_;
}
