/* How a POSIX timer notifies its process, as programs describe it. */
#pragma once

#include <uapi/korvu/siginfo.h>

#ifdef __KORVU_HOST__
/* Host units also see the C library's record of the same name. */
#include <signal.h>
#include <time.h>
#define sigevent korvu_sigevent
#undef SIGEV_SIGNAL
#undef SIGEV_NONE
#undef SIGEV_THREAD
#undef SIGEV_THREAD_ID
#undef sigev_notify_thread_id
#undef TIMER_ABSTIME
#endif

#define SIGEV_SIGNAL 0    /* a signal to the process */
#define SIGEV_NONE 1      /* nothing: the timer is only read */
#define SIGEV_THREAD 2    /* a signal; the C library runs a thread */
#define SIGEV_THREAD_ID 4 /* a signal to one thread, _tid */

#define SIGEV_MAX_SIZE 64
#define SIGEV_PAD_SIZE ((SIGEV_MAX_SIZE - 16) / 4)

struct sigevent {
	sigval_t sigev_value;
	int sigev_signo;
	int sigev_notify;
	union {
		int _pad[SIGEV_PAD_SIZE];
		int _tid;
		struct {
			void (*_function)(sigval_t);
			void *_attribute;
		} _sigev_thread;
	} _sigev_un;
};

#define sigev_notify_thread_id _sigev_un._tid

/* clock_nanosleep and timer_settime: the time given is absolute. */
#define TIMER_ABSTIME 0x01
