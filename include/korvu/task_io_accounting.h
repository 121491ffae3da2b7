/* Bytes and calls of a task's I/O: kept per thread, summed into the
 * thread group as threads die and into the parent as groups are reaped. */
#pragma once

#include <korvu/types.h>

struct task_io_accounting {
	u64 rchar;
	u64 wchar;
	u64 syscr;
	u64 syscw;
	u64 read_bytes;
	u64 write_bytes;
	u64 cancelled_write_bytes;
};
