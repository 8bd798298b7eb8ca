// For the platform units: what the power cut of fault_hook.h needs to know
// of each call that changes a file's data or a directory's names. Each
// function does nothing but the call itself while no cut is armed, so that
// the program, which never arms one, pays nothing for the model.
//
// The model: a flush (sync_fd) makes a file's data durable, a directory's
// flush (sync_directory_of) the names made, renamed and removed in it. At
// the cut, whatever is not durable is undone: each file gets back the bytes
// it held at its last flush, and each directory's later name changes are
// undone, last first. The write in flight at the cut is torn: each 512-byte
// sector of it lands or not, as the cut's seed says.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// True while a power cut is armed.
bool power_cut_armed();

// Counts one hooked call towards the cut, and cuts the power when this call
// is the one; a write noted just before it is torn then.
void power_cut_tick();

// Before the write of `size` bytes of `data` to `fd` at `offset` (-1: where
// the descriptor's offset, or O_APPEND, puts it): notes its file's durable
// bytes when it is the first change since its flush, and the write as the
// one that a cut at the next tick tears.
void note_write(int fd, const char* data, std::size_t size, off_t offset);

// Before another change of the data of the open file `fd` (a cut).
void note_change(int fd);

// After `fd` was flushed: its data is durable.
void note_data_flushed(int fd);

// After the directory holding `path` was flushed: its names are durable.
void note_directory_flushed(const std::string& path);

// After `path` was created: its name lasts only once its directory is
// flushed.
void note_created(const std::string& path);

// rename(2), renameat2(2) with `flags` (RENAME_NOREPLACE, RENAME_EXCHANGE),
// link(2) and unlink(2), noting how to undo each until its directory is
// flushed. Each gives what the call gives, errno included.
int noted_rename(const std::string& from, const std::string& to, unsigned flags = 0);
int noted_link(const std::string& from, const std::string& to);
int noted_unlink(const std::string& path);
