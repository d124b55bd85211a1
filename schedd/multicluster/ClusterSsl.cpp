// SSL between clusters at the schedule daemon: the SSL security object made
// at each parameter read on a gateway whose cluster asks for SSL, the SSL
// listener on the cluster's secure port, and the mail to the administrators
// when the set-up fails (multicluster work is then off for this process;
// the daemon otherwise runs).
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "cluster/MultiCluster.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/SettingSource.h"
#include "core/KxDaemon.h"
#include "log/Debug.h"
#include "net/SslSecurity.h"
#include "proc/Mailer.h"

namespace {

// Keeps one SslSecurity object for the daemon and one switch for multicluster work. init_ssl
// creates the object, or only re-reads its keys when there is one; a failed creation drops it,
// mails the administrators and turns the switch off. startSslConnectionThread must come after
// that, since it needs the object and the switch, and it turns the switch off itself when the port
// cannot be served.
const char* const kInitParams = "virtual void KxDaemon::init_params()";
constexpr int kMailLogLines = 20;

// The last `lines` lines of the log at `path` (only its last MiB is read).
std::deque<std::string> log_tail(const String& path, int lines) {
    // A log that is unnamed or cannot be opened gives an empty list, so the mail still goes out,
    // just without log lines.
    std::deque<std::string> last;
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "re");
    if (!f) return last;
    constexpr long kMostRead = 1L << 20;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        // A log of 3 MiB is read from 2 MiB on, so the first line read may be the tail of a longer
        // one. A failed ftell gives -1, which reads from the start.
        std::fseek(f, size > kMostRead ? size - kMostRead : 0, SEEK_SET);
    }
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) {
        line += buf;
        // fgets returns at most 4095 characters, so a longer log line comes in pieces; they are
        // joined until the newline arrives. The end-of-file test lets a last line without a
        // newline through.
        if (!line.empty() && line.back() != '\n' && !std::feof(f)) continue;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        last.push_back(line);
        // Dropping the oldest line at once keeps memory small: with 20 lines asked for, the 21st
        // pushes out the first.
        if (static_cast<int>(last.size()) > lines) last.pop_front();
        line.clear();
    }
    std::fclose(f);
    return last;
}

}  // namespace

void KxDaemon::init_ssl() {
    // A new reading may set SSL up where the last one failed.
    wq::mc::set_switched_off(false);
    if (wq::mc::local_cluster().empty() || !wq::mc::uses_ssl(String())) return;
    const SettingSource* ms = machineSettings();
    if (!ms || !ms->getBool(wq::setting::GATEWAY)) return;
    // An object from an earlier reading is kept and only its keys are read again, so a bad key
    // file during a reconfiguration neither ends SSL nor sends mail.
    if (std::shared_ptr<SslSecurity> sec = sslSecurity()) {
        if (sec->readKeys() != 0)
            dprintfx(D_ALWAYS, "%s: Cannot re-read the SSL keys (%s); the keys read before stay in use.\n", kInitParams,
                     sec->error().c_str());
        return;
    }
    auto sec = std::make_shared<SslSecurity>();
    setSslSecurity(sec);
    const String dir = wq::mc::key_directory();
    const String ciphers = wq::mc::cipher_list();
    if (sec->initializeSsl(dir.c_str(), ciphers.c_str()) != 0) {
        const String why = sec->error();
        // Without the object startSslConnectionThread returns -1, so no listener starts on a
        // half-made set-up.
        setSslSecurity(nullptr);
        dprintfx(D_ALWAYS,
                 "%s: Unable to initialize the SSL security environment. Multi-cluster processing will be "
                 "disabled.\n",
                 kInitParams);
        dprintfx(D_ALWAYS, "%s: SSL keys in \"%s\": %s.\n", kInitParams, dir.c_str(), why.c_str());
        // Sent after the two log messages above, so that the log tail in the mail can include
        // them.
        sendSslFailureMail(why);
        wq::mc::set_switched_off(true);
        return;
    }
    dprintfx(D_ALWAYS, "%s: SSL security environment initialized from \"%s\".\n", kInitParams, dir.c_str());
}

void KxDaemon::sendSslFailureMail(const String& why) {
    dprintfx(D_ALWAYS, "Reporting SSL initialization failure to administrators.\n");
    std::shared_ptr<const ConfigSnapshot> config = theConfig();
    String to;
    if (config)
        for (const String& a : config->cluster().getList(wq::setting::WAVEQ_ADMIN)) to += a + " ";
    // The names are joined with a space after each, so an empty string means that there is no
    // configuration or no administrator in it.
    if (to.empty()) {
        dprintfx(D_ALWAYS, "%s: No administrators to tell that SSL could not be set up (WAVEQ_ADMIN).\n", myName());
        return;
    }
    LocalMailer mail;
    mail.initialize(to, String(), String("Waveqor Problem\n"));
    mail.append_line("Unable to initialize the SSL security environment on %s.\n", machineName().c_str());
    mail.append_line("%s", "Multi-cluster processing will be disabled on the machine.\n");
    mail.append_line("%s", why.c_str());
    mail.append_line("%s", "");
    // Log text is passed as an argument and not as the format, because a percent sign in it would
    // be read as a conversion.
    for (const std::string& l : log_tail(logFile(), kMailLogLines)) mail.append_line("%s", l.c_str());
    mail.send();
}

// Returns 0 only when the listener was started.
int KxDaemon::startSslConnectionThread() {
    if (!sslSecurity() || !wq::mc::enabled()) return -1;
    std::shared_ptr<const ConfigSnapshot> config = theConfig();
    const String local = wq::mc::local_cluster();
    const Stanza* st = config ? config->find_stanza(local.c_str(), StanzaType::Cluster) : nullptr;
    const int port = st ? st->getInt(wq::setting::SECURE_SCHEDD_PORT) : 0;
    // A missing stanza or setting gives port 0. This only leaves the listener out; the
    // multicluster switch is not touched, unlike when a configured port cannot be served.
    if (port <= 0) {
        dprintfx(D_ALWAYS, "%s: Cluster %s has no secure_schedd_port; no SSL listener is started.\n", myName(),
                 local.c_str());
        return -1;
    }
    sslListener.port = port;
    sslListener.kind = ListenInfo::kSsl;
    sslListener.service_name = ScheddSslService;
    if (startStreamConnectionThread(sslListener) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot serve the SSL port %d; multicluster work is off.\n", myName(), port);
        wq::mc::set_switched_off(true);
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: Serving the SSL port %d for cluster %s.\n", myName(), port, local.c_str());
    return 0;
}
