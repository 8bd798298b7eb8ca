// Text-mode files as the wall network writes them: CR LF line ends (a lone LF
// also ends a line), a Ctrl-Z that ends the text, and no Ctrl-Z ever written.
#pragma once

#include "platform/sys_result.h"

#include <bit>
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

	// Gives each line on, as read_line gives it, to `each`, until `each`
	// gives false (then: line, the reader standing after that line), the
	// text ends (ended) or a read fails (failed). The lines that lie whole in
	// the buffer are given where they lie, without being copied. Like
	// find_line, it adds nothing to the checksum: it is for lists.
	line_read read_lines(const std::function<bool(std::string_view)>& each);

	// Gives the lines on as read_lines does, a buffer at a time: `lines`
	// gets the lines that lie whole in the buffer, as the bytes they take
	// there (a line_block), and `line` each other line (one that runs on
	// past the buffer, or the last one without a line end) as read_line
	// gives it. Ends as read_lines does when either gives false, the reader
	// then standing after what it was given. Like find_line, it adds nothing
	// to the checksum.
	line_read read_blocks(const std::function<bool(std::string_view)>& lines,
	                      const std::function<bool(std::string_view)>& line);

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

// Gives the line from `s` to the LF at `lf` as read_line keeps it: without
// the CR of a CR LF, and no longer than max_kept_line.
inline std::string_view kept_line(const char* s, const char* lf)
{
	std::size_t len = static_cast<std::size_t>(lf - s);
	if (len > 0 && lf[-1] == '\r')
		len--;
	return {s, len < max_kept_line ? len : max_kept_line};
}

// Gives a bit for each of the bytes from `p` to `end`, at most 64 (the
// lowest for the first), set for a LF. None is read past `end`.
std::uint64_t lf_bits(const char* p, const char* end);

// The lines that read_blocks gives as one run of bytes, each ended by its
// LF, taken one at a time as read_line gives them. Their ends are looked
// for 64 bytes at a time, so that no line waits for the end of the one
// before it to be found, and no call is made for each.
class line_block {
public:
	explicit line_block(std::string_view lines)
	    : at_(lines.data()), end_(lines.data() + lines.size()), chunk_(at_), lfs_(at_end() ? 0 : lf_bits(at_, end_))
	{
	}

	bool at_end() const { return at_ == end_; }

	// Where the next line starts.
	const char* rest() const { return at_; }

	// Gives the next line. Not at_end().
	std::string_view next_line()
	{
		while (lfs_ == 0) {
			chunk_ += 64;
			lfs_ = lf_bits(chunk_, end_);
		}
		const char* lf = chunk_ + std::countr_zero(lfs_);
		lfs_ &= lfs_ - 1;
		const std::string_view line = kept_line(at_, lf);
		at_ = lf + 1;
		return line;
	}

	// Passes over the lines up to and past the next one that begins with
	// `prefix` (as read_line gives the line: `prefix` holds no CR and no LF,
	// is not empty, and is shorter than a kept line). Gives false when none
	// does: all of them are then passed over.
	bool pass_line_starting(std::string_view prefix);

private:
	const char* at_;
	const char* end_;
	// The LFs among the 64 bytes from chunk_ on that lie at or after at_.
	const char* chunk_;
	std::uint64_t lfs_;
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
