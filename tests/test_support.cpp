/*
 * Builds throwaway wall directories, makes the entry and record bytes that tests write or expect,
 * and runs the programs under test in child processes. A run goes through start_program, which
 * hands back a pid and two pipe ends, and finish_program, which drains those pipes and reaps the
 * child; the run_* functions join the two. The held-program functions put ptrace between them:
 * they stop a run at a chosen system call, so that a test can act or kill it there. Setup that
 * fails in a child before its exec ends it by _exit with a status from 124 to 127, which the
 * parent sees as the run's status.
 */
#include "test_support.h"

#include "walldata/wall_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

temp_dir::temp_dir()
{
	// TMPDIR counts only when it is set and not empty. mkdtemp writes the unique name over the
	// X's, so it needs the string's own buffer, and path_ takes the name only once the directory
	// exists.
	const char* base = std::getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/wall_test.XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	path_ = tmpl;
}

temp_dir::~temp_dir()
{
	// The overload with an error code does not throw when a removal fails, as a destructor must
	// not.
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

// Makes the parent directories as needed and replaces what the file held, so a test can lay out a
// nested file in one call.
void temp_dir::write(const std::string& rel, const std::string& content) const
{
	std::filesystem::path p(at(rel));
	std::filesystem::create_directories(p.parent_path());
	std::ofstream f(p, std::ios::binary | std::ios::trunc);
	f.write(content.data(), static_cast<std::streamsize>(content.size()));
	if (!f)
		throw std::runtime_error("cannot write " + p.string());
}

std::string temp_dir::read(const std::string& rel) const
{
	std::ifstream f(at(rel), std::ios::binary);
	// A file that cannot be opened fails the test but does not end it: the caller goes on with an
	// empty string.
	EXPECT_TRUE(f.good()) << "cannot read " << rel;
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

bool temp_dir::exists(const std::string& rel) const
{
	// access follows symbolic links, so a link whose target is gone counts as not there.
	return access(at(rel).c_str(), F_OK) == 0;
}

void temp_dir::make_dir(const std::string& rel) const
{
	std::filesystem::create_directories(at(rel));
}

std::vector<std::string> temp_dir::names(const std::string& rel) const
{
	std::vector<std::string> found;
	for (const auto& e : std::filesystem::directory_iterator(at(rel)))
		found.push_back(e.path().filename().string());
	// A directory is listed in no set order; sorting lets tests compare with a fixed list.
	std::sort(found.begin(), found.end());
	return found;
}

// Puts the state of the whole tree in one string, so that two snapshots are equal only if names,
// types, permissions, link targets and file contents are. Owners and times are left out.
std::string temp_dir::snapshot() const
{
	std::vector<std::string> entries;
	for (const auto& e : std::filesystem::recursive_directory_iterator(path_)) {
		// symlink_status describes a link itself, where status would describe what it points to.
		const std::filesystem::file_status st = e.symlink_status();
		std::string entry = e.path().string() + " " + std::to_string(static_cast<int>(st.type())) +
		                    " " + std::to_string(static_cast<unsigned>(st.permissions()));
		// The link test comes first because is_regular_file follows links: a link to a file would
		// otherwise be recorded by its contents and not by its target.
		if (e.is_symlink())
			entry += " -> " + std::filesystem::read_symlink(e.path()).string();
		else if (e.is_regular_file())
			entry += " " + read(e.path().string().substr(path_.size() + 1));
		entries.push_back(entry);
	}
	std::sort(entries.begin(), entries.end());
	std::string all;
	for (const std::string& e : entries)
		all += e + "\n";
	return all;
}

void temp_dir::open_to_everyone() const
{
	namespace fs = std::filesystem;
	fs::permissions(path_, fs::perms::all);
	for (const auto& e : fs::recursive_directory_iterator(path_)) {
		// Setting permissions follows a link and would change its target, which may lie outside
		// this directory.
		if (e.is_symlink())
			continue;
		// Directories need the execute bit to be entered. Files get read and write alone, so a
		// script in the tree loses its execute bit here.
		fs::permissions(e.path(), e.is_directory() ? fs::perms::all
		                                           : fs::perms::owner_read | fs::perms::owner_write |
		                                                 fs::perms::group_read |
		                                                 fs::perms::group_write |
		                                                 fs::perms::others_read |
		                                                 fs::perms::others_write);
	}
}

// Sets JOURNAL_STREAM to the device and inode of `fd`, the form in which systemd names a stream
// that goes to its journal. An empty `after` makes it match the descriptor; other text is appended
// to the inode number. Failure ends the process, so this belongs in a child.
void name_as_journal(int fd, const char* after)
{
	struct stat st {};
	if (fstat(fd, &st) != 0)
		_exit(125);
	const std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + after;
	if (setenv("JOURNAL_STREAM", value.c_str(), 1) != 0)
		_exit(125);
}

void become_nobody()
{
	const passwd* nobody = getpwnam("nobody");
	const gid_t group = nobody != nullptr ? nobody->pw_gid : 65534;
	// The order matters: dropping the groups and setting the group id need root's rights, which
	// setuid gives up for good, so it comes last.
	if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(group) != 0 ||
	    setuid(nobody->pw_uid) != 0)
		_exit(125);
}

// Starts `program` in `cwd` with both output streams on pipes and returns without waiting.
// `in_child` runs in the child after the redirection and the chdir, just before the exec, so it
// can change the environment, limits or standard input without touching the test process. The
// caller must pass the result to finish_program, which closes the pipes and reaps the child.
started_program start_program(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, const std::function<void()>& in_child)
{
	int fds[2];
	int err_fds[2];
	// Close-on-exec keeps the pipe ends out of the program; the copies dup2 makes on 1 and 2 do
	// not carry the flag and stay open.
	if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(err_fds, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe failed");
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fds[1], STDOUT_FILENO);
		dup2(err_fds[1], STDERR_FILENO);
		if (chdir(cwd.c_str()) != 0)
			_exit(126);
		if (in_child)
			in_child();
		std::vector<char*> argv;
		argv.push_back(const_cast<char*>(program.c_str()));
		for (const std::string& a : args)
			argv.push_back(const_cast<char*>(a.c_str()));
		argv.push_back(nullptr);
		execv(program.c_str(), argv.data());
		// Reached only if execv failed. _exit skips the exit handlers and stream buffers the child
		// inherited from the test process.
		_exit(127);
	}
	// The parent must drop its write ends, or reading to the end would never see one.
	close(fds[1]);
	close(err_fds[1]);
	return {pid, fds[0], err_fds[0]};
}

namespace {

// Reads `fd` to its end and closes it.
std::string read_to_end(int fd)
{
	std::string all;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		// A signal may interrupt the read before any data came; that is not the end of the stream.
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		all.append(buf, static_cast<std::size_t>(n));
	}
	close(fd);
	return all;
}

} // namespace

// Returns once both streams are at their end and the child is reaped. The end comes only when
// every process holding a write end has closed it, so a background child that inherited the output
// delays this too.
run_result finish_program(started_program p)
{
	run_result result;
	// Tests write little to standard error, so reading it second is safe.
	result.out = read_to_end(p.out_fd);
	result.err = read_to_end(p.err_fd);
	int status = 0;
	while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
	}
	// A run killed by a signal gives -1, which no exit status can be.
	result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return result;
}

const char* importer_binary()
{
	return WALL_IMPORTER_BIN;
}

run_result run_importer(const std::string& cwd, const std::vector<std::string>& args,
                        const std::function<void()>& in_child)
{
	return finish_program(start_program(importer_binary(), args, cwd, in_child));
}

// Like run_importer, but a run that outlasts `limit` is killed and fails the test instead of
// hanging it. The output is read only after the wait.
run_result run_importer_within(const std::string& cwd, const std::vector<std::string>& args,
                               const std::function<void()>& in_child,
                               std::chrono::milliseconds limit)
{
	started_program p = start_program(importer_binary(), args, cwd, in_child);
	const bool ended = wait_for(
	    [&] {
		    // With WNOHANG, waitid also returns 0 when nothing has ended yet and then leaves the
		    // pid 0, so the pid has to be checked as well.
		    siginfo_t info{};
		    // WNOWAIT leaves the ended run to finish_program.
		    return waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
		               0 &&
		           info.si_pid == p.pid;
	    },
	    limit);
	if (!ended) {
		ADD_FAILURE() << "the run did not end within " << limit.count() << " ms";
		kill(p.pid, SIGKILL);
	}
	return finish_program(p);
}

// Makes an `in_child` step that puts the file at `path` on standard input. The path is copied into
// the closure; a relative one is resolved in the run's `cwd`, since the step runs after the chdir.
std::function<void()> input_from(const std::string& path)
{
	return [path] {
		const int fd = open(path.c_str(), O_RDONLY);
		if (fd < 0 || dup2(fd, STDIN_FILENO) < 0)
			_exit(125);
		close(fd);
	};
}

run_result run_dump(const std::string& cwd, const std::vector<std::string>& args,
                    const std::function<void()>& in_child)
{
	// Fixes the locale and clears the variables about colour and terminal, so the tester's own
	// shell does not decide the output. `in_child` comes after, so a test can set any of them
	// again.
	return finish_program(start_program(WALL_DUMP_BIN, args, cwd, [&] {
		setenv("LC_ALL", "C.UTF-8", 1);
		unsetenv("NO_COLOR");
		unsetenv("TERM");
		if (in_child)
			in_child();
	}));
}

run_result run_dump_within(const std::string& cwd, const std::vector<std::string>& args,
                           const std::function<void()>& in_child, std::chrono::milliseconds limit)
{
	// The same environment as in run_dump, with the time limit of run_importer_within.
	started_program p = start_program(WALL_DUMP_BIN, args, cwd, [&] {
		setenv("LC_ALL", "C.UTF-8", 1);
		unsetenv("NO_COLOR");
		unsetenv("TERM");
		if (in_child)
			in_child();
	});
	const bool ended = wait_for(
	    [&] {
		    siginfo_t info{};
		    // WNOWAIT leaves the ended run to finish_program.
		    return waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
		               0 &&
		           info.si_pid == p.pid;
	    },
	    limit);
	if (!ended) {
		ADD_FAILURE() << "wall_dump did not end within " << limit.count() << " ms";
		kill(p.pid, SIGKILL);
	}
	return finish_program(p);
}

const char* trim_binary()
{
	return WALL_TRIM_BIN;
}

run_result run_trim(const std::string& cwd, const std::vector<std::string>& args,
                    const std::function<void()>& in_child)
{
	return finish_program(start_program(trim_binary(), args, cwd, [&] {
		unsetenv("NO_COLOR");
		if (in_child)
			in_child();
	}));
}

// Builds one entry as an incoming file holds it: each line ends in CR LF and a line of three 0x01
// bytes closes the entry. Without text lines the closing line follows the second line at once.
std::string wall_entry(const std::string& header, const std::string& second_line,
                       const std::vector<std::string>& text_lines)
{
	std::string e = header + "\r\n" + second_line + "\r\n";
	for (const std::string& t : text_lines)
		e += t + "\r\n";
	return e + "\x01\x01\x01\r\n";
}

std::string stored_record(const std::string& second_line, const std::string& node,
                          const std::string& text)
{
	// As a field holds it: up to the first NUL and one byte short of the
	// field, for the NUL that ends it. Written out here rather than taken
	// from the store's code, so that a fault there shows.
	const auto held = [](const std::string& s, std::size_t size) {
		const std::string upto_nul = s.substr(0, s.find('\0'));
		return upto_nul.substr(0, size - 1);
	};
	// The text is cut twice: to 80 bytes by itself, then again behind the seven-byte colour
	// prefix. Of 250 letters, 80 pass the first cut and 73 the second, after the prefix. The
	// colour here is always 31; compare_store accepts the others.
	return record_bytes(held(second_line, 32), held(node, 10),
	                    held("\x1b[1;31m" + held(text, 81), 81));
}

// Lays out the three fields at fixed widths of 32, 10 and 81 bytes, 123 in all, each filled up
// with NULs. A value must be shorter than its field, so that at least one NUL ends it.
std::string record_bytes(const std::string& second_line, const std::string& node,
                         const std::string& text)
{
	const auto field = [](const std::string& s, std::size_t size) {
		EXPECT_LT(s.size(), size) << "no room for the NUL";
		return s + std::string(size - s.size(), '\0');
	};
	return field(second_line, 32) + field(node, 10) + field(text, 81);
}

// Gives an empty string when the store holds the expected records, else words on the first
// difference. The colour may be any digit from 1 to 7, as the expected record cannot know which
// one was used.
std::string compare_store(const std::string& store, const std::vector<std::string>& expected)
{
	if (store.size() != expected.size() * sizeof(wall_record))
		return "store is " + std::to_string(store.size()) + " bytes, expected " +
		       std::to_string(expected.size() * sizeof(wall_record));
	// In the prefix ESC [ 1 ; 3 1 m the last digit of the colour is byte 5, counted from 0.
	constexpr std::size_t colour_digit = offsetof(wall_record, text) + 5;
	for (std::size_t i = 0; i < expected.size(); i++) {
		std::string got = store.substr(i * sizeof(wall_record), sizeof(wall_record));
		if (got[colour_digit] < '1' || got[colour_digit] > '7')
			return "record " + std::to_string(i) + " has no colour of the seven";
		std::string want = expected[i];
		// Taking over the colour found leaves every other byte to be compared exactly.
		want[colour_digit] = got[colour_digit];
		if (got != want)
			return "record " + std::to_string(i) + " differs";
	}
	return "";
}

std::string message_text(int i)
{
	return "message " + std::to_string(i);
}

// Checks that record i is message i from NODE1 for each record, so a message lost in between,
// stored twice or out of order shows as the first wrong number. Messages missing at the end do not
// show, and an empty store passes: the caller has to check the size for that.
std::string check_numbered_store(const std::string& store)
{
	if (store.size() % sizeof(wall_record) != 0)
		return "store of " + std::to_string(store.size()) + " bytes holds a partial record";
	for (std::size_t i = 0; i < store.size() / sizeof(wall_record); i++) {
		const std::string rec = store.substr(i * sizeof(wall_record), sizeof(wall_record));
		const std::string want = stored_record("S", "NODE1", message_text(static_cast<int>(i)));
		if (compare_store(rec, {want}) != "")
			return "record " + std::to_string(i) + " is not message " + std::to_string(i);
	}
	return "";
}

std::vector<std::string> progress_files(const temp_dir& dir)
{
	std::vector<std::string> found;
	for (const std::string& name : dir.names())
		if (name.starts_with("wall.dat.wall_importer-progress."))
			found.push_back(name);
	return found;
}

// Tells whether tests can run a program as nobody. The ids are set only when `why_not` stays
// empty; otherwise it holds the reason to skip the test.
user_nobody look_up_nobody()
{
	user_nobody user;
	const passwd* nobody = getpwnam("nobody");
	if (geteuid() != 0)
		user.why_not = "only root can run the program as another user";
	else if (access("/usr/bin/setpriv", X_OK) != 0)
		user.why_not = "/usr/bin/setpriv is missing";
	else if (nobody == nullptr)
		user.why_not = "there is no user nobody";
	else {
		user.uid = nobody->pw_uid;
		user.gid = nobody->pw_gid;
	}
	return user;
}

started_program start_as(const user_nobody& user, const std::string& program,
                         const std::vector<std::string>& args, const std::string& cwd,
                         const std::function<void()>& in_child)
{
	// setpriv changes the ids and then execs the program in the same process, so the pid returned
	// is the program's own. `in_child` still runs as root, before that change.
	std::vector<std::string> all = {"--reuid=" + std::to_string(user.uid),
	                                "--regid=" + std::to_string(user.gid), "--clear-groups",
	                                program};
	all.insert(all.end(), args.begin(), args.end());
	return start_program("/usr/bin/setpriv", all, cwd, in_child);
}

std::string message(int i, const std::string& node)
{
	return wall_entry("123456" + node, "S", {message_text(i)});
}

// The range leaves out `to`: messages(0, 2) gives messages 0 and 1.
std::string messages(int from, int to, const std::string& node)
{
	std::string all;
	for (int i = from; i < to; i++)
		all += message(i, node);
	return all;
}

// Works out the progress file's name from the incoming file's resolved path and inode number. Call
// it while that file is in place: without it the result is empty, and a file put in its place may
// have another inode.
std::string progress_name_of(const std::string& node)
{
	struct stat st{};
	if (stat((node + "/extern/wall.dat").c_str(), &st) != 0)
		return "";
	const std::string path = std::filesystem::canonical(node + "/extern").string() + "/wall.dat";
	// The 64-bit FNV-1a hash: each byte is xored in before the multiplication, which wraps around.
	// The cast to unsigned char keeps bytes above 0x7f from being sign-extended into the upper
	// bits.
	std::uint64_t hash = 0xcbf29ce484222325u;
	for (const char c : path) {
		hash ^= static_cast<unsigned char>(c);
		hash *= 0x100000001b3u;
	}
	char hex[17];
	std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
	return "wall.dat.wall_importer-progress." + std::string(hex) + "." + std::to_string(st.st_ino);
}

// Gives -1 for a file that cannot be looked up, which tells it from an empty one.
off_t file_size(const std::string& path)
{
	struct stat st{};
	return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

namespace {

// Gives the path that the descriptor `fd` of process `pid` is open on.
std::string descriptor_path(pid_t pid, unsigned long long fd)
{
	std::error_code ec;
	const std::filesystem::path link =
	    std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
	// An argument that is no open descriptor gives an empty path, which matches no `path_part` but
	// an empty one.
	return ec ? "" : link.string();
}

} // namespace

namespace {

// Traces the held program `h`, stopped now, on to the entry of its next
// system call `syscall_nr` on a descriptor whose path contains `path_part`.
// `at_exec`: the program stands at the stop of its exec.
void trace_to(held_program& h, long syscall_nr, const std::string& path_part, bool at_exec)
{
	const pid_t pid = h.program.pid;
	int deliver = 0;
	bool options_set = !at_exec;
	// Stays false unless the wanted call is reached. If the program ends first, `ended` holds its
	// output and status, and it is already reaped. While it is traced nobody reads its pipes, so
	// what it writes must fit in them.
	h.held = false;
	// From the entry of a call, the next stop is that call's return, which the check for an entry
	// passes over, so the same call is not found twice.
	if (!at_exec)
		ptrace(PTRACE_SYSCALL, pid, nullptr, 0);
	for (;;) {
		int status = 0;
		while (waitpid(pid, &status, 0) < 0)
			if (errno != EINTR) {
				ADD_FAILURE() << "waitpid failed";
				return;
			}
		if (!WIFSTOPPED(status)) {
			h.ended.out = read_to_end(h.program.out_fd);
			h.ended.err = read_to_end(h.program.err_fd);
			h.ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
			return;
		}
		const int sig = WSTOPSIG(status);
		if (!options_set) {
			// The stop at the exec: from here on each system call stops twice.
			options_set = ptrace(PTRACE_SETOPTIONS, pid, nullptr,
			                     PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0;
			EXPECT_TRUE(options_set) << "the program cannot be traced";
		} else if (sig == (SIGTRAP | 0x80)) {
			__ptrace_syscall_info info{};
			if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
			    info.op == PTRACE_SYSCALL_INFO_ENTRY &&
			    info.entry.nr == static_cast<unsigned long long>(syscall_nr) &&
			    descriptor_path(pid, info.entry.args[0]).find(path_part) != std::string::npos) {
				h.held = true;
				return;
			}
		} else if (sig != SIGTRAP) {
			// A signal for the program itself (its lock-wait timer, say).
			deliver = sig;
		}
		// A caught signal is handed on with the resume, once: `deliver` is cleared so that the
		// next resume does not repeat it. A plain SIGTRAP is not passed on.
		ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
		deliver = 0;
	}
}

} // namespace

// Starts a program and returns with it stopped at the entry of the first matching call, before
// that call has run. Check `held` first: it is false if the program ended without making such a
// call.
held_program start_held_at(long syscall_nr, const std::string& path_part,
                           const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd, const std::function<void()>& in_child)
{
	held_program h;
	h.program = start_program(program, args, cwd, [&] {
		if (in_child)
			in_child();
		// The leak checker stops the world with ptrace, which a traced
		// program cannot do: it would fail the program at its exit.
		const char* sanitizer = std::getenv("ASAN_OPTIONS");
		// The setting is appended, so other options the environment already gives are kept.
		const std::string options = std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
		setenv("ASAN_OPTIONS", options.c_str(), 1);
		// Asked for last, so that the steps of `in_child` run untraced and the first stop is the
		// one at the exec, where trace_to expects to begin.
		if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
			_exit(124);
	});
	trace_to(h, syscall_nr, path_part, true);
	return h;
}

void hold_again_at(held_program& held, long syscall_nr, const std::string& path_part)
{
	if (held.held)
		trace_to(held, syscall_nr, path_part, false);
}

// Moves a program held at the entry of a call to its return: the kernel has done the work, but the
// program has not yet acted on the result. It must stand at an entry, so it cannot be used twice
// in a row.
void hold_past_the_call(held_program& held)
{
	if (!held.held)
		return;
	const pid_t pid = held.program.pid;
	held.held = false;
	ptrace(PTRACE_SYSCALL, pid, nullptr, 0);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR) {
			ADD_FAILURE() << "waitpid failed";
			return;
		}
	__ptrace_syscall_info info{};
	held.held = WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80) &&
	            ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
	            info.op == PTRACE_SYSCALL_INFO_EXIT;
	EXPECT_TRUE(held.held) << "the call did not return to the program";
}

// Lets the program run on untraced. It still has to be passed to finish_program.
void release_held(const held_program& held)
{
	if (held.held) {
		EXPECT_EQ(ptrace(PTRACE_DETACH, held.program.pid, nullptr, nullptr), 0);
	}
}

// Kills the importer at its `nth` matching call, counted from 1: for 3, the start finds the first
// and the loop runs twice more. With `past` the call has taken effect when the kill comes; without
// it, the call has yet to run.
void kill_run_at(const std::string& cwd, long syscall_nr, const std::string& path_part, int nth,
                 const std::vector<std::string>& args, bool past)
{
	held_program run = start_held_at(syscall_nr, path_part, importer_binary(), args, cwd);
	for (int i = 1; i < nth; i++)
		hold_again_at(run, syscall_nr, path_part);
	if (past)
		hold_past_the_call(run);
	// A run that ended early has been reaped by trace_to, so its pid must not be signalled or
	// waited for.
	ASSERT_TRUE(run.held) << "the run ended first: " << run.ended.out;
	ASSERT_EQ(kill(run.program.pid, SIGKILL), 0);
	(void)finish_program(run.program);
}

void kill_run_once_whole_done(const std::string& cwd)
{
	// The order of the two holds picks the moment: only a sync of the progress file that comes
	// after a sync under extern/ counts, and the kill waits until that sync has returned.
	held_program run = start_held_at(SYS_fsync, "/extern", importer_binary(), {}, cwd);
	hold_again_at(run, SYS_fsync, "wall_importer-progress");
	hold_past_the_call(run);
	ASSERT_TRUE(run.held) << "the run ended first: " << run.ended.out;
	ASSERT_EQ(kill(run.program.pid, SIGKILL), 0);
	(void)finish_program(run.program);
}

std::string progress_name_of(const temp_dir& dir)
{
	return progress_name_of(dir.path());
}

// Forks a child that takes the flock `how` on `path` and keeps it for `hold`. The constructor
// returns only when the child has reported its lock, so a test can start a competing run at once.
lock_holding_child::lock_holding_child(const std::string& path, int how,
                                       std::chrono::milliseconds hold)
{
	int ready[2];
	EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
	pid_ = fork();
	if (pid_ == 0) {
		const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0 || flock(fd, how) != 0)
			_exit(1);
		(void)!write(ready[1], "l", 1);
		// Splits the time for nanosleep: 1500 ms becomes 1 s and 500000000 ns.
		const timespec t{static_cast<time_t>(hold.count() / 1000),
		                 static_cast<long>(hold.count() % 1000) * 1000000};
		nanosleep(&t, nullptr);
		_exit(0);
	}
	// Without this the read below would wait for ever on a child that failed to lock: the parent's
	// own write end would keep the pipe open.
	close(ready[1]);
	char c = 0;
	EXPECT_EQ(read(ready[0], &c, 1), 1) << "the child could not lock " << path;
	close(ready[0]);
}

void lock_holding_child::let_go()
{
	// kill with 0 or -1 would signal a whole group or every process it may, so a child that was
	// never made or is already gone stops here.
	if (pid_ <= 0)
		return;
	kill(pid_, SIGKILL);
	// Once the child is reaped its descriptors are closed and the lock is free, so callers can
	// count on that on return.
	waitpid(pid_, nullptr, 0);
	pid_ = -1;
}

// Tells whether `pid` is blocked in flock on `path` at this moment. It is one look at the kernel's
// list and does not wait, so a test has to repeat it until the run gets there.
bool waits_for_lock(pid_t pid, const std::string& path)
{
	struct stat st{};
	if (stat(path.c_str(), &st) != 0)
		return false;
	// A blocked request stands as "N: -> FLOCK ADVISORY WRITE <pid> <maj:min:inode> ...".
	std::ifstream locks("/proc/locks");
	std::string line;
	while (std::getline(locks, line)) {
		std::istringstream words(line);
		std::string number, arrow, kind, advisory, mode, who, file;
		if (!(words >> number >> arrow >> kind >> advisory >> mode >> who >> file))
			continue;
		// The inode is the part after the last colon: 08:01:5678 gives 5678. A lock that is held
		// has no arrow, so its words stand one place earlier and the test for the arrow fails.
		const std::size_t colon = file.rfind(':');
		if (arrow == "->" && kind == "FLOCK" && who == std::to_string(pid) &&
		    colon != std::string::npos && file.substr(colon + 1) == std::to_string(st.st_ino))
			return true;
	}
	return false;
}
