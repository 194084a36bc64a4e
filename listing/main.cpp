#include <string>
#include <vector>

#include "listing/hints.h"
#include "listing/listing.h"
#include "platform/platform.h"

// The pattern is the one argument; any after it are ignored.
int main(int argc, char** argv) {
  const std::vector<std::string> arguments = filecsv::program_arguments(argc, argv);
  filecsv::warn_about_arguments(arguments);
  return filecsv::run_listing(arguments.empty() ? nullptr : arguments[0].c_str());
}
