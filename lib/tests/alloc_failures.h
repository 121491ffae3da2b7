// Host tests: make object allocations fail, to reach out-of-memory paths.
#pragma once

#include <korvu/slab.h>

// While it lives, the next `n` allocations after `after` more fail.
struct AllocFailures {
	static inline long skip = 0, fail = 0;

	AllocFailures(long after, long n)
	{
		skip = after;
		fail = n;
		slab_host_should_fail = [](size_t, gfp_t) {
			if (skip > 0) {
				skip--;
				return false;
			}
			if (fail > 0) {
				fail--;
				return true;
			}
			return false;
		};
	}
	~AllocFailures() { slab_host_should_fail = nullptr; }
	AllocFailures(const AllocFailures &) = delete;
	AllocFailures &operator=(const AllocFailures &) = delete;
};
