// Tests: make object allocations fail, to reach out-of-memory paths.
#pragma once

#include <korvu/slab.h>

// While it lives, the next `n` allocations after `after` more fail.
struct AllocFailures {
	static inline long skip = 0, fail = 0;

	AllocFailures(long after, long n)
	{
		skip = after;
		fail = n;
		failslab_hook = [](struct kmem_cache *, size_t, gfp_t) {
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
	~AllocFailures() { failslab_hook = nullptr; }
	AllocFailures(const AllocFailures &) = delete;
	AllocFailures &operator=(const AllocFailures &) = delete;
};
