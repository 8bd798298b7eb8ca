// Measures how fast a list is scanned: a list of about 10 MB (node names of
// nine characters, CR LF line ends) is looked through for a name it does not
// hold, as a lookup that cannot use its index does (text_reader::find_line),
// and read through with nothing but a memchr for a byte that is not there,
// the most a scan of the same reads can do. Prints the median bytes/s of
// each over RUNS scans, and their ratio.
//   bench_scan DIR [RUNS]
#include "bench/median.h"
#include "platform/text_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr long names = 1000000;

bool write_list(const std::string& path)
{
	std::FILE* f = std::fopen(path.c_str(), "wb");
	if (f == nullptr)
		return false;
	for (long i = 0; i < names; i++)
		std::fprintf(f, "NOD%06ld\r\n", i);
	return std::fclose(f) == 0;
}

// Reads the file through a buffer of the line reader's size and looks in
// each block for a byte that is not in the list.
bool plain_scan(const std::string& path)
{
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	static char buf[16384];
	bool seen = false;
	ssize_t n;
	while ((n = ::read(fd, buf, sizeof buf)) > 0)
		seen = seen || std::memchr(buf, '\x7f', static_cast<std::size_t>(n)) != nullptr;
	::close(fd);
	return !seen;
}

bool find_scan(const std::string& path)
{
	text_reader reader;
	// Ends as one line in a hundred does, and differs from those in its
	// first characters: names of a list mostly share their start.
	return reader.open(path) == 0 && reader.find_line("NOE123456") == line_read::ended;
}

// Times one scan: gives bytes/s.
template <typename Scan>
double bytes_per_s(Scan scan, const std::string& path, long bytes)
{
	const auto start = std::chrono::steady_clock::now();
	if (!scan(path)) {
		std::fprintf(stderr, "bench_scan: a scan failed\n");
		std::exit(1);
	}
	const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	return static_cast<double>(bytes) / took.count();
}

} // namespace

int main(int argc, char** argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: bench_scan DIR [RUNS]\n");
		return 2;
	}
	const std::string path = std::string(argv[1]) + "/scan.lst";
	const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
	if (!write_list(path))
		return 1;
	const long bytes = names * 11;
	// Alternating, so that both meet the same load on the machine.
	std::vector<double> plain;
	std::vector<double> found;
	for (int i = 0; i < runs; i++) {
		plain.push_back(bytes_per_s(plain_scan, path, bytes));
		found.push_back(bytes_per_s(find_scan, path, bytes));
	}
	std::printf("| list scan (%.1f MB) | MB/s |\n|---|---:|\n", static_cast<double>(bytes) / 1e6);
	std::printf("| reads and a memchr | %.0f |\n", median(plain) / 1e6);
	std::printf("| find_line | %.0f |\n", median(found) / 1e6);
	std::printf("| ratio | %.2f |\n", median(found) / median(plain));
	std::remove(path.c_str());
	return 0;
}
