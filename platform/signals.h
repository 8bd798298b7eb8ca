// Signals that ask the run to stop, and signals that must not kill it.
#pragma once

#include "platform/sys_result.h"

#include <csignal>
#include <sys/time.h>

// Makes SIGINT, SIGTERM and SIGHUP record a stop request instead of ending
// the program: the program checks for it between steps and ends what it is
// doing. Gives the failure when a handler cannot be set.
sys_result catch_stop_signals();

// Ignores SIGPIPE and SIGXFSZ, so that a write to a closed pipe or past a
// file-size limit fails as a write instead of killing the program. Gives the
// failure when one cannot be ignored.
sys_result ignore_write_signals();

// Both of the above, as a program that writes files sets them up first.
sys_result catch_stop_and_write_signals();

// Gives the number of the first stop signal received since
// catch_stop_signals, or 0 when none was.
int stop_signal();

// Gives the signals whose handling the functions above change, so that a
// program started from the run can be given their default handling back.
// Fills `signals` (room for at least 8) and gives how many there are.
int changed_signals(int* signals);

// While it lives, interrupts a blocking system call every `interval_us`
// microseconds (a SIGALRM timer whose handler does nothing), so that a wait
// can look at stop_signal() even when the stop came just before the wait
// began. Puts the timer and the handling of SIGALRM back as they were when
// it goes.
class wait_ticker {
public:
	explicit wait_ticker(long interval_us);
	~wait_ticker();
	wait_ticker(const wait_ticker&) = delete;
	wait_ticker& operator=(const wait_ticker&) = delete;

	// Gives true when the timer runs; false when it could not be set up,
	// and a wait must not block without it.
	bool armed() const { return armed_; }

private:
	struct sigaction old_action_{};
	itimerval old_timer_{};
	bool handler_set_ = false;
	bool armed_ = false;
};
