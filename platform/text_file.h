// Text-mode files as the wall network writes them: CR LF line ends (a lone LF
// also ends a line), a Ctrl-Z that ends the text, and no Ctrl-Z ever written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How many characters of a line are kept; the rest of a longer line is
// skipped up to its line end, so a line of any length costs no more memory.
constexpr std::size_t max_kept_line = 255;

// Reads a text file line by line through a fixed buffer.
class text_reader {
public:
	text_reader() = default;
	~text_reader();
	text_reader(const text_reader&) = delete;
	text_reader& operator=(const text_reader&) = delete;

	// Opens `host_path` for reading. Gives 0 when it is open, -1 when it
	// cannot be opened (errno tells why).
	int open(const std::string& host_path);

	// Reads the next line into `line` without its line end (CR LF or LF),
	// keeping its first max_kept_line characters. A lone CR is an ordinary
	// character. Gives 1 when a line was read (also an empty one, or a last
	// line without a line end), 0 when nothing was left, -1 on a read error.
	int read_line(std::string& line);

	// Reads on until a line equal to `wanted` (as read_line would give it).
	// Gives 1 when one was found (the reader stands after it), 0 when the
	// text ended without one, -1 on a read error. Lines are compared where
	// they lie in the buffer, without being copied.
	int find_line(std::string_view wanted);

	// Gives true once a read has reached the end of the text (the end of the
	// file or a Ctrl-Z) or has failed; a freshly opened file is not at its end
	// even when it is empty.
	bool at_end() const { return at_end_; }

	// Closes the file; a reader that is not open is left as it is.
	void close();

private:
	// Refills the buffer. Gives 1 when bytes were read, 0 at the end of the
	// file, -1 on a read error.
	int fill();

	int fd_ = -1;
	bool at_end_ = false;
	std::size_t pos_ = 0;
	std::size_t len_ = 0;
	// Where the text ends in the buffer: at its first Ctrl-Z, or at len_.
	std::size_t text_end_ = 0;
	char buf_[16384];
};

// Writes all `size` bytes of `data` to `fd`, going on after short writes.
// Gives 0 when all were written, -1 when a write failed (errno tells why).
int write_all(int fd, const char* data, std::size_t size);

// Writes `line` followed by CR LF to `fd` in one write. Gives 0 or -1 as
// write_all does.
int write_text_line(int fd, std::string_view line);

// Flushes the file at `host_path` to stable storage, when it can be opened.
// Gives 0 when it was flushed or cannot be opened (then it holds nothing this
// run could have written), -1 when the flush itself failed.
int sync_file(const std::string& host_path);
