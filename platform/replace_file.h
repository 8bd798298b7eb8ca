// A file written beside another and put in its place only when it is whole:
// until then the old file stays as it was, and after a failure nothing of
// the new one is left behind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
	// killed runs left beside `target` and that no live process holds are
	// removed first. Gives 0 when it was created, -1 when it could not be.
	int begin(const std::string& target);

	// Gives true between a successful begin and commit or abandon.
	bool begun() const { return fd_ >= 0; }

	// Adds `data` to the new file. A failed write is remembered: write does
	// nothing more, and commit and append_to fail.
	void write(std::string_view data);

	// Gives true once a write has failed.
	bool failed() const { return failed_; }

	// Gives, in words for the operator, why the last begin, write, commit or
	// append failed.
	const std::string& cause() const { return cause_; }

	// Flushes the new file to stable storage and renames it over the target,
	// then flushes the target's directory. Gives 0 when the target was
	// replaced, -1 when the rename failed (or nothing was begun), -2 when a
	// write or the flush failed. After a failure the target is as it was and
	// the new file is removed.
	int commit();

	// Like commit, but only where the target names no file: when one has
	// appeared there meanwhile, appends to it as append_to does instead.
	// Gives 0 when the data is in place, -1 or -2 as commit does.
	int commit_new();

	// Appends what was written to the regular file at `path` instead (after
	// a failed write to it, it is cut back to the length it had), flushes it
	// and removes the new file. Gives 0 when all was appended, -1 when `path`
	// could not be opened, -2 when a write failed.
	int append_to(const std::string& path);

	// Removes the new file, if one is begun and not put in place.
	void abandon();

private:
	static constexpr std::size_t pending_limit = 8192;
	void flush_pending();
	// Abandons the new file and gives `result`.
	int fail(int result);
	// Writes what is pending and flushes the new file to stable storage.
	// Gives 0 when it is whole there; -2 (after abandon) when a write or the
	// flush failed; -1 when nothing was begun.
	int make_whole();

	int fd_ = -1;
	bool failed_ = false;
	std::string pending_;
	std::string target_;
	std::string temp_;
	std::string cause_;
};
