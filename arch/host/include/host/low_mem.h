/* Host tests: memory below 4 GiB, for structures whose 32-bit fields hold
 * physical addresses (which are host addresses on the host). */
#pragma once

#include <cstddef>
#include <sys/mman.h>

class LowMem {
public:
	explicit LowMem(size_t n) : size_(n)
	{
		void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
			       -1, 0);
		p_ = p == MAP_FAILED ? nullptr : (char *)p;
	}
	~LowMem()
	{
		if (p_)
			munmap(p_, size_);
	}
	LowMem(const LowMem &) = delete;
	LowMem &operator=(const LowMem &) = delete;

	char *get() const { return p_; }

private:
	char *p_;
	size_t size_;
};
