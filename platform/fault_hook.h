// A fault hook for tests: makes the k-th call from now of the disk
// functions (open, read, write, cut, flush, rename, lock) fail with EIO, as
// a failing disk would, so that every error path of a run can be reached on
// purpose. The program itself never sets it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// From now on, the `k`-th hooked call fails (1: the very next one), once;
// 0 turns the hook off.
void fail_disk_call(long k);

// Gives how many hooked calls were made since the hook was last set, so that
// a test can learn how many calls a run makes.
long disk_calls_made();

// The kinds of hooked calls, for a test that names the fault it makes.
enum class disk_call {
	open,
	read,
	write,
	cut,
	flush,           // of a file's data
	directory_flush, // of a directory, after a file in it was made, renamed or removed
	rename,
	lock,
	remove,
	close, // of a file that was written; named faults only, not counted
};

// From now on, the next hooked call of kind `kind` fails, once ("the next
// flush of a directory fails"); other calls go through. Cleared by
// fail_disk_call.
void fail_next(disk_call kind);

// The same, for the next call of kind `kind` on a path that holds
// `path_part` ("the next flush of the directory of extern/wall.dat fails").
void fail_next(disk_call kind, const std::string& path_part);

// For the platform units: counts one hooked call of kind `kind`. Gives true
// when this call is the one that must fail (errno is then set to EIO).
bool disk_call_fails(disk_call kind);
bool disk_call_fails(disk_call kind, const std::string& path);

// From now on, a power cut comes at the `k`-th hooked call (0: none, and
// one armed before is dropped), before the call is made. What is not
// durable then is lost (platform/power_cut.h tells what is), the write in
// flight is torn as `seed` picks, and the process ends at once, with exit
// status 137. Files whose path holds `written_back` (when not empty) keep
// their data all the same, as where the system wrote it back early.
void power_cut_at(long k, unsigned seed, const std::string& written_back = "");

// Cuts the power now, as the cut armed by power_cut_at would.
[[noreturn]] void power_cut_now();

// From now on, each hooked call that is counted puts its kind in `kinds`
// (nullptr: none do), so that a test can name the call a fault met.
void log_disk_calls(std::vector<disk_call>* kinds);
