/* Message records: a message's header with the first part of its text in
 * the same allocation, then a chain of page-sized segments. System V
 * queues and POSIX queues both store their messages so. */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>

struct msg_msgseg;

struct msg_msg {
	struct list_head m_list;
	long m_type;
	size_t m_ts; /* text length */
	struct msg_msgseg *next;
	void *security;
	/* The text follows. */
};
static_assert(sizeof(struct msg_msg) == 48);

extern "C" {
/* A new message holding len bytes from src; error pointer -ENOMEM,
 * -EFAULT or the security hook's error. The caller sets m_type and
 * m_ts. */
struct msg_msg *load_msg(const void __user *src, size_t len);
/* 0, or -1 if any part of the copy faulted. */
int store_msg(void __user *dest, struct msg_msg *msg, size_t len);
/* dst (at least as large) gets src's text and type; -EINVAL otherwise. */
struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst);
void free_msg(struct msg_msg *msg);
}
