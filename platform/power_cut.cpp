#include "platform/power_cut.h"

#include "platform/disk.h"
#include "platform/fault_hook.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The cut to come. It stands for the disk, as the fault hook does, so it
// lives here and not in a run's state.
long countdown = 0; // 0: no cut armed
std::uint64_t seed = 0;
std::string written_back;

using file_key = std::pair<dev_t, ino_t>;

// A file changed since its last flush: a descriptor of its own to put its
// durable bytes back through (the program's may be write-only, appending,
// or closed by then), and those bytes.
struct durable_data {
	int fd = -1;
	std::string bytes;
};
std::map<file_key, durable_data> changed_files;

// A name change not yet durable, and how to undo it.
struct name_change {
	enum kind { made, moved, exchanged, linked, removed } what;
	std::string a, b;  // made, removed: a; moved: a to b; exchanged: a, b; linked: b
	std::string aside; // a second name of the file that `b` named (moved)
	                   // or that `a` named (removed), kept to bring it back
	std::vector<file_key> dirs; // the directories that are still to be flushed
};
std::vector<name_change> name_changes;
long aside_count = 0;

// The write that a cut at the next tick tears.
struct write_in_flight {
	int fd = -1;
	const char* data = nullptr;
	std::size_t size = 0;
	off_t offset = -1;
} in_flight;

bool key_of_fd(int fd, file_key& key)
{
	struct stat st{};
	if (::fstat(fd, &st) != 0)
		return false;
	key = {st.st_dev, st.st_ino};
	return true;
}

file_key key_of_directory(const std::string& path)
{
	struct stat st{};
	if (::stat(directory_of(path).c_str(), &st) != 0)
		return {0, 0};
	return {st.st_dev, st.st_ino};
}

// A descriptor of its own, to read and write at any offset, of the file
// open as `fd`.
int reopen(int fd)
{
	const std::string at = "/proc/self/fd/" + std::to_string(fd);
	return ::open(at.c_str(), O_RDWR | O_CLOEXEC);
}

std::string path_of(int fd)
{
	char buf[4096];
	const std::string at = "/proc/self/fd/" + std::to_string(fd);
	const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
	return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string read_all(int fd)
{
	std::string bytes;
	char buf[65536];
	for (off_t at = 0;;) {
		const ssize_t n = ::pread(fd, buf, sizeof buf, at);
		if (n <= 0)
			return bytes;
		bytes.append(buf, static_cast<std::size_t>(n));
		at += n;
	}
}

void put_back(int fd, const std::string& bytes)
{
	(void)!::pwrite(fd, bytes.data(), bytes.size(), 0);
	(void)!::ftruncate(fd, static_cast<off_t>(bytes.size()));
}

std::uint64_t mixed(std::uint64_t x)
{
	x += 0x9e3779b97f4a7c15u;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
	return x ^ (x >> 31);
}

// A sector of the write in flight that lands: where, and what it holds
// then (the file's bytes there with the write in them).
struct landed_sector {
	int fd;
	off_t at;
	std::string bytes;
};

// Picks the sectors of the write in flight that land, as the seed says.
std::vector<landed_sector> tear(const write_in_flight& w)
{
	std::vector<landed_sector> landed;
	if (w.fd < 0 || w.size == 0)
		return landed;
	const int fd = reopen(w.fd);
	struct stat st{};
	if (fd < 0 || ::fstat(fd, &st) != 0)
		return landed;
	off_t offset = w.offset;
	if (offset < 0)
		offset = (::fcntl(w.fd, F_GETFL) & O_APPEND) != 0 ? st.st_size : ::lseek(w.fd, 0, SEEK_CUR);
	const off_t end = offset + static_cast<off_t>(w.size);
	const off_t length = std::max(st.st_size, end);
	constexpr off_t sector = 512;
	for (off_t s = offset / sector * sector; s < end; s += sector) {
		if (mixed(seed ^ mixed(static_cast<std::uint64_t>(s))) % 2 == 0)
			continue;
		std::string bytes(static_cast<std::size_t>(std::min(s + sector, length) - s), '\0');
		(void)!::pread(fd, bytes.data(), bytes.size(), s);
		const off_t from = std::max(s, offset);
		const off_t to = std::min(s + sector, end);
		std::copy(w.data + (from - offset), w.data + (to - offset), bytes.begin() + (from - s));
		landed.push_back({fd, s, std::move(bytes)});
	}
	return landed;
}

void undo(const name_change& c)
{
	switch (c.what) {
	case name_change::made:
		(void)::unlink(c.a.c_str());
		break;
	case name_change::moved:
		(void)::rename(c.b.c_str(), c.a.c_str());
		if (!c.aside.empty())
			(void)::rename(c.aside.c_str(), c.b.c_str());
		break;
	case name_change::exchanged:
		(void)::renameat2(AT_FDCWD, c.a.c_str(), AT_FDCWD, c.b.c_str(), RENAME_EXCHANGE);
		break;
	case name_change::linked:
		(void)::unlink(c.b.c_str());
		break;
	case name_change::removed:
		(void)::rename(c.aside.c_str(), c.a.c_str());
		break;
	}
}

// Gives a second name, beside `path`, of the file `path` names, so that an
// undo can bring it back; "" when there is none to give.
std::string set_aside(const std::string& path)
{
	const std::string aside =
	    directory_of(path) + "/.power-cut-aside." + std::to_string(++aside_count);
	return ::link(path.c_str(), aside.c_str()) == 0 ? aside : std::string();
}

// Notes the change `c` when the call made it (`r` 0), keeping errno.
int noted(int r, name_change c)
{
	const int error = errno;
	if (r == 0)
		name_changes.push_back(std::move(c));
	else if (!c.aside.empty())
		(void)::unlink(c.aside.c_str());
	errno = error;
	return r;
}

void forget_all()
{
	for (const auto& [key, data] : changed_files)
		::close(data.fd);
	changed_files.clear();
	for (const name_change& c : name_changes)
		if (!c.aside.empty())
			(void)::unlink(c.aside.c_str());
	name_changes.clear();
	in_flight = {};
}

} // namespace

void power_cut_at(long k, unsigned cut_seed, const std::string& back)
{
	forget_all();
	countdown = k;
	// Each cut of a seed tears its write its own way.
	seed = mixed(cut_seed ^ mixed(static_cast<std::uint64_t>(k)));
	written_back = back;
}

void power_cut_now()
{
	const std::vector<landed_sector> landed = tear(in_flight);
	// Data first, through descriptors of the files themselves, whatever names
	// they have now; then the names, last change first.
	for (const auto& [key, data] : changed_files)
		put_back(data.fd, data.bytes);
	for (const landed_sector& s : landed)
		(void)!::pwrite(s.fd, s.bytes.data(), s.bytes.size(), s.at);
	for (auto c = name_changes.rbegin(); c != name_changes.rend(); ++c)
		undo(*c);
	::_exit(137);
}

bool power_cut_armed()
{
	return countdown > 0;
}

void power_cut_tick()
{
	if (countdown > 0 && --countdown == 0)
		power_cut_now();
	in_flight = {};
}

void note_change(int fd)
{
	file_key key;
	if (countdown <= 0 || !key_of_fd(fd, key) || changed_files.count(key) != 0)
		return;
	if (!written_back.empty() && path_of(fd).find(written_back) != std::string::npos)
		return;
	const int own = reopen(fd);
	if (own >= 0)
		changed_files[key] = {own, read_all(own)};
}

void note_write(int fd, const char* data, std::size_t size, off_t offset)
{
	if (countdown <= 0)
		return;
	note_change(fd);
	in_flight = {fd, data, size, offset};
}

void note_data_flushed(int fd)
{
	file_key key;
	if (countdown <= 0 || !key_of_fd(fd, key))
		return;
	const auto it = changed_files.find(key);
	if (it == changed_files.end())
		return;
	::close(it->second.fd);
	changed_files.erase(it);
}

void note_directory_flushed(const std::string& path)
{
	if (countdown <= 0)
		return;
	const file_key dir = key_of_directory(path);
	std::erase_if(name_changes, [&](name_change& c) {
		std::erase(c.dirs, dir);
		if (!c.dirs.empty())
			return false;
		if (!c.aside.empty())
			(void)::unlink(c.aside.c_str());
		return true;
	});
}

void note_created(const std::string& path)
{
	if (countdown > 0)
		name_changes.push_back({name_change::made, path, "", "", {key_of_directory(path)}});
}

int noted_rename(const std::string& from, const std::string& to, unsigned flags)
{
	if (countdown <= 0)
		return flags == 0 ? ::rename(from.c_str(), to.c_str())
		                  : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
	name_change c{flags == RENAME_EXCHANGE ? name_change::exchanged : name_change::moved, from, to,
	              flags == 0 ? set_aside(to) : "", {key_of_directory(from), key_of_directory(to)}};
	const int r = flags == 0 ? ::rename(from.c_str(), to.c_str())
	                         : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
	return noted(r, std::move(c));
}

int noted_link(const std::string& from, const std::string& to)
{
	const int r = ::link(from.c_str(), to.c_str());
	if (countdown <= 0)
		return r;
	return noted(r, {name_change::linked, from, to, "", {key_of_directory(to)}});
}

int noted_unlink(const std::string& path)
{
	if (countdown <= 0)
		return ::unlink(path.c_str());
	name_change c{name_change::removed, path, "", set_aside(path), {key_of_directory(path)}};
	if (c.aside.empty())
		return ::unlink(path.c_str()); // nothing there to bring back
	return noted(::unlink(path.c_str()), std::move(c));
}
