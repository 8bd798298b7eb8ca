/*
 * Polls for the lock with a non-blocking flock every 10 ms until a deadline on the monotonic
 * clock, which clock changes cannot move.
 */
#include "platform/share_deny.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

long long now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int open_share_deny_append(const std::string& host_path, int wait_ms)
{
	int fd = ::open(host_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		return -1;
	const long long deadline = now_ms() + wait_ms;
	for (;;) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			return fd;
		// The deadline is checked only after a try, so a `wait_ms` of 0 still tries once.
		if ((errno != EWOULDBLOCK && errno != EINTR) || now_ms() >= deadline)
			break;
		const timespec pause{0, 10L * 1000 * 1000};
		nanosleep(&pause, nullptr);
	}
	// close may overwrite the errno that the caller reads.
	int saved = errno;
	::close(fd);
	errno = saved;
	return -1;
}
