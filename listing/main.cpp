/*
 * Hands the arguments on; run_program's result becomes the exit status.
 */
#include "listing/listing.h"

int main(int argc, char** argv) { return filecsv::run_program(argc, argv); }
