/* Event counter files: a 64-bit counter that writers add to and readers
 * take, and the kernel interface through which other subsystems (legacy
 * AIO, submission rings, memory-pressure events) signal a counter that a
 * program handed them by descriptor. */
#pragma once

#include <korvu/types.h>

struct eventfd_ctx;
struct file;
struct wait_queue_entry;

extern "C" {
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);
struct file *eventfd_fget(int fd);
void eventfd_ctx_put(struct eventfd_ctx *ctx);
void eventfd_signal_mask(struct eventfd_ctx *ctx, unsigned int mask);
/* Caller holds the counter's wait-queue lock. */
void eventfd_ctx_do_read(struct eventfd_ctx *ctx, u64 *cnt);
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_queue_entry *wait, u64 *cnt);
int do_eventfd(unsigned int count, int flags);
}

static inline void eventfd_signal(struct eventfd_ctx *ctx) { eventfd_signal_mask(ctx, 0); }
