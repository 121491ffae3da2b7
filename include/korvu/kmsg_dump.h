/* Kernel message dumpers: clients that receive the end of the log when the
 * system panics, oopses or shuts down (a persistent store, say). */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>

enum kmsg_dump_reason {
	KMSG_DUMP_UNDEF,
	KMSG_DUMP_PANIC,
	KMSG_DUMP_OOPS,
	KMSG_DUMP_EMERG,
	KMSG_DUMP_SHUTDOWN,
	KMSG_DUMP_MAX,
};

/* A dumper's position in the log: it reads records from cur_seq on, line
 * by line, or in blocks ending below next_seq, newest block first. */
struct kmsg_dump_iter {
	u64 cur_seq;
	u64 next_seq;
};

struct kmsg_dump_detail {
	enum kmsg_dump_reason reason;
	const char *description;
};

struct kmsg_dumper {
	struct list_head list;
	void (*dump)(struct kmsg_dumper *dumper, struct kmsg_dump_detail *detail);
	/* The highest reason wanted; KMSG_DUMP_UNDEF means panic and oops
	 * (everything with "printk.always_kmsg_dump"). */
	enum kmsg_dump_reason max_reason;
	bool registered;
};

extern "C" {
void kmsg_dump_desc(enum kmsg_dump_reason reason, const char *desc);
int kmsg_dump_register(struct kmsg_dumper *dumper);
int kmsg_dump_unregister(struct kmsg_dumper *dumper);
const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason);

void kmsg_dump_rewind(struct kmsg_dump_iter *iter);
bool kmsg_dump_get_line(struct kmsg_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_buffer(struct kmsg_dump_iter *iter, bool syslog, char *buf, size_t size, size_t *len_out);
}

static inline void kmsg_dump(enum kmsg_dump_reason reason) { kmsg_dump_desc(reason, nullptr); }
