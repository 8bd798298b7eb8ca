#include "walldata/progress_file.h"

#include "platform/file_lock.h"
#include "walldata/incoming_file.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t slot_size = 2048;
constexpr std::size_t file_size = 2 * slot_size;
constexpr std::size_t figures_size = 72 + 16 * progress_kept_limit;
constexpr std::size_t now_at = 40;
constexpr std::size_t flushed_at = now_at + figures_size;
constexpr std::size_t path_at = flushed_at + figures_size;
constexpr std::size_t sum_at = slot_size - 8;
constexpr std::size_t path_room = sum_at - path_at - 8;
constexpr char magic[8] = {'W', 'A', 'L', 'L', 'P', 'R', 'G', '2'};

// The form earlier versions wrote.
constexpr std::size_t old_slot_size = 1024;
constexpr char old_magic[8] = {'W', 'A', 'L', 'L', 'P', 'R', 'G', '1'};

void put(char* at, std::uint64_t v)
{
	for (int i = 0; i < 8; i++)
		at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t get(const char* at)
{
	std::uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = (v << 8) | static_cast<unsigned char>(at[i]);
	return v;
}

void put_identity(char* at, const file_identity& id)
{
	put(at, static_cast<std::uint64_t>(id.inode));
	put(at + 8, static_cast<std::uint64_t>(id.birth));
	put(at + 16, static_cast<std::uint64_t>(id.length));
}

// An earlier version's identity held the device where the birth stands now;
// it is no birth time, and the device is not compared.
file_identity get_identity(const char* at, bool old)
{
	file_identity id;
	id.inode = static_cast<ino_t>(get(at + (old ? 8 : 0)));
	id.birth = old ? 0 : static_cast<std::int64_t>(get(at + 8));
	id.length = static_cast<off_t>(get(at + 16));
	return id;
}

void put_figures(char* at, const progress_figures& f)
{
	put(at, static_cast<std::uint64_t>(f.done));
	put(at + 8, f.checksum);
	put_identity(at + 16, f.store);
	put_identity(at + 40, f.list);
	put(at + 64, static_cast<std::uint64_t>(f.kept_count));
	for (std::size_t i = 0; i < static_cast<std::size_t>(f.kept_count); i++) {
		put(at + 72 + 16 * i, static_cast<std::uint64_t>(f.kept[i].from));
		put(at + 80 + 16 * i, static_cast<std::uint64_t>(f.kept[i].to));
	}
}

bool get_figures(const char* at, progress_figures& f, bool old)
{
	f.done = static_cast<off_t>(get(at));
	f.checksum = get(at + 8);
	f.store = get_identity(at + 16, old);
	f.list = get_identity(at + 40, old);
	const std::uint64_t count = get(at + 64);
	if (f.done < 0 || count > progress_kept_limit)
		return false;
	f.kept_count = static_cast<int>(count);
	for (std::size_t i = 0; i < static_cast<std::size_t>(f.kept_count); i++) {
		f.kept[i].from = static_cast<off_t>(get(at + 72 + 16 * i));
		f.kept[i].to = static_cast<off_t>(get(at + 80 + 16 * i));
		if (f.kept[i].from < 0 || f.kept[i].to < f.kept[i].from || f.kept[i].to > f.done)
			return false;
	}
	return true;
}

// A slot's own checksum: FNV-1a over its 64-bit words before the sum.
std::uint64_t slot_sum(const char* slot, std::size_t sum_offset)
{
	std::uint64_t sum = checksum_start;
	for (std::size_t at = 0; at < sum_offset; at += 8) {
		sum ^= get(slot + at);
		sum *= 0x100000001b3u;
	}
	return sum;
}

void encode(char* slot, const progress_record& r)
{
	std::memset(slot, 0, slot_size);
	std::memcpy(slot, magic, sizeof magic);
	put(slot + 8, r.sequence);
	put(slot + 16, r.whole_done ? 1 : 0);
	put(slot + 24, static_cast<std::uint64_t>(r.incoming.inode));
	put(slot + 32, static_cast<std::uint64_t>(r.incoming.birth));
	put_figures(slot + now_at, r.now);
	put_figures(slot + flushed_at, r.flushed);
	// A path too long for the slot is not kept: the clean-up then leaves
	// the file alone.
	if (r.path.size() <= path_room) {
		put(slot + path_at, r.path.size());
		(void)r.path.copy(slot + path_at + 8, r.path.size());
	}
	put(slot + sum_at, slot_sum(slot, sum_at));
}

// Gives true when `slot` is whole (of the new form).
bool decode(const char* slot, progress_record& r)
{
	if (std::memcmp(slot, magic, sizeof magic) != 0 || get(slot + sum_at) != slot_sum(slot, sum_at))
		return false;
	r.sequence = get(slot + 8);
	r.whole_done = get(slot + 16) == 1;
	r.incoming.inode = static_cast<ino_t>(get(slot + 24));
	r.incoming.birth = static_cast<std::int64_t>(get(slot + 32));
	const std::uint64_t path_length = get(slot + path_at);
	if (path_length > path_room)
		return false;
	r.path.assign(slot + path_at + 8, path_length);
	return get_figures(slot + now_at, r.now, false) && get_figures(slot + flushed_at, r.flushed, false);
}

// Gives true when `slot` is whole and of the form earlier versions wrote, of
// the incoming file `incoming` (device and inode, as they named it).
bool decode_old(const char* slot, const file_identity& incoming, progress_record& r)
{
	constexpr std::size_t old_sum_at = old_slot_size - 8;
	if (std::memcmp(slot, old_magic, sizeof old_magic) != 0 ||
	    get(slot + old_sum_at) != slot_sum(slot, old_sum_at))
		return false;
	r.sequence = get(slot + 8);
	r.incoming.inode = static_cast<ino_t>(get(slot + 24));
	r.incoming.birth = 0;
	return get(slot + 16) == static_cast<std::uint64_t>(incoming.device) &&
	       r.incoming.inode == incoming.inode && get_figures(slot + 32, r.now, true) &&
	       get_figures(slot + 32 + figures_size, r.flushed, true);
}

std::uint64_t path_hash(const std::string& absolute)
{
	std::uint64_t sum = checksum_start;
	for (const char c : absolute) {
		sum ^= static_cast<unsigned char>(c);
		sum *= 0x100000001b3u;
	}
	return sum;
}

bool all_of(std::string_view s, const char* allowed)
{
	return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// Reads the `size` bytes of the file open as `fd`; gives how many it got, or
// -1 on a read error (`failure` says why).
long long read_whole(int fd, char* bytes, std::size_t size, sys_result* failure = nullptr)
{
	std::size_t got = 0;
	while (got < size) {
		const ssize_t n = read_at(fd, bytes + got, size - got, static_cast<off_t>(got), failure);
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		got += static_cast<std::size_t>(n);
	}
	return static_cast<long long>(got);
}

// Gives true when `r` did not fail; otherwise puts why in `cause`.
bool succeeded(const sys_result& r, std::string& cause)
{
	if (r.failed())
		cause = r.cause();
	return !r.failed();
}

// Picks the newer of two slots that decoded (`whole`).
bool newest(const progress_record (&slots)[2], const bool (&whole)[2], progress_record& record)
{
	if (!whole[0] && !whole[1])
		return false;
	const int newer = !whole[0] || (whole[1] && slots[1].sequence > slots[0].sequence) ? 1 : 0;
	record = slots[newer];
	record.slot = newer;
	return true;
}

// Gives true unless `path` surely does not name the file `id`: nothing is
// there, or another file.
bool holds(const std::string& path, const file_identity& id)
{
	file_identity there;
	switch (lasting_identity_of(path, there)) {
	case path_look::absent:
		return false;
	case path_look::found:
		return same_lasting_file(there, id);
	case path_look::failed:
		break;
	}
	return true;
}

} // namespace

std::string incoming_path_hash(const std::string& absolute)
{
	char hash[17];
	std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(path_hash(absolute)));
	return hash;
}

std::string progress_name(const std::string& absolute, const file_identity& incoming)
{
	return std::string(progress_prefix) + incoming_path_hash(absolute) + "." +
	       std::to_string(incoming.inode);
}

std::string old_progress_name(const file_identity& incoming)
{
	return std::string(progress_prefix) + std::to_string(incoming.device) + "." +
	       std::to_string(incoming.inode);
}

bool is_progress_name(std::string_view name)
{
	if (!name.starts_with(progress_prefix))
		return false;
	const std::string_view rest = name.substr(progress_prefix.size());
	return rest.size() > 17 && rest[16] == '.' && all_of(rest.substr(0, 16), "0123456789abcdef") &&
	       all_of(rest.substr(17), "0123456789");
}

progress_look read_progress(const std::string& host, const file_identity& incoming,
                            progress_record& record, std::string& cause, bool old)
{
	int fd = -1;
	file_identity self;
	switch (open_own_file(host, own_use::read, fd, self, cause)) {
	case own_open::created:
	case own_open::opened:
		break;
	case own_open::absent:
		return progress_look::absent;
	case own_open::not_own:
		return progress_look::unreadable;
	case own_open::not_allowed:
	case own_open::failed:
		// Only what is there and cannot be read is unreadable.
		return presence_of(host) == presence::absent ? progress_look::absent
		                                             : progress_look::unreadable;
	}
	char bytes[file_size];
	sys_result failure;
	const long long got = read_whole(fd, bytes, old ? 2 * old_slot_size : file_size, &failure);
	if (got < 0)
		cause = failure.cause();
	close_fd(fd);
	if (got < 0)
		return progress_look::unreadable;
	const std::size_t slot = old ? old_slot_size : slot_size;
	// A file cut short may still hold its first slot whole.
	progress_record slots[2];
	bool whole[2] = {false, false};
	for (std::size_t i = 0; i < 2 && static_cast<std::size_t>(got) >= (i + 1) * slot; i++)
		whole[i] = old ? decode_old(bytes + i * slot, incoming, slots[i])
		               : decode(bytes + i * slot, slots[i]) &&
		                     same_lasting_file(slots[i].incoming, incoming);
	return newest(slots, whole, record) ? progress_look::found : progress_look::damaged;
}

progress_file::begun progress_file::begin(const std::string& host, const progress_record& start)
{
	close();
	host_ = host;
	own_open how = open_own_file(host, own_use::create, fd_, self_, cause_);
	switch (how) {
	case own_open::created:
	case own_open::opened:
		break;
	case own_open::not_allowed:
		// A wall directory that cannot be written: the run goes without.
		return begun::not_allowed;
	case own_open::absent:
	case own_open::not_own:
	case own_open::failed:
		return begun::failed;
	}
	const bool made = how == own_open::created;
	// A live run keeps its progress file locked, so that the clean-up of
	// another run leaves it alone.
	sys_result failure;
	const lock_try locked = try_lock(fd_, &failure);
	if (locked != lock_try::taken) {
		cause_ = locked == lock_try::held ? "locked by another program" : failure.cause();
		close();
		// One this run made is not left behind for the next to find damaged.
		if (made)
			(void)remove_file(host);
		return begun::failed;
	}
	record_ = start;
	record_.sequence = start.sequence;
	record_.whole_done = false;
	record_.flushed = start.now;
	// Into the slot the file's newest whole slot is not in: that one stays
	// true until this one is whole on disk.
	flushed_slot_ = start.slot == 1 ? 1 : 0;
	bool ok = succeeded(cut_file(fd_, static_cast<off_t>(file_size)), cause_) && write_slot() &&
	          succeeded(sync_fd(fd_), cause_);
	if (ok)
		flushed_slot_ = 1 - flushed_slot_;
	// On disk, name and all, before any record of the run can be: records
	// behind figures that a power cut took would be stored again.
	if (ok && made && !succeeded(sync_directory_of(host), cause_))
		ok = false;
	if (!ok) {
		if (made)
			(void)remove_file(host);
		close();
		return begun::failed;
	}
	self_.length = static_cast<off_t>(file_size);
	last_write_ms_ = monotonic_ms();
	return begun::made;
}

bool progress_file::write_slot()
{
	record_.sequence++;
	char slot[slot_size];
	encode(slot, record_);
	const int into = 1 - flushed_slot_;
	const off_t at = static_cast<off_t>(into) * static_cast<off_t>(slot_size);
	if (!succeeded(write_at(fd_, slot, slot_size, at), cause_))
		return false;
	unwritten_ = false;
	return true;
}

void progress_file::note(const progress_figures& now)
{
	record_.now = now;
	unwritten_ = true;
}

bool progress_file::write()
{
	if (!active())
		return false;
	if (!unwritten_)
		return true;
	// Another program that cut, replaced or removed the file would leave
	// the next run without what this one notes. One look at the path
	// tells: while it names this very file, its length is this file's.
	file_identity now;
	if (identify_path(host_, now) != path_look::found || now.device != self_.device ||
	    now.inode != self_.inode || now.length != self_.length) {
		cause_ = "it was changed by another program";
		changed_by_another_ = true;
		return false;
	}
	last_write_ms_ = monotonic_ms();
	return write_slot();
}

bool progress_file::write_is_due(long long now) const
{
	return now < 0 || now - last_write_ms_ >= write_ms;
}

bool progress_file::flush()
{
	if (!active())
		return false;
	record_.flushed = record_.now;
	unwritten_ = true;
	if (!write())
		return false;
	if (!succeeded(sync_fd(fd_), cause_))
		return false;
	flushed_slot_ = 1 - flushed_slot_;
	return true;
}

bool progress_file::put_back()
{
	if (!active() || path_names(host_, self_) != at_path::same)
		return false;
	record_.flushed = record_.now;
	const std::string keep = cause_;
	bool ok = !cut_file(fd_, static_cast<off_t>(file_size)).failed() && write_slot() &&
	          !sync_fd(fd_).failed();
	if (ok) {
		flushed_slot_ = 1 - flushed_slot_;
		ok = write_slot() && !sync_fd(fd_).failed();
	}
	cause_ = keep;
	return ok;
}

bool progress_file::mark_whole_done()
{
	record_.whole_done = true;
	return flush();
}

void progress_file::remove()
{
	if (active())
		(void)remove_file(host_);
	close();
}

void progress_file::close()
{
	close_fd(fd_);
	fd_ = -1;
}

void remove_stale_progress(const std::string& wall_dir)
{
	for (const std::string& name : names_beginning(wall_dir, progress_prefix)) {
		if (!is_progress_name(name))
			continue;
		const std::string host = std::string(wall_dir).append("/").append(name);
		int fd = -1;
		file_identity self;
		std::string cause;
		if (open_own_file(host, own_use::read, fd, self, cause) != own_open::opened)
			continue;
		char bytes[file_size];
		progress_record slots[2];
		bool whole[2] = {false, false};
		progress_record found;
		bool stale = false;
		if (try_lock(fd) == lock_try::taken && read_whole(fd, bytes, file_size) == static_cast<long long>(file_size)) {
			for (std::size_t i = 0; i < 2; i++)
				whole[i] = decode(bytes + i * slot_size, slots[i]);
			if (newest(slots, whole, found) && !found.path.empty())
				stale = !holds(found.path, found.incoming) &&
				        !holds(taken_out_name(found.path), found.incoming);
		}
		// Removed under its lock, and only while the name is still this file.
		if (stale && path_names(host, self) == at_path::same)
			(void)remove_file(host);
		close_fd(fd);
	}
}
