// Text-mode files as the wall network writes them: CR LF line ends (a lone LF
// also ends a line), a Ctrl-Z that ends the text, and no Ctrl-Z ever written.
#pragma once

#include "platform/sys_result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The 64-bit FNV-1a checksum of `bytes`, going on from `sum` (start with
// checksum_start).
inline constexpr std::uint64_t checksum_start = 0xcbf29ce484222325u;
std::uint64_t add_to_checksum(std::uint64_t sum, std::string_view bytes);

// The character that ends a text, wherever it stands.
inline constexpr char ctrl_z = 0x1a;

// The line end written after every line of a text file.
inline constexpr std::string_view text_line_end = "\r\n";

// How many characters of a line are kept; the rest of a longer line is
// skipped up to its line end, so a line of any length costs no more memory.
constexpr std::size_t max_kept_line = 255;

// How read_line and find_line ended.
enum class line_read {
	line,   // a line was read, or the wanted one found
	ended,  // the text ended first
	failed, // a read failed: cause() says why
};

// Reads a text file line by line through a fixed buffer.
class text_reader {
public:
	text_reader() = default;
	~text_reader();
	text_reader(const text_reader&) = delete;
	text_reader& operator=(const text_reader&) = delete;

	// Opens `host_path` for reading when it is a regular file. Gives 0 when
	// it is open, -1 when it cannot be opened or is no regular file (a FIFO,
	// a device or a directory; cause() tells why).
	int open(const std::string& host_path);

	// How open_if_there ended.
	enum class open_outcome {
		opened,     // the file is open
		absent,     // nothing stands at the path, not even a symbolic link
		unreadable, // something is there that cannot be read: cause() says why
		link,       // with links::refuse: a symbolic link stands at the path
	};

	// Whether open_if_there follows a symbolic link at the path itself.
	enum class links { follow, refuse };

	// Opens `host_path` as open does, telling a path where nothing stands
	// from one that names something that cannot be read (no permission, a
	// link that leads nowhere or in a loop, no regular file).
	open_outcome open_if_there(const std::string& host_path, links how = links::follow);

	// Gives, in words for the operator, why the last open or read failed.
	const std::string& cause() const { return cause_; }

	// Reads the next line into `line` without its line end (CR LF or LF),
	// keeping its first max_kept_line characters. A lone CR is an ordinary
	// character. A line is read also when it is empty, or the last one
	// without a line end; the text has ended when nothing was left.
	line_read read_line(std::string& line);

	// Reads on until a line equal to `wanted` (as read_line would give it).
	// When one was found, the reader stands after it. Lines are compared
	// where they lie in the buffer, without being copied.
	line_read find_line(std::string_view wanted);

	// Reads on past the next line that begins with `prefix` (as read_line
	// would give the line: `prefix` holds no CR and no LF, and is shorter
	// than a kept line), so that a reader skips the lines it has no use for
	// without looking at each. Like find_line, it adds nothing to the
	// checksum of the lines that lie whole in the buffer.
	line_read find_line_starting(std::string_view prefix);

	// Gives each line on, as read_line gives it, to `each`, until `each`
	// gives false (then: line, the reader standing after that line), the
	// text ends (ended) or a read fails (failed). The lines that lie whole in
	// the buffer are given where they lie, without being copied. Like
	// find_line, it adds nothing to the checksum: it is for lists.
	line_read read_lines(const std::function<bool(std::string_view)>& each);

	// Gives true once a read has reached the end of the text (the end of the
	// file or a Ctrl-Z) or has failed; a freshly opened file is not at its end
	// even when it is empty.
	bool at_end() const { return at_end_; }

	// Gives the offset in the file of the next byte to be read: before a
	// read_line, where the line it gives starts.
	off_t offset() const { return buffer_offset_ + static_cast<off_t>(pos_); }

	// Once at_end(): gives the offset at which the text ended (where the
	// Ctrl-Z stands, or the length the file had when a read found its end),
	// and whether a Ctrl-Z ended it.
	off_t end_offset() const { return end_offset_; }
	bool ended_by_ctrl_z() const { return ended_by_ctrl_z_; }

	// Gives a checksum (64-bit FNV-1a) of the bytes before offset(), as
	// read_line has passed over them (find_line passes over lines without
	// it), so that a later run can tell whether they are still the same.
	std::uint64_t checksum() const { return checksum_; }

	// Goes back to the start of the open file, as if it were opened again
	// (the descriptor, and any lock on it, stay). Gives 0, or -1 with cause().
	int rewind();

	// Goes on reading at `offset`, as if the bytes before it, whose checksum
	// is `checksum`, had been read. Gives 0, or -1 with cause().
	int read_from(off_t offset, std::uint64_t checksum);

	// Gives how many reads of the file the reader has made since it was
	// made, so that a caller can tell whether it has read more of the file.
	std::uint64_t reads() const { return reads_; }

	// Gives the open file's descriptor (-1 when none is open), for locking
	// it and for copying parts of it with read_at.
	int fd() const { return fd_; }

	// Closes the file; a reader that is not open is left as it is.
	void close();

private:
	// Opens as open does, giving why it failed, if it did.
	sys_result open_with(const std::string& host_path, int flags);

	enum class filled { bytes, end_of_file, failed };
	// Refills the buffer.
	filled fill();

	// Marks the text as ended at the offset of buffer position `pos`.
	void end_at(std::size_t pos, bool by_ctrl_z);

	// Gives the last LF from pos_ on before the end of the text in the
	// buffer, or nullptr: looked for once a fill, so that a caller that
	// reads a few lines at a time does not look through the buffer again.
	const char* last_whole_lf();

	int fd_ = -1;
	std::string cause_;
	std::uint64_t checksum_ = 0;
	std::uint64_t reads_ = 0;
	bool at_end_ = false;
	bool ended_by_ctrl_z_ = false;
	off_t buffer_offset_ = 0; // where buf_[0] stands in the file
	off_t end_offset_ = 0;
	std::size_t pos_ = 0;
	std::size_t len_ = 0;
	// Where the text ends in the buffer: at its first Ctrl-Z, or at len_.
	std::size_t text_end_ = 0;
	// Behind the last LF before text_end_ (0: none), once last_whole_lf
	// has looked for it since the last fill.
	static constexpr std::size_t lines_end_unknown = ~std::size_t{0};
	std::size_t lines_end_ = lines_end_unknown;
	char buf_[16384];
};

// How read_first_line ended.
enum class first_line_result {
	read,       // the file's first line is in `line` (it may be empty)
	no_line,    // the file is there, but its text is empty: nothing, or a Ctrl-Z first
	absent,     // nothing stands at the path, not even a symbolic link
	unreadable, // something is there that cannot be opened or read through
};

struct first_line {
	first_line_result result = first_line_result::absent;
	std::string line;  // after read: as read_line gives it
	std::string cause; // after unreadable: why, in words for the operator
};

// Reads the first line of a file that may be absent (a directory file, the
// hub file), opened as open_if_there opens it, a symbolic link followed.
first_line read_first_line(const std::string& host_path);
