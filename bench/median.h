// The median the bench programs report, so that one slow run (another
// program waking, a page cache miss) moves no figure.
#pragma once

#include <algorithm>
#include <vector>

inline double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}
