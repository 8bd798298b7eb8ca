// A fault hook for tests: makes the k-th call from now of the disk
// functions (open, read, write, cut, flush, rename, lock) fail with EIO, as
// a failing disk would, so that every error path of a run can be reached on
// purpose. The program itself never sets it.
#pragma once

// From now on, the `k`-th hooked call fails (1: the very next one), once;
// 0 turns the hook off.
void fail_disk_call(long k);

// Gives how many hooked calls were made since the hook was last set, so that
// a test can learn how many calls a run makes.
long disk_calls_made();

// For the platform units: counts one hooked call. Gives true when this call
// is the one that must fail (errno is then set to EIO).
bool disk_call_fails();
