#include "walldata/node_list.h"

#include "platform/dos_path.h"
#include "platform/text_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char ctrl_z = 0x1a;

// Cuts the file at its first Ctrl-Z, if it holds one. Gives the length of
// what remains and, in `last`, its last byte (0 when it is empty); -1 when
// the file cannot be read.
off_t cut_at_ctrl_z(int fd, char& last)
{
	char buf[4096];
	off_t offset = 0;
	last = 0;
	for (;;) {
		ssize_t n = pread(fd, buf, sizeof buf, offset);
		if (n < 0)
			return -1;
		if (n == 0)
			return offset;
		for (ssize_t i = 0; i < n; i++) {
			if (buf[i] == ctrl_z) {
				offset += i;
				if (ftruncate(fd, offset) != 0)
					return -1;
				return offset;
			}
			last = buf[i];
		}
		offset += n;
	}
}

} // namespace

std::string node_list_path(std::string_view wall_dir)
{
	return std::string(wall_dir) + "wall.lst";
}

std::string bad_list_path(std::string_view wall_dir)
{
	return std::string(wall_dir) + "wall.bad";
}

int node_in_list(const std::string& list_path, std::string_view name, std::ostream& out)
{
	text_reader list;
	if (list.open(host_path(list_path)) != 0) {
		out << "Cannot open " << list_path << "\n";
		return 1;
	}
	int r = list.find_line(name);
	if (r < 0)
		out << "Cannot read " << list_path << "\n";
	return r == 1 ? 0 : 1;
}

void append_node(const std::string& list_path, std::string_view name, std::ostream& out)
{
	int fd = ::open(host_path(list_path).c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
	if (fd < 0) {
		out << "Cannot open " << list_path << "\n";
		return;
	}
	char last = 0;
	off_t length = cut_at_ctrl_z(fd, last);
	std::string line;
	if (length > 0 && last != '\n')
		line = "\r\n";
	line += name;
	(void)write_text_line(fd, line);
	::close(fd);
}

int node_list_rewrite::begin(const std::string& list_path)
{
	abandon();
	list_host_path_ = host_path(list_path);
	// The name is this process's own; one left by a killed run of the same
	// process id is stale and is replaced.
	temp_host_path_ = list_host_path_ + ".new" + std::to_string(getpid());
	for (int attempt = 0; attempt < 2 && fd_ < 0; attempt++) {
		fd_ = ::open(temp_host_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd_ < 0 && (errno != EEXIST || ::unlink(temp_host_path_.c_str()) != 0))
			break;
	}
	if (fd_ < 0)
		return -1;
	struct stat old{};
	if (stat(list_host_path_.c_str(), &old) == 0 && S_ISREG(old.st_mode))
		(void)fchmod(fd_, old.st_mode & 07777);
	write_failed_ = false;
	pending_.clear();
	return 0;
}

void node_list_rewrite::write_line(std::string_view line)
{
	if (fd_ < 0 || write_failed_)
		return;
	pending_.append(line);
	pending_ += "\r\n";
	if (pending_.size() >= pending_limit)
		flush_pending();
}

void node_list_rewrite::flush_pending()
{
	if (!write_failed_ && write_all(fd_, pending_.data(), pending_.size()) != 0)
		write_failed_ = true;
	pending_.clear();
}

int node_list_rewrite::commit()
{
	if (fd_ < 0)
		return -1;
	flush_pending();
	bool written = !write_failed_ && fsync(fd_) == 0;
	written = ::close(fd_) == 0 && written;
	fd_ = -1;
	int result = -2;
	if (written)
		result = ::rename(temp_host_path_.c_str(), list_host_path_.c_str()) == 0 ? 0 : -1;
	if (result != 0)
		::unlink(temp_host_path_.c_str());
	temp_host_path_.clear();
	return result;
}

void node_list_rewrite::abandon()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
	pending_.clear();
	if (!temp_host_path_.empty())
		::unlink(temp_host_path_.c_str());
	temp_host_path_.clear();
}
