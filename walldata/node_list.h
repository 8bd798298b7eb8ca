// The node list (wall.lst: nodes added to the wall) and the bad list
// (wall.bad: nodes whose messages and requests are refused). Both are text
// files with one node name a line, compared byte for byte.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

// Gives the DOS paths of the two lists in the wall directory `wall_dir`.
std::string node_list_path(std::string_view wall_dir);
std::string bad_list_path(std::string_view wall_dir);

// Looks for a line equal to `name` in the list at `list_path`.
// Gives 0 when a line is equal, 1 when none is. Also gives 1, after printing
// "Cannot open <path>" to `out`, when the list cannot be opened, and after
// printing "Cannot read <path>" when reading it fails part-way.
int node_in_list(const std::string& list_path, std::string_view name, std::ostream& out);

// Appends `name` and a line end to the node list at `list_path`, creating the
// list when missing. A Ctrl-Z (and what follows it) is cut off first, and a
// last line without a line end is ended first, so the name is found again.
// Prints "Cannot open <path>" to `out` when the list cannot be opened; write
// errors are not reported.
void append_node(const std::string& list_path, std::string_view name, std::ostream& out);
