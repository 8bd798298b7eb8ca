/*
 * Decides from the environment and the descriptors how output is shown, and makes text fit to
 * print. standard_output_style takes colour from NO_COLOR alone, so piped output is coloured too;
 * the terminal check decides only the flushing. No state is kept, so each call looks afresh.
 */
#include "platform/console.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

console_style standard_output_style()
{
	console_style style;
	const char* no_color = std::getenv("NO_COLOR");
	style.colour = no_color == nullptr || *no_color == '\0';
	style.flush_progress = standard_output_is_terminal();
	return style;
}

void print_red_line(std::ostream& out, const console_style& style, std::string_view line)
{
	if (style.colour)
		out << "\x1b[1;31m" << line << "\x1b[0m\n";
	else
		out << line << "\n";
}

std::string printable(std::string_view bytes)
{
	static const char hex[] = "0123456789abcdef";
	std::string shown;
	shown.reserve(bytes.size());
	for (const char c : bytes) {
		// Where char is signed, 0xe9 would be negative, pass the test below 0x20 and be escaped.
		const auto b = static_cast<unsigned char>(c);
		if (b < 0x20 || b == 0x7f) {
			shown += "\\x";
			shown += hex[b >> 4];
			shown += hex[b & 15];
		} else {
			shown += c;
		}
	}
	return shown;
}

bool standard_output_is_terminal()
{
	return isatty(STDOUT_FILENO) == 1;
}

bool is_journal_stream(int fd)
{
	const char* named = std::getenv("JOURNAL_STREAM");
	if (named == nullptr)
		return false;
	const char* const end = named + std::strlen(named);
	unsigned long long device = 0;
	unsigned long long inode = 0;
	const auto [colon, device_error] = std::from_chars(named, end, device);
	if (device_error != std::errc() || colon == end || *colon != ':')
		return false;
	const auto [after, inode_error] = std::from_chars(colon + 1, end, inode);
	// The number must reach the end of the value: "8:12x" stops at the x and gives false.
	if (inode_error != std::errc() || after != end)
		return false;
	struct stat st {};
	return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
	       static_cast<unsigned long long>(st.st_ino) == inode;
}
