// The entries of the incoming wall file that wait for the next run: copied,
// byte for byte and in their order, from the incoming file into a new file
// beside it, which takes the incoming file's place at the end of the run.
#pragma once

#include "platform/replace_file.h"

#include <string>
#include <string_view>
#include <sys/types.h>

// Counts the entries in bytes of an incoming file fed to it in order: the
// end-mark lines among them (a line being what ends at a LF), plus one when
// bytes follow the last end-mark line. A Ctrl-Z counts as any other byte.
class entry_counter {
public:
	void feed(std::string_view bytes);
	int count() const { return marks_ + (bytes_after_ ? 1 : 0); }

private:
	int marks_ = 0;
	bool bytes_after_ = false;
	// Where the current line stands: 0 to 2, that many 0x01 bytes from its
	// start; 3, an end-mark line; 4, any other line.
	int state_ = 0;
};

class kept_entries {
public:
	// Copies bytes `from` to `to` of the incoming file open as `source_fd`,
	// whose host path is `incoming`, to the kept file (begun beside it at
	// the first call), and counts the entries they hold. Nothing is copied
	// when `to` is not beyond `from`; once the kept file has failed, the
	// bytes are only counted.
	void keep(int source_fd, const std::string& incoming, off_t from, off_t to);

	// Where the kept entries go when no file can be written beside the
	// incoming file (its disk is full): a left-over kept file beside
	// `target`, in the wall directory.
	void set_fallback(const std::string& target) { fallback_target_ = target; }

	// Gives true once the kept entries are written to the fallback file
	// (file() is then that file) because the one beside the incoming file
	// failed.
	bool in_fallback() const { return in_fallback_; }

	// Takes the kept file, whole but not placed, to the fallback: gives true
	// when file() is then the fallback file.
	bool move_to_fallback();

	// Gives how many entries the kept file is to hold.
	int count() const { return counter_.count(); }

	// Gives true once the kept file could not be begun or written: the
	// incoming file must then stay as it is.
	bool failed() const { return failed_; }

	// Gives, in words for the operator, why the kept file failed.
	const std::string& cause() const { return cause_; }

	// The kept file, to be put in place (or abandoned) at the end of the run.
	file_replacement& file() { return in_fallback_ ? fallback_ : file_; }


	// Gives, in words for the operator, why the file beside the incoming
	// file failed, once the fallback took its place.
	const std::string& fallback_cause() const { return cause_; }

private:
	void fail(const std::string& cause);
	void write_failed(const std::string& cause);

	file_replacement file_;
	file_replacement fallback_;
	std::string fallback_target_;
	bool in_fallback_ = false;
	entry_counter counter_;
	bool failed_ = false;
	std::string cause_;
};
