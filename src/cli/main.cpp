/*
 * Hands the process arguments to run_main and returns its exit code.
 */
#include "cli/app.h"

int main(int argc, char** argv) { return vellicord::cli::run_main(argc, argv); }
