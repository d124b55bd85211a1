// TLS between clusters (net/Tls.h): the key directory, its check, the
// OpenSSL context with pinned peer keys, and the connection descriptor whose
// BIO reads and writes through the framework's own descriptor waits.
#include "net/Tls.h"

#include "net/Socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace wq::tls {

namespace {

String path_in(const String& dir, const char* name) {
    return dir + "/" + name;
}

// Takes the oldest OpenSSL error queued in this thread and drops the rest, so a later failure does
// not report leftovers. An empty queue gives the fixed text; handshake compares against that text,
// so the two have to change together.
String ssl_error_text() {
    unsigned long e = ERR_get_error();
    if (e == 0) return String("no further detail");
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return String(buf);
}

void set_why(String* why, const String& text) {
    if (why) *why = text;
}

// A file of `path` opened for writing only when it does not exist yet.
FILE* create_exclusive(const String& path, mode_t mode, String* why) {
    // O_EXCL refuses a name that exists, symlinks included, so a key is not overwritten. The umask
    // trims the mode given here and the fchmod below sets it exactly: under umask 077 a 0644 file
    // starts as 0600 and ends as 0644.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        set_why(why, String::format("cannot create %s: %s", path.c_str(), std::strerror(errno)));
        return nullptr;
    }
    ::fchmod(fd, mode);
    FILE* f = ::fdopen(fd, "w");
    if (!f) ::close(fd);
    return f;
}

// Null means that the file could not be opened or that it holds no readable private key. The
// caller frees the result.
EVP_PKEY* read_private_key(const String& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return k;
}

EVP_PKEY* read_public_key(const String& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return k;
}

X509* read_certificate(const String& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return nullptr;
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return c;
}

// A directory that others cannot change under us.
int check_directory(const String& dir, String* why) {
    struct stat st {};
    // lstat does not follow links, so a symlink to a directory fails the next test.
    if (::lstat(dir.c_str(), &st) != 0) {
        set_why(why, String::format("%s: %s", dir.c_str(), std::strerror(errno)));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        set_why(why, String::format("%s is not a directory", dir.c_str()));
        return -1;
    }
    // Mode 0755 passes; 0775 carries the group write bit and is refused, since a group member
    // could then swap the key files.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        set_why(why, String::format("%s is writable by group or others", dir.c_str()));
        return -1;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        set_why(why, String::format("%s belongs to uid %ld, not to this process's uid %ld", dir.c_str(),
                                    static_cast<long>(st.st_uid), static_cast<long>(::geteuid())));
        return -1;
    }
    return 0;
}

// The authorized keys of `dir`, by cluster name, sorted by name.
int read_authorized(const String& dir, std::vector<std::pair<String, EVP_PKEY*>>& out, String* why) {
    // On success the caller owns the keys in `out`; on failure they are freed and `out` is left
    // empty. A missing directory is a failure, an empty one gives no keys and succeeds.
    const String adir = path_in(dir, kAuthorizedDir);
    if (check_directory(adir, why) != 0) return -1;
    DIR* d = ::opendir(adir.c_str());
    if (!d) {
        set_why(why, String::format("%s: %s", adir.c_str(), std::strerror(errno)));
        return -1;
    }
    const size_t slen = std::strlen(kAuthorizedSuffix);
    int rc = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string name(e->d_name);
        // A name no longer than the suffix is skipped too, because nothing would be left for the
        // cluster name.
        if (name.size() <= slen || name.compare(name.size() - slen, slen, kAuthorizedSuffix) != 0) continue;
        String cluster(name.substr(0, name.size() - slen).c_str());
        if (!valid_cluster_name(cluster)) continue;
        const String file = adir + "/" + name.c_str();
        struct stat st {};
        // Names that do not fit are passed over quietly, but from here on one bad file fails the
        // whole read, so its cluster does not go missing unnoticed. A symlink fails the
        // regular-file test.
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            set_why(why, String::format("%s is not a regular file that only its owner can write", file.c_str()));
            rc = -1;
            break;
        }
        EVP_PKEY* k = read_public_key(file);
        if (!k) {
            set_why(why, String::format("%s holds no public key: %s", file.c_str(), ssl_error_text().c_str()));
            rc = -1;
            break;
        }
        out.emplace_back(cluster, k);
    }
    ::closedir(d);
    if (rc != 0) {
        for (auto& p : out) EVP_PKEY_free(p.second);
        out.clear();
        return -1;
    }
    // readdir promises no order. Sorting gives cluster_of a settled first match when two clusters
    // share a key.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return 0;
}

// ---- the BIO over a FileDesc -----------------------------------------------------

int bio_write(BIO* b, const char* data, size_t len, size_t* written) {
    // handshake stored the TlsDesc in the BIO. The inner write does its own waiting, so no retry
    // flag is set and OpenSSL takes a failure as final; the errno left by the inner descriptor is
    // what TlsDesc::read and write pass on to their callers.
    auto* t = static_cast<TlsDesc*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!t || !t->inner()) return 0;
    ssize_t n = t->inner()->write(data, len, t->io_timeout());
    if (n < 0) return 0;
    *written = static_cast<size_t>(n);
    return 1;
}

int bio_read(BIO* b, char* data, size_t len, size_t* got) {
    auto* t = static_cast<TlsDesc*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!t || !t->inner()) return 0;
    ssize_t n = t->inner()->read(data, len, t->io_timeout());
    // End of stream and failure look the same to OpenSSL here. TlsDesc::read tells them apart by
    // errno, which it zeroes beforehand.
    if (n <= 0) return 0;
    *got = static_cast<size_t>(n);
    return 1;
}

long bio_ctrl(BIO*, int cmd, long, void*) {
    // bio_write buffers nothing, so a flush has no work to do, but it must report success or the
    // handshake would not get past sending its messages.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* bio_method() {
    // Made once and kept for the process's life.
    static BIO_METHOD* m = [] {
        // The new index gives this BIO a type number of its own; the source/sink bit marks it as
        // the end of a BIO chain.
        BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "waveq descriptor");
        BIO_meth_set_write_ex(bm, bio_write);
        BIO_meth_set_read_ex(bm, bio_read);
        BIO_meth_set_ctrl(bm, bio_ctrl);
        return bm;
    }();
    return m;
}

int desc_index() {
    // One index serves all connections: handshake stores the TlsDesc under it and verify_pinned
    // looks it up there. The static allocates it once, even when several threads arrive together.
    static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

// Replaces the certificate chain check: the peer's leaf key must be pinned.
// The handshake itself proves that the peer holds the matching private key.
int verify_pinned(X509_STORE_CTX* sctx, void*) {
    // OpenSSL keeps the SSL of the running handshake in the store context, and from it the TlsDesc
    // and its pinned keys are reached. `leaf` and `key` are borrowed and must not be freed. Only
    // the key counts: the certificate's dates, names and issuer are not looked at.
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* t = ssl ? static_cast<TlsDesc*>(SSL_get_ex_data(ssl, desc_index())) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(sctx);
    EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
    if (!t || !t->context() || !key) {
        // handshake reads this code back to report that the peer's key is not authorized.
        X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    // The connecting side named the cluster it wants, so the key of another authorized cluster is
    // refused. If one key is filed under both a and b, expecting b still succeeds, because
    // is_key_of compares that name's entry.
    if (!t->expected_cluster().empty()) {
        if (!t->context()->is_key_of(key, t->expected_cluster())) {
            X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
            return 0;
        }
        t->set_peer_cluster(t->expected_cluster());
        return 1;
    }
    // The accepting side expects no particular cluster: a key that is authorized gets in and its
    // name is recorded. A key filed under both a and b is reported as a, the first in name order.
    String cluster = t->context()->cluster_of(key);
    if (cluster.empty()) {
        X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    t->set_peer_cluster(cluster);
    return 1;
}

}  // namespace

// Cluster names become file names in the authorized directory, so slashes and a leading dot are
// refused: east.1 passes, .east and a/b do not.
bool valid_cluster_name(const String& name) {
    if (name.empty() || name.length() > 255 || name.c_str()[0] == '.') return false;
    for (const char* p = name.c_str(); *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
    }
    return true;
}

int create_cluster_keys(const String& dir, const String& cluster, String* why) {
    if (!valid_cluster_name(cluster)) {
        set_why(why, String::format("\"%s\" is not a valid cluster name", cluster.c_str()));
        return -1;
    }
    if (dir.empty()) {
        set_why(why, String("no key directory is configured (ssl_library_path of the local cluster)"));
        return -1;
    }
    // A path that exists already goes on to check_directory, which decides whether it will do.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        set_why(why, String::format("cannot create %s: %s", dir.c_str(), std::strerror(errno)));
        return -1;
    }
    if (check_directory(dir, why) != 0) return -1;
    // The three names are tested before a key is made, so a directory that has keys is left as it
    // was. lstat counts a dangling symlink as existing.
    for (const char* f : {kPrivateKeyFile, kPublicKeyFile, kCertificateFile}) {
        struct stat st {};
        if (::lstat(path_in(dir, f).c_str(), &st) == 0) {
            set_why(why, String::format("%s exists already; it is not replaced", path_in(dir, f).c_str()));
            return -1;
        }
    }
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) {
        set_why(why, String::format("cannot make a key: %s", ssl_error_text().c_str()));
        return -1;
    }
    // rc stays -1 until the certificate is signed; a break out of the block goes on to the shared
    // clean-up at the end.
    int rc = -1;
    X509* cert = X509_new();
    do {
        unsigned char serial[8];
        if (!cert || RAND_bytes(serial, sizeof serial) != 1) break;
        // Clearing the top bit keeps the serial below 2^63, so its DER form needs no extra leading
        // byte: a first byte of 0xff becomes 0x7f.
        serial[0] &= 0x7f;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        // `sn` is the certificate's own serial field, filled in place, so it is not freed; `bn` is
        // only a temporary.
        ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) : nullptr;
        BN_free(bn);
        if (!sn) break;
        // The version field counts from zero, so 2 means X.509 v3.
        X509_set_version(cert, 2);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 20L * 365 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* nm = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(nm, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Waveq"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cluster.c_str()), -1,
                                   -1, 0);
        // An issuer equal to the subject makes the certificate self-signed. The signature covers
        // the fields set above, so signing has to come last.
        X509_set_issuer_name(cert, nm);
        if (X509_sign(cert, key, EVP_sha256()) <= 0) break;
        rc = 0;
    } while (false);
    if (rc != 0) set_why(why, String::format("cannot make the certificate: %s", ssl_error_text().c_str()));
    struct Out {
        const char* name;
        mode_t mode;
        int what;
    };
    // The private key's file is created with 0600, so it has no moment of being readable by
    // others. The last number picks the writer below: 0 private key, 1 public key, 2 certificate.
    for (Out o : {Out{kPrivateKeyFile, 0600, 0}, Out{kPublicKeyFile, 0644, 1}, Out{kCertificateFile, 0644, 2}}) {
        if (rc != 0) break;
        FILE* f = create_exclusive(path_in(dir, o.name), o.mode, why);
        if (!f) {
            rc = -1;
            break;
        }
        // No cipher is given, so the private key is written without a passphrase and loading it
        // later asks for none.
        int ok = o.what == 0   ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)
                 : o.what == 1 ? PEM_write_PUBKEY(f, key)
                               : PEM_write_X509(f, cert);
        // Pushes the data out of stdio's buffer and onto the disk before success is claimed, so a
        // full disk is noticed here.
        if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) ok = 0;
        std::fclose(f);
        if (ok != 1) {
            set_why(why, String::format("cannot write %s", path_in(dir, o.name).c_str()));
            rc = -1;
        }
    }
    if (rc == 0) {
        // read_authorized fails when this directory is missing; while it is empty, no cluster is
        // authorized.
        const String adir = path_in(dir, kAuthorizedDir);
        if (::mkdir(adir.c_str(), 0755) != 0 && errno != EEXIST) {
            set_why(why, String::format("cannot create %s: %s", adir.c_str(), std::strerror(errno)));
            rc = -1;
        }
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return rc;
}

// Goes from the directory to the private key, the certificate and the authorized keys, and stops
// at the first problem. Context::load runs it before making a context.
int check_cluster_keys(const String& dir, String* why) {
    if (dir.empty()) {
        set_why(why, String("no key directory is configured"));
        return -1;
    }
    if (check_directory(dir, why) != 0) return -1;
    const String kpath = path_in(dir, kPrivateKeyFile);
    struct stat st {};
    if (::lstat(kpath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        set_why(why, String::format("%s is missing or not a regular file", kpath.c_str()));
        return -1;
    }
    // Stricter than check_directory: a private key owned by root is refused unless the process
    // itself runs as root.
    if (st.st_uid != ::geteuid()) {
        set_why(why, String::format("%s belongs to uid %ld, not to this process's uid %ld", kpath.c_str(),
                                    static_cast<long>(st.st_uid), static_cast<long>(::geteuid())));
        return -1;
    }
    // 0600 and 0400 pass; 0640 & 077 leaves 040 and is refused.
    if ((st.st_mode & 077) != 0) {
        set_why(why, String::format("%s can be read or written by group or others (mode %03o)", kpath.c_str(),
                                    static_cast<unsigned>(st.st_mode & 0777)));
        return -1;
    }
    EVP_PKEY* key = read_private_key(kpath);
    if (!key) {
        set_why(why, String::format("%s holds no private key: %s", kpath.c_str(), ssl_error_text().c_str()));
        return -1;
    }
    // EVP_PKEY_eq returns 1 for equal keys and zero or less otherwise, so the comparison below
    // tests for exactly 1.
    X509* cert = read_certificate(path_in(dir, kCertificateFile));
    int rc = 0;
    if (!cert) {
        set_why(why, String::format("%s holds no certificate", path_in(dir, kCertificateFile).c_str()));
        rc = -1;
    } else if (EVP_PKEY_eq(X509_get0_pubkey(cert), key) != 1) {
        set_why(why, String::format("%s does not carry the key of %s", path_in(dir, kCertificateFile).c_str(),
                                    kpath.c_str()));
        rc = -1;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (rc != 0) return rc;
    std::vector<std::pair<String, EVP_PKEY*>> keys;
    if (read_authorized(dir, keys, why) != 0) return -1;
    // These keys were read only to prove their files usable; load reads them again into the
    // context it keeps.
    for (auto& p : keys) EVP_PKEY_free(p.second);
    return 0;
}

// ---- Context ------------------------------------------------------------------------

std::shared_ptr<const Context> Context::load(const String& dir, const String& ciphers, String* why) {
    if (check_cluster_keys(dir, why) != 0) return nullptr;
    // From here `c` owns what is loaded, so an early return frees the keys and the SSL_CTX through
    // ~Context.
    std::shared_ptr<Context> c(new Context);
    c->dir_ = dir;
    if (read_authorized(dir, c->authorized_, why) != 0) return nullptr;
    c->ctx_ = SSL_CTX_new(TLS_method());
    if (!c->ctx_) {
        set_why(why, String::format("cannot make a TLS context: %s", ssl_error_text().c_str()));
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
    // A read carries on past records without application data instead of returning empty-handed.
    // That suits a BIO that waits by itself.
    SSL_CTX_set_mode(c->ctx_, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_options(c->ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(c->ctx_, SSL_SESS_CACHE_OFF);
    // Zero stops the session tickets that a TLS 1.3 server would otherwise send after the
    // handshake.
    SSL_CTX_set_num_tickets(c->ctx_, 0);
    // This list governs TLS 1.2; the TLS 1.3 suites are set apart from it and keep OpenSSL's
    // default. An empty string leaves both at their defaults.
    if (!ciphers.empty() && SSL_CTX_set_cipher_list(c->ctx_, ciphers.c_str()) != 1) {
        set_why(why, String::format("the cipher list \"%s\" names no usable cipher", ciphers.c_str()));
        return nullptr;
    }
    // These calls read the files anew after check_cluster_keys did, so the pair is compared once
    // more as it was actually loaded.
    if (SSL_CTX_use_certificate_file(c->ctx_, path_in(dir, kCertificateFile).c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(c->ctx_, path_in(dir, kPrivateKeyFile).c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(c->ctx_) != 1) {
        set_why(why, String::format("cannot use the keys of %s: %s", dir.c_str(), ssl_error_text().c_str()));
        return nullptr;
    }
    // VERIFY_PEER makes a server ask the client for a certificate, and the second flag fails a
    // client that sends none. Without them such a client would finish the handshake with
    // verify_pinned not called.
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(c->ctx_, verify_pinned, nullptr);
    return c;
}

Context::~Context() {
    // Also runs for a context that load gave up on, where ctx_ may not have been made yet.
    for (auto& p : authorized_) EVP_PKEY_free(p.second);
    if (ctx_) SSL_CTX_free(ctx_);
}

std::vector<String> Context::authorized_clusters() const {
    std::vector<String> r;
    for (const auto& p : authorized_) r.push_back(p.first);
    return r;
}

// The first match in name order wins; an empty string means that the key is not authorized.
String Context::cluster_of(const EVP_PKEY* key) const {
    for (const auto& p : authorized_)
        if (EVP_PKEY_eq(p.second, key) == 1) return p.first;
    return String();
}

bool Context::is_key_of(const EVP_PKEY* key, const String& cluster) const {
    for (const auto& p : authorized_)
        if (p.first == cluster && EVP_PKEY_eq(p.second, key) == 1) return true;
    return false;
}

// ---- TlsDesc ------------------------------------------------------------------------

TlsDesc::TlsDesc(std::shared_ptr<const Context> ctx, FileDesc* inner)
    // fd() is the inner descriptor's number (streams ask whether a
    // connection still has one, queues poll it); the inner one closes it.
    : FileDesc(inner ? inner->fd() : -1), ctx_(std::move(ctx)), inner_(inner) {
    // Streams that use this descriptor keep the timeout they had on the plain connection.
    set_timeout(inner ? inner->timeout() : default_timeout());
}

// The order matters: close() still sends its notice through inner_, and SSL_free also frees the
// BIO, which points back at this object. The inner descriptor goes last.
TlsDesc::~TlsDesc() {
    close();
    detach_fd();
    if (ssl_) SSL_free(ssl_);
    delete inner_;
}

// Runs the handshake to its end in one call. Until it returns true the object must not carry data,
// and accept and connect throw it away on false.
bool TlsDesc::handshake(bool server, String* why) {
    ERR_clear_error();
    if (!ctx_ || !ctx_->ssl_ctx() || !inner_) {
        set_why(why, String("no TLS context"));
        return false;
    }
    ssl_ = SSL_new(ctx_->ssl_ctx());
    BIO* bio = ssl_ ? BIO_new(bio_method()) : nullptr;
    if (!bio) {
        set_why(why, String::format("cannot make a TLS connection: %s", ssl_error_text().c_str()));
        return false;
    }
    // The BIO callbacks find the descriptor through this pointer, and OpenSSL refuses to read or
    // write a BIO whose init flag is not set.
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // Given the same BIO for both directions, the SSL takes over the single reference, so `bio` is
    // not freed here.
    SSL_set_bio(ssl_, bio, bio);
    // Must be set before the handshake starts, because verify_pinned runs inside it and rejects
    // the peer when it finds no TlsDesc.
    SSL_set_ex_data(ssl_, desc_index(), this);
    // The inner descriptor's own timeout and deadline bound the handshake.
    io_timeout_ = -1;
    const int r = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
    if (r != 1) {
        const long v = SSL_get_verify_result(ssl_);
        // A verification error other than a rejected key brings its own text; everything else is
        // looked up in OpenSSL's error queue.
        String detail = v != X509_V_OK && v != X509_V_ERR_CERT_REJECTED ? String(X509_verify_cert_error_string(v))
                                                                        : ssl_error_text();
        if (v == X509_V_ERR_CERT_REJECTED) detail = String("the peer's key is not authorized");
        if (errno == ETIMEDOUT && detail == "no further detail") detail = String("the handshake timed out");
        set_why(why, String::format("TLS handshake failed: %s", detail.c_str()));
        // Marks the descriptor closed so that close() skips SSL_shutdown, which must not be called
        // after a fatal handshake error.
        closed_ = true;
        return false;
    }
    if (peer_cluster_.empty()) {
        // Every verified peer was named by the callback; refuse otherwise.
        set_why(why, String("TLS handshake failed: the peer presented no key"));
        closed_ = true;
        return false;
    }
    return true;
}

// On success the TlsDesc owns `inner`. On failure `inner` stays with the caller, still open:
// inner_ is cleared before the delete so that the destructor does not take it along.
TlsDesc* TlsDesc::accept(std::shared_ptr<const Context> ctx, FileDesc* inner, String* why) {
    auto* t = new TlsDesc(std::move(ctx), inner);
    if (!t->handshake(true, why)) {
        t->detach_fd();
        t->inner_ = nullptr;
        delete t;
        return nullptr;
    }
    return t;
}

TlsDesc* TlsDesc::connect(std::shared_ptr<const Context> ctx, FileDesc* inner, const String& cluster, String* why) {
    // An empty name would make verify_pinned accept the key of whichever authorized cluster
    // answered.
    if (cluster.empty()) {
        set_why(why, String("no cluster named for the TLS connection"));
        return nullptr;
    }
    auto* t = new TlsDesc(std::move(ctx), inner);
    // Set before the handshake, which is when verify_pinned reads it. With TLS 1.3 the client
    // finishes before the server has judged its certificate, so a refusal there shows up only in a
    // later read or write.
    t->expect_ = cluster;
    if (!t->handshake(false, why)) {
        t->detach_fd();
        t->inner_ = nullptr;
        delete t;
        return nullptr;
    }
    return t;
}

ssize_t TlsDesc::read(void* buf, size_t len, int timeout_ms) {
    if (!ssl_ || closed_) {
        errno = EBADF;
        return -1;
    }
    if (len == 0) return 0;
    // bio_read uses this value for each inner read, and one TLS record may take several of them.
    io_timeout_ = call_timeout(timeout_ms);
    size_t got = 0;
    // Both are cleared because SSL_get_error looks at the thread's error queue, and because a zero
    // errno is how an end of stream is recognised below.
    errno = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buf, len, &got) == 1) {
        note_data();
        return static_cast<ssize_t>(got);
    }
    const int e = SSL_get_error(ssl_, 0);
    // The peer sent its closing notice: an orderly end of stream.
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;  // the peer closed without a notice
    // A protocol error sets no errno, so the caller is given one that says so.
    if (errno == 0) errno = EPROTO;
    return -1;
}

ssize_t TlsDesc::write(const void* buf, size_t len, int timeout_ms) {
    if (!ssl_ || closed_) {
        errno = EBADF;
        return -1;
    }
    if (len == 0) return 0;
    io_timeout_ = call_timeout(timeout_ms);
    size_t done = 0;
    errno = 0;
    ERR_clear_error();
    // Partial writes are not enabled in Context::load, so success means that the whole buffer was
    // taken. The result is therefore `len` or -1, not a short count.
    if (SSL_write_ex(ssl_, buf, len, &done) == 1 && done == len) return static_cast<ssize_t>(len);
    if (errno == 0) errno = EPIPE;
    return -1;
}

// The closing notice is sent at most once; a repeated call only passes the close on to the inner
// descriptor. SSL_shutdown is called a single time, so the peer's own notice is not waited for.
int TlsDesc::close() {
    detach_fd();
    if (closed_) return inner_ ? inner_->close() : 0;
    closed_ = true;
    if (ssl_) {
        io_timeout_ = 1000;  // a notice that cannot be sent at once is not waited for
        ERR_clear_error();
        SSL_shutdown(ssl_);
    }
    return inner_ ? inner_->close() : 0;
}

TlsDesc* connect_cluster(std::shared_ptr<const Context> ctx, const String& host, int port, const String& source,
                         const String& cluster, int timeout_ms, String* why) {
    Socket* s = Socket::connect_inet(host, port, source, timeout_ms, why);
    if (!s) return nullptr;
    // Bounds the handshake, whose inner reads and writes are made with no timeout of their own.
    s->set_deadline(timeout_ms);
    TlsDesc* t = TlsDesc::connect(std::move(ctx), s, cluster, why);
    if (!t) {
        // TlsDesc::connect leaves the socket to its caller on failure, including the refusal of an
        // empty cluster name.
        delete s;
        return nullptr;
    }
    // The deadline was meant for the handshake alone; left in place it would cut off later
    // traffic.
    s->clear_deadline();
    return t;
}

}  // namespace wq::tls
