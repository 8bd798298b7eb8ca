// The progress file: how far a run has come with an incoming file, so that
// the next run goes on behind the entries it finished instead of doing them
// again, whatever stopped it (a kill, a power cut, a file it could not
// remove).
//
// It lives in the wall directory, named for the incoming file's identity:
// "wall.dat.wall_importer-progress.<device>.<inode>" (a form that the clean-up
// of new files left by killed runs leaves alone). It is 2048 bytes: two slots
// of 1024, written in turn, each whole with its own checksum, so that a slot
// torn by a kill or a power cut is told and the other one is used. A slot
// holds, as little-endian 64-bit numbers:
//
//   0   "WALLPRG1"             8   sequence (the higher valid slot is read)
//   16  incoming device         24  incoming inode
//   32  the figures now         360 the figures at the last flush
//   688 zeros                   1016 checksum: FNV-1a over the 127
//                                    words before it
//
// and the figures (328 bytes each):
//
//   0   done: every entry before this offset is finished
//   8   FNV-1a checksum of the incoming file's bytes before `done`
//   16  store device, inode, length after its last record (0, 0, 0: none)
//   40  node list device, inode, length (0, 0, 0: none)
//   64  number of kept entries before `done` (up to 16)
//   72  their spans, from and to, 16 bytes each
#pragma once

#include "platform/disk.h"
#include "platform/mapped_file.h"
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
	file_identity store{};
	file_identity list{};
	int kept_count = 0;
	kept_span kept[progress_kept_limit]{};
};

struct progress_record {
	std::uint64_t sequence = 0;
	file_identity incoming{}; // device and inode
	progress_figures now;
	progress_figures flushed;
};

// The beginning of every progress file's name.
inline constexpr std::string_view progress_prefix = "wall.dat.wall_importer-progress.";

// Gives the name of the progress file of the incoming file `incoming`.
std::string progress_name(const file_identity& incoming);

// How read_progress ended.
enum class progress_look {
	absent,     // there is no progress file
	found,      // `record` holds the newest whole slot
	damaged,    // it holds no whole slot of this incoming file
	unreadable, // it is there but cannot be read: `cause` says why
};

// Reads the progress file `host` of the incoming file `incoming`.
progress_look read_progress(const std::string& host, const file_identity& incoming,
                            progress_record& record, std::string& cause);

// The progress file that a run writes as it goes.
class progress_file {
public:
	// Opens (or makes) the progress file `host` of the incoming file
	// `incoming`, writes `start` as its figures, now and at the last flush,
	// and flushes it, and its directory when it was made. Gives false, with
	// cause(), when it cannot: the run then goes without.
	bool begin(const std::string& host, const file_identity& incoming,
	           const progress_figures& start);

	bool active() const { return active_; }

	// The figures as they stand now; `now().done` and the rest say where the
	// next run would go on.
	const progress_figures& now() const { return record_.now; }

	// Writes `now` as the figures of this moment, in one slot.
	void record(const progress_figures& now);

	// Once what the figures count is on stable storage: makes them the
	// flushed figures too, and flushes the file. Gives false, with cause().
	bool flush();

	// Removes the file: the incoming file's life has ended.
	void remove();

	// Lets the file be, for the next run to go on from.
	void close();

	const std::string& cause() const { return cause_; }

private:
	void write_slot();

	mapped_file map_;
	std::string host_;
	progress_record record_;
	bool active_ = false;
	std::string cause_;
};

// Removes the progress files in the wall directory `wall_dir` whose incoming
// file is none of `live`: their files are gone.
void remove_stale_progress(const std::string& wall_dir, const std::vector<file_identity>& live);
