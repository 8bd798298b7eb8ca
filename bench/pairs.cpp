// Times the importer against the floor program on a node directory that
// bench_generate wrote: RUNS pairs of runs, after one pair that is not
// counted, each run on a fresh copy of the directory and the two programs
// taking turns at going first, so that both meet the same load. After every
// pair it checks that the two did the same work: the same output, and a
// store of every record the plan names; it stops at the first pair that
// differs, since the times would then compare different work. Prints the
// medians in milliseconds and the peak resident memory in KiB:
//   IMPORTER_MS FLOOR_MS IMPORTER_PEAK_KIB FLOOR_PEAK_KIB
// With FLOOR "-" the importer runs alone, once, and only its peak memory is
// printed. With "--against OTHER" the importer takes turns on TEMPLATE and on
// the directory OTHER instead, each checked to store what its plan names,
// and the medians are of those two. The copies are made in WORK, and the last ones are left there.
//   bench_pairs TEMPLATE WORK RUNS IMPORTER FLOOR
//   bench_pairs TEMPLATE WORK RUNS IMPORTER --against OTHER
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr long record_size = 123;

struct timed_run {
	double ms = 0;
	long peak_kib = 0;
};

[[noreturn]] void fail(const std::string& why)
{
	std::fprintf(stderr, "bench_pairs: %s\n", why.c_str());
	std::exit(1);
}

// Copies the template, then lets its files age a little: on a node the lists
// were written long before a run, and a list changed just now is scanned
// rather than held until the file system's clock has moved past the change.
void fresh_copy(const fs::path& from, const fs::path& to)
{
	fs::remove_all(to);
	fs::copy(from, to, fs::copy_options::recursive);
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
	return {took.count(), usage.ru_maxrss};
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

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
	const bool against = argc == 7 && std::string(argv[5]) == "--against";
	if (argc != 6 && !against) {
		std::fprintf(stderr, "usage: bench_pairs TEMPLATE WORK RUNS IMPORTER FLOOR\n"
		                     "       bench_pairs TEMPLATE WORK RUNS IMPORTER --against OTHER\n");
		return 2;
	}
	const fs::path tpl = argv[1];
	const fs::path work = argv[2];
	const int runs = std::max(1, std::atoi(argv[3]));
	const std::string importer = argv[4];
	const std::string floor = argv[5];
	const fs::path other = against ? fs::path(argv[6]) : tpl;
	fs::create_directories(work);
	const fs::path imp_dir = work / "importer-run";
	const fs::path flo_dir = work / "floor-run";
	const fs::path imp_out = work / "importer-out.txt";
	const fs::path flo_out = work / "floor-out.txt";

	auto run_importer = [&] {
		fresh_copy(tpl, imp_dir);
		return run({importer}, imp_dir, imp_out);
	};
	auto run_floor = [&] {
		fresh_copy(other, flo_dir);
		return against ? run({importer}, flo_dir, flo_out) : run({floor, flo_dir.string()}, work, flo_out);
	};
	if (floor == "-") {
		std::printf("%ld\n", run_importer().peak_kib);
		return 0;
	}

	const std::string plan = contents(tpl / "plan");
	const long planned = static_cast<long>(std::count(plan.begin(), plan.end(), 'S')) * record_size;
	const std::string other_plan = contents(other / "plan");
	const long other_planned =
	    static_cast<long>(std::count(other_plan.begin(), other_plan.end(), 'S')) * record_size;
	std::vector<double> imp_ms;
	std::vector<double> flo_ms;
	long imp_peak = 0;
	long flo_peak = 0;
	for (int pair = 0; pair <= runs; pair++) {
		timed_run imp;
		timed_run flo;
		if (pair % 2 == 0) {
			imp = run_importer();
			flo = run_floor();
		} else {
			flo = run_floor();
			imp = run_importer();
		}
		if (stored_bytes(imp_dir) != planned || stored_bytes(flo_dir) != other_planned ||
		    (!against && contents(imp_out) != contents(flo_out)))
			fail("importer and floor differ on " + tpl.string() + " (stores " +
			     std::to_string(stored_bytes(imp_dir)) + " and " + std::to_string(stored_bytes(flo_dir)) +
			     " bytes, planned " + std::to_string(planned) + ")");
		if (pair == 0)
			continue; // the warm-up pair
		imp_ms.push_back(imp.ms);
		flo_ms.push_back(flo.ms);
		imp_peak = std::max(imp_peak, imp.peak_kib);
		flo_peak = std::max(flo_peak, flo.peak_kib);
	}
	std::printf("%.1f %.1f %ld %ld\n", median(imp_ms), median(flo_ms), imp_peak, flo_peak);
	return 0;
}
