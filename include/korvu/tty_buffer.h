/* Flip buffers: the chain of receive buffers every terminal port owns.
 * The producer (a driver's receive path) fills the tail buffer and
 * publishes its progress in `commit`; the consumer (the port's flush work)
 * reads from the head buffer. They share no lock: `commit` and `next` are
 * stored with release and loaded with acquire ordering. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/llist.h>
#include <korvu/mutex.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

/* The per-character flag bytes of the flag area. */
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

/* Buffers are sized in multiples of this; buffers of exactly this size
 * are recycled through the port's free list. */
#define TTYB_ALIGN_MASK 0xff
#define TTY_BUFFER_PAGE 1792 /* largest chunk one insertion step asks for */
#define TTYB_DEFAULT_MEM_LIMIT 655360

/* One segment of received data; `data` follows the record in one block. */
struct tty_buffer {
	union {
		struct tty_buffer *next; /* following buffer of the chain */
		struct llist_node free;  /* link on the port's free list */
	};
	unsigned int used;      /* written by the producer */
	unsigned int size;      /* character capacity; 0 only for the sentinel */
	unsigned int commit;    /* published to the consumer */
	unsigned int lookahead; /* already shown to the client's lookahead hook */
	unsigned int read;      /* consumed by the client */
	bool flags;             /* the buffer has a flag area at data + size */
	/* The storage, 2 * size bytes, follows the record. */
};

static inline u8 *tty_buffer_data(struct tty_buffer *b) { return reinterpret_cast<u8 *>(b + 1); }
static inline u8 *char_buf_ptr(struct tty_buffer *b, unsigned int ofs) { return tty_buffer_data(b) + ofs; }
static inline u8 *flag_buf_ptr(struct tty_buffer *b, unsigned int ofs) { return char_buf_ptr(b, ofs) + b->size; }

/* The per-port head, member `buf` of tty_port. */
struct tty_bufhead {
	struct tty_buffer *head; /* oldest buffer; moved by the consumer only */
	struct work_struct work; /* runs flush_to_ldisc */
	struct mutex lock;       /* serialises all consumers */
	atomic_t priority;       /* urgent lock users; the flush work yields to them */
	struct tty_buffer sentinel;
	struct llist_head free;  /* recycled 256-byte buffers */
	atomic_t mem_used;       /* sum of `size` over chained buffers */
	int mem_limit;
	struct tty_buffer *tail; /* newest buffer; moved by the producer only */
};
