// Drives whole runs in-process on arbitrary node set-ups, in both roles, with
// one disk call made to fail, and checks that nothing is lost or doubled.
//
// The input is the incoming wall file, then (after a 0xFE byte) the node
// list, then (after another) the bad list, then (after a third) the fault: a
// little-endian number that picks which hooked disk call of the run fails (a
// hash of the input picks it when no fault is given; 0 picks none), then
// (after a fourth) the hub file, then (after a fifth) a file-size limit: a
// little-endian number of bytes beyond the progress file's 4096. A list or
// hub file that is not given does not exist; a node list given as the one
// byte '/' is a directory, which cannot be opened, so that ADD and LIST
// SITES entries are kept without a fault and the fault can meet the kept
// file.
//
// For each role: a run without a fault must store exactly what a plain
// model of the file format says; then, in a fresh set-up, the k-th disk call
// of a run fails, and a second run without a fault goes over what the first
// kept; and when a limit is given, a run under it (whose writes past it,
// a burst of records among them, are cut short there) and a second run
// without it likewise. The two stores together must hold each storable
// message of the incoming file once, in order, and each run must have ended
// as its output and exit status say.
#include "platform/console.h"
#include "platform/fault_hook.h"
#include "platform/text_file.h"
#include "run/wall_importer.h"
#include "walldata/node_files.h"
#include "walldata/wall_store.h"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What is being checked, for the message of a failed check.
struct {
	const char* role = "";
	const char* run = "";
	long k = 0;
	long calls = 0;
	long limit = 0; // the file-size limit of the run under one (0: none)
	std::string outputs; // what the runs of this role printed, with their exit status
} context;

[[noreturn]] void fail(const char* what)
{
	// The report and the input that caused it are written whole.
	rlimit limit{};
	if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
		limit.rlim_cur = limit.rlim_max;
		setrlimit(RLIMIT_FSIZE, &limit);
	}
	std::fprintf(stderr,
	             "fuzz_run: %s (%s, %s run; fault at disk call %ld of %ld; file-size limit %ld)\n%s",
	             what, context.role, context.run, context.k, context.calls, context.limit,
	             context.outputs.c_str());
	std::abort();
}

void require(bool holds, const char* what)
{
	if (!holds)
		fail(what);
}

// ---- The node directory, on a RAM disk where there is one: the runs flush
// every file they write.

void remove_root();

const std::string& root()
{
	// Never destroyed: remove_root, run at exit, still needs it.
	static const std::string& path = *new std::string([] {
		char shm[] = "/dev/shm/wall_fuzz_runXXXXXX";
		char tmp[] = "/tmp/wall_fuzz_runXXXXXX";
		std::string made;
		if (mkdtemp(shm) != nullptr)
			made = shm;
		else if (mkdtemp(tmp) != nullptr)
			made = tmp;
		else
			std::abort();
		std::atexit(remove_root);
		return made;
	}());
	return path;
}

const node_files& files()
{
	static const node_files f = node_files_in(root() + "/", root() + "/");
	return f;
}

std::vector<std::string> names_in(const std::string& dir)
{
	std::vector<std::string> names;
	DIR* d = opendir(dir.c_str());
	if (d == nullptr)
		return names;
	while (const dirent* e = readdir(d)) {
		const std::string name = e->d_name;
		if (name != "." && name != "..")
			names.push_back(name);
	}
	closedir(d);
	return names;
}

void write_file(const std::string& path, const std::string& content)
{
	std::ofstream f(path, std::ios::binary);
	f << content;
	if (!f)
		std::abort();
}

bool read_file(const std::string& path, std::string& content)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return false;
	std::ostringstream s;
	s << f.rdbuf();
	content = s.str();
	return true;
}

// A file that may be absent.
struct maybe_file {
	bool exists = false;
	std::string content;
};

maybe_file file_at(const std::string& path)
{
	maybe_file f;
	struct stat st{};
	if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
		return f;
	f.exists = read_file(path, f.content);
	return f;
}

bool operator==(const maybe_file& a, const maybe_file& b)
{
	return a.exists == b.exists && a.content == b.content;
}

// The files of a node set-up besides the incoming file.
struct node_set_up {
	maybe_file list;
	bool list_is_directory = false;
	maybe_file bad;
	maybe_file hub;
};

// Removes the node directory when the fuzzer ends (not after a finding,
// which leaves it as the run left it).
void remove_root()
{
	for (const std::string& name : names_in(root() + "/extern"))
		unlink((root() + "/extern/" + name).c_str());
	for (const std::string& name : names_in(root())) {
		const std::string path = root() + "/" + name;
		if (unlink(path.c_str()) != 0)
			rmdir(path.c_str());
	}
	rmdir(root().c_str());
}

// Sets up a fresh node directory: the incoming file, the lists and the hub
// file that are given, no store.
void set_up(const std::string& incoming, const node_set_up& node)
{
	for (const std::string& name : names_in(root() + "/extern"))
		unlink((root() + "/extern/" + name).c_str());
	for (const std::string& name : names_in(root())) {
		const std::string path = root() + "/" + name;
		if (name != "extern" && unlink(path.c_str()) != 0 && rmdir(path.c_str()) != 0)
			std::abort();
	}
	mkdir((root() + "/extern").c_str(), 0777);
	write_file(files().incoming.host, incoming);
	if (node.list_is_directory)
		mkdir(files().node_list.host.c_str(), 0777);
	else if (node.list.exists)
		write_file(files().node_list.host, node.list.content);
	if (node.bad.exists)
		write_file(files().bad_list.host, node.bad.content);
	if (node.hub.exists)
		write_file(files().hub_file.host, node.hub.content);
}

// Only the node's own files are there: no new file that a run began was
// left behind.
// Checks that a run left no file of its own behind; after a fault, the
// file that was read may stay under the run's temporary name when removing
// it failed once the kept file stood in its place (a later run that keeps
// entries clears it away).
void check_no_leftovers(bool fault_hit)
{
	// A run that leaves the incoming file leaves its progress file too, for
	// the next run to go on from.
	// Kept entries that no file beside the incoming one could take stand in
	// the wall directory; the incoming file may be on its way out under the
	// run's own name.
	for (const std::string& name : names_in(root()))
		require(name == "extern" || name == "wall.lst" || name == "wall.bad" ||
		            name == "wall.hub" || name == "int-wall.dat" ||
		            (fault_hit && (name.starts_with("wall.dat.wall_importer-progress.") ||
		                           name.find(".wall_importer-kept.") != std::string::npos ||
		                           name.find(".wall_importer-new.") != std::string::npos)),
		        "a file was left in the node directory");
	for (const std::string& name : names_in(root() + "/extern"))
		require(name == "wall.dat" ||
		            (fault_hit && (name.starts_with("wall.dat.wall_importer-new.") ||
		                           name.starts_with("wall.dat.wall_importer-kept.") ||
		                           name == "wall.dat.wall_importer-done")),
		        "a file was left beside the incoming file");
}

int open_fds()
{
	return static_cast<int>(names_in("/proc/self/fd").size());
}

// ---- A plain model of the incoming file: its lines, its entries and the
// record each wall message would be stored as.

struct model_line {
	std::string text;  // without its line end, its first max_kept_line characters
	std::size_t start; // where it starts in the file
	std::size_t next;  // where the next line starts
};

std::vector<model_line> lines_of(const std::string& bytes)
{
	const std::size_t end = std::min(bytes.find('\x1a'), bytes.size());
	std::vector<model_line> lines;
	std::size_t start = 0;
	while (start < end) {
		const std::size_t lf = bytes.find('\n', start);
		const bool ended = lf < end;
		std::string text = bytes.substr(start, (ended ? lf : end) - start);
		if (ended && !text.empty() && text.back() == '\r')
			text.pop_back();
		text.resize(std::min(text.size(), max_kept_line));
		const std::size_t next = ended ? lf + 1 : end;
		lines.push_back({text, start, next});
		start = next;
	}
	return lines;
}

// Gives `s` up to its first NUL and at most `max` characters.
std::string field_text(std::string_view s, std::size_t max)
{
	s = s.substr(0, s.find('\0'));
	return std::string(s.substr(0, max));
}

// The 123 bytes of the record, with '0' for the colour digit that the run
// draws at random.
std::string record_of(const std::string& second_line, const std::string& node,
                      const std::string& text)
{
	std::string rec(sizeof(wall_record), '\0');
	const std::string s = field_text(second_line, 31);
	const std::string n = field_text(node, 9);
	const std::string t = field_text("\x1b[1;30m" + field_text(text, 80), 80);
	rec.replace(0, s.size(), s);
	rec.replace(32, n.size(), n);
	rec.replace(42, t.size(), t);
	return rec;
}

constexpr std::size_t colour_digit = 42 + 5;

struct model_entry {
	std::size_t start = 0;
	std::size_t end = 0;     // after its end mark's line end (or the text's end)
	bool complete = false;   // read through its end mark
	bool message = false;    // a complete wall message
	bool bad = false;        // its node is in the bad list
	std::string record;      // for a message
};

bool is_mark(const std::string& line)
{
	return line.size() >= 3 && line[0] == '\x01' && line[1] == '\x01' && line[2] == '\x01';
}

std::vector<model_entry> entries_of(const std::string& incoming, const maybe_file& bad)
{
	std::set<std::string> bad_nodes;
	if (bad.exists)
		for (const model_line& l : lines_of(bad.content))
			bad_nodes.insert(l.text);
	const std::vector<model_line> lines = lines_of(incoming);
	std::vector<model_entry> entries;
	std::size_t i = 0;
	while (i < lines.size()) {
		model_entry e;
		e.start = lines[i].start;
		const std::string& header = lines[i++].text;
		std::string node = header.size() > 6 ? field_text(header.substr(6), 9) : "";
		e.complete = true;
		if (!is_mark(header) && i < lines.size()) {
			const std::string& second = lines[i++].text;
			if (!is_mark(second)) {
				const bool control =
				    second == "ADD" || second == "LIST SITES" || second == "DELETE";
				std::string text;
				e.complete = false;
				while (i < lines.size()) {
					const std::string& line = lines[i++].text;
					if (is_mark(line)) {
						e.complete = true;
						break;
					}
					text = line;
				}
				if (e.complete && !control) {
					e.message = true;
					e.bad = bad_nodes.count(node) > 0;
					e.record = record_of(second, node, text);
				}
			}
		} else if (!is_mark(header)) {
			e.complete = false;
		}
		e.end = i > 0 ? lines[i - 1].next : 0;
		entries.push_back(e);
	}
	return entries;
}

// ---- One run and what it printed.

struct run_outcome {
	int status = -1;
	std::string out;
	long k = 0;
	long calls = 0;
	bool fault_hit = false;
	bool unflushed = false; // a directory could not be flushed after a change
	// The files as they were when the run began.
	maybe_file incoming;
	int incoming_mode = 0;
	maybe_file list;
	maybe_file store;
};

int no_program(const std::string&, std::string_view)
{
	return 0;
}

int mode_of(const std::string& path)
{
	struct stat st{};
	return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Runs the importer in the node directory with the k-th disk call failing
// (k = 0: none), and with every write past `limit` bytes of a file cut
// short there (0: none), as a full disk would.
run_outcome run_importer(bool hub, long k, long limit = 0)
{
	run_outcome r;
	r.k = k;
	r.incoming = file_at(files().incoming.host);
	r.incoming_mode = mode_of(files().incoming.host);
	r.list = file_at(files().node_list.host);
	r.store = file_at(files().store.host);
	const int fds = open_fds();
	{
		run_state run;
		run.settings.hub_mode = hub;
		run.settings.files = files();
		run.settings.start_program = no_program;
		std::ostringstream out;
		rlimit unlimited{};
		getrlimit(RLIMIT_FSIZE, &unlimited);
		rlimit limited = unlimited;
		limited.rlim_cur = static_cast<rlim_t>(limit);
		const auto handler = std::signal(SIGXFSZ, SIG_IGN);
		if (limit > 0)
			setrlimit(RLIMIT_FSIZE, &limited);
		fail_disk_call(k);
		r.status = import_wall_file(run, out);
		r.calls = disk_calls_made();
		r.unflushed = run.ledger.directory_unflushed;
		fail_disk_call(0);
		if (limit > 0)
			setrlimit(RLIMIT_FSIZE, &unlimited);
		std::signal(SIGXFSZ, handler);
		r.out = out.str();
	}
	// A run under a limit is taken as faulty whether a write met the limit
	// or not.
	r.fault_hit = (k > 0 && r.calls >= k) || limit > 0;
	if (k > 0 || context.k == 0)
		context.calls = r.calls;
	context.outputs += std::string(context.run) + " run, exit " + std::to_string(r.status) + ":\n";
	for (char c : r.out) {
		char esc[8];
		std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
		if (c == '\n')
			context.outputs += "\\n\n";
		else if (c >= 0x20 && c < 0x7f)
			context.outputs += c;
		else
			context.outputs += esc;
	}
	require(open_fds() == fds, "a descriptor was left open");
	return r;
}

enum class ending {
	could_not_find,   // "Could not find": nothing was read
	lock_failed,      // the run lock could not be taken
	removed,          // "Removing old"
	kept,             // "Keeping N entries"
	kept_not_written, // "Keeping N entries", then "Cannot write" the incoming file
	flush_failed,     // what the run wrote could not be flushed
	progress_failed,  // "Cannot write" the progress file: what is not done waits
	progress_not_made, // the progress file could not be made: nothing was touched
};

struct parsed_output {
	ending end = ending::removed;
	std::size_t dots = 0;
	std::size_t failed_stores = 0;   // red store lines right after a dot
	bool dot_after_failed = false;   // a store was tried after one had failed
	bool lookup_failed[2] = {};      // "Cannot open/read" the node list, the bad list
	bool list_not_written = false;   // "Cannot write" the node list, in the body
	bool progress_failed = false;    // "Cannot write" the progress file, in the body
	bool hub_file_failed = false;    // "Cannot read" the hub file: a listing kept
	bool remove_failed = false;      // "Cannot remove" the incoming file
	// The nodes whose listings were taken, and refused as not the hub's.
	std::vector<std::string> listings_taken;
	std::vector<std::string> listings_not_hub;
	bool read_failed = false;        // "Cannot read" the incoming file
	bool went_on = false;            // "Going on in": behind where an earlier run stopped
	long kept_count = 0;
	// Records of this run taken back off the store, because the incoming
	// file they came from stays as it was read.
	std::size_t taken_back = 0;
};

const std::string red = "\x1b[1;31m";
const std::string reset = "\x1b[0m";

bool take(std::string_view& s, std::string_view prefix)
{
	if (!s.starts_with(prefix))
		return false;
	s.remove_prefix(prefix.size());
	return true;
}

// Gives true when `shown` is a node name (at most 9 bytes) as printable()
// shows it: no control byte, each one written as \xHH.
bool shown_name(std::string_view shown)
{
	std::size_t bytes = 0;
	for (std::size_t i = 0; i < shown.size(); i++, bytes++) {
		const auto b = static_cast<unsigned char>(shown[i]);
		if (b < 0x20 || b == 0x7f)
			return false;
		if (shown.substr(i).starts_with("\\x") && shown.size() - i >= 4)
			i += 3;
	}
	return bytes <= 9;
}

// Gives true when `line` is `prefix`, a node name and `suffix`, and puts
// the name as shown in `name`.
bool name_line(std::string_view line, std::string_view prefix, std::string_view suffix,
               std::string_view& name)
{
	if (line.size() < prefix.size() + suffix.size() || !line.starts_with(prefix) ||
	    !line.ends_with(suffix))
		return false;
	name = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
	return shown_name(name);
}

// Parses the output of a run; aborts on anything that is not a progress
// dot or a message the run prints, in its place.
parsed_output parse_output(const std::string& text, bool hub)
{
	const node_files& f = files();
	const std::string& in = f.incoming.shown;
	const std::string lists[2] = {f.node_list.shown, f.bad_list.shown};
	const std::string store_open = red + "Cannot open " + f.store.shown + " file" + reset;
	const std::string store_write = red + "Cannot write " + f.store.shown + " file" + reset;
	parsed_output p;
	// A run after one whose progress file failed as it took the incoming
	// file out of its path finishes that file first: every entry of it is
	// done.
	const std::string done_file = in + ".wall_importer-done";
	if (const std::string going = "Going on in " + done_file + " from byte ";
	    text.starts_with(going)) {
		// Its lines are those of entries read again, a cut-off one that no
		// note counted: nothing is stored from them.
		const std::string end = "\nRemoving old " + done_file + "\n";
		const std::size_t at = text.find(end);
		const std::size_t lf = text.find('\n');
		require(at != std::string::npos && lf <= at &&
		            text.substr(0, lf).ends_with(", where an earlier run stopped") &&
		            text.substr(lf, at - lf + 1).find("\n.") == std::string::npos,
		        "a bad section for the file taken out of its path");
		parsed_output rest = parse_output(text.substr(at + end.size()), hub);
		rest.went_on = true;
		return rest;
	}
	if (text == "Could not find " + in + "\n") {
		p.end = ending::could_not_find;
		return p;
	}
	// The incoming file could not be opened or locked.
	if (text == "\nCannot read " + in + "\n") {
		p.end = ending::lock_failed;
		return p;
	}
	// The progress file could not be made: nothing was touched.
	const std::string progress_shown = f.wall_dir + "wall.dat.wall_importer-progress.";
	const auto progress_line = [&](std::string_view line) {
		return line.starts_with("Cannot write " + progress_shown) &&
		       line.find('\n') == std::string_view::npos;
	};
	if (text.ends_with("\n") && progress_line(std::string_view(text).substr(0, text.size() - 1))) {
		p.end = ending::progress_not_made;
		return p;
	}
	std::string_view s = text;
	// A run after a faulty one may go on where that one stopped.
	if (const std::string going = "Going on in " + in + " from byte "; s.starts_with(going)) {
		const std::size_t lf = s.find('\n');
		require(lf != std::string_view::npos &&
		            s.substr(0, lf).ends_with(", where an earlier run stopped"),
		        "a bad line about going on");
		p.went_on = true;
		s.remove_prefix(lf + 1);
	}
	bool after_dot = false;
	while (!s.empty() && s[0] != '\n') {
		if (s[0] == '.') {
			p.dots++;
			p.dot_after_failed = p.dot_after_failed || p.failed_stores > 0;
			s.remove_prefix(1);
			after_dot = true;
			continue;
		}
		const std::size_t lf = s.find('\n');
		require(lf != std::string_view::npos, "output that does not end in a line end");
		const std::string_view line = s.substr(0, lf);
		s.remove_prefix(lf + 1);
		std::string_view name;
		bool known = name_line(line, "Non-added node ", "", name) ||
		             name_line(line, "Adding node ", "", name) ||
		             name_line(line, "Bad list ", " ignored adding", name) ||
		             name_line(line, "Deleting node ", " - not implemeted yet", name);
		if (hub) {
			known = known || line == "Hub sending nodelist" ||
			        line == "HUB ignoring full node listing";
		} else if (name_line(line, "Getting Inter-WALL node listing from HUB ", "", name)) {
			p.listings_taken.emplace_back(name);
			known = true;
		} else if (name_line(line, "Non-hub ", " ignored node listing", name)) {
			p.listings_not_hub.emplace_back(name);
			known = true;
		} else if (line == "Cannot read " + f.hub_file.shown) {
			p.hub_file_failed = true;
			known = true;
		} else {
			known = known || name_line(line, "Bad list ", " ignored node listing", name);
		}
		for (int l = 0; l < 2; l++)
			if (line == "Cannot open " + lists[l] || line == "Cannot read " + lists[l]) {
				p.lookup_failed[l] = true;
				known = true;
			}
		if (line == "Cannot write " + lists[0]) {
			p.list_not_written = true;
			known = true;
		}
		if (progress_line(line)) {
			p.progress_failed = true;
			known = true;
		}
		if (after_dot && (line == store_open || line == store_write)) {
			p.failed_stores++;
			known = true;
		}
		require(known, "an unknown line in the output");
		after_dot = false;
	}
	require(take(s, "\n"), "output without the line that ends the dots");
	if (take(s, "Cannot read " + in + "\n"))
		p.read_failed = true;
	// The last line may say that the records of this run were taken back.
	const std::string took = red + "Took back ";
	const std::string took_end = " records of this run off " + f.store.shown + " file" + reset + "\n";
	if (const std::size_t at = s.rfind(took); at != std::string_view::npos && s.ends_with(took_end)) {
		const std::string_view count = s.substr(at + took.size(),
		                                        s.size() - at - took.size() - took_end.size());
		require(!count.empty() && count.size() < 10, "a bad count of records taken back");
		for (char c : count)
			require(c >= '0' && c <= '9', "a bad count of records taken back");
		p.taken_back = std::stoul(std::string(count));
		require(p.taken_back > 0, "no records taken back, but a line that says so");
		s = s.substr(0, at);
	}
	if (s == "Removing old " + in + "\n") {
		p.end = p.progress_failed ? ending::progress_failed : ending::removed;
		return p;
	}
	// The progress file could not be written at the end: the incoming file
	// waits, at its path or under the run's own name.
	if (std::string_view rest = s; take(rest, "Removing old " + in + "\n") && rest.ends_with("\n") &&
	                               progress_line(rest.substr(0, rest.size() - 1))) {
		p.end = ending::progress_failed;
		return p;
	}
	if (s == "Removing old " + in + "\nCannot remove " + in + "\n") {
		p.end = ending::removed;
		p.remove_failed = true;
		return p;
	}
	if (take(s, "Keeping ")) {
		const std::size_t sp = s.find(' ');
		require(sp != std::string_view::npos && sp > 0 && sp < 10, "a bad entry count");
		for (char c : s.substr(0, sp))
			require(c >= '0' && c <= '9', "a bad entry count");
		p.kept_count = std::stol(std::string(s.substr(0, sp)));
		s.remove_prefix(sp);
		require(p.kept_count > 0 && take(s, " entries in "), "a bad Keeping line");
		// In the incoming file, or in the file left for the next run.
		const bool in_place = take(s, in + "\n");
		if (!in_place) {
			const std::size_t lf = s.find('\n');
			require(lf != std::string_view::npos && s.substr(0, lf).find(".wall_importer-kept.") !=
			                                            std::string_view::npos,
			        "a Keeping line that names no file");
			s.remove_prefix(lf + 1);
		}
		p.end = s.empty() ? ending::kept : ending::kept_not_written;
		require(s.empty() || s == "Cannot write " + in + "\n", "an unknown line after Keeping");
		require(in_place || p.end == ending::kept_not_written, "entries kept elsewhere, but in place");
		require(p.taken_back == 0 || p.end == ending::kept_not_written,
		        "records taken back although the kept entries are in place");
		return p;
	}
	// What the run wrote could not be flushed, or the progress file not
	// written: the incoming file stays.
	const bool store_line = take(s, store_write + "\n");
	const bool list_line = take(s, "Cannot write " + lists[0] + "\n");
	const bool progress_end = !s.empty() && s.ends_with("\n") && progress_line(s.substr(0, s.size() - 1));
	require((store_line || list_line || progress_end || p.progress_failed) &&
	            (s.empty() || progress_end),
	        "an unknown end of the output");
	p.end = progress_end || p.progress_failed ? ending::progress_failed : ending::flush_failed;
	return p;
}

// ---- The store.

// Gives the records of the store with the colour digit as '0', after
// checking that it holds whole records with zero-filled fields and a colour.
std::vector<std::string> store_records()
{
	std::string store;
	std::vector<std::string> records;
	if (!read_file(files().store.host, store))
		return records;
	require(store.size() % sizeof(wall_record) == 0, "a partial record in the store");
	for (std::size_t off = 0; off < store.size(); off += sizeof(wall_record)) {
		std::string rec = store.substr(off, sizeof(wall_record));
		const std::size_t fields[3][2] = {{0, 32}, {32, 10}, {42, 81}};
		for (const auto& fl : fields) {
			const std::string_view field = std::string_view(rec).substr(fl[0], fl[1]);
			const std::size_t nul = field.find('\0');
			require(nul != std::string_view::npos &&
			            field.find_first_not_of('\0', nul) == std::string_view::npos,
			        "a record field that is not zero-filled");
		}
		require(rec.compare(42, 5, "\x1b[1;3") == 0 && rec[colour_digit] >= '1' &&
		            rec[colour_digit] <= '7' && rec[48] == 'm',
		        "a record without a colour");
		rec[colour_digit] = '0';
		records.push_back(rec);
	}
	return records;
}

// Checks that the records `stored` are the messages of `entries` that are
// not from bad-list nodes, each once and in order. When `one_bad_from` is
// set, one message of a bad-list node may stand among them at its place, in
// the first `one_bad_from` records (a run whose look at the bad list failed
// lets a message through, as a bad list that cannot be opened does).
void check_conservation(const std::vector<std::string>& stored,
                        const std::vector<model_entry>& entries, std::size_t one_bad_from)
{
	std::size_t e = 0;
	bool extra_used = false;
	for (std::size_t r = 0; r < stored.size(); r++) {
		// Passed over: what is no message, and bad-list messages but for
		// the one that may have been let through.
		while (e < entries.size() &&
		       (!entries[e].message ||
		        (entries[e].bad &&
		         (extra_used || r >= one_bad_from || entries[e].record != stored[r]))))
			e++;
		if (e == entries.size() || entries[e].record != stored[r]) {
			for (std::size_t d = 0; d < r; d++)
				require(stored[d] != stored[r], "a message stored twice");
			fail(e == entries.size() ? "a record that is no message of the file"
			                         : "a message lost, or stored out of order");
		}
		if (entries[e].bad)
			extra_used = true;
		e++;
	}
	for (; e < entries.size(); e++)
		require(!entries[e].message || entries[e].bad, "a message lost");
}

// The entries that a kept file holds as the run counts them: its end-mark
// lines (each ended by a LF), and one more when bytes follow the last.
long entries_in(const std::string& kept)
{
	long count = 0;
	std::size_t after_last = 0;
	for (std::size_t at = 0; at < kept.size();) {
		const std::size_t lf = kept.find('\n', at);
		if (lf == std::string::npos)
			break;
		if (kept.compare(at, 3, "\x01\x01\x01") == 0) {
			count++;
			after_last = lf + 1;
		}
		at = lf + 1;
	}
	return count + (after_last < kept.size() ? 1 : 0);
}

// Gives the numbers of entries that the kept file `kept` may stand for when
// it is made of whole entries of `original`, in their order, and at most one
// unread rest at its end: from an entry's start, or from where the text
// ends (a read that failed before it found the Ctrl-Z), to the end of the
// file. Gives none when it is not.
std::set<long> kept_counts(const std::string& kept, const std::string& original,
                           const std::vector<model_entry>& entries)
{
	std::set<long> counts;
	std::size_t at = 0;
	std::size_t next = 0;
	long count = 0;
	for (;;) {
		if (at == kept.size()) {
			counts.insert(count);
			break;
		}
		const std::size_t rest = kept.size() - at;
		for (std::size_t i = next; i <= entries.size(); i++) {
			const std::size_t from = i < entries.size() ? entries[i].start
			                         : entries.empty()  ? 0
			                                            : entries.back().end;
			if (from + rest == original.size() && original.compare(from, rest, kept, at, rest) == 0)
				counts.insert(count + 1);
		}
		std::size_t i = next;
		while (i < entries.size() &&
		       !(entries[i].complete && entries[i].end - entries[i].start <= rest &&
		         original.compare(entries[i].start, entries[i].end - entries[i].start, kept, at,
		                          entries[i].end - entries[i].start) == 0))
			i++;
		if (i == entries.size())
			break;
		at += entries[i].end - entries[i].start;
		next = i + 1;
		count++;
	}
	return counts;
}

// The node list after a run that began with `before`: as it was, cut at its
// Ctrl-Z (an append that failed after the cut), or whole lines; a directory
// in its place stays an empty directory.
void check_node_list(const maybe_file& before, const node_set_up& node)
{
	if (node.list_is_directory) {
		struct stat st{};
		require(stat(files().node_list.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
		            names_in(files().node_list.host).empty(),
		        "the directory in the node list's place changed");
		return;
	}
	const maybe_file list = file_at(files().node_list.host);
	if (!list.exists || list == before)
		return;
	if (before.exists && list.content == before.content.substr(0, before.content.find('\x1a')))
		return;
	require(list.content.empty() || list.content.ends_with("\r\n"),
	        "a node list that ends in part of a line");
}

// Checks what must hold after every run of a node set up as `node`, in the
// role `hub`, over an incoming file whose entries are `entries`. Gives what
// the run printed.
parsed_output check_run(const run_outcome& r, bool hub, const node_set_up& node,
                        const std::vector<model_entry>& entries)
{
	const parsed_output p = parse_output(r.out, hub);
	// The second run follows a faulty one, whose left-over it may not touch.
	check_no_leftovers(r.fault_hit || std::string_view(context.run) == "second");
	check_node_list(r.list, node);
	require(file_at(files().bad_list.host) == node.bad, "the bad list changed");
	require(file_at(files().hub_file.host) == node.hub, "the hub file changed");

	// Listings are taken from the node that the hub file names (from any
	// node when there is none) and from no other; a fault may only make the
	// hub file unreadable, which keeps the listing ("Cannot read").
	std::string named;
	if (node.hub.exists) {
		const std::vector<model_line> hub_lines = lines_of(node.hub.content);
		if (!hub_lines.empty() && !hub_lines[0].text.empty())
			named = printable(hub_lines[0].text);
	}
	for (const std::string& from : p.listings_taken)
		require(!node.hub.exists || (!named.empty() && from == named),
		        "a listing taken from a node that is not the hub");
	for (const std::string& from : p.listings_not_hub)
		require(node.hub.exists && (named.empty() || from != named || r.fault_hit),
		        "a listing from the hub refused");

	// One failed store at most, and no store tried after it: the dots count
	// the records stored and the store that failed.
	require(p.failed_stores <= 1 && !p.dot_after_failed,
	        "a store was tried after one had failed in the same run");
	const std::vector<std::string> stored = store_records();
	const std::size_t before = r.store.content.size() / sizeof(wall_record);
	require(stored.size() >= before &&
	            stored.size() - before + p.failed_stores + p.taken_back == p.dots,
	        "the dots differ from the records stored, taken back and the stores that failed");

	if (!r.fault_hit) {
		// Without a fault every entry is done or refused, but for what a
		// node list that cannot be opened keeps.
		// A second run may find only the file that the faulty one took out
		// of its path, whose progress file says it is done whole: it goes
		// without a line.
		require((r.status == 0 && p.end == ending::removed) ||
		            (node.list_is_directory && r.status == 255 && p.end == ending::kept) ||
		            (r.status == 0 && p.end == ending::could_not_find &&
		             std::string_view(context.run) == "second"),
		        "a run without a fault did not end well");
		require(p.failed_stores == 0 && !p.read_failed && !p.list_not_written &&
		            !p.hub_file_failed,
		        "a failure reported by a run without a fault");
		require(!(r.list.exists && p.lookup_failed[0]) && !(node.bad.exists && p.lookup_failed[1]),
		        "a list lookup failed in a run without a fault");
	}

	// The exit status tells whether anything waits in the incoming file.
	const maybe_file left = file_at(files().incoming.host);
	require(r.status == 0 || r.status == 255, "an exit status other than 0 and 255");
	if (r.status == 0)
		require((p.end == ending::removed && !left.exists) || p.end == ending::could_not_find,
		        "exit status 0, but the incoming file is still there");
	else
		require(left.exists || p.read_failed || r.unflushed ||
		            file_at(files().incoming.host + ".wall_importer-done").exists,
		        "exit status 255 without an incoming file for the next run, no failed read and "
		        "no directory left unflushed");
	require(!r.unflushed || r.fault_hit, "a directory left unflushed without a fault");
	const bool unchanged = left == r.incoming;
	switch (p.end) {
	case ending::could_not_find:
		// After a taken-out file that was done whole and went silently.
		if (std::string_view(context.run) == "second" && !r.fault_hit)
			break;
		[[fallthrough]];
	case ending::lock_failed:
		// The open of the incoming file, or the run lock, failed: nothing
		// else was touched.
		require(p.end == ending::lock_failed && r.fault_hit && r.calls == r.k &&
		            (r.k == 1 || r.k == 2),
		        "an open or lock of the incoming file failed, but not as the run began");
		require(unchanged && file_at(files().store.host) == r.store &&
		            file_at(files().node_list.host) == r.list,
		        "a run that could not begin changed a file");
		break;
	case ending::removed:
		// Only a failed removal leaves the incoming file, and says so.
		// The file taken out of its path may stay under the run's own name
		// when its removal failed; the next run removes it.
		if (left.exists)
			require(r.status == 255 && r.fault_hit && unchanged && p.remove_failed,
			        "\"Removing old\", but the incoming file is still there");
		else
			require(p.taken_back == 0 &&
			            (!p.remove_failed ||
			             file_at(files().incoming.host + ".wall_importer-done") == r.incoming),
			        "records taken back or \"Cannot remove\", but the incoming file is gone");
		break;
	case ending::kept: {
		require(r.status == 255, "entries kept, but exit status 0");
		const std::set<long> counts = kept_counts(left.content, r.incoming.content, entries);
		require(!counts.empty(), "the kept file is not made of entries of the incoming file");
		require(p.kept_count == entries_in(left.content),
		        "\"Keeping N entries\" miscounts the kept file");
		require(mode_of(files().incoming.host) == r.incoming_mode,
		        "the kept file lost the incoming file's permission bits");
		break;
	}
	case ending::kept_not_written:
	case ending::flush_failed:
		require(r.fault_hit && unchanged,
		        "the incoming file changed although the run says it could not be replaced");
		break;
	case ending::progress_not_made:
		require(r.fault_hit && r.status == 255 && unchanged &&
		            file_at(files().store.host) == r.store && file_at(files().node_list.host) == r.list,
		        "a run whose progress file could not be made changed a file");
		break;
	case ending::progress_failed:
		// The incoming file waits as it was read, at its path or under the
		// run's own name.
		require(r.fault_hit && r.status == 255 &&
		            (unchanged || file_at(files().incoming.host + ".wall_importer-done") == r.incoming),
		        "the incoming file changed although its progress file could not be written");
		break;
	}
	return p;
}

// ---- One role.

// In a fresh set-up, a run whose k-th disk call fails, or that runs under
// the file-size limit `limit`, then a second run without either over what
// it kept: the two stores together hold each storable message once.
void faulty_and_second(const std::string& incoming, const node_set_up& node, bool hub, long k,
                       long limit, const std::vector<model_entry>& entries)
{
	context.run = "faulty";
	context.k = k;
	context.limit = limit;
	set_up(incoming, node);
	const run_outcome faulty = run_importer(hub, k, limit);
	require(faulty.fault_hit, "a run made fewer disk calls than the same run without a fault");
	const parsed_output p = check_run(faulty, hub, node, entries);
	const std::size_t first_records = store_records().size();

	// A second run, without a fault, over what the first one kept.
	context.run = "second";
	const maybe_file kept = file_at(files().incoming.host);
	const maybe_file taken_out = file_at(files().incoming.host + ".wall_importer-done");
	if (kept.exists || taken_out.exists) {
		const run_outcome second = run_importer(hub, 0);
		check_run(second, hub, node,
		          entries_of(kept.exists ? kept.content : taken_out.content, node.bad));
	}
	context.run = "faulty and second";
	check_conservation(store_records(), entries,
	                   node.bad.exists && p.lookup_failed[1] ? first_records : 0);
}

void run_role(const std::string& incoming, const node_set_up& node, std::uint64_t fault,
              long limit, bool hub)
{
	context.role = hub ? "hub" : "ordinary node";
	context.outputs.clear();
	context.limit = 0;
	const std::vector<model_entry> entries = entries_of(incoming, node.bad);

	// Without a fault: exactly what the model stores.
	context.run = "fault-free";
	context.k = 0;
	set_up(incoming, node);
	const run_outcome clean = run_importer(hub, 0);
	check_run(clean, hub, node, entries);
	check_conservation(store_records(), entries, 0);

	// The k-th disk call of a run fails.
	const long k = static_cast<long>(fault % static_cast<std::uint64_t>(clean.calls + 1));
	if (k > 0)
		faulty_and_second(incoming, node, hub, k, 0, entries);
	if (limit > 0)
		faulty_and_second(incoming, node, hub, 0, limit, entries);
}

std::uint64_t hash_of(const std::uint8_t* data, std::size_t size)
{
	std::uint64_t h = 14695981039346656037u;
	for (std::size_t i = 0; i < size; i++)
		h = (h ^ data[i]) * 1099511628211u;
	return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	std::vector<std::string> parts(1);
	for (std::size_t i = 0; i < size; i++) {
		if (data[i] == 0xfe && parts.size() < 6)
			parts.emplace_back();
		else
			parts.back().push_back(static_cast<char>(data[i]));
	}
	node_set_up node;
	if (parts.size() > 1) {
		node.list = {true, parts[1]};
		node.list_is_directory = parts[1] == "/";
		if (node.list_is_directory)
			node.list = {};
	}
	if (parts.size() > 2)
		node.bad = {true, parts[2]};
	if (parts.size() > 4)
		node.hub = {true, parts[4]};
	std::uint64_t fault = hash_of(data, size);
	if (parts.size() > 3) {
		fault = 0;
		for (std::size_t i = 0; i < parts[3].size() && i < 4; i++)
			fault |= static_cast<std::uint64_t>(static_cast<unsigned char>(parts[3][i])) << (8 * i);
	}
	// Past the progress file, which a run writes in its first 4096 bytes.
	long limit = 0;
	if (parts.size() > 5) {
		for (std::size_t i = 0; i < parts[5].size() && i < 2; i++)
			limit |= static_cast<long>(static_cast<unsigned char>(parts[5][i])) << (8 * i);
		limit += 4096;
	}
	run_role(parts[0], node, fault, limit, false);
	run_role(parts[0], node, fault, limit, true);
	return 0;
}
