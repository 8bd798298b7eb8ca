// Times programs against each other on node directories that bench_generate
// wrote: RUNS rounds, after one round that is not counted, each run on a
// fresh copy of its directory, written out to the disk first, and the
// programs taking turns at going first, so that all meet the same load. After every round it checks that they did
// the same work: a store of every record its directory's plan names, and the
// same output as the first program of those given the same directory; it
// stops at the first round that differs, since the times would then compare
// different work. Prints one line for each program, in the order given, of
// medians: wall time, user time and system time in milliseconds, and the
// peak resident memory in KiB:
//   MS USER_MS SYSTEM_MS PEAK_KIB
// A PROGRAM is one of
//   importer:PATH        an importer (this build or an earlier one), run in
//                        its copy of the directory
//   importer:PATH@OTHER  the same, on a copy of the directory OTHER instead
//                        of TEMPLATE
//   floor:PATH           the floor program, given its copy as its argument
//   held:PATH            the floor program in its second form (--held)
// With one PROGRAM, it runs once and only its peak memory is printed. The
// copies are made in WORK, and the last ones are left there.
//   bench_pairs TEMPLATE WORK RUNS PROGRAM...
#include "bench/median.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr long record_size = 123;

struct timed_run {
	double ms = 0;
	double user_ms = 0;
	double system_ms = 0;
	long peak_kib = 0;
};

[[noreturn]] void fail(const std::string& why)
{
	std::fprintf(stderr, "bench_pairs: %s\n", why.c_str());
	std::exit(1);
}

// Writes `path` out to the disk.
void flush(const fs::path& path)
{
	const int fd = ::open(path.c_str(), O_RDONLY);
	if (fd < 0 || ::fsync(fd) != 0)
		fail("cannot flush " + path.string() + ": " + std::strerror(errno));
	::close(fd);
}

// Copies the template, writes the copy out and lets its files age a
// little: on a node the lists were written long before a run, so that a
// run's flush writes out only what it changed, not the bench's copy; and a
// list changed just now is scanned rather than held until the file
// system's clock has moved past the change.
void fresh_copy(const fs::path& from, const fs::path& to)
{
	fs::remove_all(to);
	fs::copy(from, to, fs::copy_options::recursive);
	for (const fs::directory_entry& e : fs::recursive_directory_iterator(to))
		if (e.is_regular_file() || e.is_directory())
			flush(e.path());
	flush(to);
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

double ms_of(const timeval& t)
{
	return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
}

// Runs `argv` in `cwd` with its standard output in `out`, and times it from
// its start to its end.
timed_run run(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out)
{
	std::vector<char*> args;
	for (const std::string& a : argv)
		args.push_back(const_cast<char*>(a.c_str()));
	args.push_back(nullptr);
	const auto start = std::chrono::steady_clock::now();
	const pid_t pid = fork();
	if (pid < 0)
		fail("cannot fork");
	if (pid == 0) {
		const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
		if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || chdir(cwd.c_str()) != 0)
			_exit(126);
		execv(args[0], args.data());
		_exit(127);
	}
	int status = 0;
	struct rusage usage{};
	while (wait4(pid, &status, 0, &usage) < 0)
		if (errno != EINTR)
			fail("cannot wait for " + argv[0]);
	const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		fail(argv[0] + " did not end with status 0");
	return {took.count(), ms_of(usage.ru_utime), ms_of(usage.ru_stime), usage.ru_maxrss};
}

std::string contents(const fs::path& path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long stored_bytes(const fs::path& dir)
{
	std::error_code ec;
	const auto size = fs::file_size(dir / "int-wall.dat", ec);
	return ec ? 0 : static_cast<long>(size);
}

// A program to time, and where it runs.
struct program {
	std::string path;
	enum class kind { importer, floor, held } how = kind::importer;
	fs::path tpl;  // the directory it runs on a copy of
	fs::path dir;  // the copy
	fs::path out;  // its standard output
	long planned = 0; // the bytes its store must hold afterwards
	std::vector<timed_run> runs;

	timed_run time_one() const
	{
		fresh_copy(tpl, dir);
		switch (how) {
		case kind::importer:
			return run({path}, dir, out);
		case kind::floor:
			return run({path, dir.string()}, dir.parent_path(), out);
		case kind::held:
			return run({path, "--held", dir.string()}, dir.parent_path(), out);
		}
		return {};
	}
};

program program_of(const std::string& given, const fs::path& tpl, const fs::path& work, int n)
{
	program p;
	const std::size_t colon = given.find(':');
	const std::string kind = given.substr(0, colon);
	if (colon == std::string::npos || (kind != "importer" && kind != "floor" && kind != "held"))
		fail("not a program: " + given);
	p.path = given.substr(colon + 1);
	p.how = kind == "importer" ? program::kind::importer
	        : kind == "floor"  ? program::kind::floor
	                           : program::kind::held;
	p.tpl = tpl;
	if (const std::size_t at = p.path.find('@'); at != std::string::npos && kind == "importer") {
		p.tpl = p.path.substr(at + 1);
		p.path.resize(at);
	}
	// The floor program is given its directory from elsewhere.
	p.dir = fs::absolute(work / ("run-" + std::to_string(n)));
	p.out = work / ("out-" + std::to_string(n) + ".txt");
	const std::string plan = contents(p.tpl / "plan");
	p.planned = static_cast<long>(std::count(plan.begin(), plan.end(), 'S')) * record_size;
	return p;
}

// Checks that each program stored what its plan names and printed what the
// first program on the same directory printed.
void check_same_work(const std::vector<program>& programs)
{
	for (std::size_t i = 0; i < programs.size(); i++) {
		const program& p = programs[i];
		if (stored_bytes(p.dir) != p.planned)
			fail(p.path + " stored " + std::to_string(stored_bytes(p.dir)) + " bytes on " +
			     p.tpl.string() + ", planned " + std::to_string(p.planned));
		for (std::size_t j = 0; j < i; j++)
			if (programs[j].tpl == p.tpl) {
				if (contents(programs[j].out) != contents(p.out))
					fail(programs[j].path + " and " + p.path + " printed different lines on " +
					     p.tpl.string());
				break;
			}
	}
}

template <typename Field>
double median_of(const std::vector<timed_run>& runs, Field field)
{
	std::vector<double> v;
	for (const timed_run& r : runs)
		v.push_back(field(r));
	return median(v);
}

} // namespace

int main(int argc, char** argv)
{
	if (argc < 5) {
		std::fprintf(stderr, "usage: bench_pairs TEMPLATE WORK RUNS PROGRAM...\n"
		                     "  PROGRAM: importer:PATH[@OTHER] | floor:PATH | held:PATH\n");
		return 2;
	}
	const fs::path tpl = argv[1];
	const fs::path work = argv[2];
	const int runs = std::max(1, std::atoi(argv[3]));
	fs::create_directories(work);
	std::vector<program> programs;
	for (int i = 4; i < argc; i++)
		programs.push_back(program_of(argv[i], tpl, work, i - 4));
	if (programs.size() == 1) {
		std::printf("%ld\n", programs[0].time_one().peak_kib);
		return 0;
	}

	const std::size_t count = programs.size();
	for (int round = 0; round <= runs; round++) {
		// Each program goes first in turn.
		std::vector<timed_run> timed(count);
		for (std::size_t k = 0; k < count; k++) {
			const std::size_t i = (static_cast<std::size_t>(round) + k) % count;
			timed[i] = programs[i].time_one();
		}
		check_same_work(programs);
		if (round == 0)
			continue; // the warm-up round
		for (std::size_t i = 0; i < count; i++)
			programs[i].runs.push_back(timed[i]);
	}
	for (const program& p : programs) {
		long peak = 0;
		for (const timed_run& r : p.runs)
			peak = std::max(peak, r.peak_kib);
		std::printf("%.1f %.1f %.1f %ld\n", median_of(p.runs, [](const timed_run& r) { return r.ms; }),
		            median_of(p.runs, [](const timed_run& r) { return r.user_ms; }),
		            median_of(p.runs, [](const timed_run& r) { return r.system_ms; }), peak);
	}
	return 0;
}
