#include "walldata/node_list.h"

#include "platform/dos_path.h"
#include "platform/text_file.h"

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
	std::string line;
	while (!list.at_end()) {
		int r = list.read_line(line);
		if (r < 0) {
			out << "Cannot read " << list_path << "\n";
			return 1;
		}
		if (r == 1 && line == name)
			return 0;
	}
	return 1;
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
