/* The CPU times of a process and its reaped children, in clock ticks. */
#pragma once

struct tms {
	long tms_utime;
	long tms_stime;
	long tms_cutime;
	long tms_cstime;
};
