// Waiting for a file to change: told at once through inotify where the
// system has it, looked for once a second where it has not.
#pragma once

#include <string>

class file_watch {
public:
	file_watch() = default;
	~file_watch();
	file_watch(const file_watch&) = delete;
	file_watch& operator=(const file_watch&) = delete;

	// Watches the directory that holds `path`, so that a change to the file,
	// and a new file renamed into its place, are both seen. Gives 1 when
	// changes are told as they happen, 0 when they can only be looked for
	// once a second.
	int begin(const std::string& path);

	// How wait ended.
	enum class waited {
		changed,   // something changed in the file's directory (or may have)
		timed_out, // the time passed
		stopped,   // a stop signal came (stop_signal())
	};

	// Waits until the file may have changed, at most `timeout_ms`
	// milliseconds.
	waited wait(int timeout_ms);

private:
	int fd_ = -1;
};
