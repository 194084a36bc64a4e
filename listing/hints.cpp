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
  // Without the test for 0, end - 1 would wrap round and substr would return the whole pattern.
  return end == 0 ? std::string_view() : pattern.substr(0, end - 1);
}

// How a pattern is quoted so that the shell leaves it alone.
std::string quoted(const std::string& pattern) {
  return single_quotes_reach_the_program() ? "\"" + pattern + "\"" : "'" + pattern + "'";
}

// The extension of NAME's last part, its dot included; "" where it has none.
std::string_view extension(std::string_view name) {
  const std::string_view last = name.substr(directory_end(name));
  const std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : last.substr(dot);
}

// A pattern for the names a shell expanded into NAMES: their directory, if they share one, and
// their extension, if they share one.
std::string pattern_for(const std::vector<std::string>& names) {
  const std::string_view first = names.front();
  std::string_view directory = first.substr(0, directory_end(first));
  std::string_view ending = extension(first);
  for (const std::string& name : names) {
    if (std::string_view(name).substr(0, directory_end(name)) != directory) directory = {};
    if (extension(name) != ending) ending = {};
  }
  return std::string(directory) + "*" + std::string(ending);
}

// The words of a brace expansion, as in "*.{c,h}": the pattern once for each, where it holds one.
std::vector<std::string> brace_words(const std::string& pattern) {
  const std::size_t open = pattern.find('{', directory_end(pattern));
  const std::size_t close = open == std::string::npos ? open : pattern.find('}', open);
  if (close == std::string::npos || pattern.find(',', open) > close) return {};
  std::vector<std::string> words;
  for (std::size_t at = open + 1; at <= close;) {
    const std::size_t end = std::min(pattern.find(',', at), close);
    words.push_back(pattern.substr(0, open) + pattern.substr(at, end - at) +
                    pattern.substr(close + 1));
    at = end + 1;
  }
  return words;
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
        " ignored; quote the pattern: filecsv " + quoted(pattern_for(arguments)));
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
  } else if (has_wildcards(directory_part(pattern))) {
    say(what + "wildcards match in the last part of a pattern only");
  } else if (last == pattern.size()) {
    // A directory's name with its separator names no entry in it.
    const std::string directory(directory_part(pattern));
    if (directory_exists(directory.empty() ? pattern : directory))
      say(what + "a pattern names the entries in a directory; for those of this one, write " +
          "filecsv " + quoted(pattern + "*"));
    else if (entry_exists(directory))
      say(what + "'" + directory + "' is not a directory");
    else
      say(what + "there is no directory '" + directory + "'");
  } else if (pattern.find('[', last) != std::string::npos) {
    say(what + "brackets match themselves; the wildcards are * and ? alone");
  } else if (const std::vector<std::string> words = brace_words(pattern); !words.empty()) {
    std::string each;
    for (const std::string& word : words)
      each += (each.empty() ? "filecsv " : ", then filecsv ") + quoted(word);
    say(what + "braces match themselves, and filecsv takes one pattern: " + each);
  } else if (const std::string_view name = std::string_view(pattern).substr(last);
             opened && !has_wildcards(name) && name != "." && name != "..") {
    // A name in full that names nothing is a slip too: nothing else would say so.
    say(what + "there is no entry of that name");
  }
}

}  // namespace filecsv
