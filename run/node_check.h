// The report of wall_importer --check: whether a run started now would exit
// 255 or keep entries because of the node's set-up, found by looking only,
// without creating, changing or locking anything.
#pragma once

#include <ostream>
#include <string>

// Reports on `out`, one item a line, on the node in the current directory as
// a run in the role `hub` would use it: the directory files and the
// directories they give; what waits in the files a run imports before the
// incoming file and in the incoming file (or that nothing does), and where a
// run goes on in each from its progress file; and for the bad list, the
// store, the node list, the hub file and, for the hub, bullet.exe, what
// state each is in. The waiting entries are read as a run reads them and
// weighed against the lists as a run weighs them, so that each file is
// judged by what a run would ask of it; when none wait, one wall message
// from a listed node stands in for them. Each cause that would make such a
// run exit 255 or keep entries gets a "problem:" line that names the file,
// what is wrong with it and what a run then does. Gives 255 when there is
// any, else 0. What makes a run do what was hardly meant without failing (a
// list's name that no node's name can equal, a wall directory with none of
// the node's files) gets a "warning:" line, which leaves the status alone.
// A file that a run is importing now, or that another program holds locked,
// ends the report with a line that says so, as a run started now stops
// there.
// `not_hub_words` are the words of a command line that is neither empty nor
// "hub" ("" otherwise), with which a run keeps the node listings it would
// take.
int check_node(bool hub, const std::string& not_hub_words, std::ostream& out);
