#include <string>
#include <vector>

#include "listing/listing.h"
#include "platform/platform.h"

// The pattern is the one argument; any after it are ignored.
int main(int argc, char** argv) {
  filecsv::warn_about_arguments(argc, argv);
  const std::vector<std::string> arguments = filecsv::program_arguments(argc, argv);
  return filecsv::run_listing(arguments.empty() ? nullptr : arguments[0].c_str());
}
