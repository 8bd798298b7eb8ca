#include "walldata/progress_file.h"

#include <cstring>

namespace {

constexpr std::size_t slot_size = 1024;
constexpr std::size_t file_size = 2 * slot_size;
constexpr std::size_t figures_size = 72 + 16 * progress_kept_limit;
static_assert(32 + 2 * figures_size <= slot_size - 8, "both figures fit a slot");
constexpr std::size_t sum_at = slot_size - 8;
constexpr char magic[8] = {'W', 'A', 'L', 'L', 'P', 'R', 'G', '1'};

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
	put(at, static_cast<std::uint64_t>(id.device));
	put(at + 8, static_cast<std::uint64_t>(id.inode));
	put(at + 16, static_cast<std::uint64_t>(id.length));
}

file_identity get_identity(const char* at)
{
	file_identity id;
	id.device = static_cast<dev_t>(get(at));
	id.inode = static_cast<ino_t>(get(at + 8));
	id.length = static_cast<off_t>(get(at + 16));
	return id;
}

void put_figures(char* at, const progress_figures& f)
{
	std::memset(at, 0, figures_size);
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

bool get_figures(const char* at, progress_figures& f)
{
	f.done = static_cast<off_t>(get(at));
	f.checksum = get(at + 8);
	f.store = get_identity(at + 16);
	f.list = get_identity(at + 40);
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

// A slot's own checksum: FNV-1a over its 64-bit words, cheap enough for a
// slot written after every entry.
std::uint64_t slot_sum(const char* slot)
{
	std::uint64_t sum = checksum_start;
	for (std::size_t at = 0; at < sum_at; at += 8) {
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
	put(slot + 16, static_cast<std::uint64_t>(r.incoming.device));
	put(slot + 24, static_cast<std::uint64_t>(r.incoming.inode));
	put_figures(slot + 32, r.now);
	put_figures(slot + 32 + figures_size, r.flushed);
	put(slot + sum_at, slot_sum(slot));
}

// Gives true when `slot` is whole and of the incoming file `incoming`.
bool decode(const char* slot, const file_identity& incoming, progress_record& r)
{
	if (std::memcmp(slot, magic, sizeof magic) != 0 || get(slot + sum_at) != slot_sum(slot))
		return false;
	r.sequence = get(slot + 8);
	r.incoming.device = static_cast<dev_t>(get(slot + 16));
	r.incoming.inode = static_cast<ino_t>(get(slot + 24));
	return r.incoming.device == incoming.device && r.incoming.inode == incoming.inode &&
	       get_figures(slot + 32, r.now) && get_figures(slot + 32 + figures_size, r.flushed);
}

} // namespace

std::string progress_name(const file_identity& incoming)
{
	return std::string(progress_prefix) + std::to_string(incoming.device) + "." +
	       std::to_string(incoming.inode);
}

progress_look read_progress(const std::string& host, const file_identity& incoming,
                            progress_record& record, std::string& cause)
{
	const int fd = open_to_read(host);
	if (fd < 0) {
		cause = failure_cause();
		return presence_of(host) == presence::absent ? progress_look::absent
		                                             : progress_look::unreadable;
	}
	char bytes[file_size];
	std::size_t got = 0;
	while (got < file_size) {
		const ssize_t n = read_at(fd, bytes + got, file_size - got, static_cast<off_t>(got));
		if (n < 0) {
			cause = failure_cause();
			close_fd(fd);
			return progress_look::unreadable;
		}
		if (n == 0)
			break;
		got += static_cast<std::size_t>(n);
	}
	close_fd(fd);
	if (got < file_size)
		return progress_look::damaged;
	progress_record slots[2];
	const bool whole[2] = {decode(bytes, incoming, slots[0]),
	                       decode(bytes + slot_size, incoming, slots[1])};
	if (!whole[0] && !whole[1])
		return progress_look::damaged;
	const int newer = !whole[0] || (whole[1] && slots[1].sequence > slots[0].sequence) ? 1 : 0;
	record = slots[newer];
	return progress_look::found;
}

bool progress_file::begin(const std::string& host, const file_identity& incoming,
                          const progress_figures& start)
{
	active_ = false;
	host_ = host;
	const mapped_file::opened how = map_.open(host, file_size);
	if (how == mapped_file::opened::failed) {
		cause_ = map_.cause();
		return false;
	}
	record_ = progress_record{};
	record_.incoming = incoming;
	record_.now = start;
	record_.flushed = start;
	// Both slots, so that no slot of an earlier run can be taken for newer.
	write_slot();
	write_slot();
	// On disk, name and all, before any record of the run can be: records
	// behind figures that a power cut took would be stored again.
	if (map_.flush() != 0 ||
	    (how == mapped_file::opened::created && sync_directory_of(host) != 0)) {
		cause_ = map_.cause();
		map_.close();
		if (how == mapped_file::opened::created)
			(void)remove_file(host);
		return false;
	}
	active_ = true;
	return true;
}

void progress_file::write_slot()
{
	record_.sequence++;
	char slot[slot_size];
	encode(slot, record_);
	std::memcpy(map_.bytes() + (record_.sequence % 2) * slot_size, slot, slot_size);
}

void progress_file::record(const progress_figures& now)
{
	if (!active_)
		return;
	record_.now = now;
	write_slot();
}

bool progress_file::flush()
{
	if (!active_)
		return false;
	record_.flushed = record_.now;
	write_slot();
	if (map_.flush() != 0) {
		cause_ = map_.cause();
		return false;
	}
	return true;
}

void progress_file::remove()
{
	map_.close();
	if (active_)
		(void)remove_file(host_);
	active_ = false;
}

void progress_file::close()
{
	map_.close();
	active_ = false;
}

void remove_stale_progress(const std::string& wall_dir, const std::vector<file_identity>& live)
{
	for (const std::string& name : names_beginning(wall_dir, progress_prefix)) {
		bool of_live = false;
		for (const file_identity& id : live)
			of_live = of_live || name == progress_name(id);
		if (!of_live)
			(void)remove_file(std::string(wall_dir).append("/").append(name));
	}
}
