// The cluster key call of wqclusterauth: makes this cluster's key material
// in the local cluster stanza's key directory (ssl_library_path): a private
// and a public key, a certificate and the directory of authorized keys
// (net/Tls.h describes the files). Existing keys are never replaced.
//
//   WqClusterAuthRequest create{WQ_CLUSTER_AUTH_CREATE_KEYS};
//   WqClusterAuthRequest* list[] = {&create, nullptr};
//   WqError* err = nullptr;
//   int rc = wq_cluster_auth(WQ_API_VERSION, &err, list);
//   if (err) err->explain(1);
//   delete err;
#pragma once

class WqError;

inline constexpr int WQ_CLUSTER_AUTH_CREATE_KEYS = 0;

struct WqClusterAuthRequest {
    int kind;
};

// Performs the requests of the null-ended list in order, stopping at the
// first that fails. 0 on success; otherwise non-zero and, when `error` is
// given, a new error object (the caller deletes it) saying why. Needs the
// configuration of the process (a command's configuration check).
int wq_cluster_auth(int version, WqError** error, WqClusterAuthRequest** requests);
