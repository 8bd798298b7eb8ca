#include "run/node_check.h"

#include "platform/console.h"
#include "platform/disk.h"
#include "platform/program_start.h"
#include "platform/text_file.h"
#include "walldata/entry_form.h"
#include "walldata/incoming_file.h"
#include "walldata/node_files.h"
#include "walldata/node_list.h"
#include "walldata/progress_file.h"
#include "walldata/wall_store.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

std::string plural(int n, const char* one, const char* many)
{
	return std::to_string(n) + " " + (n == 1 ? one : many);
}

struct report {
	std::ostream& out;
	std::vector<std::string> problems;

	void line(const std::string& text) { out << text << "\n"; }
	// A cause that makes a run exit 255 or keep entries: `item` names the
	// file, `state` says what is wrong with it, `consequence` what a run
	// then does.
	void problem(const std::string& item, const std::string& state, const std::string& consequence)
	{
		problems.push_back(item + ": " + state + "; a run " + consequence);
	}
};

// What the waiting entries ask of the node's files, counted in one pass
// over the incoming file, so that memory does not grow with it.
struct waiting {
	int entries = 0; // read through their end mark
	int control = 0; // of them, control entries
	// None wait, so one wall message from a listed node stands in for them.
	bool assumed = false;
	int messages = 0;  // wall messages that the bad list lets through to the store
	int additions = 0; // ADDs that append a node to the node list
	int listings = 0;  // LIST SITES that replace the node list
	int program_starts = 0; // hub: ADDs that start bullet.exe
	int kept_by_bad_list = 0;
	std::string bad_list_cause;
	int kept_by_hub_file = 0;
	std::string hub_file_cause;
};

// ---------------------------------------------------------------------------
// The waiting entries, read and weighed as a run would

// What the bad list tells a run about a sender.
enum class bad_list_verdict { refused, passes, cannot_tell };

// `keeps`: whether the entry is kept when the bad list cannot tell; one cut
// off before its end mark never is.
bad_list_verdict bad_list_on(const node_files& files, std::string_view node, waiting& w,
                             bool keeps)
{
	const list_lookup found = node_in_list(files.bad_list, node);
	if (found.answer == list_answer::listed)
		return bad_list_verdict::refused;
	if (!cannot_tell(found.answer))
		return bad_list_verdict::passes;
	if (keeps) {
		w.kept_by_bad_list++;
		w.bad_list_cause = found.cause;
	}
	return bad_list_verdict::cannot_tell;
}

// An ADD appends a node that is in neither list, and the hub then starts
// bullet.exe for it. Both happen once its second line is read, so a
// program start counts even for an ADD cut off before its end mark, which
// is never kept (`complete` false).
void weigh_add(const node_files& files, bool hub, std::string_view node, bool complete,
               waiting& w)
{
	if (node_in_list(files.node_list, node).answer == list_answer::listed)
		return;
	if (bad_list_on(files, node, w, complete) != bad_list_verdict::passes)
		return;
	w.additions += complete ? 1 : 0;
	w.program_starts += hub ? 1 : 0;
}

// A LIST SITES, on a node that is not the hub, replaces the node list when
// the bad list and the hub file let its sender through.
void weigh_listing(const node_files& files, std::string_view node, waiting& w)
{
	if (bad_list_on(files, node, w, true) != bad_list_verdict::passes)
		return;
	std::string cause;
	switch (listing_sender_of(files.hub_file, node, cause)) {
	case listing_sender::any:
	case listing_sender::the_hub:
		w.listings++;
		break;
	case listing_sender::not_hub:
		break;
	case listing_sender::unreadable:
		w.kept_by_hub_file++;
		w.hub_file_cause = cause;
		break;
	}
}

// Weighs an entry that ended as `how`, with its parts `head`. An ADD acts
// when its second line is read, so one cut off before its end mark still
// appends its node.
void weigh_entry(const node_files& files, bool hub, const entry_parts& head, entry_step how,
                 waiting& w)
{
	if (how == entry_step::cut_off && head.word == control_word::add)
		weigh_add(files, hub, head.node, false, w);
	if (how != entry_step::complete)
		return;
	w.entries++;
	w.control += head.word == control_word::none ? 0 : 1;
	switch (head.word) {
	case control_word::none:
		if (bad_list_on(files, head.node, w, true) == bad_list_verdict::passes)
			w.messages++;
		break;
	case control_word::add:
		weigh_add(files, hub, head.node, true, w);
		break;
	case control_word::list_sites:
		// The hub ignores listings.
		if (!hub)
			weigh_listing(files, head.node, w);
		break;
	case control_word::remove:
		break;
	}
}

// How the look at the incoming file ended.
enum class incoming_look { absent, not_a_file, unreadable, read, read_failed };

incoming_look scan_incoming(const node_files& files, bool hub, waiting& w, std::string& cause)
{
	text_reader in;
	switch (open_incoming(in, files.incoming.host)) {
	case incoming_open::opened:
		break;
	case incoming_open::absent:
		return incoming_look::absent;
	case incoming_open::not_a_file:
		return incoming_look::not_a_file;
	case incoming_open::unreadable:
		cause = in.cause();
		return incoming_look::unreadable;
	}
	entry_reader entries(in);
	while (!entries.at_end()) {
		const entry_step how = entries.finish();
		if (how == entry_step::read_failed) {
			cause = entries.cause();
			return incoming_look::read_failed;
		}
		weigh_entry(files, hub, entries.parts(), how, w);
	}
	return incoming_look::read;
}

// ---------------------------------------------------------------------------
// The report, item by item

void check_directory_file(report& r, const char* name, const char* what, std::string& prefix,
                          bool& bad)
{
	std::string cause;
	std::string state;
	switch (read_directory_file(name, prefix, cause)) {
	case directory_file_result::read:
		r.line(std::string(name) + ": read; the " + what + " directory is " +
		       (prefix.empty() ? "the current one" : printable(prefix)));
		return;
	case directory_file_result::defaulted:
		r.line(std::string(name) + ": not there, or empty; the " + what +
		       " directory is the current one");
		return;
	case directory_file_result::nul_byte:
		state = cause;
		break;
	case directory_file_result::unreadable:
		state = "there, but it cannot be read (" + cause + ")";
		break;
	}
	r.line(std::string(name) + ": " + state);
	r.problem(name, state, "prints \"Bad directory in " + std::string(name) + "\" and exits 255");
	bad = true;
}

// With no incoming file, a run tells an empty mailbox from a network
// directory that is not there.
void check_network_directory(report& r, const node_files& files)
{
	const file_path net = network_directory_of(files);
	const std::string& shown = net.shown;
	std::string cause;
	if (is_directory(net.host, cause)) {
		r.line("network directory " + shown + ": a directory; no incoming wall file waits in it");
		return;
	}
	const std::string state = "not found (" + cause + ")";
	r.line("network directory " + shown + ": " + state);
	r.problem("network directory " + shown, state,
	          "prints \"Could not find " + files.incoming.shown + "\" and exits 255");
}

// A run removes the incoming file it read, or renames its kept entries over
// it.
void check_removal(report& r, const file_path& incoming)
{
	std::string cause;
	if (may_remove(incoming.host, cause))
		return;
	r.problem("incoming wall file " + incoming.shown,
	          "it cannot be removed from its directory (" + cause + ")",
	          "leaves it as it was and exits 255");
}

void check_incoming(report& r, const node_files& files, bool hub, waiting& w)
{
	const std::string item = "incoming wall file " + files.incoming.shown;
	const std::string cannot_read = "prints \"Cannot read " + files.incoming.shown +
	                                "\" and exits 255";
	std::string cause;
	switch (scan_incoming(files, hub, w, cause)) {
	case incoming_look::absent:
		r.line(item + ": not there; nothing waits");
		check_network_directory(r, files);
		break;
	case incoming_look::not_a_file:
		r.line(item + ": there, but not a regular file; a run finds nothing to import");
		break;
	case incoming_look::unreadable:
		r.line(item + ": there, but it cannot be read (" + cause + ")");
		r.problem(item, "there, but it cannot be read (" + cause + ")", cannot_read);
		break;
	case incoming_look::read:
		r.line(item + ": a regular file, readable; " +
		       plural(w.entries, "entry waits", "entries wait") + ", " +
		       std::to_string(w.control) + " of them control entries");
		check_removal(r, files.incoming);
		break;
	case incoming_look::read_failed:
		r.line(item + ": a regular file, but reading it failed after " +
		       plural(w.entries, "entry", "entries") + " (" + cause + ")");
		r.problem(item, "reading it failed part-way (" + cause + ")", cannot_read);
		check_removal(r, files.incoming);
		break;
	}
	w.assumed = w.entries == 0;
}

// Gives where a run would go on in the incoming file `incoming` from the
// figures `f`: their `done`, or -1 when the bytes before it changed.
off_t going_on_at(const std::string& incoming, const progress_figures& f)
{
	text_reader in;
	if (in.open(incoming) != 0)
		return -1;
	std::string line;
	while (in.offset() < f.done && in.read_line(line) == line_read::line) {
	}
	return in.offset() == f.done && in.checksum() == f.checksum ? f.done : -1;
}

// The progress files in the wall directory: the one of the incoming file
// tells where a run goes on; the others are of other files. A wall
// directory in which none can be made is worth a warning: a kill may then
// store messages twice.
void check_progress(report& r, const node_files& files)
{
	file_identity incoming{};
	const bool there = lasting_identity_of(files.incoming.host, incoming) == path_look::found;
	const std::string wall_dir = directory_of(files.store.host);
	const std::string mine =
	    there ? progress_name(absolute_path_of(files.incoming.host), incoming) : "";
	const std::string old = there ? old_progress_name(incoming) : "";
	std::string cause;
	if (there && !may_create_in(wall_dir, cause) &&
	    presence_of(files.wall_dir + mine) == presence::absent)
		r.line("warning: " + file_path_of(files.wall_dir + mine).shown +
		       ": no progress file can be made (" + cause +
		       "): a kill during this run may store messages twice");
	for (const std::string& name : names_beginning(wall_dir, progress_prefix)) {
		const file_path p = file_path_of(files.wall_dir + name);
		const std::string item = "progress file " + p.shown;
		if (name != mine && name != old) {
			if (is_progress_name(name))
				r.line(item + ": of another incoming file; a run removes it once that file is gone");
			continue;
		}
		progress_record found;
		switch (read_progress(p.host, incoming, found, cause, name == old)) {
		case progress_look::absent:
			break;
		case progress_look::unreadable:
		{
			const std::string state = "there, but it cannot be read (" + cause + ")";
			std::string consequence = "prints \"Cannot read ";
			consequence += p.shown;
			consequence += "\" and exits 255, touching nothing";
			r.line(std::string(item).append(": ").append(state));
			r.problem(item, state, consequence);
			break;
		}
		case progress_look::damaged:
			r.line(item + ": damaged; a run imports the incoming file from its first byte");
			break;
		case progress_look::found: {
			const off_t at = found.whole_done ? -1 : going_on_at(files.incoming.host, found.now);
			r.line(at < 0 ? item + ": the incoming file changed since an earlier run stopped in it; "
			                       "a run imports it from its first byte"
			              : item + ": an earlier run stopped in the incoming file; a run goes on "
			                       "from byte " + std::to_string(at));
			break;
		}
		}
	}
}

// How a list reads through, for its line in the report.
enum class list_read { absent, readable, unreadable, read_failed };

struct list_look {
	list_read state = list_read::absent;
	int names = 0;
	std::string cause;
};

list_look look_at_list(const file_path& list)
{
	list_look look;
	text_reader in;
	switch (in.open_if_there(list.host)) {
	case text_reader::open_outcome::opened:
		break;
	case text_reader::open_outcome::absent:
		return look;
	case text_reader::open_outcome::unreadable:
	case text_reader::open_outcome::link:
		look.state = list_read::unreadable;
		look.cause = in.cause();
		return look;
	}
	std::string line;
	line_read r;
	while ((r = in.read_line(line)) == line_read::line)
		look.names++;
	look.state = r == line_read::failed ? list_read::read_failed : list_read::readable;
	look.cause = in.cause();
	return look;
}

std::string list_state(const list_look& look)
{
	switch (look.state) {
	case list_read::absent:
		return "not there";
	case list_read::readable:
		return "a regular file, readable; " + plural(look.names, "name", "names");
	case list_read::unreadable:
		return "there, but it cannot be read (" + look.cause + ")";
	case list_read::read_failed:
		return "a regular file, but reading it failed part-way (" + look.cause + ")";
	}
	return "";
}

// What a run that appends to a file, creating it when nothing stands there,
// would meet.
enum class append_look { writable, creatable, blocked };

// `flushes_new`: the run flushes the directory of a file it created, and so
// opens that directory for reading. After blocked, `state` says why.
append_look look_at_appending(const std::string& host, file_use use, bool flushes_new,
                              std::string& state)
{
	std::string cause;
	switch (look_at_opening(host, use, cause)) {
	case open_look::opens:
		return append_look::writable;
	case open_look::absent:
		break;
	case open_look::leads_nowhere:
	case open_look::refused:
		state = "there, but it cannot be written (" + cause + ")";
		return append_look::blocked;
	}
	const std::string dir = directory_of(host);
	if (!may_create_in(dir, cause)) {
		state = "not there, and it cannot be created there (" + cause + ")";
		return append_look::blocked;
	}
	if (flushes_new && !may_read_directory(dir, cause)) {
		state = "not there, and its directory cannot be read to flush it once created (" +
		        cause + ")";
		return append_look::blocked;
	}
	return append_look::creatable;
}

// What a run keeps when a cause stops `n` entries of a kind, or every wall
// message when none wait and one stands in for them.
std::string kept(const waiting& w, int n, const char* one, const char* many)
{
	return w.assumed ? std::string("keeps every wall message") : "keeps " + plural(n, one, many);
}

// The length of the store, in records, where it can be read.
std::string records_in(const std::string& host)
{
	const int fd = open_to_read(host);
	off_t length = 0;
	const bool measured = fd >= 0 && !file_length(fd, length).failed();
	close_fd(fd);
	if (!measured)
		return "";
	std::string held = "; " + plural(static_cast<int>(length / record_size), "record", "records");
	if (length % record_size != 0)
		held += ", and a partial record that the next run cuts off";
	return held;
}

void check_store(report& r, const file_path& store, const waiting& w)
{
	const std::string item = "wall store " + store.shown;
	std::string state;
	switch (look_at_appending(store.host, file_use::append, true, state)) {
	case append_look::writable:
		r.line(item + ": a regular file, writable" + records_in(store.host));
		return;
	case append_look::creatable:
		r.line(item + ": not there; the first message stored creates it");
		return;
	case append_look::blocked:
		break;
	}
	r.line(item + ": " + state);
	if (w.messages > 0)
		r.problem(item, state, kept(w, w.messages, "wall message", "wall messages"));
}

// A listing is written beside the old list's target and renamed over it,
// while the old list is held open for reading. Gives "" when that can be
// done, else why not.
std::string why_not_replaced(const file_path& list)
{
	std::string cause;
	switch (look_at_opening(list.host, file_use::read, cause)) {
	case open_look::opens:
	case open_look::absent:
	case open_look::leads_nowhere:
		break;
	case open_look::refused:
		return "there, but it cannot be read (" + cause + ")";
	}
	if (may_create_in(directory_of(link_target_of(list.host)), cause))
		return "";
	return "a new list cannot be created beside it (" + cause + ")";
}

void check_node_list(report& r, const file_path& list, const waiting& w)
{
	const std::string item = "node list " + list.shown;
	const list_look look = look_at_list(list);
	std::string add_state;
	const append_look append = look_at_appending(list.host, file_use::read_append, false, add_state);
	std::string line = item + ": " + list_state(look);
	switch (append) {
	case append_look::writable:
		line += "; an ADD appends to it";
		break;
	case append_look::creatable:
		line += "; every node counts as not added, and an ADD creates it";
		break;
	case append_look::blocked:
		line += "; an ADD cannot append to it";
		break;
	}
	r.line(line);
	if (w.additions > 0 && append == append_look::blocked)
		r.problem(item, add_state, "keeps " + plural(w.additions, "ADD entry", "ADD entries"));
	const std::string listing_state = w.listings > 0 ? why_not_replaced(list) : "";
	if (!listing_state.empty())
		r.problem(item, listing_state,
		          "keeps " + plural(w.listings, "node listing", "node listings"));
}

void check_bad_list(report& r, const file_path& list, waiting& w)
{
	const std::string item = "bad list " + list.shown;
	const list_look look = look_at_list(list);
	const bool readable = look.state == list_read::readable || look.state == list_read::absent;
	r.line(item + ": " + list_state(look) +
	       (look.state == list_read::absent ? "; no node is refused" : ""));
	if (w.assumed && readable)
		w.messages = 1;
	if (w.assumed && !readable) {
		w.kept_by_bad_list = 1;
		w.bad_list_cause = look.cause;
	}
	if (w.kept_by_bad_list > 0)
		r.problem(item, "there, but it cannot be read (" + w.bad_list_cause + ")",
		          kept(w, w.kept_by_bad_list, "entry", "entries"));
}

void check_hub_file(report& r, const file_path& hub_file, bool hub, const waiting& w)
{
	const std::string item = "hub file " + hub_file.shown;
	if (hub) {
		r.line(item + ": not used; this node is the hub, and it ignores node listings");
		return;
	}
	text_reader in;
	std::string named;
	switch (in.open_if_there(hub_file.host)) {
	case text_reader::open_outcome::absent:
		r.line(item + ": not there; node listings are taken from any node not in the bad list "
		              "(setting it is recommended)");
		return;
	case text_reader::open_outcome::opened:
		if (in.read_line(named) != line_read::failed) {
			r.line(named.empty()
			           ? item + ": names no hub; every node listing is refused"
			           : item + ": names the hub " + printable(named) +
			                 "; node listings are taken from it alone");
			return;
		}
		break;
	case text_reader::open_outcome::unreadable:
	case text_reader::open_outcome::link:
		break;
	}
	r.line(item + ": there, but it cannot be read (" + in.cause() +
	       "); node listings wait until it can be");
	if (w.kept_by_hub_file > 0)
		r.problem(item, "there, but it cannot be read (" + w.hub_file_cause + ")",
		          "keeps " + plural(w.kept_by_hub_file, "node listing", "node listings"));
}

void check_program(report& r, const waiting& w)
{
	const std::string found = find_program("bullet.exe");
	if (!found.empty()) {
		r.line("bullet.exe: found at " + printable(found));
		return;
	}
	const std::string state = "not found in the current directory or along PATH";
	r.line("bullet.exe: " + state + "; a new node would not be sent the node listing");
	if (w.program_starts > 0)
		r.problem("bullet.exe", state,
		          "cannot start it for " + plural(w.program_starts, "new node", "new nodes") +
		              " and exits 255");
}

} // namespace

int check_node(bool hub, std::ostream& out)
{
	report r{out, {}};
	r.line(std::string("Checking the node in the current directory, as ") +
	       (hub ? "the hub" : "an ordinary node") + "; nothing is changed");
	std::string net_dir = ".\\";
	std::string wall_dir = ".\\";
	bool bad = false;
	check_directory_file(r, net_directory_file, "network", net_dir, bad);
	check_directory_file(r, wall_directory_file, "wall", wall_dir, bad);
	waiting w;
	if (!bad) {
		const node_files files = node_files_in(net_dir, wall_dir);
		check_incoming(r, files, hub, w);
		check_progress(r, files);
		// The bad list first: when nothing waits, it decides whether the
		// message that stands in would reach the store.
		check_bad_list(r, files.bad_list, w);
		check_store(r, files.store, w);
		check_node_list(r, files.node_list, w);
		check_hub_file(r, files.hub_file, hub, w);
		if (hub)
			check_program(r, w);
	}
	for (const std::string& p : r.problems)
		r.line("problem: " + p);
	if (r.problems.empty()) {
		r.line(w.assumed ? "Nothing waits; a run would import a wall message from a listed node."
		                 : "A run now would import everything that waits.");
		return 0;
	}
	r.line("A run now would exit 255 or keep entries: " +
	       plural(static_cast<int>(r.problems.size()), "problem", "problems") + ".");
	return 255;
}
