// The progress file: how far a run has come with an incoming file, so that
// the next run goes on behind the entries it finished instead of doing them
// again, whatever stopped it (a kill, a power cut, a file it could not
// remove).
//
// Calling sequence, for one incoming file:
//
//   read_progress(host, incoming, found, cause)   what an earlier run left
//   p.begin(host, start)                          made, locked and flushed
//   p.note(figures)                               the figures to write next,
//                                                 in memory only
//   p.write() when p.write_is_due(now)            into the slot not flushed
//                                                 last, every 100 ms at least
//                                                 and before the store goes
//   p.flush()                                     once what the figures count
//                                                 is on disk
//   p.mark_whole_done()                           before the incoming file goes
//   p.remove() or p.close()
//
// It lives in the wall directory, named for the incoming file's absolute
// path and inode: "wall.dat.wall_importer-progress.<hash>.<inode>", the hash
// 16 hexadecimal digits of the path, so that two nodes sharing a wall
// directory never share one, and no device number, which a remount may
// change. It is 4096 bytes: two slots of 2048, each whole with its own
// checksum. Between two flushes every write goes to the slot that was not
// flushed last, so that a write torn by a power cut always leaves the other
// slot true. A slot holds, as little-endian 64-bit numbers:
//
//   0    "WALLPRG2"           8    sequence (the higher whole slot is read)
//   16   state: 0 working, 1 the whole file is done
//   24   incoming inode       32   incoming birth time (ns, 0: not known)
//   40   the figures now      368  the figures at the last flush
//   696  length of the incoming file's absolute path, then the path
//   2040 checksum: FNV-1a over the 255 words before it
//
// and the figures (328 bytes each):
//
//   0   done: every entry before this offset is finished
//   8   FNV-1a checksum of the incoming file's bytes before `done`
//   16  store inode, birth, length after its last record (0, 0, 0: none)
//   40  node list inode, birth, length (0, 0, 0: none)
//   64  number of kept entries before `done` (up to 16)
//   72  their spans, from and to, 16 bytes each
//
// Files of the form earlier versions wrote ("...progress.<device>.<inode>",
// "WALLPRG1", 1024-byte slots with device and inode) are read once, for the
// incoming file they name, and removed when the new one stands.
#pragma once

#include "platform/disk.h"
#include "platform/text_file.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// How many kept entries the figures can hold; behind more, `done` stays.
inline constexpr int progress_kept_limit = 16;

struct kept_span {
	off_t from = 0;
	off_t to = 0;
};

struct progress_figures {
	off_t done = 0;
	std::uint64_t checksum = checksum_start;
	file_identity store{}; // inode, birth and length are kept; inode 0: none
	file_identity list{};
	int kept_count = 0;
	kept_span kept[progress_kept_limit]{};
};

struct progress_record {
	std::uint64_t sequence = 0;
	// Which slot read_progress found it in (-1: none); not in the file.
	int slot = -1;
	bool whole_done = false;
	file_identity incoming{}; // inode and birth
	std::string path;         // the incoming file's absolute path
	progress_figures now;
	progress_figures flushed;
};

// The beginning of every progress file's name.
inline constexpr std::string_view progress_prefix = "wall.dat.wall_importer-progress.";

// Gives the name of the progress file of the incoming file whose absolute
// path is `absolute` and whose identity is `incoming`.
std::string progress_name(const std::string& absolute, const file_identity& incoming);

// Gives the 16 hexadecimal digits of the 64-bit FNV-1a hash of `absolute`,
// by which the files of one incoming file are named in the wall directory.
std::string incoming_path_hash(const std::string& absolute);

// Gives the name an earlier version gave it, by device and inode.
std::string old_progress_name(const file_identity& incoming);

// Gives true when `name` is of the exact form progress_name gives.
bool is_progress_name(std::string_view name);

// How read_progress ended.
enum class progress_look {
	absent,     // there is no progress file
	found,      // `record` holds the newest whole slot
	damaged,    // it holds no whole slot of this incoming file
	unreadable, // it is there but cannot be read, or is not a file of the
	            // run's own (a link, a file with other names): `cause` says
};

// Reads the progress file `host` of the incoming file `incoming` (`old`: of
// the form earlier versions wrote).
progress_look read_progress(const std::string& host, const file_identity& incoming,
                            progress_record& record, std::string& cause, bool old = false);

// The progress file that a run writes as it goes.
class progress_file {
public:
	progress_file() = default;
	~progress_file() { close(); }
	progress_file(const progress_file&) = delete;
	progress_file& operator=(const progress_file&) = delete;

	// How begin ended.
	enum class begun {
		made,        // it stands, locked, flushed with its directory
		not_allowed, // the wall directory cannot be written (cause()): the
		             // run goes without
		failed,      // it could not be made or flushed (cause())
	};

	// Makes the progress file `host` (or opens the one there, which must be
	// a file of the run's own), locks it, writes `start` (whose path and
	// incoming identity name the incoming file) as its figures, now and at
	// the last flush, and flushes it, and its directory when it was made.
	begun begin(const std::string& host, const progress_record& start);

	bool active() const { return fd_ >= 0; }

	// Takes `now` as the figures of this moment, in memory: a run keeps its
	// own as each entry finishes and hands them over before a write, so
	// that an entry costs no copy, and the slot's checksum is computed once
	// a write.
	void note(const progress_figures& now);

	// Writes the figures noted last into the slot not flushed last, when
	// they changed since the last write. Gives false, with cause(), when the
	// write failed or the file was changed by another program.
	bool write();

	// Gives true when write_ms have passed, at `now` (monotonic_ms), since
	// the last write.
	bool write_is_due(long long now) const;

	// Once what the figures count is on stable storage: makes them the
	// flushed figures too, writes and flushes their slot. Gives false, with
	// cause().
	bool flush();

	// Marks the file's life as ended (a progress file so marked is stale)
	// and flushes it. Gives false, with cause().
	bool mark_whole_done();

	// Gives true when the last write failed because another program cut or
	// replaced the file.
	bool changed_by_another() const { return changed_by_another_; }

	// After changed_by_another, once what the figures count is on stable
	// storage: writes the figures noted last into both slots of the file,
	// when its path still names it, so that the next run can go on from
	// them. Gives false when it could not.
	bool put_back();

	// Removes the file: the incoming file's life has ended.
	void remove();

	// Lets the file be, for the next run to go on from.
	void close();

	const std::string& cause() const { return cause_; }

	// How often, at least, the figures are written while they change.
	long long write_ms = 100;

private:
	bool write_slot();

	int fd_ = -1;
	std::string host_;
	file_identity self_{};
	progress_record record_;
	// The slot flushed last, which no write touches until the other one is
	// whole on disk.
	int flushed_slot_ = 1;
	bool unwritten_ = false;
	bool changed_by_another_ = false;
	long long last_write_ms_ = 0;
	std::string cause_;
};

// Removes the progress files in the wall directory `wall_dir` that no live
// run holds and whose incoming file is gone: neither at the path it records
// nor under the name a run takes it out to (taken_out_name). Files that
// only begin like a progress file are never touched.
void remove_stale_progress(const std::string& wall_dir);
