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

// A new node list written beside the old one, which it replaces whole only
// when committed: a listing cut off part-way leaves the old list as it was.
class node_list_rewrite {
public:
	node_list_rewrite() = default;
	~node_list_rewrite() { abandon(); }
	node_list_rewrite(const node_list_rewrite&) = delete;
	node_list_rewrite& operator=(const node_list_rewrite&) = delete;

	// Creates the new list beside the node list at `list_path`, with the old
	// list's permission bits (0666 less the umask when there is none).
	// Gives 0 when it was created, -1 when it could not be.
	int begin(const std::string& list_path);

	// Adds `line` and a line end to the new list. A failed write is
	// remembered and makes commit fail.
	void write_line(std::string_view line);

	// Flushes the new list to stable storage and renames it over the node
	// list. Gives 0 when the node list was replaced, -1 when the rename
	// failed (or no new list was begun), -2 when a write or the flush
	// failed; after a failure the node list is as it was and the new list
	// is removed.
	int commit();

	// Removes the new list, if one is begun and not committed.
	void abandon();

private:
	// Lines are gathered and written a few kilobytes at a time.
	static constexpr std::size_t pending_limit = 8192;
	void flush_pending();

	int fd_ = -1;
	bool write_failed_ = false;
	std::string pending_;
	std::string list_host_path_;
	std::string temp_host_path_;
};
