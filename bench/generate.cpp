// Writes a node directory for timing runs: an incoming wall file of N entries
// (CR LF line ends), a node list of L names and a bad list of B names, and a
// plan with one letter an entry, S for an entry the run stores and - for one
// it does not, so that bench_pairs can check that the importer and the floor
// program stored the same entries. DIR and DIR/extern are made when missing.
//   bench_generate DIR N L B [LONG_TEXT_BYTES | --controls]
// With LONG_TEXT_BYTES, each text line is that long on average instead (for
// an incoming file of a given size); with N = 1 and a huge LONG_TEXT_BYTES
// the file is one line. With --controls the entries are control-heavy: a
// message from a listed node and an ADD of a new node in turn, and every
// 1000th entry a LIST SITES of the L listed names, which a run takes.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Names of at most nine characters: the stem and five digits.
std::string node_name(const char* stem, long i)
{
	std::string digits = std::to_string(i % 100000);
	return stem + std::string(5 - digits.size(), '0') + digits;
}

bool write_list(const std::string& path, const char* stem, long count)
{
	std::FILE* f = std::fopen(path.c_str(), "wb");
	if (f == nullptr)
		return false;
	for (long i = 0; i < count; i++)
		std::fprintf(f, "%s\r\n", node_name(stem, i).c_str());
	return std::fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv)
{
	if (argc < 5) {
		std::fprintf(stderr, "usage: bench_generate DIR N L B [LONG_TEXT_BYTES | --controls]\n");
		return 2;
	}
	const std::string dir = argv[1];
	const long entries = std::atol(argv[2]);
	const long listed = std::atol(argv[3]);
	const long bad = std::atol(argv[4]);
	const bool controls = argc > 5 && std::string(argv[5]) == "--controls";
	const long long long_text = argc > 5 && !controls ? std::atoll(argv[5]) : 0;
	if (entries < 0 || listed < 1 || bad < 1)
		return 2;
	std::error_code ec;
	std::filesystem::create_directories(dir + "/extern", ec);
	if (!write_list(dir + "/wall.lst", "NODE", listed) || !write_list(dir + "/wall.bad", "BAD", bad))
		return 1;

	std::FILE* in = std::fopen((dir + "/extern/wall.dat").c_str(), "wb");
	std::FILE* plan = std::fopen((dir + "/plan").c_str(), "wb");
	if (in == nullptr || plan == nullptr)
		return 1;
	std::mt19937 rng(12345);
	auto pick = [&](long n) { return static_cast<long>(rng() % static_cast<unsigned long>(n)); };
	std::string text;
	for (long e = 0; e < entries; e++) {
		const long kind = pick(1000);
		std::string node;
		std::string second = "Subject of message " + std::to_string(e);
		bool stored = true;
		if (controls) {
			stored = e % 2 == 0;
			if (stored) {
				node = node_name("NODE", pick(listed));
			} else if (e % 1000 == 999) {
				node = node_name("NODE", 0);
				second = "LIST SITES";
			} else {
				// New names do not repeat within 200 000 entries.
				node = node_name("NEW", e / 2);
				second = "ADD";
			}
		} else if (kind < 850) {
			node = node_name("NODE", pick(listed)); // most from listed nodes
		} else if (kind < 930) {
			node = node_name("NEW", pick(100000)); // not listed
		} else if (kind < 980) {
			node = node_name("BAD", pick(bad)); // refused
			stored = false;
		} else {
			// A few control entries; new nodes and listings are rare, as in
			// a real network.
			stored = false;
			const bool rare = pick(20) == 0;
			node = node_name(kind < 990 && rare ? "NEW" : "NODE", pick(listed));
			second = kind < 990 ? "ADD" : (kind == 999 && rare) ? "LIST SITES" : "DELETE";
		}
		std::fprintf(in, "HEADER%s\r\n%s\r\n", node.c_str(), second.c_str());
		if (second == "LIST SITES") {
			for (long i = 0; i < listed; i++)
				std::fprintf(in, "%s\r\n", node_name("NODE", i).c_str());
		} else {
			const long lines = 1 + pick(3);
			for (long l = 0; l < lines; l++) {
				const long long len = long_text > 0 ? long_text / 2 + pick(long_text + 1)
				                                    : pick(80);
				text.assign(static_cast<std::size_t>(len), static_cast<char>('a' + pick(26)));
				std::fprintf(in, "%s\r\n", text.c_str());
			}
		}
		std::fputs("\x01\x01\x01\r\n", in);
		std::fputc(stored ? 'S' : '-', plan);
	}
	return std::fclose(in) == 0 && std::fclose(plan) == 0 ? 0 : 1;
}
