#include "platform/console_stream.h"

#include "platform/signals.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

console_buffer::int_type console_buffer::overflow(int_type c)
{
	if (drain() != 0)
		return traits_type::eof();
	if (!traits_type::eq_int_type(c, traits_type::eof())) {
		*pptr() = traits_type::to_char_type(c);
		pbump(1);
	}
	return traits_type::not_eof(c);
}

int console_buffer::sync()
{
	return drain();
}

int console_buffer::drain()
{
	const char* at = pbase();
	const char* const end = pptr();
	int result = 0;
	while (at < end && !dropped_) {
		std::size_t size = static_cast<std::size_t>(end - at);
		const bool stopped = stop_signal() != 0;
		if (stopped) {
			// The stop's handler has run, and no signal is left to end a
			// write that blocks now: one that cannot start within a second
			// is given up, and none asks more than a pipe takes at once.
			pollfd ready{fd_, POLLOUT, 0};
			if (::poll(&ready, 1, 1000) <= 0 || (ready.revents & POLLOUT) == 0) {
				dropped_ = true;
				break;
			}
			size = std::min<std::size_t>(size, PIPE_BUF);
		} else if (before_wait_) {
			pollfd ready{fd_, POLLOUT, 0};
			if (::poll(&ready, 1, 0) == 0)
				before_wait_();
		}
		const ssize_t n = ::write(fd_, at, size);
		if (n > 0) {
			at += n;
			line_open_ = at[-1] != '\n';
		}
		// The handlers do not restart a write, so a stop ends one that
		// blocks, and what it could not write is given up.
		if (!stopped && stop_signal() != 0 && at < end)
			dropped_ = true;
		else if (n < 0 && errno != EINTR)
			result = -1;
		if (result != 0)
			break;
	}
	setp(buf_, buf_ + sizeof buf_);
	return result;
}

int open_standard_descriptors()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// The lowest free descriptor is the closed one.
		const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
		if (opened != fd) {
			if (opened >= 0)
				::close(opened);
			return -1;
		}
	}
	return 0;
}
