// Build tool: writes the gencat source of a message list (an X-macro file
// of WQ_MSG(set, number, "text") lines, named by WQ_MSG_DEF at compile time).
// The C compiler has already decoded the texts' escapes; here they are
// written again in gencat's quoting. Fails on a repeated (set, number).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Turns the compiled-in message table into catalogue source: main copies the table, sorts it by
// set and number and checks it, and opens the output only after that, so a bad list leaves an
// existing output file as it was. Each entry then becomes one line, its text passed through
// writeQuoted. The exit status is 2 for wrong usage, 1 for a bad list or a failed open or close,
// and 0 otherwise.
struct Entry {
    int set;
    int number;
    const char* text;
};

const Entry kEntries[] = {
#define WQ_MSG(set, number, text) {set, number, text},
#include WQ_MSG_DEF
#undef WQ_MSG
};

// Bytes are read as unsigned so that one of 0x80 or more does not turn negative and pass for a
// control byte: it is written unchanged, while 0x1b becomes \033.
void writeQuoted(FILE* out, const char* s) {
    std::fputc('"', out);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        switch (*p) {
            case '\\':
                std::fputs("\\\\", out);
                break;
            case '"':
                std::fputs("\\\"", out);
                break;
            case '\n':
                std::fputs("\\n", out);
                break;
            case '\t':
                std::fputs("\\t", out);
                break;
            default:
                if (*p < 0x20 || *p == 0x7f)
                    std::fprintf(out, "\\%03o", *p);
                else
                    std::fputc(*p, out);
        }
    }
    std::fputc('"', out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output.msg\n", argv[0]);
        return 2;
    }
    std::vector<Entry> entries(std::begin(kEntries), std::end(kEntries));
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.set < b.set || (a.set == b.set && a.number < b.number);
    });
    // After the sort equal pairs are neighbours, so comparing each entry with the one before it
    // finds every repeat.
    for (size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].set == entries[i - 1].set && entries[i].number == entries[i - 1].number) {
            std::fprintf(stderr, "%s: message set %d, number %d is listed twice\n", WQ_MSG_DEF, entries[i].set,
                         entries[i].number);
            return 1;
        }
    }
    for (const Entry& e : entries) {
        if (e.set < 1 || e.number < 1) {
            std::fprintf(stderr, "%s: set and number must be positive (set %d, number %d)\n", WQ_MSG_DEF, e.set,
                         e.number);
            return 1;
        }
    }
    FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "$ Generated from %s; edit that file, not this one.\n$quote \"\n", WQ_MSG_DEF);
    // No entry has set 0, since the check above refuses it, so the first entry always writes its
    // $set line.
    int set = 0;
    for (const Entry& e : entries) {
        if (e.set != set) {
            set = e.set;
            std::fprintf(out, "$set %d\n", set);
        }
        std::fprintf(out, "%d ", e.number);
        writeQuoted(out, e.text);
        std::fputc('\n', out);
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
