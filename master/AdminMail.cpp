// Mail to the administrators: a dead daemon's obituary with the tail of its
// log, the "HELP!" mail when a daemon died more often than
// RESTARTS_PER_HOUR allows, and the mails other parts of the master send
// (failover, file systems, saved logs), optionally with the tail of the
// master's own log. The tails are read here, not by a shell, and no
// temporary file is made.
#include <deque>
#include <fstream>
#include <string>

#include "Master.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "log/Debug.h"
#include "proc/Mailer.h"

namespace {

// The last `lines` lines of `path`; false when it cannot be opened.
bool log_tail(const String& path, int lines, std::deque<std::string>& out) {
    std::ifstream in(path.c_str());
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 8192) line.resize(8192);
        out.push_back(line);
        while (lines >= 0 && static_cast<int>(out.size()) > lines) out.pop_front();
    }
    return true;
}

void append_tail(LocalMailer& mail, const String& path, int lines) {
    std::deque<std::string> tail;
    if (!log_tail(path, lines, tail)) {
        dprintfx(D_ALWAYS, "Can't open %s\n", path.c_str());
        mail.append_line("Can't open %s", path.c_str());
        return;
    }
    for (const std::string& l : tail) mail.append_line("%s", l.c_str());
}

}  // namespace

String Master::adminRecipients() {
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    if (!snap) return String();
    std::vector<String> admins = snap->cluster().getList(wq::setting::WAVEQ_ADMIN);
    if (admins.empty() || admins.front().empty()) return String();
    String to;
    for (const String& a : admins) to += a + " ";
    return to;
}

void Master::obituary(int status, const String& name, const String& logfile) {
    dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
    if (!publish_obituaries_.load()) return;
    String to = adminRecipients();
    if (to.empty()) return;
    const int lines = obituary_lines_.load();
    dprintfx(D_FULLDEBUG, "Sending obituary to %s\n", to.c_str());
    LocalMailer mail;
    mail.initialize(to, String(), "Waveqor Problem");
    const int sig = status & 0x7f;
    if (sig != 0)
        mail.append_line("\"%s\" on \"%s\" died due to signal %d\n", name.c_str(), machineName().c_str(), sig);
    else
        mail.append_line("\"%s\" on \"%s\" exited with status %d\n", name.c_str(), machineName().c_str(),
                         (status >> 8) & 0xff);
    mail.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n", lines, name.c_str());
    append_tail(mail, logfile, lines);
    mail.append_line("\n ***** End of the last %d lines of the \"%s\" logfile *****\n", lines, name.c_str());
    mail.send();
    dprintfx(D_ALWAYS, "Obituary of %s mailed to %s\n", name.c_str(), to.c_str());
    dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

void Master::mail_exceeded_restarts_per_hour(const char* name) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
    String to = adminRecipients();
    if (!to.empty()) {
        dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.c_str());
        LocalMailer mail;
        mail.initialize(to, String(), "Waveqor Problem");
        mail.append_line("HELP!\n");
        mail.append_line("The Waveq_master Daemon on [%s] has exceeded %d restarts/hour for [%s]",
                         machineName().c_str(), restartsPerHour(), name);
        mail.append_line("Waveqor will be terminated.");
        mail.send();
        dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
    }
    dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
    dprintfx(D_ALWAYS, "Waveqor will be terminated.\n");
}

void Master::mail_to_admin(const String& subject, const String& text, int lines) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_to_admin\n");
    String to = adminRecipients();
    if (to.empty()) return;
    dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.c_str());
    LocalMailer mail;
    mail.initialize(to, String(), subject);
    mail.append_line("%s\n", text.c_str());
    if (lines > 0) {
        mail.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n", lines, master_log_.c_str());
        append_tail(mail, logFile().empty() ? master_log_ : logFile(), lines);
        mail.append_line("\n ***** End of the last %d lines of the \"%s\"  *****\n", lines, master_log_.c_str());
    }
    mail.send();
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_to_admin\n");
}
