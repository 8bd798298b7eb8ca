#include "platform/console_stream.h"
#include "run/cause_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `body` in a child whose standard descriptors are all closed, and
// gives its exit status.
int with_closed_standard_descriptors(int (*body)())
{
	const pid_t pid = fork();
	if (pid == 0) {
		for (int fd = 0; fd <= 2; fd++)
			::close(fd);
		_exit(body());
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(standard_descriptors, closed_ones_are_opened_so_no_file_becomes_one)
{
	const int status = with_closed_standard_descriptors([] {
		if (open_standard_descriptors() != 0)
			return 1;
		const int fd = ::open("/dev/zero", O_RDONLY);
		// The output descriptor is write-only, the input one read-only.
		const bool output_writes = ::write(STDOUT_FILENO, "x", 1) == 1;
		return fd > 2 && output_writes ? 0 : 2;
	});
	EXPECT_EQ(status, 0);
}

// A pipe of one page, `filled` with as many bytes to begin with.
struct small_pipe {
	int ends[2] = {-1, -1};
	explicit small_pipe(std::size_t filled)
	{
		EXPECT_EQ(pipe(ends), 0);
		EXPECT_GE(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
		const std::string bytes(filled, 'f');
		EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(filled));
	}
	~small_pipe()
	{
		::close(ends[0]);
		::close(ends[1]);
	}
	// Reads what the pipe holds, up to 8 KiB.
	std::string drain() const
	{
		char buf[8192];
		const ssize_t n = ::read(ends[0], buf, sizeof buf);
		return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
	}
};

TEST(console_stream, calls_its_hook_before_a_write_that_would_block)
{
	small_pipe full(4096);
	console_stream out(full.ends[1]);
	std::string taken;
	int calls = 0;
	out.before_a_wait([&] {
		calls++;
		// Makes room, as a reader that woke up would.
		taken = full.drain();
	});
	out << "x" << std::flush;
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(taken, std::string(4096, 'f'));
	EXPECT_EQ(full.drain(), "x");
}

TEST(console_stream, leaves_its_hook_alone_while_writes_go_through)
{
	small_pipe empty(0);
	console_stream out(empty.ends[1]);
	int calls = 0;
	out.before_a_wait([&] { calls++; });
	out << "x" << std::flush;
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(empty.drain(), "x");
}

// Standard output and standard error on one pipe, as a service's are: a
// line of standard error told behind an unfinished line of output begins
// with a line end, once, and one told behind a whole line does not.
TEST(cause_lines, on_the_stream_of_the_output_end_its_unfinished_line_once)
{
	small_pipe both(0);
	console_stream out(both.ends[1]);
	console_stream err(both.ends[1]);
	cause_lines causes(out, err, true);
	causes.share_stream_with(out);
	out << ".";
	causes.report("a", "first");
	causes.warn("b", "second");
	out << "line\n";
	causes.inform("third");
	out << ".." << std::flush;
	EXPECT_EQ(both.drain(), ".\n<3>wall_importer: a: first\n<4>wall_importer: b: second\n"
	                        "line\n<6>wall_importer: third\n..");
}

} // namespace
