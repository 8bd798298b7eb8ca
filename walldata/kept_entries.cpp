/*
 * Copies ranges of the incoming file in chunks of up to 16 KiB, counting the entries as they pass.
 * When a write fails, what was kept moves to the fallback file and later chunks go there. If that
 * fails too, later bytes are only counted.
 */
#include "walldata/kept_entries.h"

#include "platform/disk.h"

void entry_counter::feed(std::string_view bytes)
{
	for (const char c : bytes) {
		bytes_after_ = true;
		if (c == '\n') {
			// State 3 lasts until the LF whatever follows the three 0x01 bytes, so 01 01 01 CR LF
			// counts too.
			if (state_ == 3) {
				marks_++;
				bytes_after_ = false;
			}
			state_ = 0;
		} else if (state_ < 3) {
			state_ = c == '\x01' ? state_ + 1 : 4;
		}
	}
}

void kept_entries::fail(const std::string& cause)
{
	if (!failed_)
		cause_ = cause;
	failed_ = true;
}

void kept_entries::write_failed(const std::string& cause)
{
	// Beside the incoming file nothing more can be written: the wall
	// directory takes what was kept so far and what comes.
	if (!failed_ && !in_fallback_ && move_to_fallback()) {
		// failed_ stays false, so a later failure can still replace this cause.
		cause_ = cause;
		return;
	}
	fail(cause);
}

bool kept_entries::move_to_fallback()
{
	if (in_fallback_)
		return true;
	if (fallback_target_.empty() || fallback_.begin(fallback_target_) != 0)
		return false;
	if (file_.begun() && !file_.copy_into(fallback_)) {
		fallback_.abandon();
		return false;
	}
	// Given up only after the copy succeeded: a failed move leaves file_ current.
	file_.abandon();
	in_fallback_ = true;
	return true;
}

void kept_entries::keep(int source_fd, const std::string& incoming, off_t from, off_t to)
{
	if (to <= from)
		return;
	if (!failed_ && !file().begun() && file_.begin(incoming) != 0)
		write_failed(file_.cause());
	constexpr off_t chunk = 16384;
	char buf[chunk];
	while (from < to) {
		const off_t want = to - from < chunk ? to - from : chunk;
		sys_result failure;
		const ssize_t n = read_at(source_fd, buf, static_cast<std::size_t>(want), from, &failure);
		if (n <= 0) {
			// Another target cannot mend a failed read, so the fallback is not tried.
			fail(n < 0 ? failure.cause() : "the incoming file was cut short");
			// What could not be read still holds an entry.
			counter_.feed("?");
			return;
		}
		const std::string_view bytes(buf, static_cast<std::size_t>(n));
		counter_.feed(bytes);
		if (!failed_) {
			file().write(bytes);
			if (file().failed())
				write_failed(file().cause());
		}
		from += n;
	}
}
