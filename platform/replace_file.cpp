#include "platform/replace_file.h"

#include "platform/disk.h"
#include "platform/fault_hook.h"
#include "platform/file_lock.h"
#include "platform/power_cut.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view new_mark = ".wall_importer-new.";
constexpr std::string_view kept_mark = ".wall_importer-kept.";

bool all_digits(std::string_view s)
{
	if (s.empty())
		return false;
	for (char c : s)
		if (c < '0' || c > '9')
			return false;
	return true;
}

// Gives true when `name` is a new file that a run made beside `base`:
// `base` + new_mark + digits, or, with `earlier`, `base` + ".new" + digits.
bool is_new_file_of(std::string_view name, std::string_view base, stale_names stale)
{
	if (!name.starts_with(base))
		return false;
	const std::string_view rest = name.substr(base.size());
	if (rest.starts_with(new_mark))
		return all_digits(rest.substr(new_mark.size()));
	return stale == stale_names::own_and_earlier && rest.starts_with(".new") &&
	       all_digits(rest.substr(4));
}

// Removes the new file `path` when it is stale: a live writer holds its new
// file locked, so one that can be locked was left by a killed run.
void remove_if_stale(const std::string& path)
{
	const int fd = open_regular(path, O_RDONLY | O_NOFOLLOW);
	if (fd < 0)
		return;
	if (try_lock(fd) == lock_try::taken && same_file(fd, path) == at_path::same)
		(void)remove_file(path);
	close_fd(fd);
}

// Splits `target` into its directory and its name.
void split(const std::string& target, std::string& dir, std::string& base)
{
	dir = directory_of(target);
	const std::size_t slash = target.rfind('/');
	base = slash == std::string::npos ? target : target.substr(slash + 1);
}

// Gives the names in the directory `dir` for which `wanted` holds.
template <typename Pred>
std::vector<std::string> names_in(const std::string& dir, Pred wanted)
{
	std::vector<std::string> found;
	DIR* d = opendir(dir.c_str());
	if (d == nullptr)
		return found;
	while (const dirent* e = readdir(d))
		if (wanted(std::string_view(e->d_name)))
			found.emplace_back(e->d_name);
	closedir(d);
	return found;
}

// Removes the stale new files beside `target`.
void remove_stale_new_files(const std::string& target, stale_names stale)
{
	std::string dir, base;
	split(target, dir, base);
	for (const std::string& name :
	     names_in(dir, [&](std::string_view n) { return is_new_file_of(n, base, stale); }))
		remove_if_stale(std::string(dir).append("/").append(name));
}

enum class exchanged {
	done,        // each name names the other's file now
	unsupported, // the file system cannot exchange names
	failed,      // `failure` says why
};

// Exchanges the files at `a` and `b` in one step. Where it does not,
// `failure` holds what the system said.
exchanged exchange(const std::string& a, const std::string& b, sys_result& failure)
{
	if (disk_call_fails(disk_call::rename)) {
		failure = {errno};
		return exchanged::failed;
	}
	if (noted_rename(a, b, RENAME_EXCHANGE) == 0)
		return exchanged::done;
	failure = {errno};
	const int e = failure.error;
	return e == EINVAL || e == ENOSYS || e == ENOTSUP ? exchanged::unsupported : exchanged::failed;
}

} // namespace

int file_replacement::begin(const std::string& target, stale_names stale)
{
	abandon();
	// The new file replaces the link's target, so that the link stays.
	target_ = link_target_of(target);
	remove_stale_new_files(target_, stale);
	temp_ = target_ + std::string(new_mark) + std::to_string(getpid());
	for (int attempt = 0; attempt < 3 && fd_ < 0; attempt++) {
		if (disk_call_fails(disk_call::open))
			break;
		fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd_ >= 0)
			note_created(temp_);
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
		if (try_lock(fd_) != lock_try::taken || same_file(fd_, temp_) != at_path::same) {
			close_fd(fd_);
			fd_ = -1;
		}
	}
	if (fd_ < 0) {
		// What the last try met is still in errno: the open's failure, or
		// the lock of a live process that holds the name.
		cause_ = sys_result{errno}.cause();
		temp_.clear();
		return -1;
	}
	struct stat old{};
	if (::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
		// Owner first: fchown may clear the set-id bits that fchmod sets.
		if (fchown(fd_, old.st_uid, old.st_gid) != 0) {
			// Only root may give a file to another owner; the new one
			// stays this run's then, as a copy would.
		}
		(void)fchmod(fd_, old.st_mode & 07777);
	}
	failed_ = false;
	written_ = 0;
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
	if (failed_)
		return;
	if (const sys_result r = write_all(fd_, pending_.data(), pending_.size()); r.failed()) {
		cause_ = r.cause();
		failed_ = true;
		return;
	}
	written_ += static_cast<off_t>(pending_.size());
	pending_.clear();
}

bool file_replacement::copy_into(file_replacement& other)
{
	char buf[16384];
	for (off_t at = 0; fd_ >= 0 && at < written_;) {
		const off_t want = written_ - at < static_cast<off_t>(sizeof buf) ? written_ - at
		                                                                 : static_cast<off_t>(sizeof buf);
		sys_result failure;
		const ssize_t n = read_at(fd_, buf, static_cast<std::size_t>(want), at, &failure);
		if (n <= 0) {
			cause_ = n < 0 ? failure.cause() : "it was cut short";
			return false;
		}
		other.write(std::string_view(buf, static_cast<std::size_t>(n)));
		at += n;
	}
	other.write(pending_);
	return !other.failed();
}

bool file_replacement::make_whole()
{
	if (fd_ < 0)
		return false;
	flush_pending();
	if (failed_)
		return false;
	if (const sys_result r = sync_fd(fd_); r.failed()) {
		cause_ = r.cause();
		return false;
	}
	return true;
}

file_replacement::commit_result file_replacement::commit()
{
	if (fd_ < 0)
		return commit_result::cannot_rename;
	if (!make_whole()) {
		abandon();
		return commit_result::cannot_write;
	}
	// Renamed while still locked, so that no clean-up removes it first.
	if (disk_call_fails(disk_call::rename) || noted_rename(temp_, target_) != 0) {
		cause_ = sys_result{errno}.cause();
		abandon();
		return commit_result::cannot_rename;
	}
	// Flushed already: a close that fails now cannot lose what was written.
	close_fd(fd_);
	fd_ = -1;
	temp_.clear();
	flush_directory();
	return commit_result::replaced;
}

void file_replacement::flush_directory()
{
	unflushed_.clear();
	if (const sys_result r = sync_directory_of(target_); r.failed())
		unflushed_ = unflushed_directory_cause(r);
}

placement file_replacement::done(placement how)
{
	close_fd(fd_);
	fd_ = -1;
	temp_.clear();
	flush_directory();
	return how;
}

bool file_replacement::settled_by_link(placement& how)
{
	switch (link_in()) {
	case link_result::linked:
		how = done(placement::placed);
		return true;
	case link_result::failed:
		how = placement::failed;
		return true;
	case link_result::file_there:
		break;
	}
	return false;
}

file_replacement::link_result file_replacement::link_in()
{
	// A link, unlike a rename, never replaces a file that has appeared.
	if (disk_call_fails(disk_call::rename) || noted_link(temp_, target_) != 0) {
		if (errno == EEXIST)
			return link_result::file_there;
		cause_ = sys_result{errno}.cause();
		return link_result::failed;
	}
	(void)noted_unlink(temp_);
	return link_result::linked;
}

placement file_replacement::put_in_place_of(int read_fd, int wait_ms)
{
	if (!make_whole())
		return placement::failed;
	for (int attempt = 0; attempt < 3; attempt++) {
		switch (same_file(read_fd, target_)) {
		case at_path::other:
			return append_locked(wait_ms);
		case at_path::nothing:
			if (placement how; settled_by_link(how))
				return how;
			continue;
		case at_path::same:
			break;
		}
		sys_result failure;
		const exchanged swap = exchange(temp_, target_, failure);
		if (swap == exchanged::failed) {
			cause_ = failure.cause();
			return placement::failed;
		}
		if (swap == exchanged::unsupported) {
			// No exchange here: the file that was read goes, and the new
			// one is linked in where nothing stands.
			if (const sys_result r = remove_file(target_); r.failed()) {
				cause_ = r.cause();
				return placement::failed;
			}
			continue;
		}
		// The new file stands at the target now. What came out must be the
		// file that was read; a file that another program had put there
		// goes back, and the new data goes behind it.
		if (same_file(read_fd, temp_) == at_path::same) {
			(void)remove_file(temp_);
			return done(placement::placed);
		}
		if (exchange(temp_, target_, failure) != exchanged::done) {
			cause_ = failure.cause();
			return placement::failed;
		}
	}
	cause_ = "the incoming file kept changing";
	return placement::failed;
}

placement file_replacement::place_new(int wait_ms)
{
	if (!make_whole())
		return placement::failed;
	if (placement how; settled_by_link(how))
		return how;
	return append_locked(wait_ms);
}

placement file_replacement::append_locked(int wait_ms)
{
	for (int attempt = 0; attempt < 3; attempt++) {
		const int to = open_locked(target_, O_WRONLY | O_APPEND, 0, wait_ms);
		if (to < 0) {
			const sys_result not_opened{errno};
			if (presence_of(target_) == presence::absent) {
				if (placement how; settled_by_link(how))
					return how;
				continue;
			}
			cause_ = not_opened.cause();
			return placement::failed;
		}
		off_t old_length = 0;
		sys_result failure = file_length(to, old_length);
		char buf[16384];
		for (off_t at = 0; !failure.failed();) {
			const ssize_t n = read_at(fd_, buf, sizeof buf, at, &failure);
			if (n <= 0)
				break;
			failure = write_all(to, buf, static_cast<std::size_t>(n));
			at += n;
		}
		if (!failure.failed())
			failure = sync_fd(to);
		if (failure.failed()) {
			cause_ = failure.cause();
			(void)cut_file(to, old_length);
		}
		close_fd(to);
		if (failure.failed())
			return placement::failed;
		(void)remove_file(temp_);
		return done(placement::appended);
	}
	cause_ = "the incoming file kept changing";
	return placement::failed;
}

sys_result leave_beside(const std::string& path, const std::string& target, std::string& kept)
{
	char when[32];
	std::snprintf(when, sizeof when, "%012lld", static_cast<long long>(::time(nullptr)));
	const std::string stem = target + std::string(kept_mark) + when + "." + std::to_string(getpid());
	for (int n = 0; n < 100; n++) {
		kept = stem + "." + std::to_string(n);
		sys_result failure;
		switch (move_file(path, kept, false, &failure)) {
		case file_move::moved:
			return sync_directory_of(kept);
		case file_move::target_taken:
			continue;
		case file_move::failed:
			return failure;
		}
	}
	return {EEXIST};
}

sys_result leave_beside(const std::string& path, const std::string& target)
{
	std::string kept;
	return leave_beside(path, target, kept);
}

int file_replacement::leave_behind(std::string& kept)
{
	if (!make_whole())
		return -1;
	const sys_result left = leave_beside(temp_, target_, kept);
	if (!left.failed() || presence_of(temp_) == presence::absent) {
		done(placement::placed);
		return 0;
	}
	cause_ = left.cause();
	return -1;
}

void file_replacement::abandon()
{
	if (fd_ >= 0) {
		(void)noted_unlink(temp_);
		close_fd(fd_);
	}
	fd_ = -1;
	pending_.clear();
	temp_.clear();
}

std::vector<std::string> kept_beside(const std::string& target)
{
	std::string dir, base;
	split(link_target_of(target), dir, base);
	std::vector<std::string> found = names_in(dir, [&](std::string_view n) {
		return n.starts_with(base) && n.substr(base.size()).starts_with(kept_mark);
	});
	// The time stands first, as digits of one length: by name is by age.
	std::sort(found.begin(), found.end());
	for (std::string& name : found)
		name = std::string(dir).append("/").append(name);
	return found;
}
