/*
 * Measures an open store and finds where a reader goes on in it after the store was replaced. A
 * reader's memory is a shown_run that the caller owns: read_shown_before fills it from the store,
 * note_shown extends it, and both leave at most shown_run_records in it. find_place_behind then
 * scans a store from its start, chunk by chunk, for that run. Nothing is kept here between calls,
 * and each descriptor stays the caller's to close.
 */
#include "walldata/store_reading.h"

#include "platform/disk.h"
#include "platform/file_lock.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t whole_record = sizeof(wall_record);

// Records read at a time while looking for the place.
constexpr std::size_t chunk_records = 256;

} // namespace

int store_length(int fd, off_t& length, std::string& cause)
{
	(void)lock_shared(fd);
	const sys_result r = file_length(fd, length);
	(void)unlock(fd);
	if (!r.failed())
		return 0;
	cause = r.system_text();
	return -1;
}

std::size_t records_in(const shown_run& run)
{
	return run.records.size() / whole_record;
}

std::string_view last_shown(const shown_run& run)
{
	// The view points into `run.records`, so it holds only until the run is next changed.
	const std::string_view all = run.records;
	return all.empty() ? all : all.substr(all.size() - whole_record);
}

void note_shown(shown_run& run, const char* bytes, std::size_t count)
{
	// Only the newest records of a large batch are copied. With 6 held and 5 new, 11 stand for a
	// moment and the 3 oldest are erased.
	const std::size_t taken = std::min(count, shown_run_records);
	run.records.append(bytes + (count - taken) * whole_record, taken * whole_record);
	const std::size_t held = records_in(run);
	if (held > shown_run_records)
		run.records.erase(0, (held - shown_run_records) * whole_record);
}

int read_shown_before(int fd, off_t offset, shown_run& run, std::string& cause)
{
	run.records.clear();
	const off_t before = std::min<off_t>(offset / record_size, shown_run_records);
	if (before == 0)
		return 0;
	char buf[shown_run_records * whole_record];
	const auto size = static_cast<std::size_t>(before) * whole_record;
	const store_read r = read_store_after(fd, offset - before * record_size, buf, size, {}, 0);
	// A short read counts as a failure too, so `run` stays empty and never holds part of what was
	// asked for.
	if (r.result == store_read_result::read && r.bytes == size) {
		note_shown(run, buf, static_cast<std::size_t>(before));
		return 0;
	}
	cause = r.result == store_read_result::failed ? r.cause : "it got shorter while it was read";
	return -1;
}

store_place find_place_behind(int fd, const shown_run& run)
{
	store_place place;
	const std::size_t shown = records_in(run);
	if (shown == 0)
		return place;
	off_t length = 0;
	if (store_length(fd, length, place.cause) != 0) {
		place.look = place_look::failed;
		return place;
	}
	const off_t records = length / record_size;
	// The last records of the chunks before, enough to make a whole run with
	// the first record of the next chunk, then the chunk.
	std::string seen;
	std::vector<char> chunk(chunk_records * whole_record);
	const char* const last = run.records.data() + (shown - 1) * whole_record;
	for (off_t looked = 0; looked < records;) {
		const std::size_t want = static_cast<std::size_t>(
		    std::min<off_t>(static_cast<off_t>(chunk_records), records - looked));
		const store_read r =
		    read_store_after(fd, looked * record_size, chunk.data(), want * whole_record, {}, 0);
		if (r.result == store_read_result::failed) {
			place.look = place_look::failed;
			place.cause = r.cause;
			return place;
		}
		const std::size_t got = r.bytes / whole_record;
		if (got == 0)
			break; // cut back while it was looked at
		const std::size_t carried = seen.size() / whole_record;
		seen.append(chunk.data(), got * whole_record);
		for (std::size_t i = 0; i < got; i++) {
			// The place behind record `i`, with `before` records before it.
			const off_t before = looked + static_cast<off_t>(i) + 1;
			// Near the store's start fewer records stand before the place than were shown: with 8
			// shown and 3 before it, the store's first 3 are compared with the last 3 of the run.
			const std::size_t run_length =
			    before < static_cast<off_t>(shown) ? static_cast<std::size_t>(before) : shown;
			const char* end = seen.data() + (carried + i + 1) * whole_record;
			// Comparing the last record first spares the longer comparison at most places.
			if (std::memcmp(end - whole_record, last, whole_record) == 0 &&
			    std::memcmp(end - run_length * whole_record,
			                run.records.data() + (shown - run_length) * whole_record,
			                run_length * whole_record) == 0) {
				// The scan goes on after a match, so a later one overwrites it and the furthest
				// place wins.
				place.look = place_look::behind_run;
				place.records = before;
			}
		}
		looked += static_cast<off_t>(got);
		// With 8 shown, 7 are carried over, so a run that crosses into the next chunk is still
		// whole in `seen`.
		const std::size_t keep = std::min(seen.size() / whole_record, shown - 1);
		seen.erase(0, seen.size() - keep * whole_record);
	}
	return place;
}
