/*
 * Copies entries in chunks to the replacement file; after a failure, later calls only count.
 */
#include "run/kept_entries.h"

#include "platform/disk.h"

#include <string_view>

void kept_entries::keep(int source_fd, const std::string& incoming, off_t from, off_t to)
{
	if (to <= from)
		return;
	count_++;
	if (failed_)
		return;
	if (!file_.begun() && file_.begin(incoming) != 0) {
		failed_ = true;
		return;
	}
	constexpr off_t chunk = 16384;
	char buf[chunk];
	while (from < to) {
		const off_t want = to - from < chunk ? to - from : chunk;
		const ssize_t n = read_at(source_fd, buf, static_cast<std::size_t>(want), from);
		// Zero bytes means the file ended before `to`, so the entry is incomplete and counts as
		// failed.
		if (n <= 0) {
			failed_ = true;
			return;
		}
		file_.write(std::string_view(buf, static_cast<std::size_t>(n)));
		from += n;
	}
	failed_ = file_.failed();
}
