// The node list (wall.lst: nodes added to the wall) and the bad list
// (wall.bad: nodes whose messages and requests are refused). Both are text
// files with one node name a line, compared byte for byte.
#pragma once

#include "platform/replace_file.h"
#include "walldata/list_index.h"
#include "walldata/node_files.h"

#include <string>
#include <string_view>

// What a lookup in a list found.
enum class list_answer {
	listed,      // a line equals the name
	not_listed,  // no line does
	absent,      // nothing stands at the list's path, not even a link
	unreadable,  // something is there that cannot be opened as a list
	read_failed, // reading it failed part-way
};

struct list_lookup {
	list_answer answer;
	std::string cause; // after unreadable and read_failed: why
};

// Looks for a line equal to `name` in the list `list`.
list_lookup node_in_list(const file_path& list, std::string_view name);

// Looks `name` up as node_in_list does, answering from `index` while the
// list shows the file it was read from, unchanged: in the look `look`
// (list_indexes) in which it was last found so, without asking again;
// in a new look, after one look at the file. Otherwise the list is read
// again, into the index when it is within the bounds and has not changed
// just now (stamp_settled), else scanned as node_in_list scans it. What
// another program does to the list is seen at the first lookup of the next
// look: every change gives the file another stamp. The run's own append
// adds its name to the index (append_node with the index); its own
// replacement (node_list_rewrite) is read again like any other change. A
// list that cannot be looked at, opened or read whole gets the very answer
// (and cause) node_in_list gives.
list_lookup node_in_list(list_index& index, const file_path& list, std::string_view name,
                         std::uint64_t look);

// Gives true when a run that is to import an incoming file of
// `incoming_length` bytes had better gather its senders first, by the
// present lengths of the node list and the bad list (senders_from_length).
bool worth_gathering_senders(const node_files& files, off_t incoming_length);

// Gives true when `answer` cannot tell whether the name is in the list: the
// list is there but could not be read. A list that is not there holds no
// name.
bool cannot_tell(list_answer answer);

// How append_node ended.
enum class append_result {
	appended,     // the name and a line end are at the end of the list
	created,      // the same, in a list the append made: none was there
	cannot_open,  // the list cannot be opened or locked, or is no regular file
	cannot_write, // the append failed or was short, and the list is as it
	              // was; or the close after it failed, and the name may be there
	stopped,      // a stop signal ended the wait for the lock
};

// Appends `name` and a line end to the node list `list`, creating it when
// missing, under an exclusive lock, waited for up to `wait_ms` milliseconds.
// A Ctrl-Z (and what follows it) is cut off first, and a last line without a
// line end is ended first, so the name is found again. After cannot_open and
// cannot_write, `cause` says why.
append_result append_node(const file_path& list, std::string_view name, int wait_ms,
                          std::string& cause);

// Appends as the call above does, and keeps `index` holding the list: with
// the name added, when it held the list as it stood when the lock was
// taken; else it holds nothing, and the next lookup reads the list again.
append_result append_node(list_index& index, const file_path& list, std::string_view name,
                          int wait_ms, std::string& cause);

// How cut_torn_append ended.
enum class torn_cut {
	none,   // the list ends in a whole line behind `noted`: nothing was cut
	cut,    // a torn tail of the append of `name` was cut off, under the lock
	failed, // the list could not be opened, read or cut (`cause`)
};

// A run that was stopped while it appended `name` to the list, which was
// `noted` bytes long when it last noted its progress, can leave part of the
// line behind (a power cut tears the write). Cuts the bytes behind the last
// line end when they stand behind `noted` and begin the line the append
// writes, and nothing else: what other programs append are whole lines. The
// list's lock is waited for up to `wait_ms` milliseconds.
torn_cut cut_torn_append(const file_path& list, off_t noted, std::string_view name, int wait_ms,
                         std::string& cause);

// Who may send the node list, as the hub file tells for `node`.
enum class listing_sender {
	any,        // nothing stands at the hub file's path: any node may
	the_hub,    // the hub file's first line names `node`
	not_hub,    // it names another node, or none (empty file or first line)
	unreadable, // it is there but cannot be read, so it cannot tell
};

// Reads the hub file `hub_file` and tells whether `node` may send the node
// list; the name is compared whole, as a list line is. After unreadable,
// `cause` says why.
listing_sender listing_sender_of(const file_path& hub_file, std::string_view node,
                                 std::string& cause);

// A new node list written beside the old one, which it replaces whole only
// when committed: a listing cut off part-way leaves the old list as it was.
// The old list stays locked while the new one is written.
class node_list_rewrite {
public:
	node_list_rewrite() = default;
	~node_list_rewrite() { abandon(); }
	node_list_rewrite(const node_list_rewrite&) = delete;
	node_list_rewrite& operator=(const node_list_rewrite&) = delete;

	enum class begin_result {
		begun,         // the new list is created, the old one locked
		old_unusable,  // the old list is no regular file or cannot be locked in time
		cannot_create, // the new list cannot be created beside it
		stopped,       // a stop signal ended the wait for the old list's lock
	};

	// Locks the old list `list` (when there is one), waiting up to `wait_ms`
	// milliseconds, and creates the new list beside it
	// (file_replacement::begin). After a failure, cause() says why.
	begin_result begin(const file_path& list, int wait_ms);

	// Adds `line` and a line end to the new list. A failed write is
	// remembered and makes commit fail.
	void write_line(std::string_view line);

	enum class commit_result {
		replaced,      // the new list stands in the old one's place
		cannot_rename, // the rename failed, or no new list was begun
		cannot_write,  // a write or the flush of the new list failed
	};

	// Puts the new list in place of the old one. After a failure the node
	// list is as it was, the new list is removed, and cause() says why.
	commit_result commit();

	// Gives, in words for the operator, why begin or commit failed.
	const std::string& cause() const { return cause_; }

	// After replaced: why the wall directory could not be flushed once the
	// new list stood in place, or "" when it was.
	const std::string& unflushed() const { return unflushed_; }

	// Removes the new list, if one is begun and not committed, and lets go
	// of the old list.
	void abandon();

private:
	file_replacement new_list_;
	int old_list_fd_ = -1;
	std::string cause_;
	std::string unflushed_;
};
