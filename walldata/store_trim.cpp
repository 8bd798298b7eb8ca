#include "walldata/store_trim.h"

#include "platform/disk.h"
#include "platform/file_lock.h"
#include "platform/replace_file.h"
#include "platform/signals.h"
#include "walldata/wall_store.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace {

// Records copied at a time: memory stays the same whatever the store holds.
constexpr std::size_t chunk_records = 256;

// Gives true, noting it in `outcome`, when a stop signal has come.
bool stop_came(trim_outcome& outcome)
{
	outcome.signal = stop_signal();
	if (outcome.signal == 0)
		return false;
	outcome.result = trim_result::stopped;
	return true;
}

// Copies the records that stay from the store open as `fd`, which this
// process holds locked, into a new store and renames it over the old one.
// The lock must outlast the rename: a run that waits for it meanwhile must
// find the new store at the path once it has the lock, or its record would
// go into the old file, which is no longer the store.
void replace_locked(int fd, const file_path& store, trim_outcome& outcome)
{
	file_replacement replacement;
	if (replacement.begin(store.host) != 0) {
		outcome.result = trim_result::cannot_write;
		outcome.cause = replacement.cause();
		return;
	}
	char chunk[chunk_records * sizeof(wall_record)];
	// The partial record, if any, stands behind `end` and is not copied:
	// the old file is replaced, so nothing needs to be cut off it.
	const off_t end = outcome.records * record_size;
	for (off_t at = outcome.dropped * record_size; at < end;) {
		if (stop_came(outcome))
			return;
		const auto want = static_cast<std::size_t>(std::min<off_t>(sizeof chunk, end - at));
		sys_result failure;
		const ssize_t n = read_at(fd, chunk, want, at, &failure);
		if (n <= 0) {
			// Under the lock the store cannot shrink; only a writer that
			// takes no lock could have cut it.
			outcome.cause = n < 0 ? failure.cause() : "it got shorter while it was copied";
			outcome.result = trim_result::cannot_read;
			return;
		}
		replacement.write(std::string_view(chunk, static_cast<std::size_t>(n)));
		if (replacement.failed())
			break;
		at += n;
	}
	// The rename is the point of no return: a stop before it changes nothing.
	if (stop_came(outcome))
		return;
	switch (replacement.commit()) {
	case file_replacement::commit_result::replaced:
		outcome.cause = replacement.unflushed();
		outcome.result =
		    outcome.cause.empty() ? trim_result::trimmed : trim_result::trimmed_unflushed;
		return;
	case file_replacement::commit_result::cannot_write:
		outcome.result = trim_result::cannot_write;
		break;
	case file_replacement::commit_result::cannot_rename:
		outcome.result = trim_result::cannot_replace;
		break;
	}
	outcome.cause = replacement.cause();
}

// Gives true when nothing stands at `store`, not even a link that leads
// nowhere, while its directory is there: a node that has had no import yet.
bool not_made_yet(const file_path& store)
{
	std::string not_directory;
	return presence_of(store.host) == presence::absent &&
	       is_directory(directory_of(store.host), not_directory);
}

} // namespace

trim_outcome trim_store(const file_path& store, const trim_request& request, int wait_ms)
{
	trim_outcome outcome;
	// Opened to read only: the old file is never written, so a store that
	// this user may read in a directory it may write can be trimmed.
	const locked_file opened = open_under_lock(store.host, file_use::read, wait_ms);
	switch (opened.result) {
	case lock_result::locked:
		break;
	case lock_result::stopped:
		outcome.result = trim_result::stopped;
		outcome.signal = stop_signal();
		return outcome;
	case lock_result::absent:
		if (request.node_store && not_made_yet(store)) {
			outcome.result = trim_result::no_store_yet;
			return outcome;
		}
		[[fallthrough]];
	case lock_result::failed:
		outcome.result = trim_result::cannot_open;
		outcome.cause = opened.failure.cause();
		return outcome;
	}
	file_identity id;
	if (const sys_result r = identify(opened.fd, id); r.failed()) {
		outcome.result = trim_result::cannot_read;
		outcome.cause = r.cause();
		close_fd(opened.fd);
		return outcome;
	}
	switch (look_at_store_end(opened.fd, id.length, outcome.cause)) {
	case store_form::kept:
		break;
	case store_form::broken:
		outcome.result = trim_result::not_a_store;
		close_fd(opened.fd);
		return outcome;
	case store_form::unreadable:
		outcome.result = trim_result::cannot_read;
		close_fd(opened.fd);
		return outcome;
	}
	outcome.records = id.length / record_size;
	outcome.cut_bytes = id.length % record_size;
	outcome.dropped = outcome.records > request.keep ? outcome.records - request.keep : 0;
	outcome.kept = outcome.records - outcome.dropped;
	if (outcome.dropped == 0 && outcome.cut_bytes == 0)
		outcome.result = trim_result::nothing_to_drop;
	else if (request.dry_run)
		outcome.result = trim_result::would_trim;
	else
		replace_locked(opened.fd, store, outcome);
	// Only now, after the rename, may a waiting run have the lock.
	close_fd(opened.fd);
	return outcome;
}
