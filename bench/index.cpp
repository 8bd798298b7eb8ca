// Measures what holding a large list costs a run: a node list of 100 000
// names of nine characters (CR LF line ends, 1.1 MB) is read into memory
// by a first lookup (node_in_list with a list_index), as a run's first
// lookup reads it, and beside it by the same work written as plainly as it
// can be: one read of the whole file, the lines split where they lie, each
// name hashed and placed in a table of 32-bit slots asked for a few names
// ahead. Each reading is made in a fresh child process, as a run is one: the
// memory it fills is new to it, and taking that memory in is much of the
// cost. Prints the median milliseconds of each over RUNS readings, taking
// turns, and their ratio.
// DIR is made when missing.
//   bench_index DIR [RUNS]
#include "bench/median.h"
#include "walldata/node_list.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr long names = 100000;

bool write_list(const std::string& path)
{
	std::FILE* f = std::fopen(path.c_str(), "wb");
	if (f == nullptr)
		return false;
	for (long i = 0; i < names; i++)
		std::fprintf(f, "NODE%05ld\r\n", i);
	if (std::fclose(f) != 0)
		return false;
	// Left to age a little, as on a node the list was written long before
	// the run: a list changed just now is scanned, not held.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	return true;
}

// The run's way: gives the names held, or -1.
long run_reading(const std::string& path)
{
	list_index index;
	const list_lookup found = node_in_list(index, file_path{path, path}, "NOPE", 1);
	if (found.answer != list_answer::not_listed || index.holds != list_index::hold::names)
		return -1;
	return static_cast<long>(index.names.size());
}

std::uint32_t hash_of(const char* p, std::size_t n)
{
	std::uint64_t h = 0x9e3779b97f4a7c15u ^ n;
	for (std::size_t at = 0; at < n; at += 8) {
		std::uint64_t w = 0;
		std::memcpy(&w, p + at, std::min<std::size_t>(8, n - at));
		h = (h ^ w) * 0xbf58476d1ce4e5b9u;
		h ^= h >> 31;
	}
	return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The table of the plain way: a slot holds where a name's length byte
// stands, plus one, and the top ten bits of the name's hash; its size is a
// power of two at least twice the names, as the run's is.
struct plain_table {
	const char* bytes;
	std::vector<std::uint32_t> slots;
	std::size_t mask;
	long held = 0;

	plain_table(const char* b, std::size_t names) : bytes(b), slots(table_size(names)), mask(slots.size() - 1) {}

	static std::size_t table_size(std::size_t names)
	{
		std::size_t size = 64;
		while (size < 2 * names)
			size *= 2;
		return size;
	}

	bool same(std::size_t a, std::size_t b) const
	{
		return bytes[a] == bytes[b] &&
		       std::memcmp(bytes + a + 1, bytes + b + 1, static_cast<unsigned char>(bytes[a])) == 0;
	}

	void place(std::size_t at, std::uint32_t hash)
	{
		for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
			const std::uint32_t bits = slots[s];
			if (bits == 0) {
				slots[s] = static_cast<std::uint32_t>(at + 1) | (hash >> 22 << 22);
				held++;
				return;
			}
			if ((bits >> 22) == (hash >> 22) && same((bits & ((1u << 22) - 1)) - 1, at))
				return;
		}
	}
};

// The plain way: the whole file in one read, behind a byte kept free; each
// line's length goes in the byte before it (that free byte, or the line end
// before it), and the names are placed 16 behind their reading, their slots
// asked for meanwhile. (The generated list has no Ctrl-Z, so it is not
// looked for.) Gives the names held, or -1.
long plain_reading(const std::string& path)
{
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (fd < 0 || ::fstat(fd, &st) != 0)
		return -1;
	const std::size_t length = static_cast<std::size_t>(st.st_size);
	std::unique_ptr<char[]> bytes(new char[length + 1]);
	std::size_t got = 0;
	for (ssize_t n; got < length && (n = ::read(fd, bytes.get() + 1 + got, length - got)) > 0;)
		got += static_cast<std::size_t>(n);
	::close(fd);
	plain_table table(bytes.get(), length / 11 + 1);
	struct taken {
		std::size_t at;
		std::uint32_t hash;
	} waiting[16];
	std::size_t oldest = 0;
	std::size_t waiting_count = 0;
	for (const char *p = bytes.get() + 1, *end = p + got; p < end;) {
		const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
		if (lf == nullptr)
			lf = end;
		std::size_t len = static_cast<std::size_t>(lf - p);
		if (len > 0 && p[len - 1] == '\r')
			len--;
		len = std::min<std::size_t>(len, 255);
		const taken next{static_cast<std::size_t>(p - 1 - bytes.get()), hash_of(p, len)};
		bytes[next.at] = static_cast<char>(len);
		__builtin_prefetch(&table.slots[next.hash & table.mask]);
		if (waiting_count == 16) {
			table.place(waiting[oldest].at, waiting[oldest].hash);
			waiting[oldest] = next;
			oldest = (oldest + 1) % 16;
		} else {
			waiting[(oldest + waiting_count++) % 16] = next;
		}
		p = lf + 1;
	}
	for (; waiting_count > 0; waiting_count--, oldest = (oldest + 1) % 16)
		table.place(waiting[oldest].at, waiting[oldest].hash);
	return table.held;
}

// Times one reading in a fresh child: gives milliseconds, or -1.
double time_in_child(long (*reading)(const std::string&), const std::string& path)
{
	int fds[2];
	if (::pipe(fds) != 0)
		return -1;
	const pid_t pid = ::fork();
	if (pid == 0) {
		const auto start = std::chrono::steady_clock::now();
		const long held = reading(path);
		const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
		const double ms = held == names ? took.count() : -1;
		const bool written = ::write(fds[1], &ms, sizeof ms) == static_cast<ssize_t>(sizeof ms);
		::_exit(written ? 0 : 1);
	}
	::close(fds[1]);
	double ms = -1;
	if (pid < 0 || ::read(fds[0], &ms, sizeof ms) != static_cast<ssize_t>(sizeof ms))
		ms = -1;
	::close(fds[0]);
	int status = 0;
	if (pid > 0)
		::waitpid(pid, &status, 0);
	return ms;
}

} // namespace

int main(int argc, char** argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: bench_index DIR [RUNS]\n");
		return 2;
	}
	std::error_code made;
	std::filesystem::create_directories(argv[1], made);
	const std::string path = std::string(argv[1]) + "/index.lst";
	const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
	if (!write_list(path))
		return 1;
	std::vector<double> run;
	std::vector<double> plain;
	for (int i = 0; i < runs; i++) {
		run.push_back(time_in_child(run_reading, path));
		plain.push_back(time_in_child(plain_reading, path));
		if (run.back() < 0 || plain.back() < 0) {
			std::fprintf(stderr, "bench_index: a reading did not hold the %ld names\n", names);
			return 1;
		}
	}
	std::printf("| reading %ld names (1.1 MB) into memory, in a fresh process | ms |\n|---|---:|\n", names);
	std::printf("| a run's first lookup | %.2f |\n", median(run));
	std::printf("| the same work written plainly | %.2f |\n", median(plain));
	std::printf("| ratio | %.2f |\n", median(run) / median(plain));
	std::remove(path.c_str());
	return 0;
}
