// The run's clock and pseudo-random generator.
#pragma once

#include <cstdint>

// A small linear congruential generator, so that the colours of a run depend
// on nothing but its seed.
class wall_rng {
public:
	explicit wall_rng(std::uint32_t seed = 1) : state_(seed) {}

	// Gives the next number, 0 to 32767.
	int draw()
	{
		state_ = state_ * 1103515245u + 12345u;
		return static_cast<int>((state_ >> 16) & 0x7fff);
	}

private:
	std::uint32_t state_;
};

// Gives the low 16 bits of the current time in seconds, the seed of a run.
std::uint32_t clock_seed();
