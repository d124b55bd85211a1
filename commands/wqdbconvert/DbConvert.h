// The spool conversion's pieces that need no spool: the rewrite of the
// operating-system tests of an expression, and the renaming of a store's
// file pair.
#pragma once

#include <string>

namespace wqdb {

// Replaces the quoted value of every test of OpSys (with !=, <, <=, >, >=,
// ==, =< or =>) by `value` (which brings its own quotes). The number of
// replacements.
int convert_opsys(std::string& expression, const std::string& value);

// Renames from.dir to to.dir and from.pag to to.pag; when the second
// rename fails the first is undone. 0, or -1 with errno set (from the
// failed rename) and `failed` naming the file.
int rename_pair(const std::string& from, const std::string& to, std::string* failed = nullptr);

}  // namespace wqdb
