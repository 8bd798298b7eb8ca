// The report of wall_importer --check: what a run would find, without
// creating, changing or locking anything.
#pragma once

#include <ostream>

// Reports on `out`, one item a line, on the node in the current directory
// as a run in the role `hub` would use it: the directory files and the
// directories they give; for the incoming file, the store, the node list,
// the bad list and the hub file whether each is there, is a regular file and
// can be read or written as a run needs; how many entries wait in the
// incoming file and how many of them are control entries; the names in
// each list; who may send the node list; and, for the hub, where bullet.exe
// would be found. Every problem that would keep a run from importing gets a
// line of its own. Gives 0 when a run could import, 255 when it could not.
int check_node(bool hub, std::ostream& out);
