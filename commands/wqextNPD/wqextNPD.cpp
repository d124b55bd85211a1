// wqextNPD: machine and adapter stanzas for the administration file, from
// the nodes and network interfaces of the machine's peer domain. The
// peer-domain libraries are not linked: they are opened at run time.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "NcsvApi.h"
#include "base/VersionLine.h"
#include "common/CmdFrame.h"
#include "log/Debug.h"
#include "log/Printer.h"

#ifndef NCSV_LIBDIR
#define NCSV_LIBDIR "/usr/sbin/ncsv/lib"
#endif

namespace {

// Messages go to standard error.
#define NPD_MSG(number, ...)                        \
    do {                                            \
        CmdErrorOutput to_stderr_;                  \
        dprintfx(kCmdMsg, 40, number, __VA_ARGS__); \
    } while (0)

const char* const kQmLib = NCSV_LIBDIR "/libnc_qm.so";
const char* const kJuLib = NCSV_LIBDIR "/libnc_ju.so";

struct Adapter {
    std::string name, ip, device;
    unsigned subtype = 0;
    long long logicalId = -1;
    long long networkId = 0;
    std::string stanza, adapter_name, network_type, interface_address, interface_name, logical_id, adapter_type,
        sxa_type, device_driver_name, network_id;
};

struct MachineRec {
    std::string name, stanza, adapterStanzas, aliases, multilinkAddress, multilinkList;
    std::vector<Adapter> adapters;
    int matched = 0;
};

struct Api {
    qm_start_session_fn start = nullptr;
    qm_query_fn query = nullptr;
    qm_free_response_fn free = nullptr;
    qm_end_session_fn end = nullptr;
    ju_get_cluster_info_fn cluster = nullptr;
    ju_get_error_fn getError = nullptr;
    ju_rel_error_fn relError = nullptr;
    ju_get_errmsg_fn getMsg = nullptr;
    ju_rel_errmsg_fn relMsg = nullptr;
} api;

int g_status = 0;

void shortUsage() {
    dprintfx(kCmdMsg, 40, 1, "%1$s: Usage: wqextNPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]\n", MyName);
}

void longUsage() {
    dprintfx(kCmdMsg, 40, 2,
             "%1$s: Usage: wqextNPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]\n"
             "\t -H : display long help information.\n\t -? : display usage.\n\t -v : display version number.\n"
             "\t -m : generate only machine stanzas.\n\t -a : the adapter name to use for the machine stanza\n\n"
             "\tThis command extracts information for the machine and adapter stanzas from the\n"
             "\tcurrently active NCSV Peer Domain.\n\n",
             MyName);
}

void* openLib(const char* path) {
    void* h = dlopen(path, RTLD_LAZY);
    if (!h) {
        const char* e = dlerror();
        NPD_MSG(16,
                "%1$s: 7831-690 Unable to open the file %2$s for processing: %3$s. Verify that NCSV is installed.\n",
                MyName, path, e ? e : "");
        cmd_exit(20);
    }
    return h;
}

template <class F>
void symbol(void* lib, const char* path, const char* name, F& out) {
    dlerror();
    void* p = dlsym(lib, name);
    const char* e = dlerror();
    if (e || !p) {
        NPD_MSG(17, "%1$s: 7831-691 Unable to obtain address of \"%2$s\" symbol in NCSV library %3$s: %4$s.\n", MyName,
                name, path, e ? e : "");
        cmd_exit(21);
    }
    out = reinterpret_cast<F>(p);
}

// The last error's text (released again).
std::string lastError() {
    void* err = nullptr;
    std::string text;
    if (api.getError(&err) == 0 && err) {
        char* msg = nullptr;
        if (api.getMsg(err, &msg) == 0 && msg) {
            text = msg;
            api.relMsg(msg);
        }
        api.relError(err);
    }
    return text;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

void derive(MachineRec& m, const std::string& wanted) {
    m.stanza = m.name;
    for (Adapter& a : m.adapters) {
        a.interface_address = a.ip;
        struct in_addr in {};
        struct hostent* he =
            inet_pton(AF_INET, a.ip.c_str(), &in) == 1 ? gethostbyaddr(&in, sizeof in, AF_INET) : nullptr;
        if (he && he->h_name) {
            a.interface_name = he->h_name;
        } else {
            NPD_MSG(11,
                    "%1$s: 7831-685 Unable to convert interface address \"%2$s\" to name in OSI \"%3$s\". Using "
                    "unconverted interface address as the name.\n",
                    MyName, a.ip.c_str(), m.name.c_str());
            a.interface_name = a.ip;
        }
        a.stanza = a.interface_name;
        a.adapter_name = a.name;
        if (!wanted.empty() && a.adapter_name == wanted) {
            m.stanza = a.interface_name;
            m.matched = 1;
        }
        const std::string& n = a.adapter_name;
        if (startsWith(n, "en") || startsWith(n, "eth"))
            a.network_type = "ethernet";
        else if (startsWith(n, "tr"))
            a.network_type = "token_ring";
        else if (startsWith(n, "sxa") || startsWith(n, "fl"))
            a.network_type = "switch";
        else if (startsWith(n, "fddi"))
            a.network_type = "fddi";
        else if (startsWith(n, "ml"))
            a.network_type = "multilink";
        else
            a.network_type = "unknown";
        if (startsWith(n, "ml")) m.multilinkAddress = a.interface_address;
        if (a.network_type == "switch") m.multilinkList += (m.multilinkList.empty() ? "" : ",") + n;
        if (a.logicalId != -1) a.logical_id = std::to_string(a.logicalId);
        if (startsWith(n, "fl")) {
            if (a.subtype >= 9696 && a.subtype <= 9699) {
                a.adapter_type = "Fabric_Link_Port_For_ZKS";
            } else {
                a.adapter_type = "unknown_adapter_type";
                NPD_MSG(12,
                        "%1$s: 7831-686 Unknown DeviceSubType \"%2$u\" encountered for adapter \"%3$s\" in OSI "
                        "\"%4$s\". The adapter stanza will be generated with adapter_type=%5$s.\n",
                        MyName, a.subtype, n.c_str(), m.stanza.c_str(), "unknown_adapter_type");
            }
        }
        if (startsWith(n, "sxa")) {
            a.sxa_type = "unknown_sxa_type";
            NPD_MSG(13,
                    "%1$s: 7831-687 Unable to process adapters of type \"%2$s\". The adapter stanza for adapter "
                    "\"%3$s\" in OSI \"%4$s\" will be generated with sxa_type=%5$s.\n",
                    MyName, "SXA", n.c_str(), m.stanza.c_str(), "unknown_sxa_type");
        }
        a.device_driver_name = a.device;
        if (a.device_driver_name.empty() && startsWith(n, "fl"))
            NPD_MSG(15,
                    "%1$s: 7831-689 The DeviceName is missing from the returned NQM data from the "
                    "QRV.NetworkInterface for adapter \"%2$s\" with address \"%3$s\" for the OSI (machine) \"%4$s\". "
                    "This may cause errors when attempting to use the adapter or load the switch table.\n",
                    MyName, a.stanza.c_str(), a.ip.c_str(), m.name.c_str());
        if (startsWith(n, "fl")) a.network_id = std::to_string(a.networkId);
    }
    for (const Adapter& a : m.adapters) {
        m.adapterStanzas += (m.adapterStanzas.empty() ? "" : " ") + a.stanza;
        if (a.stanza != m.stanza && !startsWith(a.adapter_name, "fl"))
            m.aliases += (m.aliases.empty() ? "" : " ") + a.stanza;
    }
}

void line(const char* format, const std::string& value) {
    if (!value.empty()) printf(format, value.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const time_t started = time(nullptr);
    char host[257] = {0};
    gethostname(host, 256);
    setlocale(LC_ALL, "");
    cmd_init("wqextNPD", kCmdOut | kCmdErr);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            shortUsage();
            cmd_exit(0);
        }
    std::string wanted;
    bool machinesOnly = false;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "va:H?m")) != -1) {
        switch (c) {
            case 'v':
                dprintfx(kCmdMsg, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", MyName, wq::kReleaseText,
                         wq::kBuildLevel, wq::kBuildDate, wq::kBuildPlatform, wq::kVersionLineLevel);
                cmd_exit(0);
            case 'H':
                longUsage();
                cmd_exit(0);
            case 'm':
                machinesOnly = true;
                break;
            case 'a':
                wanted = optarg;
                break;
            default: {
                CmdErrorOutput to_stderr;
                shortUsage();
                cmd_exit(1);
            }
        }
    }

    void* qm = openLib(kQmLib);
    symbol(qm, kQmLib, "qm_start_session_2", api.start);
    symbol(qm, kQmLib, "qm_query_p_select_bp_1", api.query);
    symbol(qm, kQmLib, "qm_free_response_1", api.free);
    symbol(qm, kQmLib, "qm_end_session_1", api.end);
    void* ju = openLib(kJuLib);
    symbol(ju, kJuLib, "ju_get_cluster_info_1", api.cluster);
    symbol(ju, kJuLib, "ju_get_error_1", api.getError);
    symbol(ju, kJuLib, "ju_rel_error_1", api.relError);
    symbol(ju, kJuLib, "ju_get_errmsg_1", api.getMsg);
    symbol(ju, kJuLib, "ju_rel_errmsg_1", api.relMsg);

    ncsv_cluster_info info{};
    const int rc = api.cluster(&info);
    if (rc != 0) {
        NPD_MSG(3,
                "%1$s: 7831-677 Unable to obtain machine and adapter information for the current NCSV Peer "
                "Domain.\nju_get_cluster_info utility returned an error code of %2$d when trying to determine the "
                "active cluster.\n",
                MyName, rc);
        cmd_exit(16);
    }
    info.id[sizeof info.id - 1] = '\0';
    info.name[sizeof info.name - 1] = '\0';
    const std::string clusterName = info.name, clusterId = info.id;
    bool peerDomain = true;
    if (clusterName == "IW") {
        NPD_MSG(4,
                "%1$s: 7831-678 Unable to obtain machine and adapter information for the current NCSV Peer "
                "Domain.\nju_get_cluster_info utility returned a cluster name of %2$s indicating that this is an "
                "Independent Workstation and that no cluster has been started.\nExtracted data will contain "
                "information only for the local machine \"%3$s\".\n",
                MyName, clusterName.c_str(), host);
        peerDomain = false;
        g_status = 10;
    }

    std::vector<MachineRec> machines;
    bool gathered = false;
    void* session = nullptr;
    int src = api.start(nullptr, nullptr, peerDomain ? 256 : 1, &session);
    if (src != 0) {
        NPD_MSG(5,
                "%1$s: 7831-679 Unable to start nqm session. qm_start_session returned error code = %2$d and error "
                "message:\n%3$s\n",
                MyName, src, lastError().c_str());
        g_status = 17;
        session = nullptr;
    } else if (peerDomain) {
        const char* attrs[] = {"Name"};
        ncsv_response* resp = nullptr;
        unsigned count = 0;
        int q = api.query(session, &resp, &count, "QRV.PeerNode", nullptr, attrs, 1);
        if (q != 0) {
            NPD_MSG(6,
                    "%1$s: 7831-680 Unable to query the active cluster for QRV.PeerNode data. qm_query_p_select_bp "
                    "returned error code = %2$d and error message:\n%3$s\n",
                    MyName, q, lastError().c_str());
            g_status = 18;
        } else if (count > 0 && resp[0].error_code != 0) {
            NPD_MSG(7,
                    "%1$s: 7831-681 Unable to query the active cluster for QRV.PeerNode data. qm_query_p_select_bp "
                    "returned successfully but retrieved data contains error code = %2$d and error message:\n%3$s\n",
                    MyName, resp[0].error_code, resp[0].error_msg ? resp[0].error_msg : "");
            g_status = 19;
            api.free(resp);
        } else {
            for (unsigned i = 0; i < count; ++i) {
                MachineRec m;
                for (unsigned a = 0; a < resp[i].attr_count; ++a)
                    if (std::strcmp(resp[i].attrs[a].name, "Name") == 0 && resp[i].attrs[a].text)
                        m.name = resp[i].attrs[a].text;
                machines.push_back(m);
            }
            api.free(resp);
            gathered = true;
        }
    } else {
        MachineRec m;
        m.name = host;
        machines.push_back(m);
        gathered = true;
    }

    if (gathered) {
        const char* attrs[] = {"IPAddress", "Name", "DeviceName", "DeviceSubType", "LogicalID", "NetworkID"};
        for (MachineRec& m : machines) {
            const std::string selection = "NodeNameList == \"" + m.name + "\"";
            ncsv_response* resp = nullptr;
            unsigned count = 0;
            int q = api.query(session, &resp, &count, "QRV.NetworkInterface", selection.c_str(), attrs, 6);
            if (q != 0) {
                NPD_MSG(8,
                        "%1$s: 7831-682 Unable to query OSI \"%2$s\" for QRV.NetworkInterface data. "
                        "qm_query_p_select_bp returned error code = %3$d and error message:\n%4$s\n",
                        MyName, m.name.c_str(), q, lastError().c_str());
                g_status = 5;
                continue;
            }
            if (count > 0 && resp[0].error_code != 0) {
                NPD_MSG(9,
                        "%1$s: 7831-683 Unable to query OSI \"%2$s\" for QRV.NetworkInterface data. "
                        "qm_query_p_select_bp returned successfully but retrieved data contains error code = %3$d "
                        "and error message:\n%4$s\n",
                        MyName, m.name.c_str(), resp[0].error_code, resp[0].error_msg ? resp[0].error_msg : "");
                g_status = 6;
                api.free(resp);
                continue;
            }
            for (unsigned i = 0; i < count; ++i) {
                Adapter a;
                for (unsigned k = 0; k < resp[i].attr_count; ++k) {
                    const ncsv_attr& at = resp[i].attrs[k];
                    const std::string name = at.name ? at.name : "";
                    const std::string text = at.type == NCSV_TEXT && at.text ? at.text : "";
                    if (name == "Name") a.name = text;
                    if (name == "DeviceName") a.device = text;
                    if (name == "IPAddress") a.ip = text;
                    if (name == "DeviceSubType") a.subtype = static_cast<unsigned>(at.value);
                    if (name == "LogicalID") a.logicalId = at.value;
                    if (name == "NetworkID") a.networkId = at.value;
                }
                m.adapters.push_back(a);
            }
            api.free(resp);
        }
    }
    if (session) {
        int e = api.end(session);
        if (e != 0) {
            NPD_MSG(10,
                    "%1$s: 7831-684 Unable to end nqm session. qm_end_session returned error code = %2$d and error "
                    "message:\n%3$s\n",
                    MyName, e, lastError().c_str());
            if (g_status == 0) g_status = 1;
        }
    }

    if (gathered) {
        for (MachineRec& m : machines) derive(m, wanted);
        printf("\n#%s: Cluster = \"%s\" ID = \"%s\" on %s", MyName, clusterName.c_str(), clusterId.c_str(),
               ctime(&started));
        for (const MachineRec& m : machines) {
            if (!m.stanza.empty()) printf("\n%s: type = machine\n", m.stanza.c_str());
            if (!wanted.empty() && !m.matched) {
                fflush(stdout);
                NPD_MSG(14,
                        "%1$s: 7831-688 The \"-a\" parameter was specified but no adapters of type \"%2$s\" could be "
                        "found for the OSI (machine) \"%3$s\". The QRV.PeerNode name is used for this machine stanza "
                        "name.\n",
                        MyName, wanted.c_str(), m.stanza.c_str());
            }
            if (!machinesOnly) line("\tadapter_stanzas = %s\n", m.adapterStanzas);
            line("\talias = %s\n", m.aliases);
            if (machinesOnly) continue;
            for (const Adapter& a : m.adapters) {
                line("\n%s: type = adapter\n", a.stanza);
                line("\tadapter_name = %s\n", a.adapter_name);
                line("\tnetwork_type = %s\n", a.network_type);
                line("\tinterface_address = %s\n", a.interface_address);
                line("\tinterface_name = %s\n", a.interface_name);
                if (!m.multilinkAddress.empty()) {
                    if (a.network_type == "switch") printf("\tmultilink_address = %s\n", m.multilinkAddress.c_str());
                    if (a.network_type == "multilink") line("\tmultilink_list = %s\n", m.multilinkList);
                }
                line("\tlogical_id = %s\n", a.logical_id);
                line("\tadapter_type = %s\n", a.adapter_type);
                line("\tsxa_type = %s\n", a.sxa_type);
                line("\tdevice_driver_name = %s\n", a.device_driver_name);
                line("\tnetwork_id = %s\n", a.network_id);
            }
        }
        fflush(stdout);
    }
    cmd_exit(g_status);
}
