// The command line: the role, the options, and the run or the report they
// ask for.
#pragma once

#include "platform/console.h"

#include <ostream>
#include <span>
#include <string_view>

// Gives true when `words` is exactly one word equal to "hub" in any letter
// case.
bool is_hub_mode(std::span<const std::string_view> words);

// The whole program in the current directory, with the command-line words
// `args` (without the program name), reporting on `out` as `style` says and
// on `err` for errors of use. Only the first word can be an option:
// "--help" and "--version" print the usage or the version, "--check" reports
// on the node (check_node), and any other first word that begins with "-" is
// refused with exit status 2; none of these touches a file. Otherwise it is
// a run (import_wall_file). Gives the exit status.
int run_wall_importer(std::span<const std::string_view> args, std::ostream& out,
                      std::ostream& err, const console_style& style);
