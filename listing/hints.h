// What a user may not have meant, said on standard error; the listing is the same either way.
#pragma once

#include <string>
#include <vector>

namespace filecsv {

// Says what became of the arguments after the pattern (ARGUMENTS, the program's name left out): a
// pattern the shell expanded (it and every argument after it name entries) is to be quoted, and a
// pattern for those names is shown;
// otherwise the arguments ignored are named. With no argument at all, where a person reads standard
// error, says how to give one.
void warn_about_arguments(const std::vector<std::string>& arguments);

// Where PATTERN matched nothing and looks like a mistake, says what was likely meant, as a pattern
// that lists something or why none can: an empty pattern, no options, cmd.exe passes single quotes
// on, wildcards match in the last part only, a directory names no entry (or is none), brackets and
// braces match themselves; and, where its directory was OPENED, that a name given in full names
// nothing.
void hint_where_nothing_matched(const std::string& pattern, bool opened);

}  // namespace filecsv
