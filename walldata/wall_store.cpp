/*
 * Appends coloured wall records to the store through a hold that outlasts single calls, and checks
 * or cuts back what stands there. A put that finds no store held opens and locks it, looks at its
 * end and cuts a partial record; later puts only colour a record and queue it in memory.
 * write_burst has to run when the queue is full and before let_go_of_store, which discards
 * whatever is still queued. The hold carries the file's identity and length from call to call,
 * while the span gathers where the written records stand, so that take_back_records can later cut
 * them off again.
 */
#include "walldata/wall_store.h"

#include "platform/disk.h"
#include "platform/file_lock.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>

// Walks the three fields, which end at bytes 32, 42 and 123, and judges each by the bytes that are
// there. With size 40 the second line must hold its NUL, the eight bytes of the node need none
// yet, and the text is not looked at. A size of 0 breaks nothing.
bool breaks_record_form(const char* bytes, std::size_t size)
{
	// Where each field ends: the second line, the node, the text.
	constexpr std::size_t field_ends[] = {offsetof(wall_record, node), offsetof(wall_record, text),
	                                      sizeof(wall_record)};
	std::size_t start = 0;
	for (const std::size_t end : field_ends) {
		if (start >= size)
			break;
		const char* field = bytes + start;
		const char* held_end = bytes + std::min(end, size);
		const void* nul = std::memchr(field, 0, static_cast<std::size_t>(held_end - field));
		// A field not yet whole may still get its NUL.
		if (nul == nullptr && end <= size)
			return true;
		// Starts at the NUL itself, which is zero and so changes nothing; one other byte behind it
		// is enough to refuse the record.
		if (nul != nullptr && std::any_of(static_cast<const char*>(nul), held_end,
		                                  [](char c) { return c != 0; }))
			return true;
		start = end;
	}
	return false;
}

bool breaks_record_form(const wall_record& record)
{
	return breaks_record_form(reinterpret_cast<const char*>(&record), sizeof record);
}

// Reads the last whole record and the partial one in a single read. A length of 300 leaves a
// partial of 54, so the read starts at 123 and takes 177 bytes. An empty store has nothing to read
// and counts as kept, which lets a newly created file pass.
store_form look_at_store_end(int fd, off_t length, std::string& cause)
{
	const off_t partial = length % record_size;
	const bool whole = length >= record_size;
	const off_t from = length - partial - (whole ? record_size : 0);
	// The partial record is at most 122 bytes, so two records' room holds the most that can be
	// read.
	char end[2 * sizeof(wall_record)];
	const auto size = static_cast<std::size_t>(length - from);
	if (size == 0)
		return store_form::kept;
	if (read_whole_at(fd, end, size, from, cause) != 0)
		return store_form::unreadable;
	// A file shorter than one record has its partial bytes at the start of the buffer, not behind
	// a whole record.
	const char* behind = whole ? end + sizeof(wall_record) : end;
	if ((whole && breaks_record_form(end, sizeof(wall_record))) ||
	    breaks_record_form(behind, static_cast<std::size_t>(partial))) {
		cause = not_a_wall_store;
		return store_form::broken;
	}
	return store_form::kept;
}

void copy_field(char* field, std::size_t size, std::string_view src)
{
	if (size == 0)
		return;
	// One byte is held back for the NUL, so the memset below has at least one byte to clear and
	// the field ends in a NUL however long the source is.
	std::size_t n = std::min(src.size(), size - 1);
	if (const void* nul = std::memchr(src.data(), '\0', n))
		n = static_cast<std::size_t>(static_cast<const char*>(nul) - src.data());
	std::memcpy(field, src.data(), n);
	std::memset(field + n, 0, size - n);
}

// Builds the new text in a buffer of its own, since the prefix would otherwise overwrite the text
// it is put before. A two-digit code makes a prefix of seven, so 73 characters of the text remain.
// Calling it twice on one record puts a second prefix before the first.
void colour_text(wall_record& record, int colour_code)
{
	// Put together by hand: a record is coloured for every message stored.
	char coloured[16 + sizeof record.text];
	char* at = coloured;
	std::memcpy(at, "\x1b[1;", 4);
	// Digits may fill offsets 4 to 14 and the 'm' one more, so the prefix stays within the 16
	// bytes reserved for it.
	at = std::to_chars(at + 4, at + 15, colour_code).ptr;
	*at++ = 'm';
	const std::string_view text = field_string(record.text, sizeof record.text);
	std::memcpy(at, text.data(), text.size());
	at += text.size();
	copy_field(record.text, sizeof record.text,
	           std::string_view(coloured, static_cast<std::size_t>(at - coloured)));
}

std::string_view field_string(const char* field, std::size_t size)
{
	const void* nul = std::memchr(field, '\0', size);
	return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size};
}

int record_colour(const wall_record& record)
{
	const std::string_view text = field_string(record.text, sizeof record.text);
	// The length is tested first, as the indexes 5 and 6 are read only when the string reaches
	// that far.
	if (text.size() < colour_prefix_size || text.substr(0, 5) != "\x1b[1;3" || text[6] != 'm' ||
	    text[5] < '1' || text[5] > '7')
		return 0;
	return 30 + (text[5] - '0');
}

std::string_view record_text(const wall_record& record)
{
	const std::string_view text = field_string(record.text, sizeof record.text);
	return record_colour(record) != 0 ? text.substr(colour_prefix_size) : text;
}

wall_record message_record(const entry_parts& parts)
{
	// Zeroed at the start and filled by copy_field, the record has zeros behind each NUL, which
	// the form demands and the byte comparisons rely on.
	wall_record record{};
	copy_field(record.node, sizeof record.node, parts.node);
	copy_field(record.second_line, sizeof record.second_line, parts.second_line);
	copy_field(record.text, sizeof record.text, parts.last_text);
	return record;
}

namespace {

// Reads the record at `at` in the store. Gives false when there is none
// whole there or it cannot be read.
bool record_at(const file_path& store, off_t at, wall_record& record)
{
	const int fd = open_to_read(store.host);
	if (fd < 0)
		return false;
	const ssize_t n = read_at(fd, reinterpret_cast<char*>(&record), sizeof record, at);
	close_fd(fd);
	return n == static_cast<ssize_t>(sizeof record);
}

// The record of the message `parts`, in the first colour.
wall_record coloured_message(const entry_parts& parts)
{
	// Colouring cuts the text just as storing does: an 80-character text loses its last seven.
	// Compared without this step, a long message would never match its own stored record.
	wall_record message = message_record(parts);
	colour_text(message, wall_colours[0]);
	return message;
}

} // namespace

bool holds_message_at(const file_path& store, off_t at, const entry_parts& parts)
{
	wall_record stored{};
	if (!record_at(store, at, stored))
		return false;
	const wall_record message = coloured_message(parts);
	// Node and second line are compared over their full width, zeros included; the text is
	// compared behind its prefix, so the drawn colour does not matter. A stored text with no
	// colour prefix is no match.
	return std::memcmp(stored.node, message.node, sizeof stored.node) == 0 &&
	       std::memcmp(stored.second_line, message.second_line, sizeof stored.second_line) == 0 &&
	       record_colour(stored) != 0 && record_text(stored) == record_text(message);
}

// Accepts the intact record and an all-zero one as well, since both fit the test. The colour digit
// stands at offset 47, where '1' to '7' all pass.
bool may_be_torn_message_at(const file_path& store, off_t at, const entry_parts& parts)
{
	wall_record stored{};
	if (!record_at(store, at, stored))
		return false;
	const wall_record message = coloured_message(parts);
	const char* got = reinterpret_cast<const char*>(&stored);
	const char* want = reinterpret_cast<const char*>(&message);
	// Where the colour's digit stands: "\x1b[1;3" and the digit.
	constexpr std::size_t digit = offsetof(wall_record, text) + 5;
	for (std::size_t i = 0; i < sizeof stored; i++)
		if (got[i] != 0 && got[i] != want[i] && !(i == digit && got[i] >= '1' && got[i] <= '7'))
			return false;
	return true;
}

namespace {

// Opens and locks the store for a burst of records, cutting a partial
// record that a killed writer left at its end. A file that is no wall store
// is let go as it was. The store is opened to read too, for that look.
store_outcome hold_store(const file_path& store, store_hold& hold, stored_span& span, int wait_ms)
{
	store_outcome outcome;
	const locked_file opened = open_under_lock(store.host, file_use::read_append, wait_ms);
	if (opened.created)
		span.created = true;
	switch (opened.result) {
	case lock_result::locked:
		break;
	case lock_result::stopped:
		outcome.result = store_result::stopped;
		return outcome;
	case lock_result::absent:
	case lock_result::failed:
		outcome.cause = opened.failure.cause();
		outcome.result = store_result::cannot_open;
		return outcome;
	}
	const int fd = opened.fd;
	// Its length as the look under the lock found it.
	file_identity id = opened.id;
	// An unchanged device, inode and length spare the look at the end when a run takes the store
	// again between bursts. Inode 0 means that nothing is remembered, which forces the look.
	const bool as_left = hold.left.inode != 0 && id.device == hold.left.device &&
	                     id.inode == hold.left.inode && id.length == hold.left.length;
	if (!as_left && look_at_store_end(fd, id.length, outcome.cause) != store_form::kept) {
		close_fd(fd);
		outcome.result = store_result::cannot_open;
		return outcome;
	}
	// Comes after the look, so a file that fails it loses no bytes. With the cut done, the length
	// is a multiple of 123 and the next record starts on a record boundary.
	if (id.length % record_size != 0) {
		const off_t cut = id.length % record_size;
		if (const sys_result failure = cut_file(fd, id.length - cut); failure.failed()) {
			outcome.cause = failure.cause();
			close_fd(fd);
			outcome.result = store_result::cannot_write;
			return outcome;
		}
		id.length -= cut;
		outcome.cut_bytes = cut;
	}
	hold.fd = fd;
	hold.id = id;
	hold.records = 0;
	hold.burst.reserve(burst_records);
	// Set only at the first lock; later locks keep the running turn, or frequent letting go would
	// put off a waiter's turn for ever.
	if (hold.turn_ms < 0)
		hold.turn_ms = monotonic_ms();
	return outcome;
}

} // namespace

bool store_hold_is_due(const store_hold& hold)
{
	return holds_store(hold) && store_hold_is_due(hold, monotonic_ms());
}

bool store_hold_is_due(const store_hold& hold, long long now)
{
	// A negative clock reading counts as due, so a missing time leads to giving way rather than to
	// holding on. With a turn at 5000, the next is due from 5100.
	return holds_store(hold) &&
	       (hold.turn_ms < 0 || now < 0 || now - hold.turn_ms >= store_hold_limit_ms);
}

store_outcome put_wall_record(const file_path& store, wall_record& record, wall_rng& rng,
                              stored_span& span, store_hold& hold, int wait_ms)
{
	store_outcome outcome;
	if (!holds_store(hold)) {
		outcome = hold_store(store, hold, span, wait_ms);
		if (outcome.result != store_result::put)
			return outcome;
	}
	// Tested before the colour is drawn, so a refused record is unchanged and can be put again
	// after write_burst. The limit is 532 records, 65436 bytes.
	if (hold.burst.size() >= burst_records) {
		outcome.result = store_result::full;
		return outcome;
	}
	colour_text(record, wall_colours[rng.draw() % 7]);
	hold.burst.push_back(record);
	return outcome;
}

// Counts success in whole records: if 300 bytes got through, two records count and the store is
// cut to 246 bytes past its old length. The queue is emptied even after a failure, so the caller
// has to go by `written` to know which records are missing.
burst_outcome write_burst(store_hold& hold, stored_span& span)
{
	burst_outcome outcome;
	if (hold.burst.empty())
		return outcome;
	const off_t length = hold.id.length;
	std::size_t bytes = 0;
	const sys_result r = write_all(hold.fd, reinterpret_cast<const char*>(hold.burst.data()),
	                               hold.burst.size() * sizeof(wall_record), &bytes);
	hold.burst.clear();
	const off_t whole = static_cast<off_t>(bytes / sizeof(wall_record));
	if (r.failed()) {
		outcome.failed = true;
		outcome.cause = r.cause();
		// What the write got through of the record it failed in is cut off:
		// the store holds whole records only.
		(void)cut_file(hold.fd, length + whole * record_size);
	}
	if (whole == 0)
		return outcome;
	// The start is set once, by the first burst that stores something. A later burst has to begin
	// at the very end the span last noted, in the same file; otherwise others' records may lie
	// between and the span can no longer be cut off as one piece.
	if (span.start < 0)
		span.start = length;
	else if (hold.id.device != span.store.device || hold.id.inode != span.store.inode ||
	         length != span.store.length)
		span.together = false;
	hold.id.length = length + whole * record_size;
	hold.records += static_cast<int>(whole);
	span.store = hold.id;
	span.records += static_cast<int>(whole);
	outcome.written = static_cast<int>(whole);
	return outcome;
}

store_release let_go_of_store(store_hold& hold, std::string& cause)
{
	if (!holds_store(hold))
		return store_release::let_go;
	bool reached = true;
	// With nothing written there is no write whose fate the close could report, so a plain close
	// will do.
	if (hold.records == 0)
		close_fd(hold.fd);
	else if (const sys_result r = close_written(hold.fd); r.failed()) {
		cause = r.cause();
		reached = false;
	}
	// Asked before the descriptor is reset, because a hold that holds nothing is never due.
	const bool due = store_hold_is_due(hold);
	hold.fd = -1;
	// After an unsure close the length cannot be relied on, so the identity is forgotten and the
	// next lock looks at the store's end afresh.
	hold.left = reached ? hold.id : file_identity{};
	hold.id = {};
	hold.records = 0;
	hold.burst.clear();
	if (due) {
		// A waiter woken as the lock went may not run before this process
		// asks for it again, on a busy machine or a single processor.
		yield_to_waiters();
		hold.turn_ms = monotonic_ms();
	}
	return reached ? store_release::let_go : store_release::write_unsure;
}

bool torn_record(const wall_record& record)
{
	const char* bytes = reinterpret_cast<const char*>(&record);
	bool blank = true;
	for (std::size_t i = 0; blank && i < sizeof record; i++)
		blank = bytes[i] == 0;
	// An all-zero record has a NUL in each field and zeros behind it, so it keeps the form and
	// needs its own test.
	return blank || breaks_record_form(record);
}

off_t first_torn_record(const file_path& store, off_t from, off_t to)
{
	const int fd = open_to_read(store.host);
	if (fd < 0)
		return -1;
	constexpr std::size_t records = 512;
	wall_record buf[records];
	off_t found = -1;
	// Steps by whole records from `from`, which therefore has to be a record's start. A short read
	// is taken up to its last whole record and the rest read again in the next round.
	for (off_t at = from; found < 0 && at + record_size <= to;) {
		const off_t left = (to - at) / record_size;
		const std::size_t want =
		    left < static_cast<off_t>(records) ? static_cast<std::size_t>(left) : records;
		const ssize_t n = read_at(fd, reinterpret_cast<char*>(buf), want * sizeof(wall_record), at);
		if (n < record_size)
			break;
		const std::size_t got = static_cast<std::size_t>(n) / sizeof(wall_record);
		for (std::size_t r = 0; found < 0 && r < got; r++)
			if (torn_record(buf[r]))
				found = at + static_cast<off_t>(r * sizeof(wall_record));
		at += static_cast<off_t>(got * sizeof(wall_record));
	}
	close_fd(fd);
	return found;
}

// The identity and length are checked under the lock, so nobody can append between the check and
// the cut. False does not prove the store unchanged, as the flush may fail after the cut.
bool cut_store_back(const file_path& store, const file_identity& id, off_t expected, off_t length,
                    int wait_ms)
{
	const locked_file opened = open_under_lock(store.host, file_use::write, wait_ms);
	if (opened.result != lock_result::locked)
		return false;
	file_identity now;
	const bool same = !identify(opened.fd, now).failed() && now.device == id.device &&
	                  now.inode == id.inode && now.length == expected;
	const bool cut = same && !cut_file(opened.fd, length).failed() && !sync_fd(opened.fd).failed();
	close_fd(opened.fd);
	return cut;
}

int take_back_records(const file_path& store, const stored_span& span, int wait_ms)
{
	if (span.records == 0)
		return 0;
	if (!span.together)
		return -1;
	const locked_file opened = open_under_lock(store.host, file_use::write, wait_ms);
	if (opened.result != lock_result::locked)
		return -1;
	const int fd = opened.fd;
	file_identity id;
	// Three records stored from 1230 end at 1599; if another program has since appended one, the
	// length is 1722 and nothing is cut, since its record would go too.
	const bool same = !identify(fd, id).failed() && id.device == span.store.device &&
	                  id.inode == span.store.inode && id.length == span.store.length;
	const bool cut = same && !cut_file(fd, span.start).failed() && !sync_fd(fd).failed();
	close_fd(fd);
	return cut ? span.records : -1;
}

store_read read_store_after(int fd, off_t offset, char* buf, std::size_t size,
                            std::string_view last, off_t last_at)
{
	store_read r;
	(void)lock_shared(fd);
	if (!last.empty()) {
		char now[record_size];
		const ssize_t n = read_at(fd, now, sizeof now, last_at);
		const auto whole = static_cast<std::size_t>(record_size);
		// `last` has to be a full record of 123 bytes; a shorter one never matches. Check and read
		// share one lock, so the store cannot be rewritten between them by a program that takes
		// the exclusive lock.
		if (n != static_cast<ssize_t>(whole) || last.compare(0, whole, now, whole) != 0) {
			(void)unlock(fd);
			r.result = store_read_result::written_over;
			return r;
		}
	}
	sys_result failure;
	const ssize_t n = read_at(fd, buf, size, offset, &failure);
	if (n < 0) {
		r.result = store_read_result::failed;
		r.cause = failure.system_text();
	} else {
		r.bytes = static_cast<std::size_t>(n);
	}
	(void)unlock(fd);
	return r;
}
