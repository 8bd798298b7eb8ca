/*
 * Runs a forgetting_fs daemon over a temporary directory for the length of a test and gives the
 * tests whole-file reads and writes. The constructor fills the backing directory before the daemon
 * starts, then polls the command socket until it answers or the daemon ends. Every command goes
 * over a connection of its own, so nothing carries over between calls but the daemon's own state.
 * The destructor asks the daemon to quit, collects its exit status and only then detaches leftover
 * mounts.
 */
#include "forgetting_mount.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Why the file system cannot be mounted here, or "" when it can.
std::string why_no_fuse()
{
	if (std::string(FORGETTING_FS_BIN).empty())
		return "built without libfuse3 (install libfuse3-dev and fuse3)";
	const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return std::string("/dev/fuse: ") + std::strerror(errno);
	close(fd);
	// Without root, libfuse mounts through the fusermount3 helper, so it must be on the path.
	if (geteuid() != 0 && std::system("command -v fusermount3 >/dev/null") != 0)
		return "not root, and no fusermount3 (in fuse3)";
	return "";
}

// A file that cannot be opened gives "", the same as an empty one.
std::string read_file(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

void write_file(const std::string& path, const std::string& bytes, bool flush)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	// The chain stops at the first call that fails, so a failed open is never written to. A short
	// write counts as failure.
	const bool ok =
	    fd >= 0 &&
	    write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
	    (!flush || fsync(fd) == 0);
	// Taken before close, which may change errno.
	const std::string cause = std::strerror(errno);
	if (fd >= 0)
		close(fd);
	if (!ok)
		throw std::runtime_error("cannot write " + path + ": " + cause);
}

void flush_dir(const std::string& path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	const bool ok = fd >= 0 && fsync(fd) == 0;
	const std::string cause = std::strerror(errno);
	if (fd >= 0)
		close(fd);
	if (!ok)
		throw std::runtime_error("cannot flush " + path + ": " + cause);
}

namespace {

bool ended(pid_t pid)
{
	// With WNOHANG, waitid also returns 0 while the child still runs and si_pid stays 0, so the
	// pid comparison decides.
	siginfo_t info{};
	// WNOWAIT leaves the ended program to finish_program.
	return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       info.si_pid == pid;
}

} // namespace

forgetting_mount::forgetting_mount(const std::function<void(const std::string&)>& prepare)
{
	base_.make_dir("backing");
	base_.make_dir("mnt");
	base_.make_dir("hold");
	if (prepare)
		prepare(base_.at("backing"));
	daemon_ =
	    start_program(FORGETTING_FS_BIN,
	                  {base_.at("backing"), base_.at("mnt"), base_.at("ctl"), base_.at("hold")},
	                  base_.path());
	const bool answers =
	    wait_for([&] { return ended(daemon_.pid) || !ask("dev").starts_with("error"); },
	             std::chrono::seconds(10));
	// The wait also succeeds when the daemon has ended, hence the second look.
	up_ = answers && !ended(daemon_.pid);
}

forgetting_mount::~forgetting_mount()
{
	(void)ask("quit");
	if (!wait_for([&] { return ended(daemon_.pid); }, std::chrono::seconds(10))) {
		ADD_FAILURE() << "forgetting_fs did not end on quit: killed";
		kill(daemon_.pid, SIGKILL);
	}
	const run_result r = finish_program(daemon_);
	EXPECT_EQ(r.status, 0) << "forgetting_fs: " << r.err;
	// A daemon that died leaves its mounts to be taken down here.
	(void)umount2(base_.at("mnt").c_str(), MNT_DETACH);
	// With ec, a hold/ that cannot be opened gives an empty range instead of an exception leaving
	// the destructor.
	std::error_code ec;
	for (const auto& e : std::filesystem::directory_iterator(base_.at("hold"), ec))
		(void)umount2(e.path().c_str(), MNT_DETACH);
}

std::string forgetting_mount::ask(const std::string& line) const
{
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	const std::string path = base_.at("ctl");
	// One byte less than the zeroed field is copied, so the path stays null-terminated.
	std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
	// A silent daemon makes read fail after 30 seconds instead of hanging the test.
	const timeval limit{30, 0};
	(void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
	if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
		const std::string e = std::strerror(errno);
		if (fd >= 0)
			close(fd);
		return "error " + e;
	}
	const std::string out = line + "\n";
	std::string answer;
	if (write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
		char c = 0;
		// End of stream, an error or the time limit ends the answer as a newline does; the newline
		// is dropped.
		while (read(fd, &c, 1) == 1 && c != '\n')
			answer += c;
	}
	close(fd);
	return answer.empty() ? "error no answer to " + line : answer;
}

dev_t forgetting_mount::device() const
{
	struct stat st{};
	return stat(base_.at("mnt").c_str(), &st) == 0 ? st.st_dev : 0;
}
