// A status file that cannot be written makes the machine unfit to start
// more job steps: the start daemon drains itself at every such error and
// mails the administrators once (until a resume), with the last lines of
// its own log. The log is read by this program and the mail handed to the
// configured mail program with an argument vector; no shell is involved.
//
// So does a job prolog or epilog that the daemon cannot execute: at
// start-up the daemon does not start; at a reconfiguration it drains and
// mails the administrators how to resume it.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "core/Startd.h"
#include "log/Debug.h"
#include "proc/Mailer.h"

namespace startd {

// Returns at most `lines` of the file's last lines, oldest first and without their newlines. An
// empty path, a file that cannot be opened, a count of zero or less and an empty file all give an
// empty vector, so the caller cannot tell these cases apart.
std::vector<String> log_tail(const String& path, int lines) {
    std::vector<String> out;
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
    if (!f || lines <= 0) {
        if (f) std::fclose(f);
        return out;
    }
    // Only the end of a long log is read.
    constexpr long kMostRead = 1L << 20;
    // For a file over 1 MiB reading starts exactly that far from its end, which may fall inside a
    // line, so the first line read can be a fragment. It stays in the result only if no more than
    // `lines` lines follow from there. If ftell fails, its -1 leads to reading from the start.
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        std::fseek(f, size > kMostRead ? size - kMostRead : 0, SEEK_SET);
    }
    std::deque<std::string> last;
    std::string line;
    char buf[8192];
    while (std::fgets(buf, sizeof buf, f)) {
        line += buf;
        // fgets returns at most 8191 characters, so a longer line arrives in pieces. A line of
        // 10000 characters gives 8191 without a newline, loops, and is completed by the next read.
        // The end-of-file test lets a last line without a newline through.
        if (!line.empty() && line.back() != '\n' && !std::feof(f)) continue;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        last.push_back(line);
        // Dropping the oldest entry as soon as there is one too many keeps memory bound to the
        // wanted lines, not to the whole stretch read.
        if (static_cast<int>(last.size()) > lines) last.pop_front();
        line.clear();
    }
    std::fclose(f);
    for (const std::string& l : last) out.push_back(String(l.c_str()));
    return out;
}

// An empty path means that no program is configured and counts as fine. Otherwise the process must
// have execute permission by access(), and the same failure gives Abort at the first reading but
// Drain at a later one. `err` may be null, and it is written only when the check fails.
SiteProgramVerdict check_site_program(const String& path, bool firstReading, int* err) {
    if (path.empty() || ::access(path.c_str(), X_OK) == 0) return SiteProgramVerdict::Fine;
    if (err) *err = errno;
    return firstReading ? SiteProgramVerdict::Abort : SiteProgramVerdict::Drain;
}

// Only fills in `mail`; sending it is left to the caller. `kind` is the setting's name, such as
// job_prolog, so that the administrators can find it in the configuration.
void compose_site_program_mail(Mailer& mail, const String& to, const char* kind, const String& path,
                               const String& program, const String& machine) {
    static const char* const kHow[] = {
        "Please verify that the prolog/epilog file indicated exists on this machine,\n",
        "that the file is in the correct directory, and that the directory and the \n",
        "file have the correct access permissions.  If the file is not going to be \n",
        "available on the machine, remove the specification in the the Waveq_config file.\n\n\n",
        "Once the prolog/epilog problem has been corrected, use the following  \n",
        "procedure to resume the startd: \n\n",
        "\texec:  wqctl -h <host> reconfig.\n",
        "\tverify in all of the logs that there are no more errors - if any errors \n",
        "\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n",
        "\tWhen reconfig has been executed with out any errors,\n\n",
        "\texec:  wqctl -h <host> resume.\n",
    };
    mail.initialize(to, String(), "Waveqor Reconfig Problem");
    mail.append_line("Error accessing %s file: \"%s\" on \"%s\"\n", kind, path.c_str(), machine.c_str());
    mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", program.c_str(), machine.c_str());
    for (const char* line : kHow) mail.append_line("%s", line);
}

}  // namespace startd

namespace {

// The administrators' names, each followed by a blank ("" when none).
String admin_recipients(const ConfigSnapshot* config) {
    String to;
    if (config)
        for (const String& a : config->cluster().getList(wq::setting::WAVEQ_ADMIN)) to += a + " ";
    return to;
}

}  // namespace

// Checks both programs against the settings just read. Failures that only drain the daemon are
// collected in site_program_errors_, from which PrologErrorMail later makes the mails; this method
// sends none itself.
void Startd::check_prolog_epilog(const SettingSource& s, bool firstReading) {
    struct Program {
        const char* kind;
        const char* what;
        const char* aborting;
        String path;
    };
    const Program programs[] = {
        {"job_prolog", "prolog", ".", s.getString(wq::setting::JOB_PROLOG)},
        {"job_epilog", "epilog", "", s.getString(wq::setting::JOB_EPILOG)},
    };
    // Failures of an earlier reading that were not mailed yet are dropped here, so the list
    // describes the newest settings only.
    site_program_errors_.clear();
    for (const Program& p : programs) {
        int err = 0;
        const startd::SiteProgramVerdict v = startd::check_site_program(p.path, firstReading, &err);
        if (v == startd::SiteProgramVerdict::Fine) continue;
        char text[128];
        // This form of strerror_r returns the text to use, which need not lie in `text`; print
        // `why`, not the buffer.
        const char* why = ::strerror_r(err, text, sizeof text);
        if (v == startd::SiteProgramVerdict::Abort) {
            dprintfx(D_ALWAYS, "Access error for %s program, %s. errno = %d: %s, aborting%s\n", p.what, p.path.c_str(),
                     err, why, p.aborting);
            this->exit(1);
        }
        dprintfx(D_ALWAYS, "Access error for %s program, %s. errno = %d: %s, draining node.\n", p.what, p.path.c_str(),
                 err, why);
        drainStartd();
        site_program_errors_.emplace_back(p.kind, p.path);
    }
}

void Startd::PrologErrorMail() {
    std::vector<std::pair<String, String>> errors;
    // Swapping with an empty vector takes the errors over and clears the member in one step. Each
    // recorded failure is thus handled once, and a second call without a new check returns at the
    // next line.
    errors.swap(site_program_errors_);
    if (errors.empty()) return;
    std::shared_ptr<const ConfigSnapshot> config = theConfig();
    const String to = admin_recipients(config.get());
    // Each failing program gets a mail of its own: with both prolog and epilog unusable, two are
    // sent. Without administrators each failure is logged instead.
    for (const auto& [kind, path] : errors) {
        if (to.empty()) {
            dprintfx(D_ALWAYS, "%s: No administrators to tell of the %s access error (WAVEQ_ADMIN).\n", myName(),
                     kind.c_str());
            continue;
        }
        dprintfx(D_STARTD, "Reporting %s access error to administrators.\n", kind.c_str());
        LocalMailer mail;
        startd::compose_site_program_mail(mail, to, kind.c_str(), path, programName(), machineName());
        mail.send();
    }
}

void Startd::handleIOerror(const String& path) {
    dprintfx(D_ALWAYS, "%s: The status file %s cannot be written; draining.\n", myName(), path.c_str());
    // exchange returns the former value, so only the call that turns the flag from false to true
    // sends the mail. Later errors skip the mail but still set the drain flag and ask for a report
    // below.
    if (!io_error_reported_.exchange(true)) ioErrorMail();
    starter_table_.setFlag(StarterTable::DRAIN);
    requestReport();
}

// Sends the mail for handleIOerror, which decides whether one is due. Without administrators it
// only logs, and the caller goes on to drain all the same.
void Startd::ioErrorMail() {
    std::shared_ptr<const ConfigSnapshot> config = theConfig();
    const String to = admin_recipients(config.get());
    int lines = 0;
    if (config) lines = config->cluster().getInt(wq::setting::OBITUARY_LOG_LENGTH);
    // Covers a missing configuration as well as a setting of zero or less, so log_tail is always
    // asked for a positive number of lines.
    if (lines <= 0) lines = 20;
    if (to.empty()) {
        dprintfx(D_ALWAYS, "%s: No administrators to tell of the status file error (WAVEQ_ADMIN).\n", myName());
        return;
    }
    dprintfx(D_STARTD, "Reporting file I/O error to administrators.\n");
    const String& log = logFile();
    const int slash = log.rfind('/');
    // The mail shows the log's name without its directory: for "/var/log/StartLog" the last slash
    // is at 8 and the name is "StartLog". A path without a slash is used whole.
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
        // Log lines can contain percent signs, so they are passed as an argument and never as the
        // format.
        for (const String& l : tail) mail.append_line("%s", l.c_str());
    }
    mail.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n", lines, base.c_str());
    mail.send();
}
