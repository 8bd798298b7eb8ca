#include "platform/file_watch.h"

#include "platform/disk.h"
#include "platform/signals.h"

#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

file_watch::~file_watch()
{
	close_fd(fd_);
}

int file_watch::begin(const std::string& path)
{
	close_fd(fd_);
	fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (fd_ < 0)
		return 0;
	const uint32_t events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
	                        IN_MOVED_TO | IN_MOVED_FROM;
	if (inotify_add_watch(fd_, directory_of(path).c_str(), events) < 0) {
		close_fd(fd_);
		fd_ = -1;
		return 0;
	}
	return 1;
}

file_watch::waited file_watch::wait(int timeout_ms)
{
	if (stop_signal() != 0)
		return waited::stopped;
	pollfd p{fd_, POLLIN, 0};
	const int r = poll(fd_ >= 0 ? &p : nullptr, fd_ >= 0 ? 1 : 0, timeout_ms);
	if (stop_signal() != 0)
		return waited::stopped;
	// A poll that failed may have missed a change: the caller looks again.
	if (r < 0 && errno != EINTR)
		return waited::changed;
	if (r <= 0)
		return waited::timed_out;
	// The events themselves tell nothing the caller does not look at again.
	char events[4096];
	while (::read(fd_, events, sizeof events) > 0) {
	}
	return waited::changed;
}
