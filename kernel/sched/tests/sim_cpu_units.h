/* Per-CPU units for host tests that simulate several CPUs. On the host the
 * static per-CPU variables are plain globals that CPU 0 reaches directly;
 * every other simulated CPU gets a zeroed unit as large as the program's
 * data, so each of its per-CPU variables (run queue, masks, slots) is its
 * own. */
#pragma once

#include <stddef.h>
#include <sys/mman.h>

#include <korvu/percpu.h>

extern "C" {
/* The program's data, from the C library's start files and the linker. */
extern char __data_start[], _end[];
}

template <unsigned int N> class SimCpuUnits {
public:
	/* Gives CPUs 1 .. N - 1 their units; false if one cannot be mapped
	 * (those mapped so far are undone by unmap). */
	bool map()
	{
		size_ = (size_t)(_end - __data_start);
		for (unsigned int cpu = 1; cpu < N; cpu++) {
			void *unit = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
					  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);

			if (unit == MAP_FAILED)
				return false;
			units_[cpu] = unit;
			saved_offset_[cpu] = host_static_per_cpu_offset[cpu];
			host_static_per_cpu_offset[cpu] = (unsigned long)unit - (unsigned long)__data_start;
		}
		return true;
	}

	void unmap()
	{
		for (unsigned int cpu = 1; cpu < N; cpu++) {
			if (!units_[cpu])
				continue;
			host_static_per_cpu_offset[cpu] = saved_offset_[cpu];
			munmap(units_[cpu], size_);
			units_[cpu] = nullptr;
		}
	}

private:
	void *units_[N] = {};
	size_t size_ = 0;
	unsigned long saved_offset_[N] = {};
};
