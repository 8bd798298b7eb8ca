// How a call of this layer that can fail ended. The system's error is taken
// the moment the call fails and handed back with the outcome: once any
// other call has been made, errno no longer tells why this one failed. An
// outcome is looked at or dropped on purpose ((void)), never forgotten.
#pragma once

#include <string>

struct [[nodiscard]] sys_result {
	// The system's error number; 0 when the call did what it was asked.
	int error = 0;

	bool failed() const { return error != 0; }

	// Why it failed, in words for the operator: the system's error text
	// ("Permission denied"), "not a regular file" where an open met a FIFO
	// or a device, or "locked by another program" where a wait for a lock
	// ran out.
	std::string cause() const;

	// The system's own text for the error, as it stands (no words of the
	// program's own).
	std::string system_text() const;
};
