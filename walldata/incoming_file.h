// The incoming wall file from its open to its end: the run lock, the entries
// read one by one, the entries kept for the next run, and the end, where the
// file is removed or the kept entries take its place.
//
// Deliverers share the file while a run reads it: they append under its lock
// or rename a new file in. Bytes that arrive during the run are never lost:
// each look at the file's length keeps what grew since the last look, and
// the last look comes after every flush, right before the file changes.
#pragma once

#include "platform/disk.h"
#include "platform/text_file.h"
#include "walldata/entry_form.h"
#include "walldata/kept_entries.h"

#include <string>
#include <sys/types.h>

// How opening a path as an incoming file ended.
enum class incoming_open {
	opened,     // open for reading
	absent,     // nothing stands at the path
	not_a_file, // a directory, a FIFO or a device: there is nothing to import
	unreadable, // a file is there that cannot be read (or a symbolic link,
	            // which is not followed): the reader's cause() says why
};

// Opens `host` for reading as an incoming file, in `in`. A symbolic link is
// refused: whoever can write the network directory could make one lead a
// run to import, and remove, any file.
incoming_open open_incoming(text_reader& in, const std::string& host);

// How the bytes before `done` of a file read from where `in` stands compare
// with what an earlier run noted of them.
enum class bytes_before {
	same,        // they end at `done` with the checksum `checksum`: the
	             // reader stands at `done`
	changed,     // they do not
	read_failed, // the reader's cause() says why
};

// Reads `in` on to `done`, for a run that goes on where an earlier one
// stopped and for a check that says where it would.
bytes_before read_on_to(text_reader& in, off_t done, std::uint64_t checksum);

// How incoming_file::open ended.
enum class run_lock {
	held,       // the file is open and this run holds its lock
	absent,     // nothing stands at the path
	not_a_file, // nothing to import there
	unreadable, // cause() says why
	busy,       // another run holds the file, or keeps putting new files at
	            // the path
};

// How the kept entries (or late bytes) were put at the incoming file's path.
enum class kept_placed {
	in_place,       // they stand there (unflushed() tells whether the
	                // directory could not be flushed after it)
	incoming_stays, // they could not: the kept file is gone, and the file
	                // that was read is as it was read, or gone (cause())
	left_beside,    // they could not: they stay beside it, or in the wall
	                // directory, in left_path(), for the next run to import
	                // first (cause())
	not_left,       // they stand in no file: they could be neither placed nor
	                // left anywhere, and the file that was read is gone
	                // (cause())
};

// Gives the name under which a run takes the incoming file `host` out of its
// path before removing it: "<host>.wall_importer-done". A file found there
// is one whose removal a run began; the next run finishes it.
std::string taken_out_name(const std::string& host);

// How taking the incoming file out of its path, or removing it, ended.
enum class incoming_removal {
	removed,      // taken out (or gone); unflushed() tells whether its
	              // directory could not be flushed after it
	another_file, // the path named a file delivered during the run, which
	              // waits for the next run (back at the path, or beside it as
	              // a left-over kept file); nothing was removed
	failed,       // it could not be taken out or removed: cause() says why
};

class incoming_file {
public:
	incoming_file() : entries_(in_) {}
	incoming_file(const incoming_file&) = delete;
	incoming_file& operator=(const incoming_file&) = delete;

	// Opens `host` and takes the run lock on it: one run at a time imports a
	// file. The path may have been given a new file by a run that ended
	// meanwhile; that one is taken, and when it is still another after
	// three opens, a run is busy replacing it.
	run_lock open(const std::string& host);

	// The entries, read in order from the start of the file (or from where
	// go_on_from put the reader).
	entry_reader& entries() { return entries_; }

	// How gather_senders ended.
	enum class senders_look {
		gathered,     // `into` holds the node of every entry's header
		not_gathered, // there were too many, or a read failed part-way
		read_failed,  // the reader could not go back to the start: cause()
	};

	// Right after open: gathers the senders of the whole file into `into`
	// (::gather_senders), then puts the reader back at the start.
	senders_look gather_senders(sender_names& into);

	// Gives which file was opened (its device and inode).
	const file_identity& identity() const { return identity_; }

	// Gives the checksum of the bytes before the reader (text_reader).
	std::uint64_t checksum() const { return in_.checksum(); }

	// Reads the entries from `offset` on, as go_on_from does (`checksum`:
	// that of the bytes before it). Gives false, with cause(), when the file
	// cannot be read there.
	bool read_from(off_t offset, std::uint64_t checksum);

	// How go_on_from ended.
	enum class going_on {
		from_there,  // the reader stands at `done`
		from_start,  // the bytes before `done` changed: the reader is back at
		             // the start
		read_failed, // cause() says why
	};

	// Puts the reader at `done`, behind the entries an earlier run finished,
	// when the bytes before it still have the checksum `checksum`.
	going_on go_on_from(off_t done, std::uint64_t checksum);

	// Keeps bytes `from` to `to` (an entry) for the next run. Gives false
	// once the kept file has failed: entries done after this one would then
	// be done again if it cannot take the incoming file's place.
	bool keep(off_t from, off_t to);

	// Notes that the entry at `start` was cut off by the end of the text:
	// when the file grows during the run, it is kept with what grew behind
	// it.
	void note_cut_off_at(off_t start);

	// Notes that everything from `start` on is left unread (a stop or a read
	// error).
	void leave_unread_from(off_t start);

	// Notes that the pass over the entries came to the end of the text.
	void note_read_to_end() { read_to_end_ = true; }

	// Keeps whatever waits for the next run up to the file's present length:
	// the unread rest, and whatever grew into the file while it was read.
	// Each look goes on where the last one ended.
	void look_for_more();

	// Gives how many entries are kept.
	int kept_count() const { return kept_.count(); }

	// Gives true when the file that was read is still at its path, at least
	// as long as it was read: only then can what a run stored from it come
	// again from it.
	bool still_there_as_read() const;

	// The incoming file stays as it was read: the kept file goes.
	void leave_as_read() { kept_.file().abandon(); }

	// Puts the kept entries in the place of the file that was read. Where
	// another program's file stands there, they are appended to it under
	// its lock, waited for up to `wait_ms` milliseconds; so for place_late.
	kept_placed place_kept(int wait_ms);

	// Takes the file that was read out of its path in one step, to its
	// taken_out_name, and flushes the directory: a file delivered in its
	// place meanwhile is never removed unread. A file that is not the one
	// read is put back without replacing anything, or, when another stands
	// at the path by then, left beside it as a left-over kept file.
	incoming_removal take_out();

	// Removes the file taken out and flushes its directory.
	incoming_removal remove();

	// The look after the file was removed or replaced: bytes that a program
	// appended without the file's lock in between wait for the next run.
	// Gives how many entries they hold (0: none), to be placed with
	// place_late.
	int keep_late_bytes();
	kept_placed place_late(int wait_ms);

	// Gives, in words for the operator, why the last open, placing or
	// removal failed; and why a directory could not be flushed after a file
	// was put in place or removed there ("" when it could).
	const std::string& cause() const { return cause_; }
	const std::string& unflushed() const { return unflushed_; }

	// After left_beside: the host path of the file left beside, and whether
	// it stands in the wall directory (the fallback) rather than beside the
	// incoming file.
	const std::string& left_path() const { return left_; }
	bool left_in_wall_directory() const { return left_in_wall_; }

	// Where kept entries go when no file can be written beside the incoming
	// file: a left-over kept file beside `target`, in the wall directory,
	// named for this incoming file's path.
	void set_fallback(const std::string& target);

private:
	void look_for_more(kept_entries& into);
	kept_placed place(kept_entries& kept, bool replacing, int wait_ms);
	kept_placed cannot_place(kept_entries& kept, const std::string& cause);

	std::string host_;
	// Where the file stands once taken out ("" until then).
	std::string taken_out_;
	file_identity identity_{};
	text_reader in_;
	entry_reader entries_;
	kept_entries kept_;
	kept_entries late_;
	bool read_to_end_ = false;
	// Where the unread rest starts after a read error or a stop, and where an
	// entry that the end of the text cut off starts (-1: none).
	off_t unread_from_ = -1;
	off_t cut_off_from_ = -1;
	std::string cause_;
	std::string unflushed_;
	std::string left_;
	bool left_in_wall_ = false;
};
