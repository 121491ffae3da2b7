/* Resource limits and usage as programs see them. */
#pragma once

#include <uapi/korvu/time_types.h>

/* Limits are kept per RLIMIT_ index as a pair: rlim_cur is the limit in force and rlim_max the
   ceiling up to which it may be raised. RLIM_INFINITY is all ones, so an unsigned comparison
   already ranks it above every finite limit. */
#define RLIM_INFINITY (~0UL)

/* Resource indices. */
#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
/* One more than the highest index, 15, so it serves as array size and bound; a new resource raises
   it. */
#define RLIM_NLIMITS 16

struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};

struct rlimit64 {
	unsigned long long rlim_cur;
	unsigned long long rlim_max;
};

/* getrusage's whose. */
#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)
#define RUSAGE_THREAD 1

struct rusage {
	struct __kernel_old_timeval ru_utime;
	struct __kernel_old_timeval ru_stime;
	long ru_maxrss;
	long ru_ixrss;
	long ru_idrss;
	long ru_isrss;
	long ru_minflt;
	long ru_majflt;
	long ru_nswap;
	long ru_inblock;
	long ru_oublock;
	long ru_msgsnd;
	long ru_msgrcv;
	long ru_nsignals;
	long ru_nvcsw;
	long ru_nivcsw;
};

/* setpriority and getpriority's which. */
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2
