/*
 * Looks a command up by hand and runs it as a child process, blocking until the child is reaped
 * and folding its end into one int.
 */
#include "platform/program_start.h"

#include "platform/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

bool is_executable_file(const std::string& path)
{
	struct stat st{};
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string find_program(const std::string& name)
{
	if (is_executable_file("./" + name))
		return "./" + name;
	const char* path = std::getenv("PATH");
	std::string_view dirs = path ? path : "/usr/bin:/bin";
	while (true) {
		// An empty entry means the current directory: "/bin::/opt" tries /bin, then ".", then
		// /opt. With no colon left, substr takes the whole rest, and the loop ends after that
		// entry.
		std::size_t colon = dirs.find(':');
		std::string dir(dirs.substr(0, colon));
		std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
		if (is_executable_file(candidate))
			return candidate;
		if (colon == std::string_view::npos)
			return "";
		dirs.remove_prefix(colon + 1);
	}
}

int run_program(const std::string& name, std::string_view argument)
{
	std::string found = find_program(name);
	if (found.empty())
		return -1;
	// argv needs writable, null-terminated strings, which a string_view does not promise, so both
	// are copied; the copies must outlive the spawn.
	std::string arg0 = name;
	std::string arg1(argument);
	char* argv[] = {arg0.data(), arg1.data(), nullptr};
	// The program starts with the default handling of every signal that the
	// run catches or ignores, and with no signal blocked.
	posix_spawnattr_t attr;
	if (posix_spawnattr_init(&attr) != 0)
		return -1;
	sigset_t defaults;
	sigemptyset(&defaults);
	int changed[8];
	for (int i = 0, n = changed_signals(changed); i < n; i++)
		sigaddset(&defaults, changed[i]);
	sigset_t none;
	sigemptyset(&none);
	(void)posix_spawnattr_setsigdefault(&attr, &defaults);
	(void)posix_spawnattr_setsigmask(&attr, &none);
	(void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
	pid_t pid;
	// The path found contains a slash, so no second PATH search happens; errors come back as the
	// return value, not in errno.
	const int spawned = posix_spawn(&pid, found.c_str(), nullptr, &attr, argv, environ);
	posix_spawnattr_destroy(&attr);
	if (spawned != 0)
		return -1;
	int status = 0;
	// A caught signal can interrupt the wait; retrying keeps the child from being left unreaped.
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return WEXITSTATUS(status);
}
