#include "platform/disk.h"

#include "platform/fault_hook.h"
#include "platform/power_cut.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace {

// The fault hook's state. It lives here, not in a run's state, because it
// stands for the disk itself: whatever calls the disk meets the fault.
long fault_countdown = 0;
long calls_made = 0;
bool named_fault_set = false;
std::string named_fault_path; // when not empty: the named fault's path holds it
disk_call named_fault = disk_call::open;

// When set, each counted call's kind goes in it.
std::vector<disk_call>* call_log = nullptr;

// Hands `met` to the caller that asked for why a call failed.
void tell(sys_result* failure, sys_result met)
{
	if (failure != nullptr)
		*failure = met;
}

} // namespace

void log_disk_calls(std::vector<disk_call>* kinds)
{
	call_log = kinds;
}

std::string directory_of(const std::string& path)
{
	const std::size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	if (slash == 0)
		return "/";
	return path.substr(0, slash);
}

void fail_disk_call(long k)
{
	fault_countdown = k;
	calls_made = 0;
	named_fault_set = false;
}

void fail_next(disk_call kind)
{
	named_fault_set = true;
	named_fault = kind;
	named_fault_path.clear();
}

void fail_next(disk_call kind, const std::string& path_part)
{
	fail_next(kind);
	named_fault_path = path_part;
}


long disk_calls_made()
{
	return calls_made;
}

bool disk_call_fails(disk_call kind)
{
	return disk_call_fails(kind, std::string());
}

bool disk_call_fails(disk_call kind, const std::string& path)
{
	const bool named = named_fault_set && named_fault == kind &&
	                   (named_fault_path.empty() || path.find(named_fault_path) != std::string::npos);
	if (named)
		named_fault_set = false;
	// The fuzz target's counts stay those of the calls it was built on.
	if (kind == disk_call::close) {
		if (named)
			errno = EIO;
		return named;
	}
	power_cut_tick();
	calls_made++;
	if (call_log != nullptr)
		call_log->push_back(kind);
	if (named || (fault_countdown > 0 && --fault_countdown == 0)) {
		errno = EIO;
		return true;
	}
	return false;
}

int open_regular(const std::string& path, int flags, mode_t mode, bool* created)
{
	file_identity id;
	return open_regular_as(path, flags, mode, created, id);
}

at_path path_names(const std::string& path, const file_identity& id, off_t* length)
{
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0)
		return at_path::nothing;
	if (st.st_dev != id.device || st.st_ino != id.inode)
		return at_path::other;
	if (length != nullptr)
		*length = st.st_size;
	return at_path::same;
}

int open_regular_as(const std::string& path, int flags, mode_t mode, bool* created,
                    file_identity& id)
{
	if (created != nullptr)
		*created = false;
	if (disk_call_fails(disk_call::open))
		return -1;
	// O_NONBLOCK keeps the open of a FIFO from waiting for its other end;
	// on a regular file it changes nothing.
	const int base = (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC | O_NONBLOCK;
	int fd = -1;
	for (int attempt = 0; attempt < 3 && fd < 0; attempt++) {
		fd = ::open(path.c_str(), base);
		if (fd >= 0 || errno != ENOENT || (flags & O_CREAT) == 0)
			break;
		// Missing: create it, and know that this call did.
		fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, mode);
		if (fd >= 0) {
			note_created(path);
			if (created != nullptr)
				*created = true;
		}
		if (fd < 0 && errno != EEXIST)
			break;
	}
	if (fd < 0)
		return -1;
	struct stat st{};
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		::close(fd);
		errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
		return -1;
	}
	id = {st.st_dev, st.st_ino, st.st_size};
	return fd;
}

int open_to_read(const std::string& path)
{
	return open_regular(path, O_RDONLY);
}

read_open open_to_read_if_there(const std::string& path, int& fd, sys_result* failure)
{
	// A file created between the open and the look is opened on the next try.
	for (int attempt = 0; attempt < 3; attempt++) {
		fd = open_to_read(path);
		if (fd >= 0)
			return read_open::opened;
		if (errno != ENOENT) {
			tell(failure, {errno});
			return read_open::failed;
		}
		// The look that finds nothing there tells why.
		if (presence_of(path) == presence::absent) {
			tell(failure, {errno});
			return read_open::absent;
		}
	}
	tell(failure, {ENOENT});
	return read_open::failed;
}

int open_flags_for(file_use use)
{
	switch (use) {
	case file_use::read:
		return O_RDONLY;
	case file_use::write:
		return O_WRONLY;
	case file_use::append:
		return O_WRONLY | O_APPEND | O_CREAT;
	case file_use::read_append:
		return O_RDWR | O_APPEND | O_CREAT;
	case file_use::read_write:
		return O_RDWR;
	}
	return O_RDONLY;
}

void close_fd(int fd)
{
	if (fd >= 0)
		::close(fd);
}

sys_result close_written(int fd)
{
	if (fd < 0)
		return {};
	const sys_result hooked = disk_call_fails(disk_call::close) ? sys_result{errno} : sys_result{};
	// The descriptor is gone whatever close gives; EINTR leaves what was
	// written as it was.
	if (::close(fd) != 0 && errno != EINTR)
		return {errno};
	return hooked;
}

ssize_t read_some(int fd, char* buf, std::size_t size, sys_result* failure)
{
	if (disk_call_fails(disk_call::read)) {
		tell(failure, {errno});
		return -1;
	}
	ssize_t n;
	do
		n = ::read(fd, buf, size);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		tell(failure, {errno});
	return n;
}

ssize_t read_at(int fd, char* buf, std::size_t size, off_t offset, sys_result* failure)
{
	if (disk_call_fails(disk_call::read)) {
		tell(failure, {errno});
		return -1;
	}
	ssize_t n;
	do
		n = ::pread(fd, buf, size, offset);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		tell(failure, {errno});
	return n;
}

int read_whole_at(int fd, char* buf, std::size_t size, off_t offset, std::string& cause)
{
	sys_result failure;
	const ssize_t n = read_at(fd, buf, size, offset, &failure);
	if (n == static_cast<ssize_t>(size))
		return 0;
	cause = n < 0 ? failure.cause() : "it got shorter while it was read";
	return -1;
}

namespace {

// Writes all `size` bytes at `offset`, or at the descriptor's offset when it
// is -1, going on after short writes and interrupts; counts in `written`
// the bytes written.
sys_result write_fully(int fd, const char* data, std::size_t size, off_t offset,
                       std::size_t& written)
{
	written = 0;
	note_write(fd, data, size, offset);
	if (disk_call_fails(disk_call::write))
		return {errno};
	while (size > 0) {
		const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return {n == 0 ? EIO : errno};
		data += n;
		size -= static_cast<std::size_t>(n);
		written += static_cast<std::size_t>(n);
		if (offset >= 0)
			offset += n;
	}
	return {};
}

} // namespace

sys_result write_all(int fd, const char* data, std::size_t size, std::size_t* written)
{
	std::size_t count = 0;
	const sys_result r = write_fully(fd, data, size, -1, count);
	if (written != nullptr)
		*written = count;
	return r;
}

sys_result write_at(int fd, const char* data, std::size_t size, off_t offset)
{
	std::size_t count = 0;
	return write_fully(fd, data, size, offset, count);
}

sys_result file_length(int fd, off_t& length)
{
	file_identity id;
	const sys_result r = identify(fd, id);
	if (!r.failed())
		length = id.length;
	return r;
}

sys_result identify(int fd, file_identity& id)
{
	struct stat st{};
	if (fstat(fd, &st) != 0)
		return {errno};
	id = {st.st_dev, st.st_ino, st.st_size};
	return {};
}

namespace {

std::int64_t birth_of(int dir_fd, const char* path, int flags)
{
#if defined(STATX_BTIME)
	struct statx sx{};
	if (::statx(dir_fd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0)
		return static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
#else
	(void)dir_fd;
	(void)path;
	(void)flags;
#endif
	return 0;
}

} // namespace

sys_result lasting_identity(int fd, file_identity& id)
{
	const sys_result r = identify(fd, id);
	if (!r.failed())
		id.birth = birth_of(fd, "", AT_EMPTY_PATH);
	return r;
}

path_look lasting_identity_of(const std::string& path, file_identity& id)
{
#if defined(STATX_BTIME)
	// One look where the system has statx: the figures of a progress note
	// take it after each ADD.
	struct statx sx{};
	if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
		id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
		id.inode = static_cast<ino_t>(sx.stx_ino);
		id.length = static_cast<off_t>(sx.stx_size);
		id.birth = (sx.stx_mask & STATX_BTIME) != 0
		               ? static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000 +
		                     sx.stx_btime.tv_nsec
		               : 0;
		return path_look::found;
	}
	if (errno == ENOENT || errno == ENOTDIR)
		return path_look::absent;
	// Else as stat tells, where statx is refused.
#endif
	const path_look look = identify_path(path, id);
	if (look == path_look::found)
		id.birth = birth_of(AT_FDCWD, path.c_str(), 0);
	return look;
}

bool same_lasting_file(const file_identity& a, const file_identity& b)
{
	return a.inode == b.inode && (a.birth == 0 || b.birth == 0 || a.birth == b.birth);
}

sys_result cut_file(int fd, off_t length)
{
	note_change(fd);
	if (disk_call_fails(disk_call::cut) || ::ftruncate(fd, length) != 0)
		return {errno};
	return {};
}

sys_result sync_fd(int fd)
{
	if (disk_call_fails(disk_call::flush) || ::fsync(fd) != 0)
		return {errno};
	note_data_flushed(fd);
	return {};
}

sys_result sync_file(const std::string& path)
{
	int fd = open_regular(path, O_WRONLY);
	// A file system turned read-only since the writes still takes the
	// flush of their data through a descriptor opened for reading.
	if (fd < 0)
		fd = open_regular(path, O_RDONLY);
	if (fd < 0)
		return {errno};
	const sys_result r = sync_fd(fd);
	close_fd(fd);
	return r;
}

sys_result sync_directory_of(const std::string& path)
{
	if (disk_call_fails(disk_call::directory_flush, path))
		return {errno};
	int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return {errno};
	const sys_result r = ::fsync(fd) == 0 ? sys_result{} : sys_result{errno};
	::close(fd);
	if (r.failed())
		return r;
	note_directory_flushed(path);
	return {};
}

std::string unflushed_directory_cause(const sys_result& failure)
{
	return "its directory could not be flushed to disk (" + failure.cause() + ")";
}

own_open open_own_file(const std::string& path, own_use use, int& fd, file_identity& id,
                       std::string& cause)
{
	fd = -1;
	if (disk_call_fails(disk_call::open)) {
		cause = sys_result{errno}.cause();
		return own_open::failed;
	}
	const bool create = use == own_use::create;
	const int base = (use == own_use::read ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
	bool made = false;
	if (create) {
		fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, 0666);
		made = fd >= 0;
		if (made)
			note_created(path);
	}
	if (fd < 0 && (!create || errno == EEXIST))
		fd = ::open(path.c_str(), base);
	if (fd < 0) {
		const int error = errno;
		if (error == ENOENT && !create && presence_of(path) == presence::absent)
			return own_open::absent;
		if (error == ELOOP) {
			cause = "a symbolic link, which is not followed";
			return own_open::not_own;
		}
		cause = error == EISDIR ? sys_result{error}.system_text() : sys_result{error}.cause();
		if (error == EISDIR)
			return own_open::not_own;
		// Also a directory that is not there: the run then finds its other
		// files missing and says so for each.
		const bool refused = error == EACCES || error == EROFS || error == EPERM ||
		                     error == ENOENT || error == ENOTDIR;
		return refused && use != own_use::read ? own_open::not_allowed : own_open::failed;
	}
	struct stat st{};
	if (::fstat(fd, &st) != 0) {
		cause = sys_result{errno}.cause();
		::close(fd);
		fd = -1;
		return own_open::failed;
	}
	if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
		cause = S_ISREG(st.st_mode) ? "a file with another name too"
		        : S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
		                              : "not a regular file";
		::close(fd);
		fd = -1;
		return own_open::not_own;
	}
	id = {st.st_dev, st.st_ino, st.st_size};
	id.birth = birth_of(fd, "", AT_EMPTY_PATH);
	return made ? own_open::created : own_open::opened;
}

file_move move_file(const std::string& from, const std::string& to, bool replace,
                    sys_result* failure)
{
	const auto failed = [failure] {
		tell(failure, {errno});
		return file_move::failed;
	};
	if (disk_call_fails(disk_call::rename))
		return failed();
	if (replace)
		return noted_rename(from, to) == 0 ? file_move::moved : failed();
	if (noted_rename(from, to, RENAME_NOREPLACE) == 0)
		return file_move::moved;
	if (errno == EEXIST)
		return file_move::target_taken;
	if (errno != EINVAL && errno != ENOSYS)
		return failed();
	// A file system without the flag: a second name, then the old one goes;
	// link never replaces.
	if (noted_link(from, to) != 0)
		return errno == EEXIST ? file_move::target_taken : failed();
	(void)noted_unlink(from);
	return file_move::moved;
}

std::string absolute_path_of(const std::string& path)
{
	const std::size_t slash = path.rfind('/');
	const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	char resolved[PATH_MAX];
	if (::realpath(directory_of(path).c_str(), resolved) != nullptr)
		return std::string(resolved) == "/" ? "/" + base : std::string(resolved) + "/" + base;
	if (!path.empty() && path[0] == '/')
		return path;
	char here[PATH_MAX];
	if (::getcwd(here, sizeof here) == nullptr)
		return path;
	return std::string(here) + "/" + path;
}

sys_result remove_file(const std::string& path)
{
	if (disk_call_fails(disk_call::remove) || noted_unlink(path) != 0)
		return {errno};
	return {};
}

path_look identify_path(const std::string& path, file_identity& id)
{
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0)
		return errno == ENOENT || errno == ENOTDIR ? path_look::absent : path_look::failed;
	id.device = st.st_dev;
	id.inode = st.st_ino;
	id.length = st.st_size;
	return path_look::found;
}

std::vector<std::string> names_beginning(const std::string& dir, std::string_view prefix)
{
	std::vector<std::string> found;
	DIR* d = ::opendir(dir.c_str());
	if (d == nullptr)
		return found;
	while (const dirent* e = ::readdir(d))
		if (std::string_view(e->d_name).starts_with(prefix))
			found.emplace_back(e->d_name);
	::closedir(d);
	return found;
}

long long monotonic_ms()
{
	timespec ts{};
	if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		return -1;
	return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

at_path same_file(int fd, const std::string& path)
{
	struct stat open_st{};
	struct stat path_st{};
	if (fstat(fd, &open_st) != 0 || ::stat(path.c_str(), &path_st) != 0)
		return at_path::nothing;
	return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino ? at_path::same
	                                                                            : at_path::other;
}

file_kind kind_of(const std::string& path)
{
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0)
		return file_kind::none;
	if (S_ISREG(st.st_mode))
		return file_kind::regular;
	return S_ISDIR(st.st_mode) ? file_kind::directory : file_kind::other;
}

presence presence_of(const std::string& path)
{
	struct stat st{};
	if (::lstat(path.c_str(), &st) == 0)
		return presence::present;
	return errno == ENOENT || errno == ENOTDIR ? presence::absent : presence::present;
}

bool is_directory(const std::string& path, std::string& cause)
{
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0) {
		cause = sys_result{errno}.cause();
		return false;
	}
	if (S_ISDIR(st.st_mode))
		return true;
	cause = sys_result{ENOTDIR}.system_text();
	return false;
}

std::string sys_result::cause() const
{
	if (error == EINVAL)
		return "not a regular file";
	if (error == EWOULDBLOCK)
		return "locked by another program";
	return system_text();
}

std::string sys_result::system_text() const
{
	return std::strerror(error);
}

open_look look_at_opening(const std::string& path, file_use use, std::string& cause)
{
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0) {
		const int error = errno;
		if (presence_of(path) == presence::absent)
			return open_look::absent;
		if (error == ENOENT) {
			cause = "a symbolic link that leads nowhere";
			return open_look::leads_nowhere;
		}
		cause = sys_result{error}.cause();
		return open_look::refused;
	}
	if (!S_ISREG(st.st_mode)) {
		cause = sys_result{S_ISDIR(st.st_mode) ? EISDIR : EINVAL}.cause();
		return open_look::refused;
	}
	const int fd = open_regular(path, open_flags_for(use) & ~O_CREAT);
	if (fd < 0) {
		cause = sys_result{errno}.cause();
		return open_look::refused;
	}
	close_fd(fd);
	return open_look::opens;
}

bool may_create_in(const std::string& dir, std::string& cause)
{
	if (!is_directory(dir, cause))
		return false;
	// The effective ids decide, as they do for the run's own calls.
	if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
		return true;
	cause = sys_result{errno}.cause();
	return false;
}

bool may_read_directory(const std::string& dir, std::string& cause)
{
	const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0) {
		cause = sys_result{errno}.cause();
		return false;
	}
	::close(fd);
	return true;
}

bool may_search(const std::string& dir, std::string& cause)
{
	// The effective ids decide, as they do for the run's own calls.
	if (::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0 || errno != EACCES)
		return true;
	cause = std::strerror(EACCES);
	return false;
}

bool may_remove(const std::string& path, std::string& cause)
{
	const std::string dir = directory_of(path);
	if (!may_create_in(dir, cause))
		return false;
	struct stat dir_st{};
	struct stat file_st{};
	if (::stat(dir.c_str(), &dir_st) != 0 || ::lstat(path.c_str(), &file_st) != 0) {
		cause = sys_result{errno}.cause();
		return false;
	}
	const uid_t me = ::geteuid();
	if ((dir_st.st_mode & S_ISVTX) == 0 || me == 0 || me == dir_st.st_uid || me == file_st.st_uid)
		return true;
	cause = "its directory is sticky, and neither it nor the file belongs to this user";
	return false;
}

std::string link_target_of(const std::string& path)
{
	std::string at = path;
	// As many links as the system itself follows before it gives up.
	for (int depth = 0; depth < 40; depth++) {
		struct stat st{};
		if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
			return at;
		char link[4096];
		const ssize_t n = ::readlink(at.c_str(), link, sizeof link - 1);
		if (n <= 0)
			return at;
		std::string to(link, static_cast<std::size_t>(n));
		if (to[0] != '/')
			to = directory_of(at).append("/").append(to);
		at = to;
	}
	return at;
}

namespace {

void stamp_from(const struct stat& st, file_stamp& stamp)
{
	stamp.device = st.st_dev;
	stamp.inode = st.st_ino;
	stamp.regular = S_ISREG(st.st_mode);
	stamp.length = st.st_size;
	stamp.modified = st.st_mtim;
	stamp.changed = st.st_ctim;
}

bool same_time(const timespec& a, const timespec& b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool same_stamp(const file_stamp& a, const file_stamp& b)
{
	return a.device == b.device && a.inode == b.inode && a.regular == b.regular &&
	       a.length == b.length && same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

sys_result stamp_of(const std::string& path, file_stamp& stamp)
{
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0)
		return {errno};
	stamp_from(st, stamp);
	return {};
}

sys_result stamp_of_open(int fd, file_stamp& stamp)
{
	struct stat st{};
	if (::fstat(fd, &st) != 0)
		return {errno};
	stamp_from(st, stamp);
	return {};
}

timespec file_time_now()
{
	timespec now{};
#if defined(CLOCK_REALTIME_COARSE)
	// Linux stamps a change with this clock, or with a finer reading that is
	// never earlier.
	if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0)
		return now;
#endif
	// Where the file system's clock is not known, a second behind the real
	// one.
	::clock_gettime(CLOCK_REALTIME, &now);
	now.tv_sec -= 1;
	return now;
}

bool stamp_settled(const file_stamp& stamp, const timespec& now)
{
	constexpr long long second = 1000000000;
	// File systems keep times to a power of ten of nanoseconds, and a stamp's
	// nanoseconds are a multiple of it; none at all stand for whole seconds,
	// or the two seconds of a FAT file system.
	const long long ns = stamp.changed.tv_nsec;
	long long resolution = 2 * second;
	if (ns != 0) {
		resolution = 1;
		while (ns % (resolution * 10) == 0)
			resolution *= 10;
	}
	// A write takes its time before it copies its bytes, so a file read just
	// after that time may still be changing. A list is written long before
	// this margin runs out.
	constexpr long long write_margin = 10000000; // 10 ms
	const long long seconds = static_cast<long long>(now.tv_sec) - stamp.changed.tv_sec;
	if (seconds > 10)
		return true;
	if (seconds < -10)
		return false;
	const long long since = seconds * second + (now.tv_nsec - ns);
	return since >= resolution + write_margin;
}
