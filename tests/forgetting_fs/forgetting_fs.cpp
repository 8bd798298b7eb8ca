// forgetting_fs: a file system over a backing directory that forgets, on
// command, everything that was not flushed, as a power cut would.
//
//   forgetting_fs BACKING MOUNTPOINT SOCKET HOLD_DIR [--trace]
//
// Every call goes through to BACKING. Beside it the daemon keeps, in memory,
// what a disk would have kept: each file's bytes at its last fsync and each
// directory's names at its last fsync. A cut throws away the rest: BACKING
// is rebuilt from what was kept. Files carry numbers of the daemon's own, so
// a file keeps its number when it is rebuilt.
//
// Commands come as one line on a connection to the Unix socket SOCKET, and
// get one line back:
//   dev                      the device number of the mount
//   sync                     everything as it is now is kept (a sync(1))
//   arm KIND N WHEN PID SEED PART
//                            cut at the N-th call of KIND (write, fsync,
//                            fsyncdir, rename, unlink, create) on a path that
//                            holds PART ("-": any path); WHEN is before or
//                            after the call takes effect; PID is sent
//                            SIGKILL first; a SEED other than 0 lets some
//                            512-byte sectors of a write in flight through
//   fired                    "yes ..." once the armed cut happened, else "no"
//   cut                      a cut now (whoever wrote is already killed)
//   remount                  unmount and mount again, on another device number
//   quit                     unmount everything and end
// Until the next remount after a cut, every call fails with EIO: whatever
// the dying program still sends (the pages of a mapping written back as its
// files close) comes after the power went.
// HOLD_DIR is where the mounts that hold device numbers over a remount go,
// outside the mount; nothing of the daemon's appears inside it. With
// --trace, each counted call is written to standard error.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The leak checker of a sanitizer build takes this as a list of leaks to
// leave out. libfuse keeps a request's or a handle's memory to itself, and
// what a program killed part-way (as the tests kill runs on the mount) left
// open when the mount is taken down it never frees: a leak of libfuse's
// own, which failed the daemon's leak check now and then. Left out are the
// leaks whose allocation has a frame of libfuse on its stack; what the
// daemon allocates outside the calls libfuse makes into it is still
// checked.
extern "C" const char* __lsan_default_suppressions()
{
	return "leak:libfuse3.so\n";
}

namespace {

// What a disk keeps of one file.
struct kept_file {
	mode_t mode = 0;
	std::string bytes; // a symbolic link's target, for a link
	timespec modified{};
};

struct armed_cut {
	bool armed = false;
	bool fired = false;
	std::string kind;
	int nth = 0;
	int seen = 0;
	bool after = false;
	pid_t pid = -1;
	std::uint64_t seed = 0;
	std::string part;
	std::string report; // what the cut did, for "fired"
};

struct daemon_state {
	std::mutex lock; // one call or one command at a time
	std::string backing;
	std::string mountpoint;
	std::string hold_dir;
	bool trace = false;
	bool dead = false;
	std::map<ino_t, std::uint64_t> number_of; // backing inode -> our number
	std::uint64_t next_number = 2;
	std::map<std::uint64_t, kept_file> kept;
	std::map<std::uint64_t, std::map<std::string, std::uint64_t>> kept_names;
	armed_cut cut;
};

daemon_state s;

std::string real(const char* path)
{
	return s.backing + path;
}

int fail()
{
	return -errno;
}

std::uint64_t number_for(const struct stat& st)
{
	auto [it, added] = s.number_of.try_emplace(st.st_ino, s.next_number);
	if (added)
		s.next_number++;
	return it->second;
}

// A name just made gets a number of its own even when the backing file
// system hands out an inode number that a removed file had.
std::uint64_t number_new(const std::string& at)
{
	struct stat st{};
	if (lstat(at.c_str(), &st) != 0) {
		std::fprintf(stderr, "forgetting_fs: %s made but not found: %s\n", at.c_str(),
		             std::strerror(errno));
		return 0;
	}
	s.number_of[st.st_ino] = s.next_number;
	const std::uint64_t n = s.next_number++;
	// Nothing of it is on disk yet: no data, and for a directory no names.
	s.kept[n] = kept_file{st.st_mode, "", st.st_mtim};
	if (S_ISDIR(st.st_mode))
		s.kept_names[n] = {};
	return n;
}

std::uint64_t number_of_fd(int fd)
{
	struct stat st{};
	return fstat(fd, &st) == 0 ? number_for(st) : 0;
}

// ---- what is kept ----

bool read_all(int fd, std::string& out)
{
	out.clear();
	char buf[65536];
	for (off_t at = 0;;) {
		const ssize_t n = pread(fd, buf, sizeof buf, at);
		if (n < 0)
			return false;
		if (n == 0)
			return true;
		out.append(buf, static_cast<std::size_t>(n));
		at += n;
	}
}

int keep_file_of_fd(int fd)
{
	struct stat st{};
	if (fstat(fd, &st) != 0)
		return fail();
	// The caller's descriptor may be open for writing only.
	const int reader =
	    open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
	if (reader < 0)
		return fail();
	kept_file k{st.st_mode, "", st.st_mtim};
	const int r = read_all(reader, k.bytes) ? 0 : fail();
	close(reader);
	if (r == 0)
		s.kept[number_for(st)] = std::move(k);
	return r;
}

// Lists the directory open on `fd` with a descriptor of its own, so that
// the listing starts at its first name.
DIR* list_of(int fd)
{
	const int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (own < 0)
		return nullptr;
	DIR* d = fdopendir(own);
	if (d == nullptr)
		close(own);
	return d;
}

int keep_names_of(int fd)
{
	struct stat dst{};
	if (fstat(fd, &dst) != 0)
		return fail();
	DIR* d = list_of(fd);
	if (d == nullptr)
		return fail();
	std::map<std::string, std::uint64_t> names;
	while (const dirent* e = readdir(d)) {
		const std::string name = e->d_name;
		if (name == "." || name == "..")
			continue;
		struct stat st{};
		if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
			continue; // gone while listed: no name to keep
		const std::uint64_t n = number_for(st);
		names[name] = n;
		// A name whose file was never flushed comes back empty.
		s.kept.try_emplace(n, kept_file{st.st_mode, "", st.st_mtim});
		if (S_ISDIR(st.st_mode))
			s.kept_names.try_emplace(n);
	}
	closedir(d);
	s.kept_names[number_for(dst)] = std::move(names);
	return 0;
}

// Keeps everything below `dir` as it is now.
int keep_tree(const std::string& dir)
{
	const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return fail();
	struct stat dst{};
	const int r = fstat(fd, &dst) == 0 ? keep_names_of(fd) : fail();
	close(fd);
	if (r != 0)
		return r;
	for (const auto& [name, n] : s.kept_names[number_for(dst)]) {
		const std::string at = dir + "/" + name;
		struct stat st{};
		if (lstat(at.c_str(), &st) != 0)
			return fail();
		if (S_ISDIR(st.st_mode)) {
			if (int r = keep_tree(at); r != 0)
				return r;
		} else if (S_ISLNK(st.st_mode)) {
			char target[4096];
			const ssize_t len = readlink(at.c_str(), target, sizeof target);
			if (len < 0)
				return fail();
			s.kept[n] = kept_file{st.st_mode,
			                      std::string(target, static_cast<std::size_t>(len)),
			                      st.st_mtim};
		} else if (S_ISREG(st.st_mode)) {
			const int fd = open(at.c_str(), O_RDONLY | O_NOFOLLOW);
			if (fd < 0)
				return fail();
			const int r = keep_file_of_fd(fd);
			close(fd);
			if (r != 0)
				return r;
		}
	}
	return 0;
}

// ---- the cut ----

int remove_below(const std::string& dir)
{
	DIR* d = opendir(dir.c_str());
	if (d == nullptr)
		return fail();
	std::vector<std::string> names;
	while (const dirent* e = readdir(d))
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
			names.emplace_back(e->d_name);
	closedir(d);
	for (const std::string& name : names) {
		const std::string at = dir + "/" + name;
		struct stat st{};
		if (lstat(at.c_str(), &st) != 0)
			return fail();
		if (S_ISDIR(st.st_mode)) {
			if (int r = remove_below(at); r != 0)
				return r;
			if (rmdir(at.c_str()) != 0)
				return fail();
		} else if (unlink(at.c_str()) != 0) {
			return fail();
		}
	}
	return 0;
}

int write_kept_file(const std::string& at, const kept_file& k)
{
	const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, k.mode & 07777);
	if (fd < 0)
		return fail();
	const timespec times[2] = {k.modified, k.modified};
	const bool ok =
	    write(fd, k.bytes.data(), k.bytes.size()) == static_cast<ssize_t>(k.bytes.size()) &&
	    fchmod(fd, k.mode & 07777) == 0 && futimens(fd, times) == 0;
	const int e = ok ? 0 : fail();
	close(fd);
	return e;
}

using made_map = std::map<std::uint64_t, std::string>; // our number -> first path made

int rebuild_dir(std::uint64_t dir, const std::string& at, made_map& made)
{
	for (const auto& [name, n] : s.kept_names[dir]) {
		const std::string path = at + "/" + name;
		const kept_file& k = s.kept[n];
		const auto first = made.find(n);
		int r = 0;
		if (first != made.end()) {
			// A directory kept under two names (moved, neither side flushed
			// since) comes back under the first only.
			if (S_ISDIR(k.mode))
				continue;
			r = link(first->second.c_str(), path.c_str()) == 0 ? 0 : fail();
		} else if (S_ISDIR(k.mode)) {
			r = mkdir(path.c_str(), k.mode & 07777) == 0 ? 0 : fail();
		} else if (S_ISLNK(k.mode)) {
			r = symlink(k.bytes.c_str(), path.c_str()) == 0 ? 0 : fail();
		} else {
			r = write_kept_file(path, k);
		}
		if (r != 0)
			return r;
		struct stat st{};
		if (lstat(path.c_str(), &st) != 0)
			return fail();
		s.number_of[st.st_ino] = n;
		if (first == made.end()) {
			made[n] = path;
			if (S_ISDIR(k.mode) && (r = rebuild_dir(n, path, made)) != 0)
				return r;
		}
	}
	return 0;
}

// The power goes: the backing directory becomes what was kept, and what is
// no longer reachable is dropped.
void forget()
{
	struct stat root{};
	int r = remove_below(s.backing);
	made_map made;
	if (r == 0 && lstat(s.backing.c_str(), &root) == 0) {
		s.number_of.clear();
		s.number_of[root.st_ino] = 1;
		made[1] = s.backing;
		r = rebuild_dir(1, s.backing, made);
	}
	if (r != 0) {
		// A cut that cannot be carried out leaves nothing to test on.
		std::fprintf(stderr, "forgetting_fs: cannot roll %s back: %s\n", s.backing.c_str(),
		             std::strerror(-r));
		std::exit(1);
	}
	std::erase_if(s.kept, [&](const auto& k) { return !made.contains(k.first); });
	std::erase_if(s.kept_names, [&](const auto& k) { return !made.contains(k.first); });
	s.dead = true;
}

// Lets some 512-byte sectors of the write in flight reach the disk, each
// one by a coin of the seed, so that a later one may be there and an
// earlier one not.
void tear(std::uint64_t n, const char* buf, std::size_t size, off_t off)
{
	std::mt19937_64 coin(s.cut.seed);
	std::string& bytes = s.kept[n].bytes;
	int kept = 0;
	int all = 0;
	std::string pattern;
	for (std::size_t done = 0; done < size; all++) {
		const off_t at = off + static_cast<off_t>(done);
		const std::size_t piece =
		    std::min<std::size_t>(size - done, 512 - static_cast<std::size_t>(at % 512));
		const bool through = coin() % 2 == 1;
		pattern += through ? '+' : '-';
		if (through) {
			kept++;
			const std::size_t end = static_cast<std::size_t>(at) + piece;
			if (bytes.size() < end)
				bytes.resize(end, '\0');
			bytes.replace(static_cast<std::size_t>(at), piece, buf + done, piece);
		}
		done += piece;
	}
	s.cut.report += " torn " + std::to_string(kept) + "/" + std::to_string(all) + " " + pattern;
}

// Gives the path, below the mount, of the file open on `fd`: a call on an
// open file comes without one.
std::string path_of_fd(int fd)
{
	char link[4096];
	const std::string at = "/proc/self/fd/" + std::to_string(fd);
	const ssize_t n = readlink(at.c_str(), link, sizeof link);
	if (n < 0)
		return "";
	const std::string p(link, static_cast<std::size_t>(n));
	return p.starts_with(s.backing) ? p.substr(s.backing.size()) : p;
}

// Counts a call of `kind` on `path` and tells whether the armed cut is due.
bool cut_due(const char* kind, const char* path)
{
	const std::string p = path ? path : "";
	if (s.trace)
		std::fprintf(stderr, "forgetting_fs: %s %s\n", kind, p.c_str());
	armed_cut& c = s.cut;
	if (!c.armed || c.fired || c.kind != kind ||
	    (c.part != "-" && p.find(c.part) == std::string::npos))
		return false;
	return ++c.seen == c.nth;
}

// `n` and the rest name a write in flight, to be torn (n 0: none).
void cut_now(const char* path, std::uint64_t n = 0, const char* buf = nullptr, std::size_t size = 0,
             off_t off = 0)
{
	s.cut.fired = true;
	s.cut.report =
	    std::string(s.cut.after ? "after " : "before ") + s.cut.kind + " " + (path ? path : "");
	if (s.cut.pid > 0 && kill(s.cut.pid, SIGKILL) != 0)
		s.cut.report += " (kill: " + std::string(std::strerror(errno)) + ")";
	// The write's own sectors land on what the disk kept before the cut.
	if (n != 0 && s.cut.seed != 0)
		tear(n, buf, size, off);
	forget();
}

// ---- the calls ----

#define LOCKED_AND_ALIVE                           \
	std::lock_guard<std::mutex> guard(s.lock); \
	if (s.dead)                                \
		return -EIO

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi)
{
	LOCKED_AND_ALIVE;
	const int r = fi ? fstat(static_cast<int>(fi->fh), st) : lstat(real(path).c_str(), st);
	if (r != 0)
		return fail();
	st->st_ino = number_for(*st);
	return 0;
}

int fs_readlink(const char* path, char* buf, size_t size)
{
	LOCKED_AND_ALIVE;
	const ssize_t n = readlink(real(path).c_str(), buf, size - 1);
	if (n < 0)
		return fail();
	buf[n] = '\0';
	return 0;
}

// A call that makes a name: counted as `create`, and the name gets a new number.
template <typename Make>
int make_name(const char* path, Make make)
{
	LOCKED_AND_ALIVE;
	const bool due = cut_due("create", path);
	if (due && !s.cut.after) {
		cut_now(path);
		return -EIO;
	}
	const int r = make();
	if (r >= 0)
		number_new(real(path));
	if (due)
		cut_now(path);
	return r;
}

int fs_mkdir(const char* path, mode_t mode)
{
	return make_name(path, [&] { return mkdir(real(path).c_str(), mode) == 0 ? 0 : fail(); });
}

int fs_symlink(const char* target, const char* path)
{
	return make_name(path,
	                 [&] { return symlink(target, real(path).c_str()) == 0 ? 0 : fail(); });
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi)
{
	return make_name(path, [&] {
		const int fd =
		    open(real(path).c_str(), (fi->flags & ~O_APPEND) | O_CREAT | O_CLOEXEC, mode);
		if (fd < 0)
			return fail();
		fi->fh = static_cast<std::uint64_t>(fd);
		return 0;
	});
}

// A call counted as `kind` that changes names only.
template <typename Change>
int change_names(const char* kind, const char* path, Change change)
{
	LOCKED_AND_ALIVE;
	const bool due = cut_due(kind, path);
	if (due && !s.cut.after) {
		cut_now(path);
		return -EIO;
	}
	const int r = change();
	if (due)
		cut_now(path);
	return r;
}

int fs_unlink(const char* path)
{
	return change_names("unlink", path,
	                    [&] { return unlink(real(path).c_str()) == 0 ? 0 : fail(); });
}

int fs_rmdir(const char* path)
{
	return change_names("unlink", path,
	                    [&] { return rmdir(real(path).c_str()) == 0 ? 0 : fail(); });
}

int fs_rename(const char* from, const char* to, unsigned int flags)
{
	return change_names("rename", from, [&] {
		return renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags) ==
		               0
		           ? 0
		           : fail();
	});
}

int fs_link(const char* from, const char* to)
{
	return change_names("create", to, [&] {
		return link(real(from).c_str(), real(to).c_str()) == 0 ? 0 : fail();
	});
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi)
{
	LOCKED_AND_ALIVE;
	const int r = fi ? fchmod(static_cast<int>(fi->fh), mode) : chmod(real(path).c_str(), mode);
	return r == 0 ? 0 : fail();
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi)
{
	LOCKED_AND_ALIVE;
	const int r =
	    fi ? fchown(static_cast<int>(fi->fh), uid, gid) : lchown(real(path).c_str(), uid, gid);
	return r == 0 ? 0 : fail();
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi)
{
	LOCKED_AND_ALIVE;
	const int r =
	    fi ? ftruncate(static_cast<int>(fi->fh), size) : truncate(real(path).c_str(), size);
	return r == 0 ? 0 : fail();
}

int fs_utimens(const char* path, const timespec tv[2], fuse_file_info* fi)
{
	LOCKED_AND_ALIVE;
	const int r = fi ? futimens(static_cast<int>(fi->fh), tv)
	                 : utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
	return r == 0 ? 0 : fail();
}

int fs_open(const char* path, fuse_file_info* fi)
{
	LOCKED_AND_ALIVE;
	// Appends come with the offset the kernel worked out from our lengths.
	const int fd = open(real(path).c_str(), (fi->flags & ~O_APPEND) | O_CLOEXEC);
	if (fd < 0)
		return fail();
	fi->fh = static_cast<std::uint64_t>(fd);
	return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi)
{
	LOCKED_AND_ALIVE;
	const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, off);
	return n < 0 ? fail() : static_cast<int>(n);
}

int fs_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi)
{
	LOCKED_AND_ALIVE;
	const int fd = static_cast<int>(fi->fh);
	const std::string at = path ? path : path_of_fd(fd);
	const bool due = cut_due("write", at.c_str());
	if (due && !s.cut.after) {
		cut_now(at.c_str(), number_of_fd(fd), buf, size, off);
		return -EIO;
	}
	const ssize_t n = pwrite(fd, buf, size, off);
	const int r = n < 0 ? fail() : static_cast<int>(n);
	if (due)
		cut_now(at.c_str(), number_of_fd(fd), buf, n < 0 ? 0 : static_cast<std::size_t>(n),
		        off);
	return r;
}

int fs_statfs(const char*, struct statvfs* st)
{
	LOCKED_AND_ALIVE;
	return statvfs(s.backing.c_str(), st) == 0 ? 0 : fail();
}

int fs_flush(const char*, fuse_file_info*)
{
	return 0;
}

int fs_release(const char*, fuse_file_info* fi)
{
	// Also after a cut: the descriptor is ours to close.
	std::lock_guard<std::mutex> guard(s.lock);
	close(static_cast<int>(fi->fh));
	return 0;
}

// An fsync of a file or a directory: what it holds is kept.
int flush_call(const char* kind, const char* path, int fd, int (*keep)(int))
{
	LOCKED_AND_ALIVE;
	const std::string at = path ? path : path_of_fd(fd);
	const bool due = cut_due(kind, at.c_str());
	if (due && !s.cut.after) {
		cut_now(at.c_str());
		return -EIO;
	}
	const int r = keep(fd);
	if (due)
		cut_now(at.c_str());
	return r;
}

int fs_fsync(const char* path, int, fuse_file_info* fi)
{
	return flush_call("fsync", path, static_cast<int>(fi->fh), keep_file_of_fd);
}

int fs_fsyncdir(const char* path, int, fuse_file_info* fi)
{
	return flush_call("fsyncdir", path, static_cast<int>(fi->fh), keep_names_of);
}

int fs_opendir(const char* path, fuse_file_info* fi)
{
	LOCKED_AND_ALIVE;
	const int fd = open(real(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return fail();
	fi->fh = static_cast<std::uint64_t>(fd);
	return 0;
}

int fs_releasedir(const char*, fuse_file_info* fi)
{
	std::lock_guard<std::mutex> guard(s.lock);
	close(static_cast<int>(fi->fh));
	return 0;
}

int fs_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags)
{
	LOCKED_AND_ALIVE;
	DIR* d = list_of(static_cast<int>(fi->fh));
	if (d == nullptr)
		return fail();
	while (const dirent* e = readdir(d)) {
		struct stat st{};
		if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
			continue;
		st.st_ino = number_for(st);
		if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
			break;
	}
	closedir(d);
	return 0;
}

int fs_access(const char* path, int mask)
{
	LOCKED_AND_ALIVE;
	return access(real(path).c_str(), mask) == 0 ? 0 : fail();
}

void* fs_init(fuse_conn_info*, fuse_config* cfg)
{
	cfg->use_ino = 1;
	// A removed file that is still open is not renamed to a hidden name:
	// the program lists its directories.
	cfg->hard_remove = 1;
	cfg->nullpath_ok = 1;
	// Every change comes through the kernel, which keeps what it caches in
	// step; a cut is followed by a new mount, whose caches start empty.
	cfg->entry_timeout = 60;
	cfg->attr_timeout = 60;
	cfg->negative_timeout = 60;
	return nullptr;
}

fuse_operations operations()
{
	fuse_operations o{};
	o.getattr = fs_getattr;
	o.readlink = fs_readlink;
	o.mkdir = fs_mkdir;
	o.unlink = fs_unlink;
	o.rmdir = fs_rmdir;
	o.symlink = fs_symlink;
	o.rename = fs_rename;
	o.link = fs_link;
	o.chmod = fs_chmod;
	o.chown = fs_chown;
	o.truncate = fs_truncate;
	o.open = fs_open;
	o.read = fs_read;
	o.write = fs_write;
	o.statfs = fs_statfs;
	o.flush = fs_flush;
	o.release = fs_release;
	o.fsync = fs_fsync;
	o.opendir = fs_opendir;
	o.readdir = fs_readdir;
	o.releasedir = fs_releasedir;
	o.fsyncdir = fs_fsyncdir;
	o.init = fs_init;
	o.access = fs_access;
	o.create = fs_create;
	o.utimens = fs_utimens;
	return o;
}

// ---- mounts ----

char program_name[] = "forgetting_fs";

// Ends a mount whose daemon may be reading its device: only the kernel
// may end that read.
bool unmount_path(const std::string& at)
{
	if (umount2(at.c_str(), MNT_DETACH) == 0)
		return true;
	if (errno != EPERM) {
		std::fprintf(stderr, "forgetting_fs: umount %s: %s\n", at.c_str(),
		             std::strerror(errno));
		return false;
	}
	const pid_t pid = fork();
	if (pid == 0) {
		execlp("fusermount3", "fusermount3", "-u", "-z", at.c_str(),
		       static_cast<char*>(nullptr));
		_exit(127);
	}
	int status = 0;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

struct live_mount {
	fuse* f = nullptr;
	std::thread serving;
	dev_t dev = 0;
};

live_mount main_mount;

bool mount_main()
{
	char* argv[] = {program_name, nullptr};
	fuse_args args = FUSE_ARGS_INIT(1, argv);
	const fuse_operations ops = operations();
	main_mount.f = fuse_new(&args, &ops, sizeof ops, nullptr);
	// fuse_new copies what it needs of the arguments it added to.
	fuse_opt_free_args(&args);
	if (main_mount.f == nullptr || fuse_mount(main_mount.f, s.mountpoint.c_str()) != 0) {
		std::fprintf(stderr, "forgetting_fs: cannot mount %s\n", s.mountpoint.c_str());
		return false;
	}
	fuse* f = main_mount.f;
	main_mount.serving = std::thread([f] { (void)fuse_loop(f); });
	struct stat st{};
	// The mount answers from now on: this stat goes through it.
	if (stat(s.mountpoint.c_str(), &st) != 0) {
		std::fprintf(stderr, "forgetting_fs: stat %s: %s\n", s.mountpoint.c_str(),
		             std::strerror(errno));
		return false;
	}
	main_mount.dev = st.st_dev;
	return true;
}

bool unmount_main()
{
	if (main_mount.f == nullptr)
		return true;
	if (!unmount_path(s.mountpoint))
		return false;
	main_mount.serving.join();
	fuse_unmount(main_mount.f);
	fuse_destroy(main_mount.f);
	main_mount.f = nullptr;
	return true;
}

// A mount that nobody serves, there only to take a device number.
struct holder {
	fuse_session* se = nullptr;
	std::string at;
};

std::vector<holder> holders;
int holders_made = 0;

bool hold_a_number()
{
	holder h;
	h.at = s.hold_dir + "/hold" + std::to_string(holders_made++);
	if (mkdir(h.at.c_str(), 0700) != 0) {
		std::fprintf(stderr, "forgetting_fs: mkdir %s: %s\n", h.at.c_str(),
		             std::strerror(errno));
		return false;
	}
	char* argv[] = {program_name, nullptr};
	fuse_args args = FUSE_ARGS_INIT(1, argv);
	const fuse_lowlevel_ops none{};
	h.se = fuse_session_new(&args, &none, sizeof none, nullptr);
	fuse_opt_free_args(&args);
	if (h.se == nullptr || fuse_session_mount(h.se, h.at.c_str()) != 0) {
		std::fprintf(stderr, "forgetting_fs: cannot mount %s\n", h.at.c_str());
		return false;
	}
	holders.push_back(std::move(h));
	return true;
}

void release(std::vector<holder>& some)
{
	for (holder& h : some) {
		fuse_session_unmount(h.se);
		fuse_session_destroy(h.se);
		(void)rmdir(h.at.c_str());
	}
	some.clear();
}

// Mounts again, on a device number other than the one before: anonymous
// numbers go lowest-free first, so the old one is held by another mount
// while the new one is taken.
std::string remount()
{
	const dev_t old = main_mount.dev;
	if (!unmount_main())
		return "error unmount";
	std::vector<holder> earlier = std::move(holders);
	holders.clear();
	for (int attempt = 0; attempt < 8; attempt++) {
		if (!hold_a_number())
			return "error hold";
		if (attempt == 0)
			release(earlier);
		{
			std::lock_guard<std::mutex> guard(s.lock);
			s.dead = false;
		}
		if (!mount_main())
			return "error mount";
		if (main_mount.dev != old)
			return "ok " + std::to_string(old) + " " + std::to_string(main_mount.dev);
		if (!unmount_main())
			return "error unmount";
	}
	return "error the device number stayed " + std::to_string(old);
}

// ---- commands ----

std::string arm(std::istringstream& in)
{
	armed_cut c;
	std::string when;
	in >> c.kind >> c.nth >> when >> c.pid >> c.seed >> c.part;
	if (!in || (when != "before" && when != "after") || c.nth < 1)
		return "error usage: arm KIND N before|after PID SEED PART";
	c.after = when == "after";
	c.armed = true;
	s.cut = c;
	return "ok";
}

std::string command(const std::string& line)
{
	std::istringstream in(line);
	std::string word;
	in >> word;
	if (word == "remount")
		return remount();
	std::lock_guard<std::mutex> guard(s.lock);
	if (word == "dev")
		return std::to_string(main_mount.dev);
	if (word == "sync") {
		const int r = keep_tree(s.backing);
		return r == 0 ? "ok" : std::string("error ") + std::strerror(-r);
	}
	if (word == "arm")
		return arm(in);
	if (word == "fired")
		return s.cut.fired ? "yes " + s.cut.report : "no " + std::to_string(s.cut.seen);
	if (word == "cut") {
		s.cut.armed = false;
		forget();
		return "ok";
	}
	return "error unknown command " + word;
}

int listen_on(const std::string& path)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	if (path.size() >= sizeof addr.sun_path) {
		std::fprintf(stderr, "forgetting_fs: socket path too long: %s\n", path.c_str());
		return -1;
	}
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
	    listen(fd, 4) != 0) {
		std::fprintf(stderr, "forgetting_fs: socket %s: %s\n", path.c_str(),
		             std::strerror(errno));
		return -1;
	}
	return fd;
}

// One connection, one line in, one line out.
bool serve_one(int conn)
{
	std::string line;
	char c = 0;
	while (read(conn, &c, 1) == 1 && c != '\n')
		line += c;
	if (line == "quit")
		return false;
	const std::string reply = command(line) + "\n";
	if (write(conn, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
		std::fprintf(stderr, "forgetting_fs: reply lost: %s\n", std::strerror(errno));
	return true;
}

// Serves commands until "quit", or until the program that started the
// daemon is gone, so that no mount outlives a test that crashed.
int command_loop(int listener, pid_t parent)
{
	for (;;) {
		pollfd p{listener, POLLIN, 0};
		const int ready = poll(&p, 1, 200);
		if (ready < 0 && errno != EINTR)
			return 1;
		if (getppid() != parent)
			return 1;
		if (ready <= 0)
			continue;
		const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
		if (conn < 0)
			continue;
		const bool go_on = serve_one(conn);
		if (!go_on)
			(void)write(conn, "ok\n", 3);
		close(conn);
		if (!go_on)
			return 0;
	}
}

} // namespace

int main(int argc, char** argv)
{
	if (argc < 5 || argc > 6 || (argc == 6 && std::strcmp(argv[5], "--trace") != 0)) {
		std::fprintf(stderr,
		             "usage: forgetting_fs BACKING MOUNTPOINT SOCKET HOLD_DIR [--trace]\n");
		return 2;
	}
	const pid_t parent = getppid();
	// Absolute, as the paths of open descriptors are matched against it.
	char* backing = realpath(argv[1], nullptr);
	if (backing == nullptr) {
		std::fprintf(stderr, "forgetting_fs: %s: %s\n", argv[1], std::strerror(errno));
		return 1;
	}
	s.backing = backing;
	std::free(backing);
	s.mountpoint = argv[2];
	s.hold_dir = argv[4];
	s.trace = argc == 6;
	// The kernel has applied the caller's umask to the modes it sends.
	umask(0);
	// A mapping's pages written back by a killed program may meet a closed
	// connection; that must not end the daemon.
	std::signal(SIGPIPE, SIG_IGN);
	struct stat root{};
	if (lstat(s.backing.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) {
		std::fprintf(stderr, "forgetting_fs: %s is not a directory\n", s.backing.c_str());
		return 1;
	}
	s.number_of[root.st_ino] = 1;
	// What is there at the start is on disk.
	if (const int r = keep_tree(s.backing); r != 0) {
		std::fprintf(stderr, "forgetting_fs: cannot read %s: %s\n", s.backing.c_str(),
		             std::strerror(-r));
		return 1;
	}
	const int listener = listen_on(argv[3]);
	if (listener < 0)
		return 1;
	int status = 1;
	if (mount_main())
		status = command_loop(listener, parent);
	const bool unmounted = unmount_main();
	release(holders);
	close(listener);
	(void)unlink(argv[3]);
	return unmounted ? status : 1;
}
