// A status file that cannot be written makes the machine unfit to start
// more job steps: the start daemon drains itself at every such error and
// mails the administrators once (until a resume), with the last lines of
// its own log. The log is read by this program and the mail handed to the
// configured mail program with an argument vector; no shell is involved.
#include <cstdio>
#include <deque>
#include <string>

#include "Startd.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "util/Debug.h"
#include "util/Mailer.h"

namespace startd {

std::vector<String> log_tail(const String& path, int lines) {
    std::vector<String> out;
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
    if (!f || lines <= 0) {
        if (f) std::fclose(f);
        return out;
    }
    // Only the end of a long log is read.
    constexpr long kMostRead = 1L << 20;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        std::fseek(f, size > kMostRead ? size - kMostRead : 0, SEEK_SET);
    }
    std::deque<std::string> last;
    std::string line;
    char buf[8192];
    while (std::fgets(buf, sizeof buf, f)) {
        line += buf;
        if (!line.empty() && line.back() != '\n' && !std::feof(f)) continue;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        last.push_back(line);
        if (static_cast<int>(last.size()) > lines) last.pop_front();
        line.clear();
    }
    std::fclose(f);
    for (const std::string& l : last) out.push_back(String(l.c_str()));
    return out;
}

}  // namespace startd

void Startd::handleIOerror(const String& path) {
    dprintfx(D_ALWAYS, "%s: The status file %s cannot be written; draining.\n", myName(), path.c_str());
    if (!io_error_reported_.exchange(true)) ioErrorMail();
    starter_table_.setFlag(StarterTable::DRAIN);
    requestReport();
}

void Startd::ioErrorMail() {
    std::shared_ptr<const ConfigSnapshot> config = theConfig();
    String to;
    int lines = 0;
    if (config) {
        for (const String& a : config->cluster().getList(wq::setting::WAVEQ_ADMIN)) to += a + " ";
        lines = config->cluster().getInt(wq::setting::OBITUARY_LOG_LENGTH);
    }
    if (lines <= 0) lines = 20;
    if (to.empty()) {
        dprintfx(D_ALWAYS, "%s: No administrators to tell of the status file error (WAVEQ_ADMIN).\n", myName());
        return;
    }
    dprintfx(D_STARTD, "Reporting file I/O error to administrators.\n");
    const String& log = logFile();
    const int slash = log.rfind('/');
    const String base = slash >= 0 ? log.substr(slash + 1) : log;
    LocalMailer mail;
    mail.initialize(to, String(), "Waveqor Problem");
    mail.append_line("%s Error attempting to write a status file on \"%s\"", base.c_str(), machineName().c_str());
    mail.append_line("The %s daemon on \"%s\" is being drained.\n", programName().c_str(), machineName().c_str());
    std::vector<String> tail = startd::log_tail(log, lines);
    if (tail.empty()) {
        dprintfx(D_ALWAYS, "Can't open %s, unable to append lines from %s\n", log.c_str(), log.c_str());
        mail.append_line("Can't open %s, unable to append lines from %s", log.c_str(), log.c_str());
    } else {
        mail.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n", lines, base.c_str());
        for (const String& l : tail) mail.append_line("%s", l.c_str());
    }
    mail.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n", lines, base.c_str());
    mail.send();
}
