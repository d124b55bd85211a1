// The calls of the peer-domain libraries (libnc_qm.so: sessions and
// resource queries; libnc_ju.so: the cluster and the last error) as
// wqextNPD looks them up at run time.
#pragma once

extern "C" {

// One attribute of a response: a text or an integer.
enum { NCSV_TEXT = 0, NCSV_INT = 1 };
struct ncsv_attr {
    const char* name;
    int type;
    const char* text;
    long long value;
};
struct ncsv_response {
    int error_code;
    const char* error_msg;
    unsigned attr_count;
    ncsv_attr* attrs;
};
// The cluster: its identifier in the first 64 bytes, then its name.
struct ncsv_cluster_info {
    char id[64];
    char name[64];
};

using qm_start_session_fn = int (*)(void*, void*, int scope, void** session);
using qm_query_fn = int (*)(void* session, ncsv_response** responses, unsigned* count, const char* resource_class,
                            const char* selection, const char** attributes, unsigned attribute_count);
using qm_free_response_fn = int (*)(ncsv_response* responses);
using qm_end_session_fn = int (*)(void* session);
using ju_get_cluster_info_fn = int (*)(ncsv_cluster_info* info);
using ju_get_error_fn = int (*)(void** error);
using ju_get_errmsg_fn = int (*)(void* error, char** message);
using ju_rel_errmsg_fn = int (*)(char* message);
using ju_rel_error_fn = int (*)(void* error);

}  // extern "C"
