#include "platform/replace_file.h"

#include "platform/disk.h"
#include "platform/fault_hook.h"
#include "platform/file_lock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the file that `path` names once symbolic links are followed (as far
// as they lead; a link to nothing gives the name it points at), so that a
// new file replaces the link's target and the link stays.
std::string resolve_links(const std::string& path)
{
	std::string at = path;
	for (int depth = 0; depth < 40; depth++) {
		struct stat st{};
		if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
			return at;
		char link[PATH_MAX];
		const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
		if (n <= 0)
			return at;
		std::string to(link, static_cast<std::size_t>(n));
		if (to[0] != '/')
			to = directory_of(at).append("/").append(to);
		at = to;
	}
	return at;
}

// Gives true when `name` is `base` + ".new" + digits: a new file that a run
// made beside `base`.
bool is_new_file_of(std::string_view name, std::string_view base)
{
	if (name.size() <= base.size() + 4 || name.substr(0, base.size()) != base ||
	    name.substr(base.size(), 4) != ".new")
		return false;
	for (char c : name.substr(base.size() + 4))
		if (c < '0' || c > '9')
			return false;
	return true;
}

// Removes the new file `path` when it is stale: a live writer holds its new
// file locked, so one that can be locked was left by a killed run.
void remove_if_stale(const std::string& path)
{
	const int fd = open_regular(path, O_RDONLY | O_NOFOLLOW);
	if (fd < 0)
		return;
	if (try_lock(fd) == 0 && same_file(fd, path) == 1)
		(void)remove_file(path);
	close_fd(fd);
}

// Removes the stale new files beside `target`.
void remove_stale_new_files(const std::string& target)
{
	const std::string dir = directory_of(target);
	const std::size_t slash = target.rfind('/');
	const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
	DIR* d = opendir(dir.c_str());
	if (d == nullptr)
		return;
	while (const dirent* e = readdir(d))
		if (is_new_file_of(e->d_name, base))
			remove_if_stale(dir + "/" + e->d_name);
	closedir(d);
}

} // namespace

int file_replacement::begin(const std::string& target)
{
	abandon();
	target_ = resolve_links(target);
	remove_stale_new_files(target_);
	temp_ = target_ + ".new" + std::to_string(getpid());
	for (int attempt = 0; attempt < 3 && fd_ < 0; attempt++) {
		if (disk_call_fails())
			break;
		fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd_ < 0) {
			// One left by a killed run with this process id is removed; one
			// that a live process holds (the same id in another pid
			// namespace) is left alone, and this begin fails.
			if (errno != EEXIST)
				break;
			remove_if_stale(temp_);
			continue;
		}
		// Locked as long as it is being written, so that no other run takes
		// it for stale; and still ours once locked.
		if (try_lock(fd_) != 0 || same_file(fd_, temp_) != 1) {
			close_fd(fd_);
			fd_ = -1;
		}
	}
	if (fd_ < 0) {
		cause_ = failure_cause();
		temp_.clear();
		return -1;
	}
	struct stat old{};
	if (::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
		// Owner first: fchown may clear the set-id bits that fchmod sets.
		(void)fchown(fd_, old.st_uid, old.st_gid);
		(void)fchmod(fd_, old.st_mode & 07777);
	}
	failed_ = false;
	pending_.clear();
	return 0;
}

void file_replacement::write(std::string_view data)
{
	if (fd_ < 0 || failed_)
		return;
	pending_.append(data);
	if (pending_.size() >= pending_limit)
		flush_pending();
}

void file_replacement::flush_pending()
{
	if (!failed_ && write_all(fd_, pending_.data(), pending_.size()) != 0) {
		cause_ = failure_cause();
		failed_ = true;
	}
	pending_.clear();
}

int file_replacement::make_whole()
{
	if (fd_ < 0)
		return -1;
	flush_pending();
	if (failed_)
		return fail(-2);
	if (sync_fd(fd_) != 0) {
		cause_ = failure_cause();
		return fail(-2);
	}
	return 0;
}

int file_replacement::commit()
{
	if (const int whole = make_whole(); whole != 0)
		return whole;
	// Renamed while still locked, so that no clean-up removes it first.
	if (disk_call_fails() || ::rename(temp_.c_str(), target_.c_str()) != 0) {
		cause_ = failure_cause();
		return fail(-1);
	}
	close_fd(fd_);
	fd_ = -1;
	temp_.clear();
	(void)sync_directory_of(target_);
	return 0;
}

int file_replacement::commit_new()
{
	if (const int whole = make_whole(); whole != 0)
		return whole;
	// A link, unlike a rename, never replaces a file that has appeared.
	if (disk_call_fails() || ::link(temp_.c_str(), target_.c_str()) != 0) {
		if (errno == EEXIST)
			return append_to(target_);
		cause_ = failure_cause();
		return fail(-1);
	}
	abandon();
	(void)sync_directory_of(target_);
	return 0;
}

int file_replacement::append_to(const std::string& path)
{
	if (fd_ < 0)
		return -1;
	flush_pending();
	if (failed_)
		return fail(-2);
	int to = open_regular(path, O_WRONLY | O_APPEND);
	if (to < 0) {
		cause_ = failure_cause();
		return fail(-1);
	}
	off_t old_length = 0;
	if (file_length(to, old_length) != 0) {
		cause_ = failure_cause();
		close_fd(to);
		return fail(-1);
	}
	int result = 0;
	char buf[16384];
	for (off_t at = 0; result == 0;) {
		const ssize_t n = read_at(fd_, buf, sizeof buf, at);
		if (n == 0)
			break;
		if (n < 0 || write_all(to, buf, static_cast<std::size_t>(n)) != 0) {
			cause_ = failure_cause();
			result = -2;
		}
		at += n;
	}
	if (result == 0 && sync_fd(to) != 0) {
		cause_ = failure_cause();
		result = -2;
	}
	if (result != 0)
		(void)cut_file(to, old_length);
	close_fd(to);
	abandon();
	return result;
}

int file_replacement::fail(int result)
{
	abandon();
	return result;
}

void file_replacement::abandon()
{
	if (fd_ >= 0) {
		(void)::unlink(temp_.c_str());
		close_fd(fd_);
	}
	fd_ = -1;
	pending_.clear();
	temp_.clear();
}
