// The message catalogue: the texts of catalogued messages by set and number,
// read from "waveq.cat" when one is found, else the texts compiled into the
// library from libwqapi/log/messages.def.
//
// Where the catalogue is looked for, in this order:
//  1. the environment variable WAVEQ_CATALOG, the full path of a .cat file
//     (ignored in set-user-id and other secure-execution processes);
//  2. catopen(name) with its usual search, which honours NLSPATH;
//  3. the installed copy, WQ_CATALOG_DIR "/" name.
// A catalogue that cannot be opened is not an error: every message then
// prints its default text.
#pragma once

#include <nl_types.h>

#include "base/String.h"

class Catalog {
public:
    // WAVEQ_CATALOG names the catalogue file that overrides the search.
    static constexpr const char* kEnvVar = "WAVEQ_CATALOG";

    // Opens the catalogue `name` (for example "waveq.cat"); `flag` is
    // catopen's: 0 takes the language from LANG, NL_CAT_LOCALE from
    // LC_MESSAGES. Returns null when no catalogue was found.
    static Catalog* open(const char* name, int flag);
    // Opens exactly this file (no search); null when it cannot be opened.
    static Catalog* openFile(const char* path);

    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    nl_catd descriptor() const { return catd_; }
    // The file that was opened, or the name given to catopen when it found
    // the catalogue through its own search.
    const char* path() const { return path_.c_str(); }

    // The catalogue's text of (set, number), or null when it has none.
    const char* lookup(int set, int number) const;

    // The compiled-in default text of (set, number), or null.
    static const char* builtin(int set, int number);
    // Number of compiled-in entries and the i-th one, in (set, number) order.
    static int builtinCount();
    static bool builtinEntry(int i, int* set, int* number, const char** text);

    // The text to format for (set, number): the catalogue's entry when `cat`
    // has one that takes the same arguments as the reference text; else the
    // reference. The reference is `fmt` when given, else the compiled-in
    // default. Returns null only when there is neither a reference nor a
    // catalogue text that takes no arguments.
    static const char* choose(const Catalog* cat, int set, int number, const char* fmt);

private:
    Catalog(nl_catd catd, const char* path) : catd_(catd), path_(path) {}

    nl_catd catd_;
    String path_;
};

// True when the printf format `text` may be used in place of `reference`
// with the arguments made for `reference`: every argument `text` converts
// exists in `reference` with the same type, the arguments it uses leave no
// gap, it writes nothing through %n, it does not mix numbered ("%2$s") with
// unnumbered conversions, and every conversion is well formed.
bool wq_format_compatible(const char* text, const char* reference);
