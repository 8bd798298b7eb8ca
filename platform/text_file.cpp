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

// Looking for a line a block of bytes at a time: equal_bytes gives a mask of
// the bytes among the scan_block bytes at `p` that equal `c`, and lane_of the
// place in the block of the lowest byte in a mask.
#if defined(WALL_SSE2_SCAN)
constexpr std::size_t scan_block = 16;
using lane_mask = std::uint32_t;

__m128i load_block(const char* p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__m128i equal_bytes(const char* p, char c)
{
	return _mm_cmpeq_epi8(load_block(p), _mm_set1_epi8(c));
}

std::size_t lane_of(lane_mask mask)
{
	return static_cast<std::size_t>(std::countr_zero(mask));
}
#else
constexpr std::size_t scan_block = 8;
using lane_mask = std::uint64_t;

// The high bit of each byte that equals `c`, and of no other.
std::uint64_t equal_bytes(const char* p, char c)
{
	constexpr std::uint64_t ones = 0x0101010101010101u;
	constexpr std::uint64_t lows = 0x7f7f7f7f7f7f7f7fu;
	std::uint64_t word;
	std::memcpy(&word, p, 8);
	const std::uint64_t x = word ^ (ones * static_cast<unsigned char>(c));
	return ~(((x & lows) + lows) | x | lows);
}

std::size_t lane_of(lane_mask mask)
{
	return static_cast<std::size_t>(std::countr_zero(mask)) >> 3;
}
#endif

// Three tests that every line equal to the wanted one passes, at offsets from
// the line's start: a LF just before it, and the wanted line's last two
// characters where they must stand. Few other places pass all three, and
// those are compared whole. A test that does not apply to a short wanted
// line repeats the LF test.
struct line_probe {
	std::ptrdiff_t at[2];
	char is[2];
};

line_probe probe_for(std::string_view wanted)
{
	line_probe p{{-1, -1}, {'\n', '\n'}};
	for (std::size_t i = 0; i < 2 && i < wanted.size(); i++) {
		const std::size_t at = wanted.size() - 1 - i;
		p.at[i] = static_cast<std::ptrdiff_t>(at);
		p.is[i] = wanted[at];
	}
	return p;
}

// Gives, as a mask, which of the scan_block places from `s` on pass the tests
// of `p`. Reads scan_block bytes from s - 1 on, and from each s + p.at[i] on.
lane_mask candidates(const char* s, const line_probe& p)
{
#if defined(WALL_SSE2_SCAN)
	return static_cast<lane_mask>(_mm_movemask_epi8(
	    _mm_and_si128(equal_bytes(s - 1, '\n'),
	                  _mm_and_si128(equal_bytes(s + p.at[0], p.is[0]), equal_bytes(s + p.at[1], p.is[1])))));
#else
	return equal_bytes(s - 1, '\n') & equal_bytes(s + p.at[0], p.is[0]) & equal_bytes(s + p.at[1], p.is[1]);
#endif
}

// The same tests for the one place `s`.
bool is_candidate(const char* s, const line_probe& p)
{
	return s[-1] == '\n' && s[p.at[0]] == p.is[0] && s[p.at[1]] == p.is[1];
}

// Gives true when the `len` characters at `line` are `wanted`. Names in a
// list mostly differ in their last characters, so those are tried first.
bool same_line(const char* line, std::size_t len, std::string_view wanted)
{
	return len == wanted.size() && (len == 0 || line[len - 1] == wanted.back()) &&
	       std::memcmp(line, wanted.data(), len) == 0;
}

// Gives the LF that ends the line starting at `s`, which lies at or before
// the LF at `last_lf`.
const char* line_end(const char* s, const char* last_lf)
{
	return static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(last_lf - s) + 1));
}

// Compares the line that starts at `s` and ends at or before the LF at
// `last_lf` with `wanted`, as read_line gives a line. Gives the LF that ends
// it when they are equal, else nullptr.
const char* line_equal(const char* s, const char* last_lf, std::string_view wanted)
{
	const char* lf = line_end(s, last_lf);
	return same_line(s, kept_line(s, lf).size(), wanted) ? lf : nullptr;
}

// Gives the LF that ends the first line equal to `wanted` among those that
// start at the places of `mask` in the block at `block`, or nullptr.
const char* first_equal(const char* block, lane_mask mask, const char* last_lf, std::string_view wanted)
{
	for (; mask != 0; mask &= mask - 1)
		if (const char* lf = line_equal(block + lane_of(mask), last_lf, wanted))
			return lf;
	return nullptr;
}

// Looks through the whole lines from `begin` (where a line starts) to the LF
// at `last_lf` (which ends the last of them) for the first one equal to
// `wanted`. Gives the LF that ends it, or nullptr. The bytes are tested a
// block at a time, with one branch for two blocks, so that the cost does not
// depend on where the lines end.
const char* find_in_lines(const char* begin, const char* last_lf, std::string_view wanted)
{
	if (wanted.size() > max_kept_line)
		return nullptr; // no line keeps that many characters
	if (const char* lf = line_equal(begin, last_lf, wanted))
		return lf;
	// Every other line starts just after a LF. `s` runs over the offsets from
	// `begin` where one equal to `wanted` could start: its line end must lie
	// at or before the last LF.
	const line_probe probe = probe_for(wanted);
	const auto span = static_cast<std::size_t>(last_lf - begin);
	const std::size_t last_start = span - std::min(span, wanted.size());
	std::size_t s = 1;
	// Blocks whose every read stays between begin and last_lf.
	for (; s + 2 * scan_block - 1 <= last_start; s += 2 * scan_block) {
		const lane_mask low = candidates(begin + s, probe);
		const lane_mask high = candidates(begin + s + scan_block, probe);
		if ((low | high) == 0)
			continue;
		if (const char* lf = first_equal(begin + s, low, last_lf, wanted))
			return lf;
		if (const char* lf = first_equal(begin + s + scan_block, high, last_lf, wanted))
			return lf;
	}
	for (; s + scan_block - 1 <= last_start; s += scan_block)
		if (const char* lf = first_equal(begin + s, candidates(begin + s, probe), last_lf, wanted))
			return lf;
	for (; s <= last_start; s++)
		if (is_candidate(begin + s, probe))
			if (const char* lf = line_equal(begin + s, last_lf, wanted))
				return lf;
	return nullptr;
}

// Looks through the whole lines from `begin` (where a line starts) to the LF
// at `last_lf` for the first one that begins with `prefix`. Gives the LF that
// ends it, or nullptr.
const char* find_start_in_lines(const char* begin, const char* last_lf, std::string_view prefix)
{
	const char* const end = last_lf + 1;
	const auto begins_here = [&](const char* s) {
		if (static_cast<std::size_t>(end - s) < prefix.size())
			return false;
		// A short prefix, compared without a call.
		for (std::size_t i = 0; i < prefix.size(); i++)
			if (s[i] != prefix[i])
				return false;
		return true;
	};
	if (begins_here(begin))
		return line_end(begin, last_lf);
	for (const char* s = begin + 1; s < end;) {
		s = static_cast<const char*>(std::memchr(s, prefix[0], static_cast<std::size_t>(end - s)));
		if (s == nullptr)
			return nullptr;
		if (s[-1] == '\n' && begins_here(s))
			return line_end(s, last_lf);
		s++;
	}
	return nullptr;
}

// Gives a bit for each of the 64 bytes at `p` (the lowest for the first),
// set for a LF.
std::uint64_t lf_bits_of_64(const char* p)
{
	std::uint64_t bits = 0;
	for (std::size_t i = 0; i < 64; i += scan_block) {
#if defined(WALL_SSE2_SCAN)
		const std::uint64_t lanes = static_cast<std::uint32_t>(_mm_movemask_epi8(equal_bytes(p + i, '\n')));
#else
		// The high bit of each byte, gathered into the top byte.
		const std::uint64_t lanes = ((equal_bytes(p + i, '\n') >> 7) * 0x0102040810204080u) >> 56;
#endif
		bits |= lanes << i;
	}
	return bits;
}

// Gives the last LF among the `len` bytes at `p`, or nullptr.
const char* last_lf_in(const char* p, std::size_t len)
{
#if defined(__GLIBC__)
	return static_cast<const char*>(memrchr(p, '\n', len));
#else
	while (len > 0)
		if (p[--len] == '\n')
			return p + len;
	return nullptr;
#endif
}

} // namespace

std::uint64_t lf_bits(const char* p, const char* end)
{
	const auto left = static_cast<std::size_t>(end - p);
	if (left >= 64)
		return lf_bits_of_64(p);
	char tail[64] = {};
	std::memcpy(tail, p, left);
	return lf_bits_of_64(tail);
}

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
	return open_with(host_path, O_RDONLY).failed() ? -1 : 0;
}

sys_result text_reader::open_with(const std::string& host_path, int flags)
{
	close();
	fd_ = open_regular(host_path, flags);
	const sys_result opened = fd_ < 0 ? sys_result{errno} : sys_result{};
	at_end_ = ended_by_ctrl_z_ = false;
	checksum_ = checksum_start;
	buffer_offset_ = end_offset_ = 0;
	pos_ = len_ = text_end_ = 0;
	lines_end_ = lines_end_unknown;
	if (opened.failed())
		cause_ = opened.cause();
	return opened;
}

text_reader::open_outcome text_reader::open_if_there(const std::string& host_path, links how)
{
	const sys_result opened =
	    open_with(host_path, how == links::refuse ? O_RDONLY | O_NOFOLLOW : O_RDONLY);
	if (!opened.failed())
		return open_outcome::opened;
	const bool nothing_found = opened.error == ENOENT;
	const bool a_link = how == links::refuse && opened.error == ELOOP;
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
		cause_ = sys_result{errno}.cause();
		at_end_ = true;
		return -1;
	}
	at_end_ = ended_by_ctrl_z_ = false;
	checksum_ = checksum;
	buffer_offset_ = offset;
	end_offset_ = 0;
	pos_ = len_ = text_end_ = 0;
	lines_end_ = lines_end_unknown;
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
	lines_end_ = lines_end_unknown;
	sys_result failure;
	reads_++;
	const ssize_t n = read_some(fd_, buf_, sizeof buf_, &failure);
	if (n < 0) {
		cause_ = failure.cause();
		return filled::failed;
	}
	len_ = static_cast<std::size_t>(n);
	const void* z = std::memchr(buf_, ctrl_z, len_);
	text_end_ = z ? static_cast<std::size_t>(static_cast<const char*>(z) - buf_) : len_;
	return n > 0 ? filled::bytes : filled::end_of_file;
}

const char* text_reader::last_whole_lf()
{
	if (lines_end_ == lines_end_unknown) {
		const char* lf = last_lf_in(buf_, text_end_);
		lines_end_ = lf ? static_cast<std::size_t>(lf - buf_) + 1 : 0;
	}
	return lines_end_ > pos_ ? buf_ + lines_end_ - 1 : nullptr;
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

line_read text_reader::read_lines(const std::function<bool(std::string_view)>& each)
{
	// The reader stands after each line as it is given, so that a stop
	// leaves it there.
	return read_blocks(
	    [this, &each](std::string_view lines) {
		    for (line_block block(lines); !block.at_end();) {
			    const std::string_view line = block.next_line();
			    pos_ = static_cast<std::size_t>(block.rest() - buf_);
			    if (!each(line))
				    return false;
		    }
		    return true;
	    },
	    each);
}

line_read text_reader::read_blocks(const std::function<bool(std::string_view)>& lines,
                                   const std::function<bool(std::string_view)>& line)
{
	std::string one;
	while (!at_end_) {
		if (const char* last_lf = last_whole_lf()) {
			const char* at = buf_ + pos_;
			pos_ = static_cast<std::size_t>(last_lf + 1 - buf_);
			if (!lines(std::string_view(at, static_cast<std::size_t>(last_lf + 1 - at))))
				return line_read::line;
		}
		// The next line runs on past the buffer, or ends the text.
		switch (read_line(one)) {
		case line_read::line:
			if (!line(one))
				return line_read::line;
			continue;
		case line_read::ended:
			return line_read::ended;
		case line_read::failed:
			return line_read::failed;
		}
	}
	return line_read::ended;
}

line_read text_reader::find_line(std::string_view wanted)
{
	std::string line;
	while (!at_end_) {
		// The lines that lie whole in the buffer before any Ctrl-Z are
		// compared where they lie.
		if (const char* last_lf = last_whole_lf()) {
			if (const char* lf = find_in_lines(buf_ + pos_, last_lf, wanted)) {
				pos_ = static_cast<std::size_t>(lf + 1 - buf_);
				return line_read::line;
			}
			pos_ = static_cast<std::size_t>(last_lf + 1 - buf_);
		}
		// The next line runs on past the buffer, or ends the text: read it
		// plainly.
		const line_read r = read_line(line);
		if (r == line_read::failed || (r == line_read::line && std::string_view(line) == wanted))
			return r;
	}
	return line_read::ended;
}

bool line_block::pass_line_starting(std::string_view prefix)
{
	const char* lf = find_start_in_lines(at_, end_ - 1, prefix);
	at_ = lf ? lf + 1 : end_;
	chunk_ = at_;
	lfs_ = at_end() ? 0 : lf_bits(at_, end_);
	return lf != nullptr;
}

first_line read_first_line(const std::string& host_path)
{
	first_line first;
	text_reader file;
	switch (file.open_if_there(host_path)) {
	case text_reader::open_outcome::opened:
		break;
	case text_reader::open_outcome::absent:
		first.result = first_line_result::absent;
		return first;
	case text_reader::open_outcome::unreadable:
	case text_reader::open_outcome::link:
		first.result = first_line_result::unreadable;
		first.cause = file.cause();
		return first;
	}
	switch (file.read_line(first.line)) {
	case line_read::line:
		first.result = first_line_result::read;
		break;
	case line_read::ended:
		first.result = first_line_result::no_line;
		break;
	case line_read::failed:
		first.result = first_line_result::unreadable;
		first.cause = file.cause();
		first.line.clear();
		break;
	}
	return first;
}
