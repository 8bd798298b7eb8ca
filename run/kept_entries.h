// The entries of the incoming wall file that wait for the next run: copied,
// byte for byte and in their order, from the incoming file into a new file
// beside it, which takes the incoming file's place at the end of the run.
#pragma once

#include "platform/replace_file.h"

#include <string>
#include <sys/types.h>

class kept_entries {
public:
	// Copies bytes `from` to `to` of the incoming file open as `source_fd`,
	// whose host path is `incoming`, to the kept file (begun beside it at
	// the first call), and counts them as one entry. Nothing is copied or
	// counted when `to` is not beyond `from`.
	void keep(int source_fd, const std::string& incoming, off_t from, off_t to);

	// Gives how many entries were kept.
	int count() const { return count_; }

	// Gives true once the kept file could not be begun or written: the
	// incoming file must then stay as it is.
	bool failed() const { return failed_; }

	// The kept file, to be put in place (or abandoned) at the end of the run.
	file_replacement& file() { return file_; }

private:
	file_replacement file_;
	int count_ = 0;
	bool failed_ = false;
};
