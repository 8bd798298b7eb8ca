// The command line: the role, the options, and the run or the report they
// ask for.
#pragma once

#include "platform/console.h"
#include "platform/console_stream.h"
#include "run/cause_lines.h"

#include <ostream>
#include <span>
#include <string_view>

// Gives true when `words` is exactly one word equal to "hub" in any letter
// case.
bool is_hub_mode(std::span<const std::string_view> words);

// The whole program in the current directory, with the command-line words
// `args` (without the program name), reporting on `out` as `style` says and
// on `err` as `form` says, for errors of use too. A word that begins with
// "-", wherever it stands, makes the line an option line, and the first such
// word decides: "--help" (or "-h") and "--version" (or "-V") print the
// usage or the version, whatever else stands beside them; "--check" reports
// on the node (check_node), as the hub when the one other word is "hub" in
// any letter case; "--quiet" is a run (import_wall_file) without the
// banner, the dots and the "Non-added node" lines, taking the other words
// as a run takes them; either of these two is refused with exit status 2
// beside another option, and any other option is refused with exit status 2.
// Only a run touches a file. A line without an option is a run, as the hub
// when is_hub_mode says so. Gives the exit status.
int run_wall_importer(std::span<const std::string_view> args, console_stream& out,
                      std::ostream& err, const error_form& form, const console_style& style);
