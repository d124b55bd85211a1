// wq::tls for a program that never speaks TLS: TLS is only spoken between
// the gateway schedule daemons of different clusters, never by a starter
// (Unix-domain sockets, MUNGE to its schedule daemon) nor by wqsubmit (a job
// for another cluster goes to this machine's schedule daemon, which sends it
// on, and it alone hears back from the other cluster). The library's code that
// can reach TLS is linked into such a program all the same, only through a
// security environment that the schedule daemon alone makes; so it gets
// these definitions instead of the library's TLS layer and OpenSSL: every
// call fails and says why. Linked so, the program maps, relocates and
// initialises none of OpenSSL at each start (wq_embed_library's NO_TLS).
#include <cerrno>

#include "net/Tls.h"

namespace wq::tls {

namespace {

const char* const kNoTls = "TLS between clusters is not available in this program";

void set_why(String* why) {
    if (why) *why = kNoTls;
}

}  // namespace

int create_cluster_keys(const String&, const String&, String* why) {
    set_why(why);
    return -1;
}

int check_cluster_keys(const String&, String* why) {
    set_why(why);
    return -1;
}

std::shared_ptr<const Context> Context::load(const String&, const String&, String* why) {
    set_why(why);
    return nullptr;
}

// No Context is ever made here (load is the only maker).
Context::~Context() = default;

std::vector<String> Context::authorized_clusters() const {
    return {};
}

String Context::cluster_of(const EVP_PKEY*) const {
    return String();
}

bool Context::is_key_of(const EVP_PKEY*, const String&) const {
    return false;
}

// Nor is a TlsDesc (accept and connect are its only makers).
TlsDesc::~TlsDesc() = default;

ssize_t TlsDesc::read(void*, size_t, int) {
    errno = ENOTSUP;
    return -1;
}

ssize_t TlsDesc::write(const void*, size_t, int) {
    errno = ENOTSUP;
    return -1;
}

int TlsDesc::close() {
    errno = ENOTSUP;
    return -1;
}

TlsDesc* TlsDesc::accept(std::shared_ptr<const Context>, FileDesc*, String* why) {
    set_why(why);
    return nullptr;
}

TlsDesc* TlsDesc::connect(std::shared_ptr<const Context>, FileDesc*, const String&, String* why) {
    set_why(why);
    return nullptr;
}

TlsDesc* connect_cluster(std::shared_ptr<const Context>, const String&, int, const String&, const String&, int,
                         String* why) {
    set_why(why);
    return nullptr;
}

}  // namespace wq::tls
