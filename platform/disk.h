// The one way the program reaches the file system. Every call that opens,
// reads, writes, cuts, flushes, renames or removes a file goes through here
// (or through file_lock.h and replace_file.h, which build on it), so that the
// rest of the program makes no system call of its own and a test can make
// any of these calls fail (fault_hook.h).
//
// Why a call failed comes back with its outcome, never in errno: a call
// with nothing else to give gives a sys_result; one that gives a
// descriptor, a count or an outcome of its own fills the sys_result that
// `failure` points to, when the caller wants it, or says why in words in
// `cause`. Only the calls marked for the platform units leave why in errno,
// for those units to take at once.
#pragma once

#include "platform/sys_result.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// For the platform units: opens `path` with `flags` (O_CLOEXEC is added)
// when it is a regular file; a FIFO or a device is refused without blocking,
// with errno EINVAL, and a directory with EISDIR. With O_CREAT a missing
// file is created with `mode` (less the umask), and `created` (when given)
// tells whether this call created it. Gives the descriptor, or -1 (errno
// tells why).
int open_regular(const std::string& path, int flags, mode_t mode = 0, bool* created = nullptr);

// Which file an open file is (device and inode) and how long it is.
struct file_identity {
	dev_t device = 0;
	ino_t inode = 0;
	off_t length = 0;
	// When the file was made, in nanoseconds since the epoch, where the file
	// system keeps it and lasting_identity asked (0: not known). Unlike the
	// device number it stays the same across a reboot or a remount, and with
	// the inode it tells a new file from an old one whose inode number was
	// handed out again.
	std::int64_t birth = 0;
};

// Gives in `id` who the open file is, its length and its birth time where
// the file system keeps one. Gives the failure, if any.
sys_result lasting_identity(int fd, file_identity& id);

// Gives true when `a` and `b` are the same file as far as a look after a
// reboot can tell: the same inode, and the same birth time where both are
// known. The device number, which a remount may change, is not compared.
bool same_lasting_file(const file_identity& a, const file_identity& b);

// For the platform units: opens `path` as open_regular does and gives in
// `id` who the opened file is, from the look that found it regular, so that
// no further call is needed to tell it.
int open_regular_as(const std::string& path, int flags, mode_t mode, bool* created,
                    file_identity& id);

// What a path names, next to a file the program has open.
enum class at_path {
	same,    // the very file (same device and inode)
	other,   // another file
	nothing, // nothing, or the path cannot be looked at
};

// Tells whether `path` names the file `id` (device and inode); when it
// does, gives in `length` (when given) the file's length at that look.
at_path path_names(const std::string& path, const file_identity& id, off_t* length = nullptr);

// What a regular file is opened for, in the calls that open one on the
// program's behalf.
enum class file_use {
	read,        // read from its start
	write,       // written in place (cut back)
	append,      // written at its end; created when not there
	read_append, // read, and written at its end; created when not there
	read_write,  // read, and written in place (cut back)
};

// For the platform units: the open flags of `use`.
int open_flags_for(file_use use);

// Opens the regular file `path` to read it, as open_regular does. Gives the
// descriptor, or -1 when it cannot be opened.
int open_to_read(const std::string& path);

// How open_to_read_if_there ended.
enum class read_open {
	opened, // `fd` is the descriptor
	absent, // nothing stands at the path (presence_of)
	failed, // anything else, a symbolic link that leads nowhere too
};

// Opens the regular file `path` to read it, as open_to_read does, telling a
// file that is not there from one that cannot be opened (absent, failed:
// `failure` says why).
read_open open_to_read_if_there(const std::string& path, int& fd, sys_result* failure = nullptr);

// Closes `fd` when it is open (not -1).
void close_fd(int fd);

// Closes `fd`, a file that was written, when it is open. Gives the failure
// when the close reported an error: what was written may not be in the file.
sys_result close_written(int fd);

// Reads up to `size` bytes at the descriptor's offset. Gives the bytes read,
// 0 at the end of the file, -1 on a read error (`failure` says why).
ssize_t read_some(int fd, char* buf, std::size_t size, sys_result* failure = nullptr);

// Reads up to `size` bytes at `offset`, leaving the descriptor's offset as it
// was. Gives the bytes read, 0 at the end of the file, -1 on a read error
// (`failure` says why).
ssize_t read_at(int fd, char* buf, std::size_t size, off_t offset, sys_result* failure = nullptr);

// Reads all `size` bytes at `offset`, as read_at does. Gives 0, or -1 with
// why in `cause`: the system's words, or that the file ended before them.
int read_whole_at(int fd, char* buf, std::size_t size, off_t offset, std::string& cause);

// Writes all `size` bytes of `data` to `fd`, going on after short writes.
// Gives the failure of the write that failed, if one did (what was written
// before it stays written), and in `written`, when given, how many bytes
// were written.
sys_result write_all(int fd, const char* data, std::size_t size, std::size_t* written = nullptr);

// Writes all `size` bytes of `data` to `fd` at `offset`, leaving the
// descriptor's offset as it was. Gives the failure of the write that
// failed, if one did.
sys_result write_at(int fd, const char* data, std::size_t size, off_t offset);

// Gives in `length` the length of the open file. Gives the failure, if any.
sys_result file_length(int fd, off_t& length);

// Gives in `id` who the open file is and its length. Gives the failure, if
// any.
sys_result identify(int fd, file_identity& id);

// Cuts the open file to `length` bytes. Gives the failure, if any.
sys_result cut_file(int fd, off_t length);

// Flushes the open file to stable storage. Gives the failure, if any.
sys_result sync_fd(int fd);

// Flushes the regular file at `path` to stable storage, through a
// descriptor that can write it or, where none can be had (a file system
// turned read-only), one that reads it. Gives the failure when it cannot be
// opened or flushed.
sys_result sync_file(const std::string& path);

// Flushes the directory that holds `path` (its entries, not the files in
// it) to stable storage. Gives the failure when it cannot be opened or
// flushed.
sys_result sync_directory_of(const std::string& path);

// Gives why sync_directory_of failed with `failure`, in words for the
// operator.
std::string unflushed_directory_cause(const sys_result& failure);

// How open_own_file ended.
enum class own_open {
	created, // this call made it, so nothing else can have it open
	opened,  // it was there: a regular file with no other name
	absent,  // nothing stands there (not for create)
	not_own, // a symbolic link, not a regular file, or a file with another
	         // name too (a hard link to another file): `cause` says which
	not_allowed, // this user or file system may not make or write it (the
	             // directory or the file is not writable): `cause` says why
	failed,  // it could not be opened or made: `cause` says why
};

// What open_own_file opens a file for.
enum class own_use {
	read,   // reading only
	write,  // reading and writing, a file that is there
	create, // reading and writing, made exclusively when nothing is there
};

// Opens `path` as a file of the program's own: never through a symbolic
// link, and only a regular file with exactly one name. Gives in `id` its
// lasting identity.
own_open open_own_file(const std::string& path, own_use use, int& fd, file_identity& id,
                       std::string& cause);

// Gives the absolute path of `path`, its directory's symbolic links
// followed, so that two paths to one file give one name; `path` itself
// made absolute when its directory cannot be resolved.
std::string absolute_path_of(const std::string& path);

// How move_file ended.
enum class file_move {
	moved,
	target_taken, // without `replace`: something stands at `to`; nothing moved
	failed,       // `failure` says why; nothing moved
};

// Renames `from` to `to` in one step; with `replace` false, only when
// nothing stands at `to`, so that no file can be lost under it.
file_move move_file(const std::string& from, const std::string& to, bool replace,
                    sys_result* failure = nullptr);

// Removes the file `path`. Gives the failure, if any.
sys_result remove_file(const std::string& path);

// Tells whether `path` still names the file open as `fd`.
at_path same_file(int fd, const std::string& path);

// How identify_path ended.
enum class path_look {
	found,  // `id` tells which file the path names and its length
	absent, // nothing stands at the path
	failed, // it cannot be looked at
};

// Looks at the file `path` names (following links).
path_look identify_path(const std::string& path, file_identity& id);

// The same, with its birth time as lasting_identity gives it.
path_look lasting_identity_of(const std::string& path, file_identity& id);

// Gives the names in the directory `dir` that begin with `prefix` (none when
// it cannot be read).
std::vector<std::string> names_beginning(const std::string& dir, std::string_view prefix);

// Gives the time on the monotonic clock in milliseconds, or -1 when the clock
// cannot be read.
long long monotonic_ms();

// Gives the directory part of the host path `path`: what stands before its
// last '/', "/" for a file in the root, "." when it has no '/'.
std::string directory_of(const std::string& path);

// What a path names, as a look at it (stat, following links) tells.
enum class file_kind { none, regular, directory, other };
file_kind kind_of(const std::string& path);

// Whether anything stands at a path, as a look that does not follow its last
// symbolic link tells. Only a path that the file system says is no name (or
// that runs through something that is no directory) is absent; a link that
// leads nowhere, and a path that cannot be looked at, are present.
enum class presence { absent, present };
presence presence_of(const std::string& path);

// Gives true when `path` names a directory (following links); otherwise
// false, with why in `cause`.
bool is_directory(const std::string& path, std::string& cause);

// What opening a path as open_regular does would meet, as a look that
// creates, changes and waits for nothing tells.
enum class open_look {
	opens,         // a regular file that opened with the flags
	absent,        // nothing stands at the path (presence_of)
	leads_nowhere, // a symbolic link whose target is missing
	refused,       // anything else: `cause` says why
};

// Looks at opening `path` for `use`, without creating it, so that the open
// changes nothing. Only a regular file is opened, and closed at once;
// anything else is only looked at, so that no FIFO sees an open at its end.
// Causes are in the words sys_result::cause uses.
open_look look_at_opening(const std::string& path, file_use use, std::string& cause);

// Gives true when `dir` names a directory (following links) in which this
// process may create and remove files; otherwise false, with why in `cause`.
bool may_create_in(const std::string& dir, std::string& cause);

// Gives true when the directory `dir` can be opened for reading, as
// sync_directory_of opens it; otherwise false, with why in `cause`.
bool may_read_directory(const std::string& dir, std::string& cause);

// Gives false, with why in `cause`, when this user may not search the
// directory `dir` (open the files in it by name); true otherwise, also when
// `dir` is not there, which whoever opens a file in it then says.
bool may_search(const std::string& dir, std::string& cause);

// Gives true when this process may remove the file `path` from its
// directory, or rename another file over it: write and search permission
// on the directory, and in a directory with the sticky bit set, the
// directory or the file must be its own. Otherwise false, with why in
// `cause`.
bool may_remove(const std::string& path, std::string& cause);

// Gives the path that `path` leads to once symbolic links are followed as
// far as they lead (a link to nothing gives the name it points at): where
// file_replacement puts the new file that replaces it.
std::string link_target_of(const std::string& path);

// What a look at a file shows that every change to it alters: which file it
// is, what kind, its length, and when its data and its inode last changed,
// to the nanosecond where the file system keeps that.
struct file_stamp {
	dev_t device = 0;
	ino_t inode = 0;
	bool regular = false;
	off_t length = 0;
	timespec modified{}; // the data
	timespec changed{};  // the inode, which every change of the data changes too
};

// Gives true when `a` and `b` agree in every part.
bool same_stamp(const file_stamp& a, const file_stamp& b);

// Gives in `stamp` the stamp of what `path` names, following symbolic links.
// Gives the failure when nothing can be looked at there.
sys_result stamp_of(const std::string& path, file_stamp& stamp);

// Gives in `stamp` the stamp of the open file `fd`. Gives the failure, if
// any.
sys_result stamp_of_open(int fd, file_stamp& stamp);

// Gives the time from which on every change made to a file is stamped with
// that time or a later one: the clock that the file system takes its times
// from, read as coarsely as the file system reads it.
timespec file_time_now();

// Gives true when a change made to the file `stamp` describes at `now` or
// later is sure to give it another stamp: its inode last changed longer
// before `now` than the file system's time resolution (as the stamp's own
// nanoseconds show it at the finest), and than a write that was under way
// then can still take. A stamp taken earlier may stay the same through a
// change.
bool stamp_settled(const file_stamp& stamp, const timespec& now);
