#include "walldata/wall_store.h"

#include "platform/dos_path.h"
#include "platform/share_deny.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes the record in one write. Gives 0 when all 123 bytes were written;
// otherwise cuts the store back to the length it had and gives -1, so that
// the store never holds part of a record. The store is locked and written
// at its end, so after a short write of n bytes it had its length less n.
int append_record(int fd, const wall_record& record)
{
	ssize_t n;
	do
		n = ::write(fd, &record, sizeof record);
	while (n < 0 && errno == EINTR);
	if (n == static_cast<ssize_t>(sizeof record))
		return 0;
	struct stat st{};
	if (n > 0 && fstat(fd, &st) == 0)
		(void)ftruncate(fd, st.st_size - n);
	return -1;
}

} // namespace

void copy_field(char* field, std::size_t size, std::string_view src)
{
	std::size_t n = 0;
	while (n + 1 < size && n < src.size() && src[n] != '\0')
		n++;
	std::memcpy(field, src.data(), n);
	std::memset(field + n, 0, size - n);
}

void colour_text(wall_record& record, int colour_code)
{
	char coloured[100];
	std::snprintf(coloured, sizeof coloured, "\x1b[1;%dm%s", colour_code, record.text);
	copy_field(record.text, sizeof record.text, coloured);
}

std::string_view field_string(const char* field, std::size_t size)
{
	const void* nul = std::memchr(field, '\0', size);
	return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size};
}

int record_colour(const wall_record& record)
{
	const std::string_view text = field_string(record.text, sizeof record.text);
	if (text.size() < colour_prefix_size || text.substr(0, 5) != "\x1b[1;3" || text[6] != 'm' ||
	    text[5] < '1' || text[5] > '7')
		return 0;
	return 30 + (text[5] - '0');
}

std::string_view record_text(const wall_record& record)
{
	const std::string_view text = field_string(record.text, sizeof record.text);
	return record_colour(record) != 0 ? text.substr(colour_prefix_size) : text;
}

std::string wall_store_path(std::string_view wall_dir)
{
	return std::string(wall_dir) + "int-wall.dat";
}

void store_wall_record(const std::string& store_path, wall_record& record, wall_rng& rng,
                       std::ostream& out, bool flush_progress)
{
	out << '.';
	if (flush_progress)
		out.flush();
	int fd = open_share_deny_append(host_path(store_path), store_lock_wait_ms);
	if (fd < 0) {
		out << "\x1b[1;31mCannot open " << store_path << " file\x1b[0m\n";
		return;
	}
	colour_text(record, wall_colours[rng.draw() % 7]);
	if (append_record(fd, record) != 0)
		out << "\x1b[1;31mCannot write " << store_path << " file\x1b[0m\n";
	::close(fd);
}
