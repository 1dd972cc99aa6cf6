#pragma once
// The process frame: logging, command line, vault, database, standard
// input, dispatch, and the exit status. The only place that decides what
// the process prints and how it exits.
//
// Exit status: 0 a response was printed; 1 a CoreError was printed;
// 2 a command-line error, or standard input could not be read.

namespace vellicord::cli {

int run_main(int argc, char** argv);

}  // namespace vellicord::cli
