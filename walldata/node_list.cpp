#include "walldata/node_list.h"

#include "platform/disk.h"
#include "platform/file_lock.h"
#include "platform/text_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>

namespace {

// Cuts the file at its first Ctrl-Z, if it holds one. Gives the length of
// what remains and, in `last`, its last byte (0 when it is empty); -1 when
// the file cannot be read or cut.
off_t cut_at_ctrl_z(int fd, char& last)
{
	char buf[4096];
	off_t offset = 0;
	last = 0;
	for (;;) {
		const ssize_t n = read_at(fd, buf, sizeof buf, offset);
		if (n < 0)
			return -1;
		if (n == 0)
			return offset;
		for (ssize_t i = 0; i < n; i++) {
			if (buf[i] == ctrl_z) {
				offset += i;
				return cut_file(fd, offset) == 0 ? offset : -1;
			}
			last = buf[i];
		}
		offset += n;
	}
}

} // namespace

int node_in_list(const file_path& list, std::string_view name, std::ostream& out)
{
	text_reader reader;
	if (reader.open(list.host) != 0) {
		out << "Cannot open " << list.shown << "\n";
		return 1;
	}
	const int r = reader.find_line(name);
	if (r < 0)
		out << "Cannot read " << list.shown << "\n";
	return r == 1 ? 0 : 1;
}

int append_node(const file_path& list, std::string_view name, std::ostream& out)
{
	const int fd = open_locked(list.host, O_RDWR | O_APPEND | O_CREAT, 0666, lock_wait_ms);
	if (fd < 0) {
		if (errno == EINTR)
			return -3;
		out << "Cannot open " << list.shown << "\n";
		return -1;
	}
	char last = 0;
	const off_t length = cut_at_ctrl_z(fd, last);
	int result = 0;
	if (length < 0) {
		result = -2;
	} else {
		std::string line;
		if (length > 0 && last != '\n')
			line = text_line_end;
		line += name;
		line += text_line_end;
		// A name cut short would stand in the list as another name.
		if (write_all(fd, line.data(), line.size()) != 0) {
			(void)cut_file(fd, length);
			result = -2;
		}
	}
	close_fd(fd);
	if (result != 0)
		out << "Cannot write " << list.shown << "\n";
	return result;
}

int node_list_rewrite::begin(const file_path& list)
{
	abandon();
	old_list_fd_ = open_locked(list.host, O_RDONLY, 0, lock_wait_ms);
	if (old_list_fd_ < 0 && errno != ENOENT)
		return errno == EINTR ? -3 : -1;
	if (new_list_.begin(list.host) != 0) {
		abandon();
		return -2;
	}
	return 0;
}

void node_list_rewrite::write_line(std::string_view line)
{
	new_list_.write(line);
	new_list_.write(text_line_end);
}

int node_list_rewrite::commit()
{
	const int r = new_list_.commit();
	abandon();
	return r;
}

void node_list_rewrite::abandon()
{
	new_list_.abandon();
	close_fd(old_list_fd_);
	old_list_fd_ = -1;
}
