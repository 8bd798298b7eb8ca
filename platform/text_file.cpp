#include "platform/text_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/disk.h"

// WALL_PORTABLE_SCAN builds the portable scan on machines with SSE2 too, so
// that the tests cover it (the sanitizer build does).
#if defined(__SSE2__) && !defined(WALL_PORTABLE_SCAN)
#define WALL_SSE2_SCAN 1
#include <emmintrin.h>
#endif

namespace {

// Finding line ends a block of bytes at a time: lf_bits gives a mask of the
// LFs among the scan_block bytes at `p`, and lf_index the place in the block
// of the lowest one in a mask.
#if defined(WALL_SSE2_SCAN)
constexpr std::size_t scan_block = 16;

std::uint32_t lf_bits(const char* p)
{
	const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
	return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))));
}

std::size_t lf_index(std::uint32_t mask)
{
	return static_cast<std::size_t>(std::countr_zero(mask));
}
#else
constexpr std::size_t scan_block = 8;

// The high bit of each byte that is a LF, and of no other.
std::uint64_t lf_bits(const char* p)
{
	constexpr std::uint64_t ones = 0x0101010101010101u;
	constexpr std::uint64_t lows = 0x7f7f7f7f7f7f7f7fu;
	std::uint64_t word;
	std::memcpy(&word, p, 8);
	const std::uint64_t x = word ^ (ones * '\n');
	return ~(((x & lows) + lows) | x | lows);
}

std::size_t lf_index(std::uint64_t mask)
{
	return static_cast<std::size_t>(std::countr_zero(mask)) >> 3;
}
#endif

// Gives true when the `len` characters at `line` are `wanted`. Names in a
// list mostly differ in their last characters, so those are tried first.
bool same_line(const char* line, std::size_t len, std::string_view wanted)
{
	return len == wanted.size() && (len == 0 || line[len - 1] == wanted.back()) &&
	       std::memcmp(line, wanted.data(), len) == 0;
}

} // namespace

std::uint64_t add_to_checksum(std::uint64_t sum, std::string_view bytes)
{
	for (const char c : bytes) {
		sum ^= static_cast<unsigned char>(c);
		sum *= 0x100000001b3u;
	}
	return sum;
}

text_reader::~text_reader()
{
	close();
}

int text_reader::open(const std::string& host_path)
{
	return open_with(host_path, O_RDONLY);
}

int text_reader::open_with(const std::string& host_path, int flags)
{
	close();
	fd_ = open_regular(host_path, flags);
	at_end_ = ended_by_ctrl_z_ = false;
	checksum_ = checksum_start;
	buffer_offset_ = end_offset_ = 0;
	pos_ = len_ = text_end_ = 0;
	if (fd_ < 0) {
		cause_ = failure_cause();
		return -1;
	}
	return 0;
}

text_reader::open_outcome text_reader::open_if_there(const std::string& host_path, links how)
{
	if (open_with(host_path, how == links::refuse ? O_RDONLY | O_NOFOLLOW : O_RDONLY) == 0)
		return open_outcome::opened;
	const bool nothing_found = errno == ENOENT;
	const bool a_link = how == links::refuse && errno == ELOOP;
	if (presence_of(host_path) == presence::absent)
		return open_outcome::absent;
	if (a_link) {
		cause_ = "a symbolic link, which is not followed";
		return open_outcome::link;
	}
	// The name is there, yet opening it found nothing: a symbolic link
	// whose target is missing.
	if (nothing_found)
		cause_ = "a symbolic link that leads nowhere";
	return open_outcome::unreadable;
}

int text_reader::rewind()
{
	return read_from(0, checksum_start);
}

int text_reader::read_from(off_t offset, std::uint64_t checksum)
{
	if (::lseek(fd_, offset, SEEK_SET) != offset) {
		cause_ = failure_cause();
		at_end_ = true;
		return -1;
	}
	at_end_ = ended_by_ctrl_z_ = false;
	checksum_ = checksum;
	buffer_offset_ = offset;
	end_offset_ = 0;
	pos_ = len_ = text_end_ = 0;
	return 0;
}

void text_reader::close()
{
	close_fd(fd_);
	fd_ = -1;
}

void text_reader::end_at(std::size_t pos, bool by_ctrl_z)
{
	at_end_ = true;
	ended_by_ctrl_z_ = by_ctrl_z;
	end_offset_ = buffer_offset_ + static_cast<off_t>(pos);
}

text_reader::filled text_reader::fill()
{
	// The bytes of the buffer are all behind the reader now.
	buffer_offset_ += static_cast<off_t>(len_);
	pos_ = len_ = text_end_ = 0;
	const ssize_t n = read_some(fd_, buf_, sizeof buf_);
	if (n < 0) {
		cause_ = failure_cause();
		return filled::failed;
	}
	len_ = static_cast<std::size_t>(n);
	const void* z = std::memchr(buf_, ctrl_z, len_);
	text_end_ = z ? static_cast<std::size_t>(static_cast<const char*>(z) - buf_) : len_;
	return n > 0 ? filled::bytes : filled::end_of_file;
}

line_read text_reader::read_line(std::string& line)
{
	line.clear();
	if (at_end_)
		return line_read::ended;
	std::size_t taken = 0; // characters of the line, kept or not
	char last = 0;
	for (;;) {
		if (pos_ == len_) {
			const filled r = fill();
			if (r == filled::failed) {
				at_end_ = true;
				return line_read::failed;
			}
			if (r == filled::end_of_file) {
				end_at(0, false);
				return taken > 0 ? line_read::line : line_read::ended;
			}
		}
		if (pos_ == text_end_) {
			// At a Ctrl-Z: the text ends here.
			end_at(pos_, true);
			return taken > 0 ? line_read::line : line_read::ended;
		}
		const char* start = buf_ + pos_;
		const std::size_t avail = text_end_ - pos_;
		const char* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
		const std::size_t span = lf ? static_cast<std::size_t>(lf - start) : avail;
		if (line.size() < max_kept_line)
			line.append(start, std::min(span, max_kept_line - line.size()));
		if (span > 0) {
			taken += span;
			last = start[span - 1];
		}
		checksum_ = add_to_checksum(checksum_, std::string_view(start, span + (lf ? 1 : 0)));
		pos_ += span;
		if (lf) {
			pos_++;
			// The CR of a CR LF is part of the line end, not of the line.
			if (last == '\r' && taken <= max_kept_line)
				line.pop_back();
			return line_read::line;
		}
	}
}

line_read text_reader::find_line(std::string_view wanted)
{
	std::string line;
	while (!at_end_) {
		// The lines that lie whole in the buffer before any Ctrl-Z are
		// compared where they lie, their ends found a block at a time.
		// Locals, not members, so that they stay in registers.
		const char* line_start = buf_ + pos_;
		const char* const end = buf_ + text_end_;
		for (const char* block = line_start; end - block >= static_cast<std::ptrdiff_t>(scan_block);
		     block += scan_block) {
			for (auto lfs = lf_bits(block); lfs != 0; lfs &= lfs - 1) {
				const char* lf = block + lf_index(lfs);
				std::size_t len = static_cast<std::size_t>(lf - line_start);
				if (len > 0 && lf[-1] == '\r')
					len--;
				if (same_line(line_start, std::min(len, max_kept_line), wanted)) {
					pos_ = static_cast<std::size_t>(lf + 1 - buf_);
					return line_read::line;
				}
				line_start = lf + 1;
			}
		}
		pos_ = static_cast<std::size_t>(line_start - buf_);
		// The next line runs on past the last whole block: read it plainly.
		const line_read r = read_line(line);
		if (r == line_read::failed || (r == line_read::line && std::string_view(line) == wanted))
			return r;
	}
	return line_read::ended;
}
