#include "platform/text_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr char ctrl_z = 0x1a;
}

text_reader::~text_reader()
{
	close();
}

int text_reader::open(const std::string& host_path)
{
	close();
	fd_ = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
	at_end_ = false;
	pos_ = len_ = 0;
	return fd_ < 0 ? -1 : 0;
}

void text_reader::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

int text_reader::fill()
{
	ssize_t n;
	do
		n = ::read(fd_, buf_, sizeof buf_);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return -1;
	pos_ = 0;
	len_ = static_cast<std::size_t>(n);
	return n > 0 ? 1 : 0;
}

int text_reader::read_line(std::string& line)
{
	line.clear();
	if (at_end_)
		return 0;
	bool took = false;
	for (;;) {
		if (pos_ == len_) {
			int r = fill();
			if (r <= 0) {
				at_end_ = true;
				if (r < 0)
					return -1;
				return took ? 1 : 0;
			}
		}
		char c = buf_[pos_++];
		if (c == '\n')
			return 1;
		if (c == ctrl_z) {
			at_end_ = true;
			return took ? 1 : 0;
		}
		took = true;
		if (c == '\r') {
			// Only a CR directly before a LF is part of a line end.
			if (pos_ == len_ && fill() < 0) {
				at_end_ = true;
				return -1;
			}
			if (pos_ < len_ && buf_[pos_] == '\n') {
				pos_++;
				return 1;
			}
		}
		if (line.size() < max_kept_line)
			line.push_back(c);
	}
}

int write_all(int fd, const char* data, std::size_t size)
{
	while (size > 0) {
		ssize_t n = ::write(fd, data, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		data += n;
		size -= static_cast<std::size_t>(n);
	}
	return 0;
}

int write_text_line(int fd, std::string_view line)
{
	std::string out(line);
	out += "\r\n";
	return write_all(fd, out.data(), out.size());
}

int sync_file(const std::string& host_path)
{
	int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	int r = fsync(fd);
	::close(fd);
	return r == 0 ? 0 : -1;
}
