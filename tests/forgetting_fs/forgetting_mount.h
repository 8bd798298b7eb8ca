// The tests' handle on a forgetting_fs daemon and its mount, and the
// whole-file reads and writes they make through it.
#pragma once

#include "test_support.h"

#include <string>
#include <sys/types.h>

// Why forgetting_fs cannot be mounted here, or "" when it can.
std::string why_no_fuse();

std::string read_file(const std::string& path);
// Writes `bytes` to `path`, created or emptied first; with `flush`, fsyncs it.
void write_file(const std::string& path, const std::string& bytes, bool flush = false);
// Fsyncs the directory at `path`.
void flush_dir(const std::string& path);

// A daemon and its mount in a temporary directory of their own: backing/
// under mnt/, the command socket and the holders' mounts beside. What is in
// backing/ when it starts counts as on disk; `prepare`, when given, fills
// backing/ first.
class forgetting_mount {
public:
	explicit forgetting_mount(
	    const std::function<void(const std::string& backing)>& prepare = nullptr);
	~forgetting_mount(); // quits the daemon; kills and unmounts when it does not
	forgetting_mount(const forgetting_mount&) = delete;
	forgetting_mount& operator=(const forgetting_mount&) = delete;

	bool up() const { return up_; }
	// Sends one command and gives the daemon's one-line answer, or "error ...".
	std::string ask(const std::string& line) const;
	// Gives the path of `rel` inside the mount.
	std::string at(const std::string& rel) const { return base_.at("mnt/" + rel); }
	// The device number of the mount, 0 when it cannot be looked at.
	dev_t device() const;

private:
	temp_dir base_;
	started_program daemon_;
	bool up_ = false;
};
