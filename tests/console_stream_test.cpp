#include "platform/console_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

} // namespace
