// TLS between the gateway schedule daemons of different clusters (OpenSSL 3).
//
// Every cluster has a key directory (the cluster stanza's ssl_library_path):
//   cluster_key.pem    the cluster's private key (owner only, mode 0600)
//   cluster_key.pub    its public key (PEM), what other clusters authorize
//   cluster_cert.pem   a certificate over that key, named for the cluster
//   authorized_keys/   one "<cluster>.pub" per cluster this one talks to
// Keys are pinned: a peer is accepted when the key of its certificate is one
// of the authorized keys (a client: the one of the cluster it means to
// reach), and the TLS handshake proves that the peer holds its private key.
// So the peer's cluster is known, from the key, before any record is read.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/String.h"
#include "xdr/FileDesc.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace wq::tls {

inline constexpr const char* kPrivateKeyFile = "cluster_key.pem";
inline constexpr const char* kPublicKeyFile = "cluster_key.pub";
inline constexpr const char* kCertificateFile = "cluster_cert.pem";
inline constexpr const char* kAuthorizedDir = "authorized_keys";
inline constexpr const char* kAuthorizedSuffix = ".pub";

// Whether `name` may name a cluster in a key file name: letters, digits,
// '.', '_' and '-', not starting with '.', at most 255 bytes.
bool valid_cluster_name(const String& name);

// Makes the key material of cluster `cluster` in `dir` (created 0755 when
// missing): the private and public key, the certificate and an empty
// authorized_keys directory. Existing key files are never replaced (the
// call fails and names them). 0, or -1 with the reason in `why`.
int create_cluster_keys(const String& dir, const String& cluster, String* why);

// Checks the key material in `dir`: the directory and authorized_keys are
// not writable by group or others, the private key belongs to this process's
// effective uid and only it can read it, the certificate carries the private
// key's public key, and every authorized key parses. 0, or -1 with the reason.
int check_cluster_keys(const String& dir, String* why);

// One loaded key directory: this cluster's key and certificate, the
// authorized keys by cluster, and the OpenSSL context made of them.
// Immutable once loaded; share it with shared_ptr (re-reading the keys makes
// a new one, connections keep the one they started with).
class Context {
public:
    // Checks (check_cluster_keys) and loads `dir`; `ciphers` is an OpenSSL
    // cipher list for TLS 1.2 (empty: the library's default; TLS 1.3 suites
    // are always the default ones). Null with the reason in `why`.
    static std::shared_ptr<const Context> load(const String& dir, const String& ciphers, String* why);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const String& directory() const { return dir_; }
    // The clusters whose keys are authorized, sorted.
    std::vector<String> authorized_clusters() const;
    // The cluster whose authorized key is `key`; empty when none.
    String cluster_of(const EVP_PKEY* key) const;
    // Whether `key` is the authorized key of `cluster`.
    bool is_key_of(const EVP_PKEY* key, const String& cluster) const;

    SSL_CTX* ssl_ctx() const { return ctx_; }

private:
    Context() = default;
    String dir_;
    SSL_CTX* ctx_ = nullptr;
    std::vector<std::pair<String, EVP_PKEY*>> authorized_;
};

// A TLS connection over a descriptor (owned): reads and writes go through
// the inner descriptor's waits, with this object's timeout and deadline.
class TlsDesc : public FileDesc {
public:
    ~TlsDesc() override;

    // The cluster the peer's key belongs to (proved by the handshake).
    const String& peer_cluster() const { return peer_cluster_; }
    FileDesc* inner() const { return inner_; }

    ssize_t read(void* buf, size_t len, int timeout_ms = -1) override;
    ssize_t write(const void* buf, size_t len, int timeout_ms = -1) override;
    // Sends the TLS close notice (best effort) and closes the inner descriptor.
    int close() override;

    // Server side: the handshake over `inner`; the peer must present an
    // authorized key. On success the result owns `inner`; on failure it is
    // null, `inner` stays the caller's, and `why` says what failed. Nothing
    // but the handshake is read.
    static TlsDesc* accept(std::shared_ptr<const Context> ctx, FileDesc* inner, String* why);
    // Client side: the server must present the authorized key of `cluster`.
    static TlsDesc* connect(std::shared_ptr<const Context> ctx, FileDesc* inner, const String& cluster, String* why);

    // For the verify callback.
    const Context* context() const { return ctx_.get(); }
    const String& expected_cluster() const { return expect_; }
    void set_peer_cluster(const String& c) { peer_cluster_ = c; }
    // The wait a BIO call makes, set by the read or write in progress.
    int io_timeout() const { return io_timeout_; }

private:
    TlsDesc(std::shared_ptr<const Context> ctx, FileDesc* inner);
    bool handshake(bool server, String* why);

    std::shared_ptr<const Context> ctx_;
    FileDesc* inner_;
    SSL* ssl_ = nullptr;
    String expect_;
    String peer_cluster_;
    int io_timeout_ = -1;
    bool closed_ = false;
};

// Client side over TCP: connects to host:port (from `source` when not
// empty) within timeout_ms and makes the handshake; the server must hold
// the authorized key of `cluster`. Null with the reason in `why`. The
// result is read and written like any descriptor (a WqStream over it); no
// other opening follows the handshake.
TlsDesc* connect_cluster(std::shared_ptr<const Context> ctx, const String& host, int port, const String& source,
                         const String& cluster, int timeout_ms, String* why);

}  // namespace wq::tls
