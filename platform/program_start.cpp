#include "platform/program_start.h"

#include <cerrno>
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
	std::string arg0 = name;
	std::string arg1(argument);
	char* argv[] = {arg0.data(), arg1.data(), nullptr};
	pid_t pid;
	if (posix_spawn(&pid, found.c_str(), nullptr, nullptr, argv, environ) != 0)
		return -1;
	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return WEXITSTATUS(status);
}
