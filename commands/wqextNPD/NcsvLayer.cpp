// Our own stand-in for the peer-domain libraries: the domain is described
// by a text file (the path in NCSV_DOMAIN_FILE), one item per line:
//
//   cluster <identifier> <name>          ("IW": an independent workstation)
//   node <name>
//   iface <node> Name=<n> IPAddress=<a> DeviceName=<d> DeviceSubType=<i>
//         LogicalID=<i> NetworkID=<i>     (any of them, in any order)
//   fail <call> <code> <message ...>     the call fails with that code:
//         cluster, start, end, query:<class>, response:<class>
//         (<class> with ":<node>" for one node's interfaces)
//
// Built twice, as libnc_ju.so (the cluster and the last error) and as
// libnc_qm.so (sessions and queries, which record their errors in the ju
// library's last error).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "NcsvApi.h"

namespace {

struct Iface {
    std::string node;
    std::vector<std::pair<std::string, std::string>> attrs;
};
struct Domain {
    std::string id, name;
    std::vector<std::string> nodes;
    std::vector<Iface> ifaces;
    std::map<std::string, std::pair<int, std::string>> fails;
    bool read = false;
};

Domain load() {
    Domain d;
    const char* path = getenv("NCSV_DOMAIN_FILE");
    if (!path) return d;
    std::ifstream in(path);
    if (!in) return d;
    d.read = true;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "cluster") {
            words >> d.id >> d.name;
        } else if (kind == "node") {
            std::string n;
            words >> n;
            d.nodes.push_back(n);
        } else if (kind == "iface") {
            Iface f;
            words >> f.node;
            std::string kv;
            while (words >> kv) {
                const size_t eq = kv.find('=');
                if (eq != std::string::npos) f.attrs.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
            }
            d.ifaces.push_back(f);
        } else if (kind == "fail") {
            std::string call;
            int code = 0;
            words >> call >> code;
            std::string rest;
            std::getline(words, rest);
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            d.fails[call] = {code, rest};
        }
    }
    return d;
}

bool failing(const Domain& d, const std::string& call, int* code, std::string* text) {
    auto it = d.fails.find(call);
    if (it == d.fails.end()) return false;
    *code = it->second.first;
    *text = it->second.second;
    return true;
}

char* dup(const std::string& s) {
    return strdup(s.c_str());
}

}  // namespace

extern "C" {

#ifdef NCSV_JU
// The last error of either library.
static int g_error_code = 0;
static std::string* g_error_text = nullptr;

__attribute__((visibility("default"))) void ncsv_set_error(int code, const char* text) {
    g_error_code = code;
    if (!g_error_text) g_error_text = new std::string;
    *g_error_text = text ? text : "";
}

__attribute__((visibility("default"))) int ju_get_cluster_info_1(ncsv_cluster_info* info) {
    Domain d = load();
    int code = 0;
    std::string text;
    if (!d.read) {
        ncsv_set_error(2, "no peer domain description");
        return 2;
    }
    if (failing(d, "cluster", &code, &text)) {
        ncsv_set_error(code, text.c_str());
        return code;
    }
    std::memset(info, 0, sizeof *info);
    snprintf(info->id, sizeof info->id, "%s", d.id.c_str());
    snprintf(info->name, sizeof info->name, "%s", d.name.c_str());
    return 0;
}

struct ju_error {
    int code;
    std::string text;
};

__attribute__((visibility("default"))) int ju_get_error_1(void** error) {
    *error = new ju_error{g_error_code, g_error_text ? *g_error_text : std::string()};
    return 0;
}
__attribute__((visibility("default"))) int ju_get_errmsg_1(void* error, char** message) {
    *message = dup(static_cast<ju_error*>(error)->text);
    return 0;
}
__attribute__((visibility("default"))) int ju_rel_errmsg_1(char* message) {
    free(message);
    return 0;
}
__attribute__((visibility("default"))) int ju_rel_error_1(void* error) {
    delete static_cast<ju_error*>(error);
    return 0;
}
#endif

#ifdef NCSV_QM
void ncsv_set_error(int code, const char* text);

struct qm_session {
    Domain domain;
    int scope;
};

__attribute__((visibility("default"))) int qm_start_session_2(void*, void*, int scope, void** session) {
    Domain d = load();
    int code = 0;
    std::string text;
    if (failing(d, "start", &code, &text)) {
        ncsv_set_error(code, text.c_str());
        return code;
    }
    *session = new qm_session{d, scope};
    return 0;
}

__attribute__((visibility("default"))) int qm_query_p_select_bp_1(void* session, ncsv_response** responses,
                                                                  unsigned* count, const char* resource_class,
                                                                  const char* selection, const char** attributes,
                                                                  unsigned attribute_count) {
    auto* s = static_cast<qm_session*>(session);
    std::string cls = resource_class ? resource_class : "";
    std::string node;
    // NodeNameList == "<node>"
    if (selection) {
        const char* q = strchr(selection, '"');
        const char* e = q ? strchr(q + 1, '"') : nullptr;
        if (q && e) node.assign(q + 1, e);
    }
    const std::string key = node.empty() ? cls : cls + ":" + node;
    int code = 0;
    std::string text;
    if (failing(s->domain, "query:" + key, &code, &text)) {
        ncsv_set_error(code, text.c_str());
        return code;
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> rows;
    if (cls == "QRV.PeerNode") {
        for (const std::string& n : s->domain.nodes) rows.push_back({{"Name", n}});
    } else if (cls == "QRV.NetworkInterface") {
        for (const Iface& f : s->domain.ifaces)
            if (f.node == node) rows.push_back(f.attrs);
    }
    const bool respFail = failing(s->domain, "response:" + key, &code, &text);
    if (respFail && rows.empty()) rows.emplace_back();
    *count = static_cast<unsigned>(rows.size());
    *responses = static_cast<ncsv_response*>(calloc(rows.size() + 1, sizeof(ncsv_response)));
    for (size_t i = 0; i < rows.size(); ++i) {
        ncsv_response& r = (*responses)[i];
        if (respFail && i == 0) {
            r.error_code = code;
            r.error_msg = dup(text);
        }
        r.attrs = static_cast<ncsv_attr*>(calloc(attribute_count + 1, sizeof(ncsv_attr)));
        for (unsigned a = 0; a < attribute_count; ++a) {
            for (const auto& [k, v] : rows[i]) {
                if (k != attributes[a]) continue;
                ncsv_attr& at = r.attrs[r.attr_count++];
                at.name = dup(k);
                const bool number = k == "DeviceSubType" || k == "LogicalID" || k == "NetworkID";
                at.type = number ? NCSV_INT : NCSV_TEXT;
                if (number)
                    at.value = std::strtoll(v.c_str(), nullptr, 10);
                else
                    at.text = dup(v);
            }
        }
    }
    (*responses)[rows.size()].error_code = -1;  // the end
    return 0;
}

__attribute__((visibility("default"))) int qm_free_response_1(ncsv_response* responses) {
    if (!responses) return 0;
    for (ncsv_response* r = responses; r->error_code != -1; ++r) {
        free(const_cast<char*>(r->error_msg));
        for (unsigned a = 0; a < r->attr_count; ++a) {
            free(const_cast<char*>(r->attrs[a].name));
            free(const_cast<char*>(r->attrs[a].text));
        }
        free(r->attrs);
    }
    free(responses);
    return 0;
}

__attribute__((visibility("default"))) int qm_end_session_1(void* session) {
    auto* s = static_cast<qm_session*>(session);
    int code = 0;
    std::string text;
    const bool fails = failing(s->domain, "end", &code, &text);
    delete s;
    if (fails) {
        ncsv_set_error(code, text.c_str());
        return code;
    }
    return 0;
}
#endif

}  // extern "C"
