/* POSIX message queues: the attribute record, the largest priority and
 * the notification cookie of a thread notification. Plain C types. */
#pragma once

#define MQ_PRIO_MAX 32768
/* The thread notification's cookie and the byte that says why it came. */
#define NOTIFY_COOKIE_LEN 32
#define NOTIFY_NONE 0
#define NOTIFY_WOKENUP 1
#define NOTIFY_REMOVED 2

struct mq_attr {
	long mq_flags;	 /* O_NONBLOCK only */
	long mq_maxmsg;	 /* capacity in messages */
	long mq_msgsize; /* largest message */
	long mq_curmsgs; /* messages queued now */
	long __reserved[4];
};
