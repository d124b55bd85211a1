// wq_cluster_auth (api/WqClusterAuth.h): the key creation of wqclusterauth
// in the local cluster's key directory.
#include "api/WqClusterAuth.h"

#include "api/WqCalls.h"
#include "api/WqError.h"
#include "cluster/MultiCluster.h"
#include "net/Tls.h"

namespace {

// Gives -1 whether or not the caller wants the text, so each check can return its result directly.
// The new object passes to the caller.
int fail(WqError** error, const String& text) {
    if (error) {
        *error = new WqError;
        (*error)->addText(WqError::ERROR, text);
    }
    return -1;
}

}  // namespace

int wq_cluster_auth(int version, WqError** error, WqClusterAuthRequest** requests) {
    // Cleared before any check, so after success the pointer is null and the caller can delete it
    // without testing.
    if (error) *error = nullptr;
    if (version != WQ_API_VERSION)
        return fail(error, String::format("wq_cluster_auth: interface version %d is not supported.", version));
    if (!requests || !*requests) return fail(error, String("wq_cluster_auth: no request was given."));
    // Each request is checked just before it is carried out, not the whole list beforehand. An
    // unknown kind in second place is therefore found after the first request has already made its
    // keys, and nothing is undone.
    for (WqClusterAuthRequest** r = requests; *r; ++r) {
        if ((*r)->kind != WQ_CLUSTER_AUTH_CREATE_KEYS)
            return fail(error, String::format("wq_cluster_auth: request kind %d is not known.", (*r)->kind));
        const String cluster = wq::mc::local_cluster();
        if (cluster.empty())
            return fail(error, String("The configuration names no local cluster (a cluster stanza with "
                                      "\"local = true\")."));
        const String dir = wq::mc::key_directory();
        if (dir.empty())
            return fail(error, String::format("The local cluster %s has no key directory (ssl_library_path).",
                                              cluster.c_str()));
        String why;
        if (wq::tls::create_cluster_keys(dir, cluster, &why) != 0)
            return fail(error,
                        String::format("Cannot create the keys of cluster %s: %s.", cluster.c_str(), why.c_str()));
    }
    return 0;
}
