// Helpers for tests: a fresh temporary directory, whole-file reads and
// writes, running a program with its output captured, and a run of this
// process.
#pragma once

#include "run/wall_importer.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// The cases of a test table are shown by their names when one fails; a
// test file's unnamed namespace says `using table_cases::PrintTo;`.
namespace table_cases {
template <typename Case>
	requires requires(const Case& c, std::ostream& os) { os << c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
	*os << c.name;
}
} // namespace table_cases

class temp_dir {
public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir&) = delete;
	temp_dir& operator=(const temp_dir&) = delete;

	const std::string& path() const { return path_; }
	// Gives the host path of `rel` inside the directory.
	std::string at(const std::string& rel) const { return path_ + "/" + rel; }
	// Writes `content` to `rel`, creating the folders on the way.
	void write(const std::string& rel, const std::string& content) const;
	// Gives the bytes of `rel`; fails the test when it cannot be read.
	std::string read(const std::string& rel) const;
	bool exists(const std::string& rel) const;
	void make_dir(const std::string& rel) const;
	// Gives the sorted names of the entries of the folder `rel`.
	std::vector<std::string> names(const std::string& rel = ".") const;
	// Gives every path below the directory with its mode and content, so
	// that two snapshots differ when any file does.
	std::string snapshot() const;
	// Lets every user read and write everything below the directory (and
	// search its folders), so that a program run as another user
	// (become_nobody) meets only the permissions a test then takes away.
	void open_to_everyone() const;

private:
	std::string path_;
};

// A node directory with the default directory prefix: lists and store in
// the directory itself, the incoming file in extern/.
struct node_dir : temp_dir {
	explicit node_dir(const std::string& incoming, const std::string& list = "NODE1\r\n",
	                  const std::string& bad = "BADNODE\r\n")
	{
		write("extern/wall.dat", incoming);
		write("wall.lst", list);
		write("wall.bad", bad);
	}
};

// What a run in a node directory with the default prefix prints first and last.
inline const std::string banner = "Process International TORVAXwall info V1.1\n\n";
inline const std::string removing = "\nRemoving old .\\extern\\wall.dat\n";
inline const std::string end_mark = "\x01\x01\x01";
// How the summary line of the incoming file of such a directory begins, on
// standard error; its counts follow: "3 stored, 0 refused, 0 control
// entries, 0 kept\n".
inline const std::string summary_of_incoming = "wall_importer: .\\extern\\wall.dat: ";

struct run_result {
	int status = -1; // exit status, or -1 when the program did not exit
	std::string out; // everything written to standard output
	std::string err; // everything written to standard error
};

// A program started in the background, its standard output and standard
// error on pipes.
struct started_program {
	pid_t pid = -1;
	int out_fd = -1;
	int err_fd = -1;
};

// Starts `program` with `args` in `cwd`; `in_child` runs in the child just
// before the program is executed (to set limits, say).
started_program start_program(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd,
                              const std::function<void()>& in_child = nullptr);

// Collects the output of a started program and waits for it to end.
run_result finish_program(started_program p);

// For a child about to run a program: sets JOURNAL_STREAM as the service
// manager sets it when standard error goes to the journal, to the device
// and inode of the file open on `fd`, with `after` appended ("" for the
// exact value). Ends the child with status 125 when it cannot.
void name_as_journal(int fd, const char* after = "");

// For a child about to run a program: becomes the user nobody (group
// nogroup, no other groups), so that permissions hold even when the tests
// run as root. Ends the child with status 125 when it cannot.
void become_nobody();

// The user nobody, for a program run as that user through setpriv;
// `why_not` says why that cannot be done here ("" when it can: as root,
// with setpriv, and a user nobody).
struct user_nobody {
	uid_t uid = 0;
	gid_t gid = 0;
	std::string why_not;
};
user_nobody look_up_nobody();

// Starts `program` with `args` in `cwd` as `user`, through setpriv, with
// no other groups; `in_child` as start_program runs it.
started_program start_as(const user_nobody& user, const std::string& program,
                         const std::vector<std::string>& args, const std::string& cwd,
                         const std::function<void()>& in_child = nullptr);

// Runs the wall importer built with these tests in `cwd` and waits for it.
run_result run_importer(const std::string& cwd, const std::vector<std::string>& args = {},
                        const std::function<void()>& in_child = nullptr);

const char* importer_binary();

// Runs the importer as run_importer does, but gives up on a run that has not
// ended after `limit` (a run that blocks on a FIFO, say): it is killed and
// the test fails.
run_result run_importer_within(const std::string& cwd, const std::vector<std::string>& args,
                               const std::function<void()>& in_child = nullptr,
                               std::chrono::milliseconds limit = std::chrono::seconds(5));

// Makes a child's standard input the file `path` (for the in_child hook of
// the calls that start a program); a child that cannot open it exits 125.
std::function<void()> input_from(const std::string& path);

// Runs wall_dump in `cwd` and waits for it, in the C.UTF-8 locale with
// NO_COLOR and TERM unset (then `in_child`, to change that).
run_result run_dump(const std::string& cwd, const std::vector<std::string>& args = {},
                    const std::function<void()>& in_child = nullptr);

// Runs wall_dump as run_dump does, but gives up on one that has not ended
// after `limit` (a --follow that waits, say): it is killed and the test fails.
run_result run_dump_within(const std::string& cwd, const std::vector<std::string>& args,
                           const std::function<void()>& in_child = nullptr,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));

const char* trim_binary();

// Runs wall_trim in `cwd` and waits for it, with NO_COLOR unset (then
// `in_child`, to change that).
run_result run_trim(const std::string& cwd, const std::vector<std::string>& args,
                    const std::function<void()>& in_child = nullptr);

// Builds the text of one entry, CR LF line ends, closed by an end mark.
std::string wall_entry(const std::string& header, const std::string& second_line,
                       const std::vector<std::string>& text_lines = {});

// Gives the 123 bytes of a record as it is stored, with colour 31.
std::string stored_record(const std::string& second_line, const std::string& node,
                          const std::string& text);

// Gives the 123 bytes of a record laid out by hand, without the code under
// test: each field is its string padded with NULs (`text` with its colour
// prefix already in it).
std::string record_bytes(const std::string& second_line, const std::string& node,
                         const std::string& text);

// Compares a store with the expected records (built by stored_record),
// accepting any of the seven colours in each. Gives an empty string when they
// match, else a description of the first difference.
std::string compare_store(const std::string& store, const std::vector<std::string>& expected);

// The text of the numbered message i: "message <i>".
std::string message_text(int i);

// Gives "" when `store` holds whole records whose texts are the numbered
// messages 0, 1, 2 ... in order (node NODE1, second line S), else what is
// wrong.
std::string check_numbered_store(const std::string& store);

// The entry of the numbered message i from `node`, and those from `from` up
// to `to`.
std::string message(int i, const std::string& node = "NODE1");
std::string messages(int from, int to, const std::string& node = "NODE1");

// Gives the names of the progress files that runs left in `dir`.
std::vector<std::string> progress_files(const temp_dir& dir);

// Gives the name of the progress file of the incoming file extern/wall.dat
// of the node directory `node`: the 64-bit FNV-1a hash of the incoming
// file's absolute path, in 16 hexadecimal digits, and its inode ("" when
// there is no incoming file).
std::string progress_name_of(const std::string& node);

// Gives the length of the file at `path`, or -1 when there is none.
off_t file_size(const std::string& path);

// Waits until `ready` holds or `limit` has passed; gives whether it held.
template <typename Pred>
bool wait_for(Pred ready, std::chrono::milliseconds limit)
{
	auto until = std::chrono::steady_clock::now() + limit;
	while (!ready()) {
		if (std::chrono::steady_clock::now() > until)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

// A program that a test holds at a chosen point, traced by the test.
struct held_program {
	started_program program;
	bool held = false; // false: it ended first, and `ended` tells how
	run_result ended;
};

// Starts `program` as start_program does, traced, and lets it run up to the
// entry of its first system call `syscall_nr` whose first argument is a
// descriptor open on a path that contains `path_part`; it is held there, so
// that a test can change the world at an exact point of a run.
held_program start_held_at(long syscall_nr, const std::string& path_part,
                           const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd, const std::function<void()>& in_child = nullptr);

// Lets a held program go on, still traced, up to its next system call
// `syscall_nr` on a descriptor whose path contains `path_part`, and holds it
// there again (`held` false: it ended first).
void hold_again_at(held_program& held, long syscall_nr, const std::string& path_part);

// Lets a held program make the system call it is held at, and holds it
// again as the call returns, before the program goes on.
void hold_past_the_call(held_program& held);

// Lets a held program go on, no longer traced (finish_program collects it).
void release_held(const held_program& held);

// Runs the importer in `cwd` until it meets its `nth` system call
// `syscall_nr` on a file whose path holds `path_part`, and kills it there
// with SIGKILL; with `past`, as that call returns instead.
void kill_run_at(const std::string& cwd, long syscall_nr, const std::string& path_part, int nth,
                 const std::vector<std::string>& args = {}, bool past = false);

// Runs the importer in `cwd` and kills it with SIGKILL once the mark that
// the whole file was done is flushed, before the taken-out file is removed:
// as the flush of the progress file behind the flush of the taken-out name
// returns.
void kill_run_once_whole_done(const std::string& cwd);

// The same for the node directory `dir`.
std::string progress_name_of(const temp_dir& dir);

// Gives true while the process `pid` waits for an flock on the file at
// `path` that another process holds.
bool waits_for_lock(pid_t pid, const std::string& path);

// A child process holding an flock (`how`: LOCK_SH or LOCK_EX) on the file
// at `path` for `hold`, or until it is ended.
class lock_holding_child {
public:
	lock_holding_child(const std::string& path, int how, std::chrono::milliseconds hold);
	~lock_holding_child() { let_go(); }
	// Ends the child, which gives the lock back.
	void let_go();
	lock_holding_child(const lock_holding_child&) = delete;
	lock_holding_child& operator=(const lock_holding_child&) = delete;

private:
	pid_t pid_ = -1;
};

// How long an in-process run or call of a test waits for a lock that
// another process holds: a test that waits one out takes a moment, where
// the programs wait usual_lock_wait_ms.
inline constexpr int test_lock_wait_ms = 300;

// A run of this process, in the node directory as the program runs in it, so
// that it shows its paths as the program does.
class run_in {
public:
	explicit run_in(const temp_dir& dir) : back_(std::filesystem::current_path())
	{
		std::filesystem::current_path(dir.path());
		run.settings.files = node_files_in(".\\", ".\\");
	}
	~run_in() { std::filesystem::current_path(back_); }
	run_in(const run_in&) = delete;
	run_in& operator=(const run_in&) = delete;

	int import() { return import_wall_file(run, out); }

	run_state run;
	std::ostringstream out;

private:
	std::filesystem::path back_;
};
