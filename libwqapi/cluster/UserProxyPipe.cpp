// The user proxy's pipe protocol, both ends (cluster/UserProxyPipe.h): the
// messages, the proxy's user stage with its five operations, and the
// schedule daemon's side of the conversation.
#include "cluster/UserProxyPipe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cluster/PipedNetFile.h"
#include "jcf/JobCommandFile.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "store/FileTransfer.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace wq::proxy {

namespace {

// The route flag both ends set while the re-parsed job travels.
constexpr unsigned kJobRoute = 0x8200008Cu;

// The temporary file of a receive in progress, for the exit paths; a plain
// buffer, so that a signal handler may unlink it.
char g_temporary[4096];

// Records the file that remove_temporary_file() is to delete. A name that does not fit with its
// end byte (4096 characters or more) is not recorded at all, because a shortened name could belong
// to another file.
void set_temporary(const String& name) {
    const size_t n = static_cast<size_t>(name.length());
    if (n + 1 > sizeof g_temporary) {
        g_temporary[0] = '\0';
        return;
    }
    std::memcpy(g_temporary, name.c_str(), n);
    g_temporary[n] = '\0';
}

// Forgets the name without touching the file, for use once the rename has moved the temporary file
// to its destination.
void clear_temporary() {
    g_temporary[0] = '\0';
}

String errno_text(int e) {
    return String(std::strerror(e));
}

// Gives the directory part, in which receive() and copy_one() make their temporary files: "/a/b"
// gives "/a", "/b" gives "/", and a plain "b" gives ".".
String dir_of(const String& path) {
    const char* p = path.c_str();
    const char* slash = std::strrchr(p, '/');
    if (!slash) return String(".");
    if (slash == p) return String("/");
    return String(p, static_cast<int>(slash - p));
}

// Disposes of a decoded object that turned out to have the wrong type. Null is accepted.
void release(Element* e) {
    if (!e) return;
    if (auto* c = dynamic_cast<Context*>(e)) {
        // Nobody here holds a reference yet, so one is taken and given back, and the object goes
        // through its reference count instead of being deallocated directly.
        c->get_ref("wq::proxy");
        c->rel_ref("wq::proxy");
    } else {
        e->deallocate();
    }
}

// parse_argument() joins its values with blanks, so a value that holds white space would be split
// into other words at the reading end.
bool blank_free(const String& s) {
    for (int i = 0; i < s.length(); ++i)
        if (s.c_str()[i] == ' ' || s.c_str()[i] == '\t' || s.c_str()[i] == '\n') return false;
    return true;
}

// The words of the -p argument: "-p", dir, number, host, steps, and "-w"
// when the write option follows.
bool split_parse_argument(const char* arg, Options& o, bool& write) {
    std::vector<String> words;
    const char* s = arg;
    while (*s) {
        while (*s == ' ') s++;
        const char* b = s;
        while (*s && *s != ' ') s++;
        // A word is added only when it has at least one character, so repeated or trailing blanks
        // add none. "-p /u/job 12 hostb 3 -w" gives six words.
        if (s > b) words.emplace_back(b, static_cast<int>(s - b));
    }
    if (words.size() != 5 && words.size() != 6) return false;
    if (words[0] != "-p") return false;
    if (words.size() == 6 && words[5] != "-w") return false;
    for (const String& w : words)
        if (w.length() > kMaxField) return false;
    char* end = nullptr;
    long n = std::strtol(words[2].c_str(), &end, 10);
    // Refuses a word with anything after the digits, such as "12x", and keeps the value within
    // what the casts to int below can hold.
    if (!end || *end || n < 0 || n > 0x7fffffff) return false;
    char* end2 = nullptr;
    long k = std::strtol(words[4].c_str(), &end2, 10);
    if (!end2 || *end2 || k < 0 || k > 0x7fffffff) return false;
    // `o` and `write` are filled only after every test has passed, so a refused argument leaves
    // both as they were.
    o.submitDir = words[1];
    o.jobNumber = static_cast<int>(n);
    o.scheddHost = words[3];
    o.steps = static_cast<int>(k);
    write = words.size() == 6;
    return true;
}

}  // namespace

// ---- the command line ---------------------------------------------------

String usage_text(const String& program) {
    return String::format(
        "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \nThis binary should only ever be invoked by the Waveq_schedd daemon.\n",
        program.c_str());
}

int parse_options(int argc, const char* const* argv, Options& out, String* why) {
    // Starts from empty options, so that the conflict tests below see flags from this command line
    // alone. After a usage error `out` may hold the flags gathered up to that word.
    out = Options();
    if (argc < 1 || !argv || !argv[0]) {
        if (why) *why = "no program name";
        return kExitUsage;
    }
    out.path = argv[0];
    const char* slash = std::strrchr(argv[0], '/');
    out.program = slash ? slash + 1 : argv[0];
    auto usage = [&](const char* reason) {
        if (why) *why = reason;
        return kExitUsage;
    };
    if (argc < 2) return usage("no argument");
    // Words that do not begin with a dash are passed over. Each option tests the flags set before
    // it, so a conflict is found at the later of the two words.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!a || a[0] != '-') continue;
        const size_t len = std::strlen(a);
        switch (a[1]) {
            case 'i':
                if (out.flags & kUserStage) return usage("-i and -f together");
                out.flags |= kRootStage;
                break;
            case 'f':
                if (out.flags & kRootStage) return usage("-i and -f together");
                out.flags |= kUserStage;
                break;
            case 'p': {
                // -w is absent from this test because a parse may be followed by a write; that
                // wish travels as the sixth word of the -p argument.
                if (out.flags & (kDelete | kRead)) return usage("-p with -d or -r");
                bool write = false;
                // The daemon passes "-i" and then "-p ..." as one word: the
                // values are read from the second argument wherever -p is.
                if (argc < 3 || !argv[2] || !split_parse_argument(argv[2], out, write))
                    return usage("a -p argument that cannot be read");
                out.flags |= kParse;
                if (write) out.flags |= kWrite;
                break;
            }
            case 'r':
                // The length separates the two forms: three characters must be exactly "-rw",
                // which sets both flags at once, and the else branch takes the plain read.
                if (len == 3) {
                    if (std::strcmp(a, "-rw") != 0) return usage("an unknown option");
                    if (out.flags & kDelete) return usage("-rw with -d");
                    out.flags |= kRead | kWrite;
                } else {
                    if (out.flags & (kDelete | kWrite)) return usage("-r with -d or -w");
                    out.flags |= kRead;
                }
                break;
            case 'w':
                if (out.flags & (kDelete | kRead)) return usage("-w with -d or -r");
                out.flags |= kWrite;
                break;
            case 'd':
                if (out.flags & (kWrite | kRead)) return usage("-d with -w or -r");
                out.flags |= kDelete;
                break;
            case 'v':
                // Ends the scan at once: words after -v are not examined, and flags set before it
                // stay in `out`.
                out.version = true;
                return 0;
            default:
                return usage("an unknown option");
        }
    }
    return 0;
}

// Builds the word that split_parse_argument() takes apart, and applies matching limits: no empty
// values, no white space, fields up to kMaxField, numbers of 0 or more. An empty result means that
// the values cannot be passed.
String parse_argument(const String& submitDir, int jobNumber, const String& scheddHost, int steps, bool write) {
    if (submitDir.empty() || scheddHost.empty() || !blank_free(submitDir) || !blank_free(scheddHost) ||
        submitDir.length() > kMaxField || scheddHost.length() > kMaxField || jobNumber < 0 || steps < 0)
        return String();
    return String::format("-p %s %d %s %d%s", submitDir.c_str(), jobNumber, scheddHost.c_str(), steps,
                          write ? " -w" : "");
}

// Turns the flags back into the argument they came from. The parse form is tested first, since it
// carries its own -w and must not be taken for a plain write.
String mode_argument(const Options& o) {
    if (o.flags & kParse)
        return parse_argument(o.submitDir, o.jobNumber, o.scheddHost, o.steps, (o.flags & kWrite) != 0);
    // Tested before the single flags, as either of those tests would also match and lose half of
    // the pair.
    if ((o.flags & kRead) && (o.flags & kWrite)) return String("-rw");
    if (o.flags & kDelete) return String("-d");
    if (o.flags & kWrite) return String("-w");
    if (o.flags & kRead) return String("-r");
    return String();
}

// ---- messages -----------------------------------------------------------

int write_flag(WqStream& s, int value) {
    // The direction is set on each call, so a stream can be handed from one message function to
    // the next. A flag is a record of its own.
    s.encode();
    return s.route(value) && s.endofrecord(true) ? 1 : 0;
}

// The text shares the flag's record. A reader must therefore take it with read_text() directly
// after the flag, without a skip in between.
int write_flag_text(WqStream& s, int value, const String& text) {
    s.encode();
    String t = text;
    return s.route(value) && s.route(t) && s.endofrecord(true) ? 1 : 0;
}

int read_flag(WqStream& s, int& value, bool skip) {
    s.decode();
    // With `skip` the stream first moves on to the next record; without it the flag is taken from
    // the current position. `value` is assigned only after a successful read and otherwise keeps
    // what the caller put there.
    if (skip && !s.skiprecord()) return 0;
    int v = 0;
    if (!s.route(v)) return 0;
    value = v;
    return 1;
}

// Reads from the current position, with no skip, because the texts of this protocol follow a value
// in the same record.
int read_text(WqStream& s, String& text) {
    s.decode();
    return s.route(text);
}

int write_credential(WqStream& s, Credential& c) {
    s.encode();
    return c.route(s) && s.endofrecord(true) ? 1 : 0;
}

Credential* read_credential(WqStream& s) {
    s.decode();
    Element* e = nullptr;
    // The decoder creates whatever element the stream describes, so the type is checked
    // afterwards. An element that is not a Credential is disposed of and reported as null, like a
    // failed read.
    if (!Element::route_decode(s, e)) return nullptr;
    auto* c = dynamic_cast<Credential*>(e);
    if (!c) {
        release(e);
        return nullptr;
    }
    return c;
}

// Puts one or two lists into a single record. The reader skips to that record once and then calls
// read_list() for each list, in the same order.
int write_lists(WqStream& s, const Vector<String>& a, const Vector<String>* b) {
    s.encode();
    // route() takes an object it may change, since the same call serves both directions; the copy
    // keeps the const argument usable.
    Vector<String> first = a;
    if (!s.route(first)) return 0;
    if (b) {
        Vector<String> second = *b;
        if (!s.route(second)) return 0;
    }
    return s.endofrecord(true) ? 1 : 0;
}

int read_list(WqStream& s, Vector<String>& out) {
    s.decode();
    // Decodes into a local list, so `out` changes only when the whole list has been accepted.
    Vector<String> got;
    if (!s.route(got)) return 0;
    if (got.size() > kMaxNames) return 0;
    // One empty name refuses the whole list, as the names go on to open, rename and unlink.
    for (int i = 0; i < got.size(); ++i)
        if (got[i].empty()) return 0;
    out = got;
    return 1;
}

// The text is written for kAckFailed alone, and read_ack() and receiveAck() expect one for that
// value alone. Changing one end without the other would break the reading of the message.
int write_ack(WqStream& s, int value, const String& text) {
    s.encode();
    if (!s.route(value)) return 0;
    if (value == kAckFailed) {
        String t = text;
        if (!s.route(t)) return 0;
    }
    return s.endofrecord(true) ? 1 : 0;
}

int read_ack(WqStream& s, int& value, String& text) {
    // The acknowledgement begins a new record, hence the skip; the text after it is in that
    // record, so read_text() does not skip.
    if (!read_flag(s, value, true)) return 0;
    if (value == kAckFailed) return read_text(s, text);
    return 1;
}

int write_job(WqStream& s, Job& job) {
    s.encode();
    // The stamp is set before the job is coded and read_job() sets the same one. Both ends must
    // agree on it, or the job would be written under one route and read under another.
    StreamRoute stamp(s, kJobRoute);
    return job.route(s) && s.endofrecord(true) ? 1 : 0;
}

Job* read_job(WqStream& s) {
    s.decode();
    if (!s.skiprecord()) return nullptr;
    StreamRoute stamp(s, kJobRoute);
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return nullptr;
    auto* j = dynamic_cast<Job*>(e);
    if (!j) {
        release(e);
        return nullptr;
    }
    // Takes a reference for the caller, who receives a job that is already held and has to release
    // it.
    j->get_ref("wq::proxy::read_job");
    return j;
}

// ---- the user stage -----------------------------------------------------

void remove_temporary_file() {
    // An empty name means that nothing is in progress, so repeated calls do no harm. It does no
    // more than call unlink and store a byte, which a signal handler may do.
    if (g_temporary[0]) {
        ::unlink(g_temporary);
        g_temporary[0] = '\0';
    }
}

namespace {

// The state of one user stage: the streams, the program name for messages, the text for the
// acknowledgement and the state of the pipe. `me` refers into the Stage, which must outlive this
// object.
struct Run {
    Stage& st;
    WqStream& in;
    WqStream& out;
    const String& me;
    String message;
    // Becomes false when a write fails or a transfer breaks off. From then on flag() writes
    // nothing, and run_user_stage() leaves out the acknowledgement, because the stream may stand
    // in the middle of a frame.
    bool healthy = true;

    explicit Run(Stage& s) : st(s), in(*s.in), out(*s.out), me(s.options.program) {}

    int flag(int v) {
        // Once the pipe has failed, this returns 0 without another attempt to write.
        const int ok = healthy && write_flag(out, v);
        healthy = healthy && ok;
        return ok;
    }

    // -p: the job command file into a private directory, parsed as this
    // user; the parse result (1 parsed and sent, 2 parse failed, 3 step
    // count, 0 a pipe failed).
    int parse() {
        String dirTemplate = st.tempRoot + "/wqjcf.XXXXXX";
        // mkdtemp and mkstemp replace the X characters in place, so each template goes into a
        // writable buffer that includes its end byte. The real name is read from the buffer
        // afterwards.
        std::vector<char> dir(dirTemplate.c_str(), dirTemplate.c_str() + dirTemplate.length() + 1);
        if (!::mkdtemp(dir.data())) {
            dprintfx(D_ALWAYS, "%s: Cannot make a private directory under %s, errno = %d (%s).\n", me.c_str(),
                     st.tempRoot.c_str(), errno, errno_text(errno).c_str());
            flag(0);
            return 0;
        }
        const String dirName(dir.data());
        String fileTemplate = dirName + "/job.XXXXXX";
        std::vector<char> file(fileTemplate.c_str(), fileTemplate.c_str() + fileTemplate.length() + 1);
        const int fd = ::mkstemp(file.data());
        const String fileName(file.data());
        // Used on each way out after the directory exists. The file goes first, since rmdir
        // removes an empty directory only.
        auto cleanup = [&] {
            ::unlink(fileName.c_str());
            ::rmdir(dirName.c_str());
        };
        if (fd < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot create a temporary file in %s, errno = %d (%s).\n", me.c_str(),
                     dirName.c_str(), errno, errno_text(errno).c_str());
            cleanup();
            flag(0);
            return 0;
        }
        dprintfx(D_FULLDEBUG, "%s: Writing ready to receive flag %d to Schedd.\n", me.c_str(), 1);
        FileDesc fdesc(fd);
        // The daemon waits for this flag before it sends the file, so the file must exist by now.
        // The failures above send 0 instead, and the daemon then sends nothing.
        if (!flag(1)) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", me.c_str(),
                     fileName.c_str());
            cleanup();
            return 0;
        }
        in.decode();
        // -1 marks a missing record, so both a failed skip and a failed receive end in the test of
        // `got` below.
        long long got = in.skiprecord() ? 0 : -1;
        if (got == 0) {
            NetFile nf(fileName, &fdesc);
            nf.setMaxSize(static_cast<long long>(kJcfMaxFileSize));
            got = nf.receive(in);
        }
        fdesc.close();
        if (got < 0) {
            dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", me.c_str(), fileName.c_str(), errno);
            cleanup();
            // An unknown part of the file may still be in the pipe, so neither a flag nor an
            // acknowledgement can follow in a known place.
            healthy = false;
            return 0;
        }
        Job* job = nullptr;
        String messages;
        // Without a parser the result is -1, which counts as a failed parse. The messages are kept
        // apart from the result and are passed on after a successful parse too.
        int rc = st.parse ? st.parse(fileName, st.options, &job, messages) : -1;
        // The parser has finished with the copy, so file and directory go before anything more is
        // sent, and no later failure can leave them behind.
        cleanup();
        if (!messages.empty()) {
            // The parser's words go to the daemon on standard error.
            (void)!::write(STDERR_FILENO, messages.c_str(), static_cast<size_t>(messages.length()));
        }
        int result = kParsed;
        // A return code of 0 without a job also counts as a failure; this test must come before
        // stepCount(), which needs a job.
        if (rc != 0 || !job) {
            dprintfx(D_ALWAYS, "(VEVEZO) parseUsersJCF: Error occurred during the parsing of the job.\n");
            result = kParseFailed;
        } else if (job->stepCount() != st.options.steps) {
            dprintfx(D_ALWAYS,
                     "(VEVEZO) parseUsersJCF: The step count %d of the new job object does not match the original "
                     "step count %d\n",
                     job->stepCount(), st.options.steps);
            result = kStepCountDiffers;
        }
        // The result goes ahead of the job, since getJob() reads a job only after kParsed. The
        // other results are complete with the flag alone.
        if (!flag(result)) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for job object.\n", me.c_str());
            if (job) job->rel_ref("wq::proxy::parse");
            return 0;
        }
        int sent = 1;
        if (result == kParsed) {
            sent = healthy && write_job(out, *job);
            healthy = healthy && sent;
        }
        // The parser's reference is given back on each path, also for a job that was not sent
        // because its step count differs.
        if (job) job->rel_ref("wq::proxy::parse");
        if (result == kParsed) return sent ? kParsed : 0;
        return result;
    }

    // -r: each file of `names` in turn, until one cannot be sent.
    int send(const Vector<String>& names) {
        // For each file a flag goes out first, 1 or 0, and after a 1 the frame follows at once
        // without waiting for an answer. relayFilesOut() relies on this order.
        for (int i = 0; i < names.size(); ++i) {
            const String& name = names[i];
            std::unique_ptr<FileDesc> fd(FileDesc::open(name.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) {
                // errno is saved before the formatting and writing that follow could change it.
                const int e = errno;
                message += String::format("%s is unable to open input file %s, errno = %d (%s).\n", me.c_str(),
                                          name.c_str(), e, errno_text(e).c_str());
                // The 0 tells the daemon that no frame follows. The reason is in `message` and
                // goes out with the acknowledgement, as kAckFailed is the value that carries a
                // text.
                flag(0);
                return kAckFailed;
            }
            if (!flag(1)) {
                dprintfx(D_ALWAYS, "%s: Unable to send ready to send flag to Schedd for file %s.\n", me.c_str(),
                         name.c_str());
                return kAckFailed;
            }
            NetFile nf(name, fd.get());
            if (nf.send(out, true) < 0) {
                const int e = errno;
                // Part of the frame may be in the pipe, so no acknowledgement is sent after it.
                // The message then reaches the log alone.
                healthy = false;
                message += String::format("%s cannot send file %s, errno = %d (%s).\n", me.c_str(), name.c_str(), e,
                                          errno_text(e).c_str());
                return kAckTransfer;
            }
        }
        return kAckDone;
    }

    // -w: each file into a temporary file beside its destination, then
    // renamed there.
    int receive(const Vector<String>& names) {
        for (int i = 0; i < names.size(); ++i) {
            const String& dest = names[i];
            // The temporary file lies in the destination's own directory because rename cannot
            // cross file systems. The destination keeps its old content until the complete file
            // takes its place.
            String tmpl = dir_of(dest) + "/.wquserproxy.XXXXXX";
            std::vector<char> buf(tmpl.c_str(), tmpl.c_str() + tmpl.length() + 1);
            const int fd = ::mkstemp(buf.data());
            const String tmp(buf.data());
            if (fd < 0) {
                const int e = errno;
                message += String::format("%s is unable to open output file %s (temporary for %s), errno = %d (%s).\n",
                                          me.c_str(), tmp.c_str(), dest.c_str(), e, errno_text(e).c_str());
                flag(0);
                return kAckFailed;
            }
            // Recorded before any waiting on the pipe, so that an exit during the transfer can
            // still remove the file.
            set_temporary(tmp);
            FileDesc fdesc(fd);
            if (!flag(1)) {
                fdesc.close();
                remove_temporary_file();
                return kAckFailed;
            }
            in.decode();
            NetFile nf(tmp, &fdesc);
            // The file's record comes after the ready flag. A record that cannot be reached is
            // handled like a failed receive.
            const long long got = in.skiprecord() ? nf.receive(in) : -1;
            if (got < 0) {
                const int e = errno;
                fdesc.close();
                remove_temporary_file();
                healthy = false;
                message += String::format("%s cannot receive file %s, errno = %d (%s).\n", me.c_str(), dest.c_str(), e,
                                          errno_text(e).c_str());
                return kAckTransfer;
            }
            ::fchmod(fdesc.fd(), static_cast<mode_t>(nf.remoteMode() & 0777));
            fdesc.close();
            // The transfer was complete, so a failed rename leaves the pipe usable and returns
            // kAckFailed, whose text the daemon reads. Files renamed earlier in the list stay in
            // place.
            if (::rename(tmp.c_str(), dest.c_str()) != 0) {
                message += String::format("%s cannot rename %s to %s. errno = %d.\n", me.c_str(), tmp.c_str(),
                                          dest.c_str(), errno);
                remove_temporary_file();
                return kAckFailed;
            }
            // Follows the rename: cleared any earlier, an exit in between would leave the
            // temporary file behind.
            clear_temporary();
        }
        return kAckDone;
    }

    // One pair of -rw; false with the reason in `message`.
    bool copy_one(const String& src, const String& dest) {
        struct stat st {};
        const mode_t mode = ::stat(src.c_str(), &st) == 0 ? (st.st_mode & 06777) : 06777;
        const int in_fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        if (in_fd < 0) {
            const int e = errno;
            message += String::format("%s is unable to open input file %s, errno = %d (%s).\n", me.c_str(), src.c_str(),
                                      e, errno_text(e).c_str());
            return false;
        }
        String tmpl = dir_of(dest) + "/.wquserproxy.XXXXXX";
        std::vector<char> buf(tmpl.c_str(), tmpl.c_str() + tmpl.length() + 1);
        const int out_fd = ::mkstemp(buf.data());
        const String tmp(buf.data());
        if (out_fd < 0) {
            const int e = errno;
            message += String::format("%s is unable to open output file %s (temporary for %s), errno = %d (%s).\n",
                                      me.c_str(), tmp.c_str(), dest.c_str(), e, errno_text(e).c_str());
            ::close(in_fd);
            return false;
        }
        bool ok = true;
        char block[4096];
        for (;;) {
            const ssize_t n = ::read(in_fd, block, sizeof block);
            if (n == 0) break;
            if (n < 0) {
                // A read interrupted by a signal has lost nothing and is repeated; other errors
                // end the copy.
                if (errno == EINTR) continue;
                const int e = errno;
                message += String::format("%s encountered an error trying to read file %s, rc = %d, errno = %d (%s).\n",
                                          me.c_str(), src.c_str(), static_cast<int>(n), e, errno_text(e).c_str());
                ok = false;
                break;
            }
            const ssize_t w = ::write(out_fd, block, static_cast<size_t>(n));
            // A write that takes fewer bytes than asked, for example on a full disk, is treated as
            // a failure, so a shortened copy is not renamed into place.
            if (w != n) {
                const int e = errno;
                message += String::format(
                    "%s encountered an error trying to write file %s (temporary for %s), rc = %d, errno = %d (%s).\n",
                    me.c_str(), tmp.c_str(), dest.c_str(), static_cast<int>(w), e, errno_text(e).c_str());
                ok = false;
                break;
            }
        }
        if (ok && ::fchmod(out_fd, mode) != 0) ok = false;
        ::close(in_fd);
        ::close(out_fd);
        // Reached only after the mode has been set, because mkstemp makes the file with mode 0600
        // and the destination should not appear with that.
        if (ok && ::rename(tmp.c_str(), dest.c_str()) != 0) {
            message += String::format("%s cannot rename %s to %s. errno = %d.\n", me.c_str(), tmp.c_str(), dest.c_str(),
                                      errno);
            ok = false;
        }
        // Each failure after the temporary file was made comes through here, so an unfinished copy
        // is not left beside the destination.
        if (!ok) ::unlink(tmp.c_str());
        return ok;
    }

    int copy(const Vector<String>& sources, const Vector<String>& dests) {
        // The lists are matched by index, so with different lengths nothing is copied. The text
        // gives both counts.
        if (sources.size() != dests.size()) {
            message =
                String::format("The number of source files %d, does not match the number of destination files %d.\n",
                               sources.size(), dests.size());
            return kAckFailed;
        }
        int lastFailed = -1;
        for (int i = 0; i < sources.size(); ++i) {
            // A file copied onto itself needs no work and counts as done.
            if (sources[i] == dests[i]) continue;
            if (!copy_one(sources[i], dests[i])) lastFailed = i;
        }
        if (lastFailed < 0) return kAckDone;
        // Pairs that name the same file are passed over here as well: their destination is the
        // source, and removing it would destroy the user's file.
        for (int i = 0; i <= lastFailed; ++i)
            if (sources[i] != dests[i]) ::unlink(dests[i].c_str());
        return kAckFailed;
    }

    // Goes on after a failure, so one missing file does not keep the others from being removed.
    // The message gathers a line for each failed name, and a single failure makes the result
    // kAckFailed.
    int remove(const Vector<String>& names) {
        int result = kAckDone;
        for (int i = 0; i < names.size(); ++i) {
            if (::unlink(names[i].c_str()) != 0) {
                const int e = errno;
                message += String::format("Unlink of file %s failed, errno=%d [%s].\n", names[i].c_str(), e,
                                          errno_text(e).c_str());
                result = kAckFailed;
            }
        }
        return result;
    }
};

}  // namespace

// Controls the proxy's half of the conversation: a ready flag, the parse if asked for, the lists
// of names, one file operation and the acknowledgement. The return value is the exit status; the
// daemon learns the outcome from the acknowledgement.
int run_user_stage(Stage& st) {
    if (!st.in || !st.out) return kExitNotReady;
    Run r(st);
    const Options& o = st.options;
    // Nothing of a user's runs as root, whatever started it.
    if (::getuid() == 0 || ::geteuid() == 0) {
        // Flag 0 with a text in the same record is what giveIdentity() reads as the proxy being
        // unable to continue. Either id being 0 is enough to refuse.
        write_flag_text(*st.out, 0, String::format("%s: refuses to act for a user as root.\n", r.me.c_str()));
        return kExitRootStage;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) %s: Writing ready flag to Schedd.\n", r.me.c_str());
    if (!write_flag(*st.out, 1)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready-to-read flag to Schedd.\n", r.me.c_str());
        return kExitNotReady;
    }
    int status = kExitOk;
    int ack = kAckDone;
    bool lists = true;
    if (o.flags & kParse) {
        const int parsed = r.parse();
        if (parsed <= 0) dprintfx(D_FULLDEBUG, "(VEVEZO) %s: parseUsersJCF failed.\n", r.me.c_str());
        // After a parse with no files to follow, a job that was sent gives status 1 and a
        // differing step count 0; other results are passed through unchanged.
        status = parsed == kParsed ? 1 : (parsed == kStepCountDiffers ? 0 : parsed);
        // Files follow the job only after a parse that went back.
        lists = parsed == kParsed && (o.flags & kWrite);
        if (!lists) {
            if (r.healthy) write_ack(*st.out, kAckDone, String());
            return status;
        }
        // The parse went well and files follow, so its status of 1 is replaced; the operations
        // below run only while the status is kExitOk.
        status = kExitOk;
    }
    Vector<String> readList, writeList, deleteList;
    const bool wantRead = (o.flags & kRead) != 0;
    const bool wantWrite = (o.flags & kWrite) != 0;
    const bool wantDelete = (o.flags & kDelete) != 0;
    if (wantRead || wantWrite || wantDelete) {
        st.in->decode();
        // One skip serves all the lists, as the daemon writes them into a single record. They must
        // be read in the order read, write, delete: for -rw the sources come first and the
        // destinations second.
        bool ok = st.in->skiprecord() != 0;
        if (ok && wantRead) ok = read_list(*st.in, readList);
        if (ok && wantWrite) ok = read_list(*st.in, writeList);
        if (ok && wantDelete) ok = read_list(*st.in, deleteList);
        // The operation is then not run, but the acknowledgement is still sent, so the daemon gets
        // the reason as text.
        if (!ok) {
            r.message = String::format("%s is unable to read vector of filenames from Schedd.\n", r.me.c_str());
            dprintfx(D_FULLDEBUG, "(VEVEZO) %s: %s", r.me.c_str(), r.message.c_str());
            ack = kAckFailed;
            status = kExitLists;
        }
    }
    if (status == kExitOk) {
        // With both flags the files are copied locally as the user and none of their content
        // passes through the pipe.
        if (wantRead && wantWrite && !(o.flags & kParse)) {
            ack = r.copy(readList, writeList);
            if (ack != kAckDone) status = kExitCopy;
        } else if (wantRead) {
            ack = r.send(readList);
            if (ack != kAckDone) status = kExitSend;
        } else if (wantWrite) {
            ack = r.receive(writeList);
            if (ack != kAckDone) status = kExitReceive;
        } else if (wantDelete) {
            ack = r.remove(deleteList);
            if (ack != kAckDone) status = kExitDelete;
        }
    }
    dprintfx(D_FULLDEBUG, "Sending acknowledgement(%d).\n", ack);
    if (ack != kAckDone && !r.message.empty()) dprintfx(D_ALWAYS, "%s", r.message.c_str());
    // The test of `healthy` comes first and keeps write_ack() off a pipe that may hold part of a
    // frame. The status is returned either way.
    if (!r.healthy || !write_ack(*st.out, ack, r.message))
        dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", r.me.c_str());
    return status;
}

// ---- the schedule daemon's side -----------------------------------------

int DaemonSide::giveIdentity(Credential& owner, String& error) {
    // Has to come before the other methods of this side, as the proxy needs the identity before it
    // can act for the user.
    if (!write_credential(to_, owner)) {
        error = String::format("Schedd on %s is unable to write user %s credential to wquserproxy child process.\n",
                               host_.c_str(), owner.uname().c_str());
        return -2;
    }
    int ready = 0;
    if (!read_flag(from_, ready, false)) {
        error = String::format("Schedd on %s is unable to read ready flag from wquserproxy child process.\n",
                               host_.c_str());
        return -2;
    }
    if (ready == 0) {
        // The reason is in the flag's own record. When it cannot be read, a replacement text is
        // used, so `error` is not left empty.
        String text;
        if (!read_text(from_, text))
            text = String::format("Schedd on %s is unable to read error message from wquserproxy child process.\n",
                                  host_.c_str());
        error = String::format("The wquserproxy child process is unable to continue on %s. ", host_.c_str()) + text;
        return -2;
    }
    return 0;
}

int DaemonSide::sendJobCommandFile(const String& path, String& error) {
    const String failed = String::format("Schedd on %s is unable to start the wquserproxy process.\n", host_.c_str());
    // The file is opened before the ready flag is read, so an unreadable file is reported without
    // waiting for the proxy.
    std::unique_ptr<FileDesc> fd(FileDesc::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = failed;
        return -1;
    }
    int ready = 0;
    // A flag that cannot be read and a flag of 0 have the same effect: the file is not sent, and
    // the caller gets the general start error.
    if (!read_flag(from_, ready, true) || ready == 0) {
        dprintfx(D_FULLDEBUG,
                 "(VEVEZO) DaemonSide::sendJobCommandFile: Error occured reading the ready flag from wquserproxy. "
                 "Received ready = %d\n",
                 ready);
        error = failed;
        return -1;
    }
    to_.encode();
    NetFile nf(path, fd.get());
    if (nf.send(to_, true) < 0) {
        error = String::format("Schedd on %s encountered the following error attempting to transmit file %s:\n",
                               host_.c_str(), path.c_str()) +
                errno_text(errno) + "\n";
        return -1;
    }
    return 0;
}

int DaemonSide::getJob(Job*& job, String& error) {
    // Cleared first, so the caller holds a job only when 0 is returned; read_job() has then taken
    // a reference that the caller must release.
    job = nullptr;
    const String parseError =
        String::format("Schedd on %s encountered an error during remote job submission parsing.\n", host_.c_str());
    int result = 0;
    if (!read_flag(from_, result, true)) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO) DaemonSide::getJob: Error occurred reading ready flag from wquserproxy process.\n");
        error = parseError;
        return -1;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) DaemonSide::getJob: Received ready = %d\n", result);
    if (result == kParseFailed) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO) DaemonSide::getJob: wquserproxy process returned ready flag %d indicating an error "
                 "occurred during parse.\n",
                 result);
        error = String();  // the parser's messages, which the caller collects
        return -1;
    }
    // Catches the remaining results too. A 0, sent when the proxy could not make its temporary
    // file, also ends here and is logged with the step-count wording.
    if (result != kParsed) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO) DaemonSide::getJob: wquserproxy process returned ready flag %d indicating the step counts "
                 "do not match between reparsed job object and submitting cluster's job object.\n",
                 result);
        error = parseError;
        return -1;
    }
    job = read_job(from_);
    if (!job) {
        error = parseError;
        return -1;
    }
    return 0;
}

// `b` may be null for an operation with one list. For a copy, `a` holds the sources and `b` the
// destinations, in the order the proxy reads them.
int DaemonSide::sendLists(const Vector<String>& a, const Vector<String>* b, String& error) {
    if (!write_lists(to_, a, b)) {
        error = String::format("Schedd on %s is unable to write lists of file names to wquserproxy child process.\n",
                               host_.c_str());
        return -2;
    }
    return 0;
}

int DaemonSide::receiveAck(const char* verb, String& error) {
    int value = 0;
    String text;
    if (!read_flag(from_, value, true)) {
        error = String::format("Schedd on %s is unable to read acknowledgement from wquserproxy child process.\n",
                               host_.c_str());
        return -2;
    }
    if (value == kAckFailed) {
        // The text is present for this value only; trying to read it after any other value would
        // run past the end of the record.
        if (!read_text(from_, text))
            text = String::format("Schedd on %s is unable to read error message from wquserproxy child process.\n",
                                  host_.c_str());
        error = String::format("The wquserproxy child process of Schedd on %s was not able to %s all files.\n",
                               host_.c_str(), verb ? verb : "copy") +
                text;
        return -2;
    }
    // Completes the three results: -1 for a broken transfer, -2 above for an unreadable or failed
    // acknowledgement, and 0 for the rest.
    return value == kAckTransfer ? -1 : 0;
}

// Works through the files in step with the proxy's send(): the proxy's flag, the same flag to the
// peer, the peer's answer, then the frame. All sides keep the same count of files, so a step left
// out would shift the ones after it.
int DaemonSide::relayFilesOut(WqStream& tx, const Vector<String>& names, String& error) {
    if (sendLists(names, nullptr, error) != 0) return -2;
    int result = 0;
    bool broken = false;      // a stream failed
    bool unfinished = false;  // the proxy still sends a file nobody reads
    for (int i = 0; i < names.size() && result == 0; ++i) {
        const String& name = names[i];
        int ready = 0;
        if (!read_flag(from_, ready, true)) {
            error = String::format(
                "Schedd on %s is unable to read ready to send flag from wquserproxy child process for file %s.\n",
                host_.c_str(), name.c_str());
            // The flag is forced to 0, so that the peer is still told below that no file comes
            // instead of being left waiting for it.
            broken = true;
            ready = 0;
        }
        // The 0 is passed to the peer before the loop ends. `error` can still be empty here; the
        // proxy's own reason arrives with the acknowledgement.
        if (ready == 0) result = -2;
        if (!write_flag(tx, ready)) {
            error = String::format("Schedd on %s is unable transmit ready status on transaction stream for file %s.\n",
                                   host_.c_str(), name.c_str());
            broken = true;
            result = -2;
        }
        if (result != 0) break;
        int theirs = 0;
        if (!read_flag(tx, theirs, true)) {
            error = String::format("Schedd on %s is unable to read ready flag from transaction stream for file %s.\n",
                                   host_.c_str(), name.c_str());
            broken = true;
            result = -2;
            break;
        }
        if (theirs == 0) {
            // The proxy has begun to send this file already.
            unfinished = true;
            result = -1;
            break;
        }
        from_.decode();
        if (!from_.skiprecord()) {
            error =
                String::format("Schedd on %s is unable to read files over pipe from wquserproxy process for file %s.\n",
                               host_.c_str(), name.c_str());
            broken = true;
            result = -2;
            break;
        }
        String why;
        // The frame is copied in pieces and not stored. A result of -2 may leave part of it on
        // `tx`, so the stream counts as broken; -1 means that a stop was passed on whole.
        const int rc = PipedNetFile::relay(from_, tx, NetFile::kDefaultMaxSize, &why);
        if (rc != 0) {
            error = String::format("Schedd on %s encountered the following error attempting to transmit file %s:\n",
                                   host_.c_str(), name.c_str()) +
                    why + "\n";
            result = rc;
            broken = broken || rc == -2;
            break;
        }
    }
    // After a failed stream or an unread file, the next record need not be the acknowledgement, so
    // none is looked for.
    if (broken || unfinished) return result;
    String ackError;
    const int ack = receiveAck("copy", ackError);
    // The lower value is the worse one and wins along with its text. With a result of 0, an
    // acknowledgement of -2 replaces it. When the proxy could not open a file both are -2, and the
    // second branch takes the proxy's text because `error` is empty.
    if (ack < result) {
        result = ack;
        error = ackError;
    } else if (result == -2 && error.empty()) {
        error = ackError;
    }
    return result;
}

// The opposite direction, in step with the proxy's receive(): the peer's flag says whether it has
// the file, the proxy's flag whether it can take it, and the peer sends its frame after seeing the
// latter.
int DaemonSide::relayFilesIn(WqStream& tx, const Vector<String>& names, String& error) {
    if (sendLists(names, nullptr, error) != 0) return -2;
    int result = 0;
    bool broken = false;
    for (int i = 0; i < names.size() && result == 0; ++i) {
        const String& name = names[i];
        int theirs = 0;
        if (!read_flag(tx, theirs, true)) {
            error = String::format("Schedd on %s is unable to read ready flag from transaction stream for file %s.\n",
                                   host_.c_str(), name.c_str());
            broken = true;
            result = -2;
            break;
        }
        if (theirs == 0) {
            result = -1;
            break;
        }
        int mine = 0;
        if (!read_flag(from_, mine, true)) {
            error = String::format(
                "Schedd on %s is unable to read ready to receive flag from wquserproxy child process for file %s.\n",
                host_.c_str(), name.c_str());
            broken = true;
            // As in the other direction, a flag that cannot be read is passed on as 0, so the peer
            // does not send a file that nobody would take.
            mine = 0;
        }
        // The proxy's refusal is recorded first and then sent on; the test below ends the loop
        // after the peer has been told.
        if (mine < 1) result = -2;
        if (!write_flag(tx, mine)) {
            error =
                String::format("Schedd on %s is unable to transmit ready status on transaction stream for file %s.\n",
                               host_.c_str(), name.c_str());
            broken = true;
            result = -2;
        }
        if (result < 0) break;
        tx.decode();
        if (!tx.skiprecord()) {
            error = String::format(
                "Schedd on %s is unable to forward file %s from transaction stream to wquserproxy process.\n",
                host_.c_str(), name.c_str());
            broken = true;
            result = -2;
            break;
        }
        String why;
        // The frame goes from the connection into the proxy's pipe, and the proxy stores it under
        // the user's identity.
        const int rc = PipedNetFile::relay(tx, to_, NetFile::kDefaultMaxSize, &why);
        if (rc != 0) {
            error = String::format("Schedd on %s encountered the following error attempting to transmit file %s:\n",
                                   host_.c_str(), name.c_str()) +
                    why + "\n";
            result = rc;
            broken = broken || rc == -2;
            break;
        }
    }
    // When a stream has failed, the error already set describes it, and an attempt to read the
    // acknowledgement could only replace that with a less exact text.
    if (broken) return result;
    String ackError;
    const int ack = receiveAck("copy", ackError);
    // Joins the two results by the same rule as relayFilesOut(): the lower value wins, and at -2
    // an empty `error` is filled from the acknowledgement.
    if (ack < result) {
        result = ack;
        error = ackError;
    } else if (result == -2 && error.empty()) {
        error = ackError;
    }
    return result;
}

}  // namespace wq::proxy
