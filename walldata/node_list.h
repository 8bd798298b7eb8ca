// The node list (wall.lst: nodes added to the wall) and the bad list
// (wall.bad: nodes whose messages and requests are refused). Both are text
// files with one node name a line, compared byte for byte.
#pragma once

#include "platform/replace_file.h"
#include "walldata/node_files.h"

#include <ostream>
#include <string_view>

// Looks for a line equal to `name` in the list `list`.
// Gives 0 when a line is equal, 1 when none is. Also gives 1, after printing
// "Cannot open <path>" to `out`, when the list cannot be opened or is no
// regular file, and after printing "Cannot read <path>" when reading it
// fails part-way.
int node_in_list(const file_path& list, std::string_view name, std::ostream& out);

// Appends `name` and a line end to the node list `list`, creating it when
// missing, under an exclusive lock. A Ctrl-Z (and what follows it) is cut off
// first, and a last line without a line end is ended first, so the name is
// found again. Gives 0 when the name was appended; -1 after printing
// "Cannot open <path>" when the list cannot be opened or locked (or is no
// regular file); -2 after printing "Cannot write <path>" when the append
// failed or was short (the list is cut back to the length it had); -3,
// printing nothing, when a stop signal ended the wait for the lock.
int append_node(const file_path& list, std::string_view name, std::ostream& out);

// A new node list written beside the old one, which it replaces whole only
// when committed: a listing cut off part-way leaves the old list as it was.
// The old list stays locked while the new one is written.
class node_list_rewrite {
public:
	node_list_rewrite() = default;
	~node_list_rewrite() { abandon(); }
	node_list_rewrite(const node_list_rewrite&) = delete;
	node_list_rewrite& operator=(const node_list_rewrite&) = delete;

	// Locks the old list `list` (when there is one) and creates the new list
	// beside it (file_replacement::begin). Gives 0 when it was created; -1
	// when the old list is no regular file or cannot be locked in time; -2
	// when the new list cannot be created; -3 when a stop signal ended the
	// wait for the old list's lock.
	int begin(const file_path& list);

	// Adds `line` and a line end to the new list. A failed write is
	// remembered and makes commit fail.
	void write_line(std::string_view line);

	// Puts the new list in place of the old one. Gives 0 when the node list
	// was replaced, -1 when the rename failed (or no new list was begun), -2
	// when a write or the flush failed; after a failure the node list is as
	// it was and the new list is removed.
	int commit();

	// Removes the new list, if one is begun and not committed, and lets go
	// of the old list.
	void abandon();

private:
	file_replacement new_list_;
	int old_list_fd_ = -1;
};
