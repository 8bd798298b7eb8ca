#include "walldata/node_list.h"

#include "platform/disk.h"
#include "platform/file_lock.h"
#include "platform/text_file.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives `length`, the length of the open list `fd`, with its last byte in
// `last` (0 when it is empty), or -1 when it cannot be read (`failure` says
// why).
off_t last_byte_of(int fd, off_t length, char& last, sys_result& failure)
{
	last = 0;
	if (length == 0)
		return 0;
	return read_at(fd, &last, 1, length - 1, &failure) == 1 ? length : -1;
}

// Cuts the file at its first Ctrl-Z, if it holds one. Gives the length of
// what remains and, in `last`, its last byte (0 when it is empty); -1 when
// the file cannot be read or cut (`failure` says why).
off_t cut_at_ctrl_z(int fd, char& last, sys_result& failure)
{
	char buf[65536];
	off_t offset = 0;
	last = 0;
	for (;;) {
		const ssize_t n = read_at(fd, buf, sizeof buf, offset, &failure);
		if (n < 0)
			return -1;
		if (n == 0)
			return offset;
		const auto size = static_cast<std::size_t>(n);
		const void* z = std::memchr(buf, ctrl_z, size);
		if (z != nullptr) {
			const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(z) - buf);
			if (at > 0)
				last = buf[at - 1];
			offset += static_cast<off_t>(at);
			failure = cut_file(fd, offset);
			return failure.failed() ? -1 : offset;
		}
		last = buf[size - 1];
		offset += n;
	}
}

} // namespace

namespace {

// Opens the list for a lookup. Gives true when it is open; otherwise `found`
// is the lookup's answer.
bool open_list(text_reader& reader, const file_path& list, list_lookup& found)
{
	switch (reader.open_if_there(list.host)) {
	case text_reader::open_outcome::opened:
		return true;
	case text_reader::open_outcome::absent:
		found = {list_answer::absent, reader.cause()};
		return false;
	case text_reader::open_outcome::unreadable:
	case text_reader::open_outcome::link:
		break;
	}
	found = {list_answer::unreadable, reader.cause()};
	return false;
}

// Looks on through the open list for a line equal to `name`.
list_lookup scan_for(text_reader& reader, std::string_view name)
{
	switch (reader.find_line(name)) {
	case line_read::line:
		return {list_answer::listed, ""};
	case line_read::ended:
		break;
	case line_read::failed:
		return {list_answer::read_failed, reader.cause()};
	}
	return {list_answer::not_listed, ""};
}

// Notes in `index` that the list `stamp` describes is past the bounds of an
// index, so that it is scanned, without another try at reading it in, until
// it changes.
void note_too_much(list_index& index, const file_stamp& stamp)
{
	forget(index);
	index.holds = list_index::hold::too_much;
	index.stamp = stamp;
}

// Reads the open list `stamp` describes into `index`, and answers for `name`
// as a scan making the same reads would: one that fails after the name's
// line still finds it. A list with more names than an index holds is
// scanned on from where the reading stands.
list_lookup read_into(list_index& index, text_reader& reader, const file_stamp& stamp,
                      std::string_view name)
{
	index.names.reserve(stamp.length);
	bool seen = false;
	const line_read read = reader.read_lines([&](std::string_view line) {
		seen = seen || line == name;
		return index.names.take(line);
	});
	switch (read) {
	case line_read::line:
		// More names than an index holds.
		note_too_much(index, stamp);
		return seen ? list_lookup{list_answer::listed, ""} : scan_for(reader, name);
	case line_read::ended:
		index.names.index_taken();
		index.ctrl_z = reader.ended_by_ctrl_z();
		index.holds = list_index::hold::names;
		index.stamp = stamp;
		return {seen ? list_answer::listed : list_answer::not_listed, ""};
	case line_read::failed:
		break;
	}
	forget(index);
	return seen ? list_lookup{list_answer::listed, ""}
	            : list_lookup{list_answer::read_failed, reader.cause()};
}

// Reads the open list `stamp` describes into `index` for the names of
// `index.senders` alone, and answers for `name` as read_into does.
list_lookup read_for_senders(list_index& index, text_reader& reader, const file_stamp& stamp,
                             std::string_view name)
{
	const sender_names& senders = *index.senders;
	std::vector<bool> listed(senders.places());
	// A name among the senders is seen where its place is marked, without
	// a comparison of each line with it.
	const std::size_t place_of_name = senders.place_of(name);
	bool seen = false;
	sender_names::marking marks(senders, listed);
	const auto mark = [&](std::string_view line) {
		marks.mark(line);
		if (place_of_name == sender_names::no_place)
			seen = seen || line == name;
		return true;
	};
	const line_read read = reader.read_blocks(
	    [&mark](std::string_view lines) {
		    for (line_block block(lines); !block.at_end();)
			    mark(block.next_line());
		    return true;
	    },
	    mark);
	marks.finish();
	if (place_of_name != sender_names::no_place)
		seen = listed[place_of_name];
	if (read == line_read::failed) {
		forget(index);
		return seen ? list_lookup{list_answer::listed, ""}
		            : list_lookup{list_answer::read_failed, reader.cause()};
	}
	index.listed = std::move(listed);
	index.ctrl_z = reader.ended_by_ctrl_z();
	index.holds = list_index::hold::senders;
	index.stamp = stamp;
	return {seen ? list_answer::listed : list_answer::not_listed, ""};
}

// Gives true when `index` holds the list's answer for `name`, in `answer`.
bool answer_held(list_index& index, std::string_view name, list_answer& answer)
{
	bool listed = false;
	switch (index.holds) {
	case list_index::hold::names:
		listed = index.names.contains(name);
		break;
	case list_index::hold::senders: {
		const std::size_t place = index.senders->place_in_turn(name, index.turn);
		if (place == sender_names::no_place)
			return false;
		listed = index.listed[place];
		break;
	}
	case list_index::hold::nothing:
	case list_index::hold::too_much:
		return false;
	}
	answer = listed ? list_answer::listed : list_answer::not_listed;
	return true;
}

// Gives true when `index` holds the list as it was read to its end.
bool holds_the_list(const list_index& index)
{
	return index.holds == list_index::hold::names || index.holds == list_index::hold::senders;
}

// Notes in `index`, which holds the list, that `name` was appended to it.
// Gives false when it cannot: it holds the list for other senders.
bool note_appended(list_index& index, std::string_view name)
{
	if (index.holds == list_index::hold::names)
		return index.names.add(name);
	const std::size_t place = index.senders->place_of(name);
	if (place == sender_names::no_place)
		return false;
	index.listed[place] = true;
	return true;
}

} // namespace

list_lookup node_in_list(const file_path& list, std::string_view name)
{
	text_reader reader;
	list_lookup found{list_answer::not_listed, ""};
	if (!open_list(reader, list, found))
		return found;
	return scan_for(reader, name);
}

list_lookup node_in_list(list_index& index, const file_path& list, std::string_view name,
                         std::uint64_t look)
{
	list_answer held = list_answer::not_listed;
	if (index.looked_in == look && answer_held(index, name, held))
		return {held, ""};
	file_stamp now;
	if (stamp_of(list.host, now).failed() || !now.regular) {
		// Opening it tells why it cannot be used, as it always did.
		forget(index);
		return node_in_list(list, name);
	}
	bool unchanged = index.holds != list_index::hold::nothing && same_stamp(now, index.stamp);
	if (unchanged && answer_held(index, name, held)) {
		index.looked_in = look;
		return {held, ""};
	}
	if (unchanged && index.holds == list_index::hold::senders) {
		// A name the senders did not give (an entry delivered since they
		// were gathered): the list is held whole from now on.
		index.senders = nullptr;
		unchanged = false;
	}
	if (!unchanged)
		forget(index);
	text_reader reader;
	list_lookup found{list_answer::not_listed, ""};
	if (!open_list(reader, list, found))
		return found;
	if (unchanged)
		return scan_for(reader, name);
	// The stamp of the file opened, which may no longer be the one looked at.
	file_stamp opened;
	if (stamp_of_open(reader.fd(), opened).failed())
		return scan_for(reader, name);
	if (opened.length > max_indexed_length) {
		note_too_much(index, opened);
		return scan_for(reader, name);
	}
	if (!stamp_settled(opened, file_time_now()))
		return scan_for(reader, name);
	if (index.senders != nullptr && opened.length >= senders_from_length)
		found = read_for_senders(index, reader, opened, name);
	else
		found = read_into(index, reader, opened, name);
	// Read whole after the look began: it holds for the rest of the look.
	if (holds_the_list(index))
		index.looked_in = look;
	return found;
}

bool worth_gathering_senders(const node_files& files, off_t incoming_length)
{
	for (const file_path* list : {&files.node_list, &files.bad_list}) {
		file_stamp stamp;
		if (stamp_of(list->host, stamp).failed() || !stamp.regular)
			continue;
		if (stamp.length >= senders_from_length && stamp.length <= max_indexed_length &&
		    incoming_length <= senders_file_factor * stamp.length)
			return true;
	}
	return false;
}

torn_cut cut_torn_append(const file_path& list, off_t noted, std::string_view name, int wait_ms,
                         std::string& cause)
{
	const locked_file opened = open_under_lock(list.host, file_use::read_write, wait_ms);
	if (opened.result != lock_result::locked) {
		cause = opened.failure.cause();
		return torn_cut::failed;
	}
	const int fd = opened.fd;
	std::string line(name);
	line += text_line_end;
	off_t length = 0;
	torn_cut result = torn_cut::none;
	char tail[64];
	if (const sys_result r = file_length(fd, length); r.failed()) {
		cause = r.cause();
		result = torn_cut::failed;
	} else if (length > noted && length - noted <= static_cast<off_t>(sizeof tail)) {
		const std::size_t size = static_cast<std::size_t>(length - noted);
		const ssize_t got = read_at(fd, tail, size, noted);
		const std::string_view behind(tail, got > 0 ? static_cast<std::size_t>(got) : 0);
		const std::size_t end = behind.rfind('\n');
		const std::string_view torn = end == std::string_view::npos ? behind : behind.substr(end + 1);
		if (got == static_cast<ssize_t>(size) && !torn.empty() &&
		    std::string_view(line).starts_with(torn)) {
			sys_result failure = cut_file(fd, length - static_cast<off_t>(torn.size()));
			if (!failure.failed())
				failure = sync_fd(fd);
			result = failure.failed() ? torn_cut::failed : torn_cut::cut;
			if (result == torn_cut::failed)
				cause = failure.cause();
		}
	}
	close_fd(fd);
	return result;
}

append_result append_node(const file_path& list, std::string_view name, int wait_ms,
                          std::string& cause)
{
	list_index none;
	return append_node(none, list, name, wait_ms, cause);
}

append_result append_node(list_index& index, const file_path& list, std::string_view name,
                          int wait_ms, std::string& cause)
{
	const locked_file opened = open_under_lock(list.host, file_use::read_append, wait_ms);
	switch (opened.result) {
	case lock_result::locked:
		break;
	case lock_result::stopped:
		return append_result::stopped;
	case lock_result::absent:
	case lock_result::failed:
		cause = opened.failure.cause();
		forget(index);
		return append_result::cannot_open;
	}
	const int fd = opened.fd;
	// Under the lock, nobody else changes the list: when the index holds it
	// as it is now, it holds it with the name once the name is written.
	file_stamp stamp;
	bool index_holds_it =
	    holds_the_list(index) && !stamp_of_open(fd, stamp).failed() && same_stamp(stamp, index.stamp);
	char last = 0;
	sys_result failure;
	// A list that the index holds whole, up to the end of the file, has no
	// Ctrl-Z to cut: only its last byte is looked at.
	const off_t length = index_holds_it && !index.ctrl_z
	                         ? last_byte_of(fd, stamp.length, last, failure)
	                         : cut_at_ctrl_z(fd, last, failure);
	append_result result = append_result::appended;
	if (length < 0) {
		cause = failure.cause();
		result = append_result::cannot_write;
	} else {
		std::string line;
		if (length > 0 && last != '\n')
			line = text_line_end;
		line += name;
		line += text_line_end;
		// A name cut short would stand in the list as another name.
		if (const sys_result r = write_all(fd, line.data(), line.size()); r.failed()) {
			cause = r.cause();
			(void)cut_file(fd, length);
			result = append_result::cannot_write;
		}
	}
	index_holds_it = index_holds_it && result == append_result::appended &&
	                 !stamp_of_open(fd, stamp).failed() && note_appended(index, name);
	if (const sys_result r = close_written(fd); r.failed() && result == append_result::appended) {
		// The name may not be in the list; the ADD waits for the next run,
		// which finds it there or appends it again.
		cause = r.cause();
		result = append_result::cannot_write;
		index_holds_it = false;
	}
	if (index_holds_it)
		index.stamp = stamp;
	else
		forget(index);
	return result == append_result::appended && opened.created ? append_result::created : result;
}

listing_sender listing_sender_of(const file_path& hub_file, std::string_view node,
                                 std::string& cause)
{
	const first_line hub = read_first_line(hub_file.host);
	switch (hub.result) {
	case first_line_result::read:
		break;
	case first_line_result::absent:
		return listing_sender::any;
	case first_line_result::no_line:
		return listing_sender::not_hub;
	case first_line_result::unreadable:
		cause = hub.cause;
		return listing_sender::unreadable;
	}
	return !hub.line.empty() && hub.line == node ? listing_sender::the_hub
	                                             : listing_sender::not_hub;
}

node_list_rewrite::begin_result node_list_rewrite::begin(const file_path& list, int wait_ms)
{
	abandon();
	const locked_file old = open_under_lock(list.host, file_use::read, wait_ms);
	switch (old.result) {
	case lock_result::locked:
	case lock_result::absent:
		break;
	case lock_result::stopped:
		return begin_result::stopped;
	case lock_result::failed:
		cause_ = old.failure.cause();
		return begin_result::old_unusable;
	}
	old_list_fd_ = old.fd;
	if (new_list_.begin(list.host, stale_names::own_and_earlier) != 0) {
		cause_ = new_list_.cause();
		abandon();
		return begin_result::cannot_create;
	}
	return begin_result::begun;
}

void node_list_rewrite::write_line(std::string_view line)
{
	new_list_.write(line);
	new_list_.write(text_line_end);
}

node_list_rewrite::commit_result node_list_rewrite::commit()
{
	const file_replacement::commit_result r = new_list_.commit();
	cause_ = r == file_replacement::commit_result::replaced ? "" : new_list_.cause();
	unflushed_ = r == file_replacement::commit_result::replaced ? new_list_.unflushed() : "";
	abandon();
	switch (r) {
	case file_replacement::commit_result::replaced:
		return commit_result::replaced;
	case file_replacement::commit_result::cannot_rename:
		return commit_result::cannot_rename;
	case file_replacement::commit_result::cannot_write:
		break;
	}
	return commit_result::cannot_write;
}

void node_list_rewrite::abandon()
{
	new_list_.abandon();
	close_fd(old_list_fd_);
	old_list_fd_ = -1;
}

bool cannot_tell(list_answer answer)
{
	return answer == list_answer::unreadable || answer == list_answer::read_failed;
}
