#include "platform/file_lock.h"

#include "platform/disk.h"
#include "platform/fault_hook.h"
#include "platform/signals.h"
#include "platform/text_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// While a lock is waited for, a timer interrupts the wait this often, so
// that a stop signal that came just before the wait began ends it soon.
constexpr long tick_us = 20000;

// Gives in `ms` the time on the monotonic clock. Gives false when the
// clock cannot be read: a wait then counts as run out.
bool now_ms(long long& ms)
{
	timespec ts{};
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		return false;
	ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
	return true;
}

// Gives true once `deadline` has passed, or when the clock cannot tell.
bool past(long long deadline)
{
	long long now = 0;
	return !now_ms(now) || now >= deadline;
}

// Gives how many milliseconds are left until `deadline`, at least 0.
int left_until(long long deadline)
{
	long long now = 0;
	if (!now_ms(now) || now >= deadline)
		return 0;
	return static_cast<int>(deadline - now);
}

// Waits about one tick, or less when a signal comes.
void pause_a_tick()
{
	const timespec tick{0, tick_us * 1000};
	(void)nanosleep(&tick, nullptr);
}

// Gives the next word of `line` from `at` on, words being parted by blanks.
std::string_view next_word(std::string_view line, std::size_t& at)
{
	const std::size_t begin = line.find_first_not_of(' ', at);
	if (begin == std::string_view::npos) {
		at = line.size();
		return {};
	}
	const std::size_t end = std::min(line.find(' ', begin), line.size());
	at = end;
	return line.substr(begin, end - begin);
}

// Gives true when `number` is all digits of base `base` and their value is
// `value`.
bool is_number(std::string_view number, int base, unsigned long long value)
{
	if (number.empty() || number.size() > 20)
		return false;
	const std::string digits(number);
	char* end = nullptr;
	errno = 0;
	const unsigned long long got = std::strtoull(digits.c_str(), &end, base);
	return errno == 0 && end == digits.c_str() + digits.size() && digits[0] != '-' &&
	       digits[0] != '+' && got == value;
}

// Gives true when the line `line` of /proc/locks is an flock held (not one
// waited for: those stand behind "->") on the file `st`. A line reads
// "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the
// device numbers in hexadecimal.
bool lists_flock_on(std::string_view line, const struct stat& st)
{
	std::size_t at = 0;
	(void)next_word(line, at);
	std::string_view kind = next_word(line, at);
	if (kind != "FLOCK")
		return false;
	(void)next_word(line, at);
	const std::string_view mode = next_word(line, at);
	(void)next_word(line, at);
	const std::string_view file = next_word(line, at);
	const std::size_t first = file.find(':');
	const std::size_t second = first == std::string_view::npos ? first : file.find(':', first + 1);
	if ((mode != "WRITE" && mode != "READ") || second == std::string_view::npos)
		return false;
	return is_number(file.substr(0, first), 16, major(st.st_dev)) &&
	       is_number(file.substr(first + 1, second - first - 1), 16, minor(st.st_dev)) &&
	       is_number(file.substr(second + 1), 10, st.st_ino);
}

} // namespace

flock_seen flock_held_on(const std::string& path)
{
	flock_seen seen;
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0) {
		if (errno == ENOENT || errno == ENOTDIR)
			seen.look = flock_look::not_held;
		else
			seen.cause = std::strerror(errno);
		return seen;
	}
	text_reader locks;
	switch (locks.open_if_there("/proc/locks")) {
	case text_reader::open_outcome::opened:
		break;
	case text_reader::open_outcome::absent:
		seen.cause = "the kernel lists no locks in /proc/locks";
		return seen;
	case text_reader::open_outcome::unreadable:
	case text_reader::open_outcome::link:
		seen.cause = locks.cause();
		return seen;
	}
	std::string line;
	line_read r;
	while ((r = locks.read_line(line)) == line_read::line) {
		if (lists_flock_on(line, st)) {
			seen.look = flock_look::held;
			return seen;
		}
	}
	if (r == line_read::failed)
		seen.cause = locks.cause();
	else
		seen.look = flock_look::not_held;
	return seen;
}

lock_try try_lock(int fd, sys_result* failure)
{
	if (!disk_call_fails(disk_call::lock)) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			return lock_try::taken;
		if (errno == EWOULDBLOCK)
			return lock_try::held;
	}
	if (failure != nullptr)
		*failure = {errno};
	return lock_try::failed;
}

int lock_within(int fd, int wait_ms)
{
	lock_try r = try_lock(fd);
	if (r != lock_try::held)
		return r == lock_try::taken ? 0 : -1;
	long long deadline = 0;
	if (!now_ms(deadline)) {
		errno = EWOULDBLOCK;
		return -1;
	}
	deadline += wait_ms;
	wait_ticker interrupts(tick_us);
	for (;;) {
		if (stop_signal() != 0) {
			errno = EINTR;
			return -1;
		}
		if (past(deadline)) {
			errno = EWOULDBLOCK;
			return -1;
		}
		// Without the timer a blocking wait could outlast its deadline:
		// look again at each tick instead.
		if (!interrupts.armed()) {
			r = try_lock(fd);
			if (r != lock_try::held)
				return r == lock_try::taken ? 0 : -1;
			pause_a_tick();
			continue;
		}
		if (flock(fd, LOCK_EX) == 0)
			return 0;
		if (errno != EINTR)
			return -1;
	}
}

sys_result lock_shared(int fd)
{
	int r;
	do
		r = flock(fd, LOCK_SH);
	while (r != 0 && errno == EINTR);
	return r == 0 ? sys_result{} : sys_result{errno};
}

sys_result unlock(int fd)
{
	return flock(fd, LOCK_UN) == 0 ? sys_result{} : sys_result{errno};
}

void yield_to_waiters()
{
	const timespec moment{0, 1000000};
	(void)sched_yield();
	(void)nanosleep(&moment, nullptr);
}

int open_locked(const std::string& path, int flags, mode_t mode, int wait_ms, bool* created,
                file_identity* locked)
{
	long long deadline = 0;
	// A clock that cannot be read leaves one try, at once.
	if (now_ms(deadline))
		deadline += wait_ms;
	for (;;) {
		bool made = false;
		file_identity id;
		int fd = open_regular_as(path, flags, mode, &made, id);
		if (fd < 0)
			return -1;
		if (created != nullptr && made)
			*created = true;
		const lock_try first = try_lock(fd);
		const int r = first == lock_try::held ? lock_within(fd, left_until(deadline))
		                                      : (first == lock_try::taken ? 0 : -1);
		// The file locked may no longer be the one at the path, even when
		// the lock came at once: between the open and the lock another
		// program may have renamed a new one in (a tool that trims the
		// wall) or removed it (a run that imported a delivered file).
		// A descriptor's file never changes, so the look that opened it
		// tells which it is; only the path needs a look now.
		// That look tells the length too, under the lock.
		if (r == 0 && path_names(path, id, &id.length) == at_path::same) {
			if (locked != nullptr)
				*locked = id;
			return fd;
		}
		const int saved = errno;
		close_fd(fd);
		errno = saved;
		if (r != 0)
			return -1;
		if (past(deadline)) {
			errno = EWOULDBLOCK;
			return -1;
		}
	}
}

locked_file open_under_lock(const std::string& path, file_use use, int wait_ms)
{
	locked_file file;
	file.fd = open_locked(path, open_flags_for(use), 0666, wait_ms, &file.created, &file.id);
	if (file.fd < 0)
		file.failure = {errno};
	if (file.fd >= 0)
		file.result = lock_result::locked;
	else if (file.failure.error == EINTR)
		file.result = lock_result::stopped;
	else if (file.failure.error == ENOENT && use != file_use::append &&
	         use != file_use::read_append)
		file.result = lock_result::absent;
	return file;
}
