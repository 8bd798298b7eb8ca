// Runs that are stopped by a signal, whose output goes nowhere, that hit a
// file-size limit, that find a partial record or meet another run: each
// entry ends stored, refused or kept, never two of these and never none.
// And each program whose output a stalled reader blocks ends on a stop.
#include "test_support.h"
#include "walldata/wall_store.h"

#include <cerrno>
#include <filesystem>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The line for `n` entries kept in the incoming file.
std::string keeping(std::size_t n)
{
	return "\nKeeping " + std::to_string(n) + " entries in .\\extern\\wall.dat\n";
}

// Numbered wall messages 0, 1, 2 ..., each entry on its own.
std::vector<std::string> numbered_entries(int count)
{
	std::vector<std::string> entries;
	for (int i = 0; i < count; i++)
		entries.push_back(wall_entry("123456NODE1", "S", {message_text(i)}));
	return entries;
}

std::string joined(const std::vector<std::string>& entries, std::size_t from = 0)
{
	std::string all;
	for (std::size_t i = from; i < entries.size(); i++)
		all += entries[i];
	return all;
}

// In the child: the signals the run handles start at their defaults and
// unblocked, whatever the test process has done with them.
void default_signals()
{
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ})
		signal(s, SIG_DFL);
}

// Another process's view of a file: a flock held on it until released.
struct lock_holder {
	lock_holder(const std::string& path, int flags, int how)
	{
		fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
		EXPECT_GE(fd, 0) << path;
		EXPECT_EQ(flock(fd, how), 0);
	}
	~lock_holder() { release(); }
	lock_holder(const lock_holder&) = delete;
	lock_holder& operator=(const lock_holder&) = delete;
	void release()
	{
		if (fd >= 0)
			::close(fd);
		fd = -1;
	}
	int fd = -1;
};

// A reader of the store, as the programs that show the wall are.
struct store_reader : lock_holder {
	explicit store_reader(const std::string& path) : lock_holder(path, O_RDONLY | O_CREAT, LOCK_SH) {}
};

// ---------------------------------------------------------------------------

struct stop_case {
	const char* name;
	int signal;
	unsigned seed; // picks how far the import gets before the signal
};

class signals : public ::testing::TestWithParam<stop_case> {};

TEST_P(signals, stored_and_kept_make_up_the_import_each_entry_once)
{
	const stop_case& c = GetParam();
	const int count = 20000;
	const std::vector<std::string> entries = numbered_entries(count);
	const std::string incoming = joined(entries);
	node_dir dir(incoming);
	std::minstd_rand pick(c.seed);
	const off_t stop_after = 500 + static_cast<off_t>(pick() % 11000);

	started_program p = start_program(importer_binary(), {}, dir.path(), default_signals);
	ASSERT_TRUE(wait_for([&] { return file_size(dir.at("int-wall.dat")) >= 123 * stop_after; }, 30s));
	kill(p.pid, c.signal);
	run_result r = finish_program(p);

	ASSERT_EQ(r.status, 255) << "the run was killed by the signal, or did not see it";
	const std::string store = dir.read("int-wall.dat");
	ASSERT_EQ(check_numbered_store(store), "");
	const std::size_t stored = store.size() / 123;
	ASSERT_LT(stored, static_cast<std::size_t>(count)) << "the run ended before the signal came";
	// Nothing but the unread rest is kept, and its entries are counted.
	EXPECT_EQ(r.out, banner + std::string(stored, '.') + "\nStopped by signal " +
	                     std::to_string(c.signal) + keeping(count - stored));
	// The summary counts the same: what the store holds, and what is kept.
	EXPECT_EQ(r.err, summary_of_incoming + std::to_string(stored) +
	                     " stored, 0 refused, 0 control entries, " + std::to_string(count - stored) +
	                     " kept\n");
	EXPECT_TRUE(dir.read("extern/wall.dat") == joined(entries, stored))
	    << "the kept file is not the entries from number " << stored << " on";
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat"});

	// The next run imports what was kept, and the wall is whole.
	run_result again = run_importer(dir.path());
	EXPECT_EQ(again.status, 0);
	EXPECT_EQ(again.out, banner + std::string(count - stored, '.') + removing);
	EXPECT_EQ(again.err, summary_of_incoming + std::to_string(count - stored) +
	                         " stored, 0 refused, 0 control entries, 0 kept\n");
	const std::string all = dir.read("int-wall.dat");
	EXPECT_EQ(all.size(), 123u * count);
	EXPECT_EQ(check_numbered_store(all), "");
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(stopping, signals,
                         ::testing::Values(stop_case{"SIGTERM", SIGTERM, 15},
                                           stop_case{"SIGINT", SIGINT, 2},
                                           stop_case{"SIGHUP", SIGHUP, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(stopping_faults, stop_during_store_lock_wait_ends_at_once_and_keeps_the_message)
{
	const std::string incoming = joined(numbered_entries(3));
	node_dir dir(incoming);
	store_reader reader(dir.at("int-wall.dat"));
	started_program p = start_program(importer_binary(), {}, dir.path(), default_signals);
	ASSERT_TRUE(wait_for([&] { return waits_for_lock(p.pid, dir.at("int-wall.dat")); }, 3s))
	    << "the run did not wait for the store";
	const auto signalled = std::chrono::steady_clock::now();
	kill(p.pid, SIGTERM);
	run_result r = finish_program(p);
	const auto took = std::chrono::steady_clock::now() - signalled;

	EXPECT_LT(took, 1s);
	EXPECT_EQ(r.out, banner + "." + "\nStopped by signal 15" + keeping(3));
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
	EXPECT_EQ(dir.read("int-wall.dat"), "");
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat"});
}

TEST(stopping_faults, output_pipe_closed_early_changes_nothing_imported)
{
	const int count = 5000;
	node_dir dir(joined(numbered_entries(count)));
	// A small pipe, so that most of the output is written after its reader
	// has gone.
	started_program p = start_program(importer_binary(), {}, dir.path(), [] {
		default_signals();
		fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096);
	});
	char head[16];
	ssize_t n;
	do
		n = read(p.out_fd, head, sizeof head);
	while (n < 0 && errno == EINTR);
	ASSERT_GT(n, 0);
	// The child has set the pipe's size before it wrote.
	const int pipe_size = fcntl(p.out_fd, F_GETPIPE_SZ);
	::close(p.out_fd);
	p.out_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
	run_result r = finish_program(p);
	ASSERT_LT(pipe_size + n, static_cast<ssize_t>(banner.size()) + count)
	    << "the whole output fits in the pipe";
	const std::size_t got = static_cast<std::size_t>(n);
	EXPECT_EQ(std::string(head, got), banner.substr(0, got));

	EXPECT_EQ(r.status, 0) << "killed by SIGPIPE, or the failed output changed the status";
	const std::string store = dir.read("int-wall.dat");
	EXPECT_EQ(store.size(), 123u * count);
	EXPECT_EQ(check_numbered_store(store), "");
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{});

	run_result again = run_importer(dir.path());
	EXPECT_EQ(again.out, banner + "Could not find .\\extern\\wall.dat\n");
	EXPECT_EQ(again.status, 0);
	EXPECT_EQ(dir.read("int-wall.dat").size(), 123u * count);
}

TEST(stopping_faults, stop_while_the_log_reader_stalls_ends_the_run_and_keeps_the_rest)
{
	const int count = 20000;
	const std::vector<std::string> entries = numbered_entries(count);
	node_dir dir(joined(entries));
	// Nobody reads the small pipe: once it is full, the run blocks in a
	// write of its progress dots.
	started_program p = start_program(importer_binary(), {}, dir.path(), [] {
		default_signals();
		fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096);
	});
	off_t seen = -1;
	ASSERT_TRUE(wait_for(
	    [&] {
		    const off_t now = file_size(dir.at("int-wall.dat"));
		    const bool still = now > 0 && now == seen;
		    seen = now;
		    std::this_thread::sleep_for(50ms);
		    return still;
	    },
	    20s))
	    << "the run never blocked";
	ASSERT_LT(seen, 123 * count) << "the run ended before its output filled the pipe";
	const auto signalled = std::chrono::steady_clock::now();
	kill(p.pid, SIGTERM);
	int status = 0;
	ASSERT_EQ(waitpid(p.pid, &status, 0), p.pid);
	const auto took = std::chrono::steady_clock::now() - signalled;
	p.pid = -1;
	EXPECT_LT(took, 1s);
	ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal";
	EXPECT_EQ(WEXITSTATUS(status), 255);
	const std::string store = dir.read("int-wall.dat");
	ASSERT_EQ(check_numbered_store(store), "");
	const std::size_t stored = store.size() / 123;
	EXPECT_TRUE(dir.read("extern/wall.dat") == joined(entries, stored))
	    << "the kept file is not the entries from number " << stored << " on";
	::close(p.out_fd);
	::close(p.err_fd);
}

// A stop that comes while the run waits for the store, with its standard
// output a pipe that fills up meanwhile: its handler has run when the run
// writes its last lines, and no signal is left to end that write. The run
// must end all the same, and keep what it did not do.
TEST(stopping_faults, stop_before_a_write_to_a_full_pipe_does_not_hang_the_run)
{
	const std::string incoming = joined(numbered_entries(2));
	node_dir dir(incoming);
	dir.write("int-wall.dat", "");
	lock_holding_child holder(dir.at("int-wall.dat"), LOCK_EX, 60s);
	started_program p = start_program(importer_binary(), {}, dir.path(), [] {
		default_signals();
		fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096);
	});
	ASSERT_TRUE(wait_for([&] { return waits_for_lock(p.pid, dir.at("int-wall.dat")); }, 10s))
	    << "the run never waited for the store";
	// A second writer on the run's own pipe fills it.
	const int fill = open(("/proc/" + std::to_string(p.pid) + "/fd/1").c_str(),
	                      O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(fill, 0);
	const std::string page(4096, 'x');
	while (write(fill, page.data(), page.size()) > 0 || errno == EINTR) {
	}
	EXPECT_EQ(errno, EAGAIN);
	const auto signalled = std::chrono::steady_clock::now();
	kill(p.pid, SIGTERM);
	int status = 0;
	ASSERT_TRUE(wait_for([&] { return waitpid(p.pid, &status, WNOHANG) == p.pid; }, 10s))
	    << "the run hung in a write after the stop";
	p.pid = -1;
	EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
	ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal";
	EXPECT_EQ(WEXITSTATUS(status), 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
	EXPECT_EQ(dir.read("int-wall.dat"), "");
	::close(fill);
	::close(p.out_fd);
	::close(p.err_fd);
}

// ---------------------------------------------------------------------------
// A reader of standard output that stalls: each program that can block on
// its output ends on a stop as its manual page says. The importer's case,
// which also weighs what the run kept, is the test above.

// The store of `count` numbered messages, and the lines that wall_dump
// --plain shows for them.
std::string numbered_store(int count)
{
	std::string store;
	for (int i = 0; i < count; i++)
		store += stored_record("S", "NODE1", message_text(i));
	return store;
}

std::string numbered_lines(int count)
{
	const auto pad = [](const std::string& s, std::size_t width) {
		return s + std::string(s.size() < width ? width - s.size() : 0, ' ') + "  ";
	};
	std::string lines;
	for (int i = 0; i < count; i++)
		lines += pad(std::to_string(i), 5) + pad("NODE1", 9) + pad("S", 31) + message_text(i) + "\n";
	return lines;
}

constexpr int pipe_page = 4096;
const std::string pipe_filler(pipe_page, 'x');

// In the child: standard output is a pipe of one page, and wall_dump sees
// the environment that run_dump gives it.
void one_page_pipe()
{
	default_signals();
	fcntl(STDOUT_FILENO, F_SETPIPE_SZ, pipe_page);
	setenv("LC_ALL", "C.UTF-8", 1);
	unsetenv("NO_COLOR");
	unsetenv("TERM");
}

// The same pipe, full before the program writes to it: another program
// that writes to the same log filled it.
void full_one_page_pipe()
{
	one_page_pipe();
	const int flags = fcntl(STDOUT_FILENO, F_GETFL);
	fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
	if (write(STDOUT_FILENO, pipe_filler.data(), pipe_filler.size()) != pipe_page)
		_exit(125);
	fcntl(STDOUT_FILENO, F_SETFL, flags);
}

// Gives how many bytes the pipe whose read end is `fd` holds.
int bytes_in_pipe(int fd)
{
	int held = -1;
	return ioctl(fd, FIONREAD, &held) == 0 ? held : -1;
}

// Gives true while `pid` waits in a write to its standard output (the
// kernel shows the call only while the process sleeps in it).
bool blocked_writing_output(pid_t pid)
{
	std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
	long nr = -1;
	std::string fd;
	return call >> nr >> fd && (nr == SYS_write || nr == SYS_writev) && fd == "0x1";
}

// Reads `fd` to its end and closes it.
std::string read_all(int fd)
{
	std::string all;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
		if (n > 0)
			all.append(buf, static_cast<std::size_t>(n));
	::close(fd);
	return all;
}

// How a process ended, as "exit N" or "signal N".
std::string ending(int status)
{
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return "signal " + std::to_string(WTERMSIG(status));
	return "neither exit nor signal";
}

// Waits up to `limit` for `pid` to end and gives how it ended; kills it
// when it has not ended by then ("still running").
std::string ending_within(pid_t pid, std::chrono::milliseconds limit)
{
	int status = 0;
	if (wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit))
		return ending(status);
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	return "still running";
}

using table_cases::PrintTo;

struct stalled_case {
	const char* name;
	const char* program;
	std::vector<std::string> args;
	void (*in_child)();
	std::string store;       // int-wall.dat before
	std::string writes;      // all that would reach standard output
	std::string ends;        // as `ending` says it
	std::string store_after; // int-wall.dat after
};

class stalled_output : public ::testing::TestWithParam<stalled_case> {};

TEST_P(stalled_output, a_stop_ends_the_blocked_write_and_the_program)
{
	const stalled_case& c = GetParam();
	temp_dir dir;
	dir.write("int-wall.dat", c.store);
	started_program p = start_program(c.program, c.args, dir.path(), c.in_child);
	ASSERT_TRUE(wait_for([&] { return blocked_writing_output(p.pid); }, 10s))
	    << "it never blocked on its output";
	const int written = bytes_in_pipe(p.out_fd);
	const auto signalled = std::chrono::steady_clock::now();
	kill(p.pid, SIGTERM);
	EXPECT_EQ(ending_within(p.pid, 3s), c.ends);
	EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
	// The pipe holds what was written before the stop, and nothing came after.
	const std::string out = read_all(p.out_fd);
	ASSERT_GT(written, 0);
	EXPECT_EQ(out.size(), static_cast<std::size_t>(written));
	EXPECT_TRUE(out.size() < c.writes.size() && c.writes.starts_with(out))
	    << "standard output is not the start of what it writes";
	EXPECT_EQ(read_all(p.err_fd), "");
	EXPECT_TRUE(dir.read("int-wall.dat") == c.store_after) << "the store is not as expected";
}

INSTANTIATE_TEST_SUITE_P(
    stopping, stalled_output,
    ::testing::Values(
        // --follow ends on a stop with 0, as ever.
        stalled_case{"dump_following", WALL_DUMP_BIN, {"--follow", "--plain", "int-wall.dat"},
                     one_page_pipe, numbered_store(3000), numbered_lines(3000), "exit 0",
                     numbered_store(3000)},
        // Without --follow the stop is not caught: a page half written must
        // not end with 0.
        stalled_case{"dump", WALL_DUMP_BIN, {"--plain", "int-wall.dat"}, one_page_pipe,
                     numbered_store(3000), numbered_lines(3000), "signal 15",
                     numbered_store(3000)},
        // Its line comes after the trim: the trimmed store stands.
        stalled_case{"trim", WALL_TRIM_BIN, {"--keep", "1", "int-wall.dat"}, full_one_page_pipe,
                     numbered_store(3),
                     pipe_filler + "Dropped 2 of 3 records from int-wall.dat; 1 remain\n",
                     "exit 255", stored_record("S", "NODE1", message_text(2))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(stopping, a_stop_that_comes_while_no_write_blocks_ends_a_follower)
{
	temp_dir dir;
	const int count = 3000;
	dir.write("int-wall.dat", numbered_store(count));
	// Held as it reads its first records, the follower gets the stop
	// before it writes anything: no signal would end a later write, which
	// a pipe that nobody reads blocks once it is full.
	held_program dump = start_held_at(SYS_pread64, "int-wall.dat", WALL_DUMP_BIN,
	                                  {"--follow", "--plain", "int-wall.dat"}, dir.path(),
	                                  one_page_pipe);
	ASSERT_TRUE(dump.held) << dump.ended.err;
	kill(dump.program.pid, SIGTERM);
	release_held(dump);
	EXPECT_EQ(ending_within(dump.program.pid, 3s), "exit 0");
	const std::string all = numbered_lines(count);
	ASSERT_LT(fcntl(dump.program.out_fd, F_GETPIPE_SZ), static_cast<int>(all.size()))
	    << "the whole wall fits in the pipe";
	const std::string out = read_all(dump.program.out_fd);
	EXPECT_TRUE(out.size() < all.size() && all.starts_with(out))
	    << "not the start of the wall: " << out.size() << " bytes";
	EXPECT_EQ(read_all(dump.program.err_fd), "");
}

TEST(stopping, a_stop_between_two_writes_ends_a_follower)
{
	temp_dir dir;
	const int count = 3000;
	dir.write("int-wall.dat", numbered_store(count));
	// Standard output is a FIFO of one page, so that the write to it is
	// told from those the sanitizers make to pipes of their own.
	const std::string fifo = dir.at("out.fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// Held at its first write, which the FIFO takes whole, the follower
	// gets the stop: a second write would fill it and block, with no
	// signal to end it.
	held_program dump = start_held_at(SYS_write, "/out.fifo", WALL_DUMP_BIN,
	                                  {"--follow", "--plain", "int-wall.dat"}, dir.path(), [&] {
		                                  one_page_pipe();
		                                  const int fd = open(fifo.c_str(), O_RDWR);
		                                  fcntl(fd, F_SETPIPE_SZ, pipe_page);
		                                  dup2(fd, STDOUT_FILENO);
		                                  close(fd);
	                                  });
	ASSERT_TRUE(dump.held) << dump.ended.err;
	// Opened before the follower ends, which would take what it wrote.
	const int shown = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(shown, 0);
	kill(dump.program.pid, SIGTERM);
	release_held(dump);
	EXPECT_EQ(ending_within(dump.program.pid, 3s), "exit 0");
	const std::string all = numbered_lines(count);
	const std::string out = read_all(shown);
	close(dump.program.out_fd);
	EXPECT_TRUE(!out.empty() && out.size() <= static_cast<std::size_t>(pipe_page) &&
	            all.starts_with(out))
	    << "not the start of the wall in one pipe page: " << out.size() << " bytes";
	EXPECT_EQ(read_all(dump.program.err_fd), "");
}

TEST(stopping_faults, closed_standard_descriptors_never_become_files_of_the_run)
{
	const std::string message = wall_entry("123456NODE1", "S", {"first"});
	const std::string add = wall_entry("123456NEWNODE", "ADD");
	node_dir dir(message + add);
	// A store that cannot be opened keeps the message, so the kept file is
	// open when the hub writes out its lines before it starts bullet.exe.
	dir.make_dir("int-wall.dat");
	// bullet.exe tells what its standard descriptors are: the run's.
	dir.write("bullet.exe", "#!/bin/sh\n"
	                        "for fd in 0 1 2; do\n"
	                        "\tto=\"$to$(/usr/bin/readlink /proc/$$/fd/$fd)\n\"\n"
	                        "done\n"
	                        "printf %s \"$to\" >descriptors\n");
	std::filesystem::permissions(dir.at("bullet.exe"), std::filesystem::perms(0755));
	started_program p = start_program(importer_binary(), {"hub"}, dir.path(), [] {
		setenv("PATH", "/nonexistent", 1);
		::close(STDIN_FILENO);
		::close(STDOUT_FILENO);
		::close(STDERR_FILENO);
	});
	const run_result r = finish_program(p);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir.read("extern/wall.dat"), message);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat"});
	EXPECT_EQ(dir.read("descriptors"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(stopping_faults, stop_during_a_listing_copy_leaves_the_node_list_and_keeps_the_listing)
{
	std::vector<std::string> names;
	for (int i = 0; i < 5000; i++)
		names.push_back("N" + std::to_string(i));
	const std::string incoming =
	    wall_entry("123456HUBNODE", "LIST SITES", names) + wall_entry("123456NODE1", "S", {"t"});
	node_dir dir(incoming);
	// Held at its first write of the new list, the copy has begun and most of
	// the listing is still to come.
	held_program run = start_held_at(SYS_write, "wall.lst.wall_importer-new.", importer_binary(),
	                                 {}, dir.path(), default_signals);
	ASSERT_TRUE(run.held) << run.ended.out;
	kill(run.program.pid, SIGTERM);
	release_held(run);
	run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, banner + "Non-added node HUBNODE\n" +
	                     "Getting Inter-WALL node listing from HUB HUBNODE\n" +
	                     "\nStopped by signal 15" + keeping(2));
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\n");
	EXPECT_TRUE(dir.read("extern/wall.dat") == incoming);
	EXPECT_EQ(dir.names(), (std::vector<std::string>{"extern", "wall.bad", "wall.lst"}));
}

TEST(stopping_faults, file_size_limit_with_default_sigxfsz_keeps_the_rest)
{
	const std::vector<std::string> entries = numbered_entries(5);
	node_dir dir(joined(entries));
	// A store already longer than the progress file, so that the limit
	// meets the store's writes first.
	const std::string before(40 * 123, '\0');
	dir.write("int-wall.dat", before);
	run_result r = run_importer(dir.path(), {}, [] {
		default_signals();
		rlimit limit{40 * 123 + 123 * 2 + 50, 40 * 123 + 123 * 2 + 50};
		setrlimit(RLIMIT_FSIZE, &limit);
	});
	EXPECT_EQ(r.status, 255) << "killed by SIGXFSZ, or nothing kept";
	// The third record is cut short and undone; the two after it are kept
	// untried.
	EXPECT_EQ(r.out, banner + "..." + "\x1b[1;31mCannot write .\\int-wall.dat file\x1b[0m\n" +
	                     "\nKeeping 3 entries in .\\extern\\wall.dat\n");
	EXPECT_EQ(dir.read("int-wall.dat").substr(0, before.size()), before);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat").substr(before.size()),
	                        {stored_record("S", "NODE1", message_text(0)),
	                         stored_record("S", "NODE1", message_text(1))}),
	          "");
	EXPECT_EQ(dir.read("extern/wall.dat"), joined(entries, 2));
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat"});
}

struct partial_case {
	const char* name;
	int whole; // records before the partial one
	int partial; // bytes of the partial record
};

class partial_store : public ::testing::TestWithParam<partial_case> {};

TEST_P(partial_store, partial_record_is_cut_off_before_the_first_new_one)
{
	const partial_case& c = GetParam();
	node_dir dir(joined(numbered_entries(2)));
	std::vector<std::string> records;
	std::string old_store;
	for (int i = 0; i < c.whole; i++) {
		records.push_back(stored_record("S", "OLDNODE", "old " + std::to_string(i)));
		old_store += records.back();
	}
	// The start of a record whose writer was killed part-way.
	old_store += stored_record("S", "GONE", "half").substr(0, static_cast<std::size_t>(c.partial));
	dir.write("int-wall.dat", old_store);

	run_result r = run_importer(dir.path());
	const std::string cut = "\x1b[1;31mCut " + std::to_string(c.partial) +
	                        " bytes of a partial record off .\\int-wall.dat file\x1b[0m\n";
	EXPECT_EQ(r.out, banner + "." + cut + "." + removing);
	EXPECT_EQ(r.status, 0);
	records.push_back(stored_record("S", "NODE1", message_text(0)));
	records.push_back(stored_record("S", "NODE1", message_text(1)));
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), records), "");
	EXPECT_FALSE(dir.exists("extern/wall.dat"));
}

INSTANTIATE_TEST_SUITE_P(stopping_faults, partial_store,
                         ::testing::Values(partial_case{"one_record_and_50_bytes", 1, 50},
                                           partial_case{"one_byte_alone", 0, 1},
                                           partial_case{"two_records_and_122_bytes", 2, 122}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(run_lock, incoming_file_locked_by_another_run_is_left_alone)
{
	node_dir dir(joined(numbered_entries(2)) + wall_entry("123456NEWNODE", "ADD"));
	const std::string before = dir.snapshot();
	lock_holder other_run(dir.at("extern/wall.dat"), O_RDONLY, LOCK_EX);
	run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "Another run is importing .\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.snapshot(), before);
}

TEST(run_lock, file_put_at_the_path_before_the_lock_is_the_one_imported)
{
	node_dir dir(wall_entry("123456NODE1", "S", {"imported by another run"}));
	// Held between its open and its lock, the run meets what an earlier run
	// and a deliverer leave: the file it opened is gone, a new one stands
	// at the path.
	held_program run = start_held_at(SYS_flock, "/extern/wall.dat", importer_binary(), {},
	                                 dir.path());
	ASSERT_TRUE(run.held) << run.ended.out;
	dir.write("extern/delivered", wall_entry("123456NODE1", "S", {"new"}));
	std::filesystem::rename(dir.at("extern/delivered"), dir.at("extern/wall.dat"));
	release_held(run);
	run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, banner + "." + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODE1", "new")}), "");
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{});
}

TEST(run_lock, path_given_a_new_file_at_each_of_three_opens_is_a_run_in_progress)
{
	node_dir dir(wall_entry("123456NODE1", "S", {"first"}));
	// Each time the run has opened the file and is about to lock it, another
	// run's replacement stands at the path.
	held_program run = start_held_at(SYS_flock, "/extern/wall.dat", importer_binary(), {},
	                                 dir.path());
	for (int open = 1; open <= 3; open++) {
		ASSERT_TRUE(run.held) << "at open " << open << ": " << run.ended.out;
		const std::string text = "replacement " + std::to_string(open);
		dir.write("extern/new", wall_entry("123456NODE1", "S", {text}));
		std::filesystem::rename(dir.at("extern/new"), dir.at("extern/wall.dat"));
		if (open < 3)
			hold_again_at(run, SYS_flock, "/extern/wall.dat");
	}
	release_held(run);
	run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, banner + "Another run is importing .\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("extern/wall.dat"), wall_entry("123456NODE1", "S", {"replacement 3"}));
	EXPECT_FALSE(dir.exists("int-wall.dat"));
}

TEST(store_lock, store_renamed_in_between_the_open_and_the_lock_gets_the_record)
{
	node_dir dir(wall_entry("123456NODE1", "S", {"first"}));
	dir.write("int-wall.dat", stored_record("S", "NODE1", "old"));
	// Held between the store's open and its lock, the run meets what a tool
	// that trims the wall leaves: a new store renamed over the old one.
	held_program run = start_held_at(SYS_flock, "/int-wall.dat", importer_binary(), {},
	                                 dir.path());
	ASSERT_TRUE(run.held) << run.ended.out;
	dir.write("trimmed", "");
	std::filesystem::rename(dir.at("trimmed"), dir.at("int-wall.dat"));
	release_held(run);
	run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, banner + "." + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODE1", "first")}), "");
}

// A file a run found left by an earlier one (here the taken-out incoming
// file) and that another run finished and removed before this run could
// open it is no file of this run's: it says nothing of it.
TEST(run_lock, left_over_file_another_run_removed_meanwhile_is_not_missed)
{
	node_dir dir("");
	std::filesystem::remove(dir.at("extern/wall.dat"));
	dir.write("extern/wall.dat.wall_importer-done", wall_entry("123456NODE1", "S", {"first"}));
	// Held where it lists the incoming directory for kept files, once it
	// has found the taken-out file.
	held_program run = start_held_at(SYS_getdents64, "/extern", importer_binary(), {}, dir.path());
	ASSERT_TRUE(run.held) << run.ended.out;
	std::filesystem::remove(dir.at("extern/wall.dat.wall_importer-done"));
	release_held(run);
	const run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, banner + "Could not find .\\extern\\wall.dat\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_FALSE(dir.exists("int-wall.dat"));
}

TEST(run_lock, two_runs_started_together_store_each_message_once)
{
	const int count = 300;
	const std::string full = banner + std::string(count, '.') + removing;
	const std::string other_has_it = banner + "Another run is importing .\\extern\\wall.dat\n";
	const std::string other_did_it = banner + "Could not find .\\extern\\wall.dat\n";
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		node_dir dir(joined(numbered_entries(count)));
		started_program a = start_program(importer_binary(), {}, dir.path());
		started_program b = start_program(importer_binary(), {}, dir.path());
		run_result ra = finish_program(a);
		run_result rb = finish_program(b);
		EXPECT_EQ(ra.status, 0);
		EXPECT_EQ(rb.status, 0);
		const bool a_imported = ra.out == full;
		const bool b_imported = rb.out == full;
		EXPECT_NE(a_imported, b_imported) << "a: " << ra.out << "\nb: " << rb.out;
		const std::string& other = a_imported ? rb.out : ra.out;
		EXPECT_TRUE(other == other_has_it || other == other_did_it) << other;
		const std::string store = dir.read("int-wall.dat");
		EXPECT_EQ(store.size(), 123u * count);
		EXPECT_EQ(check_numbered_store(store), "");
		EXPECT_EQ(dir.names("extern"), std::vector<std::string>{});
	}
}

} // namespace
