// The share-deny open: while this program has a file open this way, other
// processes that lock it (shared for reading, exclusive for writing) are
// kept out.
#pragma once

#include <string>

// Opens `host_path` write-only for appending, creating it with mode 0600 when
// missing, and takes an exclusive flock on it, held until the descriptor is
// closed. While another process holds a lock on the file, keeps trying for up
// to `wait_ms` milliseconds. Gives the descriptor, or -1 when the file cannot
// be opened or the lock was not had in time (errno tells why).
int open_share_deny_append(const std::string& host_path, int wait_ms);
