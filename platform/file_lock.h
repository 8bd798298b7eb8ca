// Locks that keep other programs out of a file while the run changes it:
// an exclusive flock for writing, which readers that take a shared flock
// respect. A wait for a lock blocks (the lock is granted the moment it is
// free) and ends at a deadline or when a stop signal arrives.
#pragma once

#include "platform/disk.h"

#include <string>
#include <sys/types.h>

// How long the programs wait for a file that another program holds locked.
// Each wait is given its time by its caller, so that a run in a test can
// give up sooner.
inline constexpr int usual_lock_wait_ms = 5000;

// How try_lock ended.
enum class lock_try {
	taken,  // the descriptor holds the exclusive lock
	held,   // another process holds a lock on the file
	failed, // `failure` says why
};

// Takes an exclusive lock on `fd` without waiting.
lock_try try_lock(int fd, sys_result* failure = nullptr);

// For the platform units: takes an exclusive lock on `fd`, waiting up to
// `wait_ms` milliseconds while another process holds one. Gives 0 when it
// was taken, -1 when it was not: errno EWOULDBLOCK when the time ran out,
// EINTR when a stop signal came (stop_signal() tells which), anything else
// on failure.
int lock_within(int fd, int wait_ms);

// Takes a shared lock on `fd`, waiting as long as a writer holds it, and
// gives it back. Give the failure, if any.
sys_result lock_shared(int fd);
sys_result unlock(int fd);

// Gives a process that waits for a lock this one has just given back a
// moment to take it: the waiter is woken when the lock goes, but on a busy
// machine it may not run before this process asks for the lock again.
void yield_to_waiters();

// How flock_held_on ended.
enum class flock_look {
	held,     // a process holds an flock on the file, shared or exclusive
	not_held, // none does, or nothing stands at the path
	unknown,  // it cannot be told (the kernel's list of locks cannot be
	          // read, or the file cannot be looked at): `cause` says why
};

struct flock_seen {
	flock_look look = flock_look::unknown;
	std::string cause;
};

// Tells whether a process holds an flock on the file at `path`, from the
// list of locks that the kernel keeps (/proc/locks, by device and inode), so
// that the look takes no lock, not even a shared one, that a process about
// to lock the file could meet. Where a file system shows its files another
// device than the one its locks are listed under, no lock is seen.
flock_seen flock_held_on(const std::string& path);

// For the platform units: opens the regular file `path` as open_regular
// does and takes an exclusive lock on it, waiting up to `wait_ms`
// milliseconds. Once locked, it makes sure that `path` still names the
// locked file, and opens again when another program has put a new file in
// its place or removed it meanwhile. Gives the descriptor, locked, or -1
// with errno as open_regular or lock_within leave it (EWOULDBLOCK when the
// path kept naming other files until the wait ran out); and in `locked`,
// when given, which file it is and its length as the look under the lock
// found it.
int open_locked(const std::string& path, int flags, mode_t mode, int wait_ms,
                bool* created = nullptr, file_identity* locked = nullptr);

// How open_under_lock ended.
enum class lock_result {
	locked,  // `fd` is open, locked, and the file the path names
	absent,  // nothing stands at the path (only for uses that do not create)
	stopped, // a stop signal ended the wait for the lock
	failed,  // any other failure: `failure` says why
};

struct locked_file {
	lock_result result = lock_result::failed;
	int fd = -1;
	bool created = false; // the open created the file (append uses)
	file_identity id{};   // after locked: which file, and its length under the lock
	sys_result failure;   // why it is not locked (absent, failed)
};

// Opens the regular file `path` for `use` under an exclusive lock, as
// open_locked does, creating it with mode 0666 (less the umask) for the
// append uses.
locked_file open_under_lock(const std::string& path, file_use use, int wait_ms);
