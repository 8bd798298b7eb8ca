// A file written beside another and put in its place only when it is whole:
// until then the old file stays as it was, and after a failure nothing of
// the new one is left behind, unless the caller asks to keep it.
//
// The new file's name carries the program's mark, so that no other program
// would choose it: "<name>.wall_importer-new.<pid>" while it is written,
// "<name>.wall_importer-kept.<time>.<pid>.<n>" when it is kept for a later
// run (leave_behind). Only names of the first form are ever cleaned up.
#pragma once

#include "platform/sys_result.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Which stale new files begin removes beside its target.
enum class stale_names {
	own,             // "<name>.wall_importer-new.<pid>" that no live run holds
	own_and_earlier, // also "<name>.new<digits>", the names earlier versions gave
	                 // their new node lists
};

// How put_in_place_of and place_new ended.
enum class placement {
	placed,   // the new file stands at the target: exchanged for the file
	          // that was read, or linked in where nothing stood
	appended, // another program's file stood at the target: the data was
	          // appended to it, under its lock
	failed,   // the data is not in place; cause() says why, and the new
	          // file is still there (abandon or leave_behind)
};

class file_replacement {
public:
	file_replacement() = default;
	~file_replacement() { abandon(); }
	file_replacement(const file_replacement&) = delete;
	file_replacement& operator=(const file_replacement&) = delete;

	// Creates the new file beside `target` (beside the file it links to, when
	// `target` is a symbolic link, so that the link stays) under a name of
	// this process's own, locked while it is being written. It gets the
	// permission bits, owner and group of the file it replaces where those
	// can be set, or 0666 less the umask when there is none. New files that
	// killed runs left beside `target` (`stale`) and that no live process
	// holds are removed first. Gives 0 when it was created, -1 when it could
	// not be.
	int begin(const std::string& target, stale_names stale = stale_names::own);

	// Gives true between a successful begin and commit or abandon.
	bool begun() const { return fd_ >= 0; }

	// Adds `data` to the new file. A failed write is remembered: write does
	// nothing more, and commit and placing fail.
	void write(std::string_view data);

	// Gives true once a write has failed.
	bool failed() const { return failed_; }

	// Gives, in words for the operator, why the last begin, write, commit or
	// placing failed.
	const std::string& cause() const { return cause_; }

	// Gives why the directory could not be flushed once the file stood in
	// its place (the file stays there), or "" when it was.
	const std::string& unflushed() const { return unflushed_; }

	// How commit ended.
	enum class commit_result {
		replaced,      // the new file stands at the target
		cannot_rename, // the rename failed, or nothing was begun
		cannot_write,  // a write or the flush of the new file failed
	};

	// Flushes the new file to stable storage and renames it over the target,
	// then flushes the target's directory. After a failure the target is as
	// it was and the new file is removed.
	commit_result commit();

	// Flushes the new file and puts it in the place of the file open as
	// `read_fd`, never over a file that another program put at the target:
	// where the target still names that file the two are exchanged in one
	// step (and the file that was read is removed); where it names nothing
	// the new file is linked in; where it names another file, the data is
	// appended to that file (append_locked), whose lock is waited for up to
	// `wait_ms` milliseconds.
	placement put_in_place_of(int read_fd, int wait_ms);

	// Flushes the new file and puts it at the target only where nothing
	// stands there; where a file does, the data is appended to it
	// (append_locked, waiting up to `wait_ms` milliseconds for its lock).
	placement place_new(int wait_ms);

	// Keeps the new file beside the target, under a name of the kept form,
	// for a later run. Gives 0 and that name's host path in `kept`, or -1.
	int leave_behind(std::string& kept);

	// Removes the new file, if one is begun and not put in place.
	void abandon();

	// Copies what this new file holds so far, what failed to be written to
	// it included, to `other` (begun). Gives false, with cause(), when it
	// could not be read back.
	bool copy_into(file_replacement& other);

private:
	static constexpr std::size_t pending_limit = 8192;
	void flush_pending();
	// Flushes the target's directory, noting in unflushed_ when that failed.
	void flush_directory();
	// Writes what is pending and flushes the new file to stable storage.
	// Gives true when it is whole there; false when nothing was begun, or a
	// write or the flush failed. Abandons nothing.
	bool make_whole();
	// Appends the new file's data to the file at the target, under that
	// file's exclusive lock (waited for up to `wait_ms` milliseconds), after making
	// sure the target still names the locked file; a failed write is cut
	// back. Gives appended, failed, or placed when the target names nothing
	// (then the new file has been linked in).
	placement append_locked(int wait_ms);
	enum class link_result {
		linked,     // the new file stands at the target
		file_there, // a file stands at the target: nothing was done
		failed,     // cause() says why
	};
	// Links the new file in at the target where nothing stands.
	link_result link_in();
	// Links the new file in as link_in does. Gives true when that settled
	// the placing (`how` is placed, or failed), false when a file stands at
	// the target.
	bool settled_by_link(placement& how);
	// The new file is in place: closes it and flushes the directory.
	placement done(placement how);

	int fd_ = -1;
	bool failed_ = false;
	// The bytes written to the new file; after a failure the pending ones
	// stay, so that copy_into can take them elsewhere.
	off_t written_ = 0;
	std::string pending_;
	std::string target_;
	std::string temp_;
	std::string cause_;
	std::string unflushed_;
};

// Moves the file `path` beside `target` under a name of the kept form, for a
// later run to import first. Gives that name's host path in `kept`, and the
// failure, if any.
sys_result leave_beside(const std::string& path, const std::string& target, std::string& kept);
sys_result leave_beside(const std::string& path, const std::string& target);

// Gives the host paths of the files kept beside `target` for a later run
// (leave_behind), oldest first.
std::vector<std::string> kept_beside(const std::string& target);
