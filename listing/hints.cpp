#include "listing/hints.h"

#include <algorithm>

#include "listing/output.h"
#include "platform/platform.h"
#include "platform/wildcard.h"

namespace filecsv {

namespace {

// The pattern's directory part, without the separator after it.
std::string_view directory_part(std::string_view pattern) {
  const std::size_t end = directory_end(pattern);
  return end == 0 ? std::string_view() : pattern.substr(0, end - 1);
}

// How a pattern is quoted so that the shell leaves it alone.
std::string quoted(const std::string& pattern) {
  return single_quotes_reach_the_program() ? "\"" + pattern + "\"" : "'" + pattern + "'";
}

}  // namespace

void warn_about_arguments(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    if (standard_error_is_terminal()) say("no pattern given; usage: filecsv " + quoted("PATTERN"));
    return;
  }
  if (arguments.size() == 1) return;
  const std::string& pattern = arguments[0];
  const auto ignored = arguments.size() - 1;
  // A shell expands an unquoted pattern into the names it matches before filecsv starts.
  const bool expanded = !has_wildcards(pattern) && entry_exists(pattern) &&
                        std::all_of(arguments.begin() + 1, arguments.end(), entry_exists);
  if (expanded) {
    say(std::to_string(ignored) + (ignored == 1 ? " argument" : " arguments") +
        " after the pattern '" + pattern + "' " + (ignored == 1 ? "was" : "were") +
        " ignored; quote the pattern: filecsv " + quoted("*.txt"));
    return;
  }
  std::string names;
  for (auto argument = arguments.begin() + 1; argument != arguments.end(); ++argument)
    names += (names.empty() ? "'" : " '") + *argument + "'";
  say("ignored " + names + ": the pattern is the one argument");
}

void hint_where_nothing_matched(const std::string& pattern, bool opened) {
  const std::string what = "'" + pattern + "' matches nothing: ";
  const std::size_t last = directory_end(pattern);
  if (pattern.empty()) {
    say(what + "the pattern is empty; for every entry here, write filecsv " + quoted("*"));
  } else if (pattern.starts_with('-')) {
    say(what + "there are no options, the one argument is a pattern, as in filecsv " +
        quoted("*.txt"));
  } else if (single_quotes_reach_the_program() && pattern.size() >= 2 && pattern.front() == '\'' &&
             pattern.back() == '\'') {
    say(what + "cmd.exe passes single quotes on; write filecsv " +
        quoted(pattern.substr(1, pattern.size() - 2)));
  } else if (last == pattern.size()) {
    // A directory's name with its separator names no entry in it.
    say(what + "a pattern names the entries in a directory; for those of this one, write filecsv " +
        quoted(pattern + "*"));
  } else if (has_wildcards(directory_part(pattern))) {
    say(what + "wildcards match in the last part of a pattern only");
  } else if (pattern.find('[', last) != std::string::npos) {
    say(what + "brackets match themselves; the wildcards are * and ? alone");
  } else if (opened && !has_wildcards(std::string_view(pattern).substr(last))) {
    // A name in full that names nothing is a slip too: nothing else would say so.
    say(what + "there is no entry of that name");
  }
}

}  // namespace filecsv
