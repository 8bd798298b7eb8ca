#include "run/node_check.h"

#include "platform/console.h"
#include "platform/disk.h"
#include "platform/file_lock.h"
#include "platform/program_start.h"
#include "platform/text_file.h"
#include "walldata/earlier_runs.h"
#include "walldata/entry_form.h"
#include "walldata/incoming_file.h"
#include "walldata/node_files.h"
#include "walldata/node_list.h"
#include "walldata/progress_file.h"
#include "walldata/wall_store.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string plural(int n, const char* one, const char* many)
{
	return std::to_string(n) + " " + (n == 1 ? one : many);
}

struct report {
	explicit report(std::ostream& to) : out(to) {}

	std::ostream& out;
	std::vector<std::string> problems;
	// A run is importing one of the files now: a run started now stops
	// there, and the report ends with it.
	bool run_in_progress = false;
	// Another program holds the lock of a file that a run imports (a run
	// not yet as far as its progress file, or a deliverer appending): a run
	// started now stops there too, and so does the report.
	bool file_locked = false;
	bool stops_at_a_file() const { return run_in_progress || file_locked; }
	// This user cannot search the wall directory: a run that opens a file
	// to import stops there, before it reads an entry or touches a file.
	bool wall_unsearchable = false;
	std::string unsearchable_cause;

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
	int files = 0;   // files that a run opens to import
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

incoming_look scan_incoming(const node_files& files, const std::string& host, bool hub, waiting& w,
                            std::string& cause)
{
	text_reader in;
	switch (open_incoming(in, host)) {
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
	const mailbox_look look = look_at_mailbox(files, files.incoming);
	if (look.state == mailbox_state::empty) {
		r.line("network directory " + network_directory_of(files).shown +
		       ": a directory; no incoming wall file waits in it");
		return;
	}
	const std::string item =
	    (look.state == mailbox_state::no_network ? "network directory " : "incoming directory ") +
	    look.missing.shown;
	const std::string state = "not found (" + look.cause + ")";
	r.line(item + ": " + state);
	r.problem(item, state, "prints \"Could not find " + files.incoming.shown + "\" and exits 255");
}

// A file that a run imports: the incoming file, or one it imports first.
struct imported_file {
	file_path path;
	std::string named_for; // the incoming path whose file it is
	std::string kind;      // "incoming wall file", "taken-out wall file" or
	                       // "left-over kept file"
	std::string it;        // how its progress file's line names it
	bool first;            // imported before the incoming file
};

// A run removes the file it read, or renames its kept entries over it.
void check_removal(report& r, const std::string& item, const file_path& file)
{
	std::string cause;
	if (may_remove(file.host, cause))
		return;
	r.problem(item, "it cannot be removed from its directory (" + cause + ")",
	          "leaves it as it was and exits 255");
}

// Reads the entries of `f` as a run reads them and weighs them into `w`.
// Gives false when nothing stands there (the incoming file's line says so).
bool check_entries(report& r, const node_files& files, const imported_file& f, bool hub,
                   waiting& w)
{
	const std::string item = f.kind + " " + f.path.shown;
	const std::string cannot_read = "prints \"Cannot read " + f.path.shown + "\" and exits 255";
	const int entries_before = w.entries;
	const int control_before = w.control;
	std::string cause;
	const incoming_look look = scan_incoming(files, f.path.host, hub, w, cause);
	const int entries = w.entries - entries_before;
	switch (look) {
	case incoming_look::absent:
		if (!f.first)
			r.line(item + ": not there; nothing waits");
		return false;
	case incoming_look::not_a_file:
		r.line(item + ": there, but not a regular file; a run finds nothing to import");
		break;
	case incoming_look::unreadable:
		r.line(item + ": there, but it cannot be read (" + cause + ")");
		r.problem(item, "there, but it cannot be read (" + cause + ")", cannot_read);
		break;
	case incoming_look::read:
		w.files++;
		r.line(item + ": a regular file, readable; " +
		       plural(entries, "entry waits", "entries wait") + ", " +
		       std::to_string(w.control - control_before) + " of them control entries" +
		       (f.first ? "; a run imports it before the incoming wall file" : ""));
		if (!r.wall_unsearchable)
			check_removal(r, item, f.path);
		break;
	case incoming_look::read_failed:
		w.files++;
		r.line(item + ": a regular file, but reading it failed after " +
		       plural(entries, "entry", "entries") + " (" + cause + ")");
		if (r.wall_unsearchable)
			break;
		r.problem(item, "reading it failed part-way (" + cause + ")", cannot_read);
		check_removal(r, item, f.path);
		break;
	}
	return true;
}

// Gives where a run would go on in the file `host` from the figures `f`:
// their `done`, or -1 when the bytes before it changed.
off_t going_on_at(const std::string& host, const progress_figures& f)
{
	text_reader in;
	if (open_incoming(in, host) != incoming_open::opened)
		return -1;
	return read_on_to(in, f.done, f.checksum) == bytes_before::same ? f.done : -1;
}

// The progress file of a file that a run imports, as a run finds it.
struct progress_lookup {
	std::string name; // its name in the wall directory
	file_path path;   // where it was found, or where a run would make it
	progress_look look = progress_look::absent;
	progress_record found;
	std::string cause;
};

// Looks up the progress file of `f`, which is the file `id`, as a run looks
// it up: under its name, or, when nothing is there, under the name earlier
// versions gave it. Puts both names in `looked_up`.
progress_lookup look_up_progress(const node_files& files, const imported_file& f,
                                 const file_identity& id, std::vector<std::string>& looked_up)
{
	const std::string name = progress_name(absolute_path_of(f.named_for), id);
	const std::string old = old_progress_name(id);
	looked_up.push_back(name);
	looked_up.push_back(old);
	progress_lookup p;
	p.name = name;
	p.path = file_path_of(files.wall_dir + name);
	p.look = read_progress(p.path.host, id, p.found, p.cause);
	if (p.look == progress_look::absent) {
		const file_path o = file_path_of(files.wall_dir + old);
		if (read_progress(o.host, id, p.found, p.cause, true) == progress_look::found) {
			p.look = progress_look::found;
			p.path = o;
		}
	}
	return p;
}

// What the progress file `p` of `f` tells a run: where it goes on. A
// progress file that can be neither made nor written is worth a warning: a
// kill may then store messages twice.
void check_progress_of(report& r, const node_files& files, const imported_file& f,
                       const progress_lookup& p)
{
	// A run makes the progress file, or opens the one there to write it.
	const file_path mine = file_path_of(files.wall_dir + p.name);
	std::string cause;
	const bool cannot_begin =
	    presence_of(mine.host) == presence::absent
	        ? !may_create_in(directory_of(files.store.host), cause)
	        : p.look != progress_look::unreadable &&
	              look_at_opening(mine.host, file_use::read_write, cause) == open_look::refused;
	if (cannot_begin)
		r.line("warning: " + mine.shown +
		       ": no progress file can be made (" + cause +
		       "): a kill during this run may store messages twice");
	const std::string item = "progress file " + p.path.shown;
	switch (p.look) {
	case progress_look::absent:
		break;
	case progress_look::unreadable: {
		const std::string state = "there, but it cannot be read (" + p.cause + ")";
		std::string consequence = "prints \"Cannot read ";
		consequence += p.path.shown;
		consequence += "\" and exits 255, touching nothing";
		r.line(std::string(item).append(": ").append(state));
		r.problem(item, state, consequence);
		break;
	}
	case progress_look::damaged:
		r.line(item + ": damaged; a run imports " + f.it + " from its first byte");
		break;
	case progress_look::found: {
		// The run's own choice of figures, with the store and the list as a
		// run starting now finds them.
		const progress_figures& figures =
		    figures_to_trust(p.found, identity_or_none(files.store.host),
		                     identity_or_none(files.node_list.host), files.store);
		const off_t at = p.found.whole_done ? -1 : going_on_at(f.path.host, figures);
		r.line(at < 0 ? item + ": " + f.it + " changed since an earlier run stopped in it; "
		                       "a run imports it from its first byte"
		              : item + ": an earlier run stopped in " + f.it + "; a run goes on "
		                       "from byte " + std::to_string(at));
		break;
	}
	}
}

// Gives true when the file `host` is one that a run opens to import, and
// another process holds an flock on it.
bool held_by_another(const std::string& host)
{
	text_reader in;
	return open_incoming(in, host) == incoming_open::opened &&
	       flock_held_on(host).look == flock_look::held;
}

// A file that a run imports: what waits in it, and where a run goes on in it.
// Gives false when nothing stands there.
bool check_imported(report& r, const node_files& files, const imported_file& f, bool hub,
                    waiting& w, std::vector<std::string>& looked_up)
{
	file_identity id{};
	const bool there = lasting_identity_of(f.path.host, id) == path_look::found;
	// In a wall directory that cannot be searched, a run looks for no
	// progress file: it stops as soon as the file is open.
	const bool progress_looked_for = there && !r.wall_unsearchable;
	const progress_lookup p =
	    progress_looked_for ? look_up_progress(files, f, id, looked_up) : progress_lookup{};
	// Only a run locks a progress file, and only while it imports the file
	// the progress file is of; a run started now finds that file locked.
	if (p.look != progress_look::absent &&
	    flock_held_on(file_path_of(files.wall_dir + p.name).host).look == flock_look::held) {
		r.line("A run is importing " + f.path.shown + " now");
		r.run_in_progress = true;
		return true;
	}
	// A run opens the file and tries its lock before anything else; a
	// lock held by another program, seen without taking one, makes it
	// leave the file alone.
	if (held_by_another(f.path.host)) {
		r.line(f.kind + " " + f.path.shown +
		       ": locked by another run or a delivering program; a run now prints \"Another "
		       "run is importing " + f.path.shown + "\" and leaves it for a later run");
		r.file_locked = true;
		return true;
	}
	// A file imported under another name than its own (the file of a
	// removal that a run began) whose progress file says it was done whole:
	// a run only removes it.
	if (f.named_for != f.path.host && p.look == progress_look::found &&
	    p.found.whole_done) {
		r.line(f.kind + " " + f.path.shown + ": every entry in it is done, as its progress file " +
		       p.path.shown + " says; a run removes both");
		return true;
	}
	if (!check_entries(r, files, f, hub, w))
		return false;
	if (progress_looked_for)
		check_progress_of(r, files, f, p);
	return true;
}

// The files that a run imports, in its order: those that earlier runs left,
// then the incoming file; and the progress files of other files.
void check_incoming(report& r, const node_files& files, bool hub, waiting& w)
{
	std::vector<std::string> looked_up;
	for (const earlier_file& e : files_before_incoming(files)) {
		check_imported(r, files,
		               {e.path, e.named_for,
		                e.taken_out ? "taken-out wall file" : "left-over kept file",
		                e.taken_out ? "the taken-out file" : "the kept file", true},
		               hub, w, looked_up);
		if (r.stops_at_a_file())
			return;
	}
	const imported_file incoming{files.incoming, files.incoming.host, "incoming wall file",
	                             "the incoming file", false};
	if (!check_imported(r, files, incoming, hub, w, looked_up))
		check_network_directory(r, files);
	if (r.stops_at_a_file())
		return;
	w.assumed = w.entries == 0;
	if (r.wall_unsearchable)
		return;
	for (const std::string& name :
	     names_beginning(directory_of(files.store.host), progress_prefix)) {
		if (is_progress_name(name) &&
		    std::find(looked_up.begin(), looked_up.end(), name) == looked_up.end())
			r.line("progress file " + file_path_of(files.wall_dir + name).shown +
			       ": of another incoming file; a run removes it once that file is gone");
	}
}

// How a list reads through, for its line in the report.
enum class list_read { absent, readable, unreadable, read_failed };

struct list_look {
	list_read state = list_read::absent;
	int names = 0;
	std::string cause;
	// Names that match no node's name as a header gives it, counted so that
	// a list full of them still gives one warning of each kind.
	bool byte_order_mark = false;
	int trailing_blank = 0;
	int too_long = 0;
};

// The bytes that an editor may put before a file's text to mark it UTF-8;
// a run reads them as part of the first name.
constexpr std::string_view utf8_byte_order_mark = "\xef\xbb\xbf";

void weigh_name(std::string_view name, list_look& look)
{
	if (look.names == 0 && name.starts_with(utf8_byte_order_mark)) {
		look.byte_order_mark = true;
		name.remove_prefix(utf8_byte_order_mark.size());
	}
	if (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
		look.trailing_blank++;
	if (name.size() > max_node_name)
		look.too_long++;
}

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
	while ((r = in.read_line(line)) == line_read::line) {
		weigh_name(line, look);
		look.names++;
	}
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

// Warns of the names in the list `item` that no header's node name equals:
// byte for byte, as a run compares them.
void warn_of_names(report& r, const std::string& item, const list_look& look)
{
	if (look.byte_order_mark)
		r.line("warning: " + item + ": it begins with a UTF-8 byte-order mark, which a run "
		       "takes as part of the first name, so that name matches no node");
	const auto they = [](int n, const char* one, const char* many) { return n == 1 ? one : many; };
	if (look.trailing_blank > 0)
		r.line("warning: " + item + ": " +
		       plural(look.trailing_blank, "name ends", "names end") +
		       " in a space or tab, which a run takes as part of the name, so " +
		       they(look.trailing_blank, "it matches", "they match") +
		       " no node whose header lacks it");
	if (look.too_long > 0)
		r.line("warning: " + item + ": " + plural(look.too_long, "name is", "names are") +
		       " longer than nine characters, the most a header's node name holds, so " +
		       they(look.too_long, "it matches", "they match") + " no node");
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

// What the end of the store shows, as a run looks at it before it appends:
// how many records it holds, and whether they keep the record's form.
struct store_end {
	store_form form = store_form::kept;
	bool measured = false;
	off_t length = 0;
	std::string cause; // after broken and unreadable
};

store_end look_at_end_of(const std::string& host)
{
	store_end end;
	const int fd = open_to_read(host);
	end.measured = fd >= 0 && !file_length(fd, end.length).failed();
	if (end.measured)
		end.form = look_at_store_end(fd, end.length, end.cause);
	close_fd(fd);
	return end;
}

void check_store(report& r, const file_path& store, const waiting& w)
{
	const std::string item = "wall store " + store.shown;
	std::string state;
	switch (look_at_appending(store.host, file_use::read_append, true, state)) {
	case append_look::writable:
		break;
	case append_look::creatable:
		r.line(item + ": not there; the first message stored creates it");
		return;
	case append_look::blocked:
		r.line(item + ": " + state);
		if (w.messages > 0)
			r.problem(item, state, kept(w, w.messages, "wall message", "wall messages"));
		return;
	}
	const store_end end = look_at_end_of(store.host);
	switch (end.form) {
	case store_form::kept: {
		std::string line = item + ": a regular file, writable";
		if (end.measured)
			line += "; " + plural(static_cast<int>(end.length / record_size), "record", "records");
		if (end.length % record_size != 0)
			line += ", and a partial record that the next run cuts off";
		r.line(line);
		return;
	}
	case store_form::broken:
		// A run leaves such a file as it was, whatever its name says.
		r.line(item + ": a regular file, but " + end.cause +
		       ": its last record or the bytes behind it break the record's form; a run never "
		       "cuts or writes it");
		state = end.cause;
		break;
	case store_form::unreadable:
		state = "there, but it cannot be read (" + end.cause + ")";
		r.line(item + ": " + state);
		break;
	}
	if (w.messages > 0)
		r.problem(item, state,
		          "prints \"Cannot open " + store.shown + " file\" and " +
		              kept(w, w.messages, "wall message", "wall messages"));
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
	warn_of_names(r, item, look);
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
	warn_of_names(r, item, look);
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
	const first_line named = read_first_line(hub_file.host);
	switch (named.result) {
	case first_line_result::absent:
		r.line(item + ": not there; node listings are taken from any node not in the bad list "
		              "(setting it is recommended)");
		return;
	case first_line_result::read:
	case first_line_result::no_line:
		r.line(named.line.empty()
		           ? item + ": names no hub; every node listing is refused"
		           : item + ": names the hub " + printable(named.line) +
		                 "; node listings are taken from it alone");
		return;
	case first_line_result::unreadable:
		break;
	}
	r.line(item + ": there, but it cannot be read (" + named.cause +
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

// A wall directory in which none of the node's files stands is most likely
// not the node's: a run there starts a new store and lists of its own.
void check_node_files_are_there(report& r, const node_files& files)
{
	for (const file_path* f : {&files.store, &files.node_list, &files.bad_list, &files.hub_file})
		if (presence_of(f->host) == presence::present)
			return;
	r.line("warning: wall directory " + wall_directory_of(files).shown +
	       ": it holds none of the node's files (int-wall.dat, wall.lst, wall.bad, wall.hub), as "
	       "when int-wall.pth names the wrong directory");
}

// A run opens no file of the node in a wall directory that this user cannot
// search: it stops at the first file it imports, before the first entry.
void check_wall_directory(report& r, const node_files& files, const waiting& w)
{
	const std::string item = "wall directory " + wall_directory_of(files).shown;
	const std::string state =
	    "it cannot be searched by this user (" + r.unsearchable_cause + ")";
	r.line(item + ": " + state + "; no file of the node in it can be opened");
	if (w.files > 0 || w.assumed)
		r.problem(item, state,
		          "prints \"Cannot open " + files.store.shown +
		              " file\" and exits 255, touching nothing");
}

} // namespace

// A run started with words other than "hub" keeps the node listings it
// would take: they replace no node list.
void check_words(report& r, const std::string& words, waiting& w)
{
	if (w.listings > 0)
		r.problem("command line '" + words + "'", "not 'hub'",
		          "keeps " + plural(w.listings, "node listing", "node listings"));
	w.listings = 0;
}

int check_node(bool hub, const std::string& not_hub_words, std::ostream& out)
{
	report r(out);
	r.line(std::string("Checking the node in the current directory, as ") +
	       (hub ? "the hub" : "an ordinary node") + "; nothing is changed");
	if (!not_hub_words.empty())
		r.line("command line '" + not_hub_words +
		       "': not 'hub'; a run is an ordinary node that keeps node listings instead of "
		       "taking them");
	std::string net_dir = ".\\";
	std::string wall_dir = ".\\";
	bool bad = false;
	check_directory_file(r, net_directory_file, "network", net_dir, bad);
	check_directory_file(r, wall_directory_file, "wall", wall_dir, bad);
	waiting w;
	if (!bad) {
		const node_files files = node_files_in(net_dir, wall_dir);
		check_node_files_are_there(r, files);
		r.wall_unsearchable = !may_search(directory_of(files.store.host), r.unsearchable_cause);
		check_incoming(r, files, hub, w);
		if (!r.stops_at_a_file() && r.wall_unsearchable) {
			check_wall_directory(r, files, w);
		} else if (!r.stops_at_a_file()) {
			// The bad list first: when nothing waits, it decides whether
			// the message that stands in would reach the store.
			check_bad_list(r, files.bad_list, w);
			if (!not_hub_words.empty())
				check_words(r, not_hub_words, w);
			check_store(r, files.store, w);
			check_node_list(r, files.node_list, w);
			check_hub_file(r, files.hub_file, hub, w);
			if (hub)
				check_program(r, w);
		}
	}
	for (const std::string& p : r.problems)
		r.line("problem: " + p);
	// A run started now stops at the file that the other run imports: the
	// other run's lines tell what becomes of it.
	if (r.problems.empty() && r.run_in_progress)
		return 0;
	// A busy file is no failure: the run exits 0, and a later run imports it.
	if (r.problems.empty() && r.file_locked) {
		r.line("A run now would stop at the locked file; a later run imports what waits in it.");
		return 0;
	}
	if (r.problems.empty()) {
		r.line(w.assumed ? "Nothing waits; a run would import a wall message from a listed node."
		                 : "A run now would import everything that waits.");
		return 0;
	}
	r.line("A run now would exit 255 or keep entries: " +
	       plural(static_cast<int>(r.problems.size()), "problem", "problems") + ".");
	return 255;
}
