#include "listing/listing.h"

// The pattern is the one argument; any after it are ignored.
int main(int argc, char** argv) {
  filecsv::warn_about_arguments(argc, argv);
  return filecsv::run_listing(argc > 1 ? argv[1] : nullptr);
}
