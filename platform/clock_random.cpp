/*
 * Seeds a run from the clock; values repeat after 65536 seconds.
 */
#include "platform/clock_random.h"

#include <ctime>

std::uint32_t clock_seed()
{
	return static_cast<std::uint32_t>(std::time(nullptr)) & 0xffffu;
}
