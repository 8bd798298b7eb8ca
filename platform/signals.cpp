#include "platform/signals.h"

#include <cerrno>
#include <csignal>

namespace {

// A handler can only reach the program through a flag like this one; the
// run reads it through stop_signal() and nothing else writes it.
volatile std::sig_atomic_t stop_requested = 0;

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
const int ignored_signals[] = {SIGPIPE, SIGXFSZ};

extern "C" void note_stop(int signal_number)
{
	if (stop_requested == 0)
		stop_requested = signal_number;
}

extern "C" void on_tick(int) {}

} // namespace

sys_result catch_stop_signals()
{
	struct sigaction catcher{};
	catcher.sa_handler = note_stop;
	sigemptyset(&catcher.sa_mask);
	// No SA_RESTART: a blocking wait for a lock, or a write to a console
	// that blocks, returns at once with EINTR.
	catcher.sa_flags = 0;
	for (int s : stop_signals)
		if (sigaction(s, &catcher, nullptr) != 0)
			return {errno};
	return {};
}

sys_result ignore_write_signals()
{
	struct sigaction ignore{};
	ignore.sa_handler = SIG_IGN;
	sigemptyset(&ignore.sa_mask);
	for (int s : ignored_signals)
		if (sigaction(s, &ignore, nullptr) != 0)
			return {errno};
	return {};
}

sys_result catch_stop_and_write_signals()
{
	const sys_result caught = catch_stop_signals();
	return caught.failed() ? caught : ignore_write_signals();
}

int stop_signal()
{
	return static_cast<int>(stop_requested);
}

int changed_signals(int* signals)
{
	int n = 0;
	for (int s : stop_signals)
		signals[n++] = s;
	for (int s : ignored_signals)
		signals[n++] = s;
	signals[n++] = SIGALRM;
	return n;
}

wait_ticker::wait_ticker(long interval_us)
{
	struct sigaction tick{};
	tick.sa_handler = on_tick;
	sigemptyset(&tick.sa_mask);
	// No SA_RESTART, so that the wait returns with EINTR at each tick.
	tick.sa_flags = 0;
	handler_set_ = sigaction(SIGALRM, &tick, &old_action_) == 0;
	const itimerval every{{0, interval_us}, {0, interval_us}};
	armed_ = handler_set_ && setitimer(ITIMER_REAL, &every, &old_timer_) == 0;
}

wait_ticker::~wait_ticker()
{
	if (armed_)
		(void)setitimer(ITIMER_REAL, &old_timer_, nullptr);
	if (handler_set_)
		(void)sigaction(SIGALRM, &old_action_, nullptr);
}
