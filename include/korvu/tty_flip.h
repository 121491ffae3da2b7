/* The producer side of the flip buffers: what a driver's receive path
 * calls to queue received characters and hand them on. */
#pragma once

#include <korvu/string.h>
#include <korvu/tty_buffer.h>
#include <korvu/tty_port.h>
#include <korvu/types.h>

struct tty_ldisc;
struct tty_struct;

extern "C" {
void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
int tty_buffer_request_room(struct tty_port *port, size_t size);
size_t __tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags, bool mutable_flags,
				      size_t size);
size_t tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size);
void tty_flip_buffer_push(struct tty_port *port);
int tty_insert_flip_string_and_push_buffer(struct tty_port *port, const u8 *chars, size_t size);
unsigned int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
/* The same, for a flush that runs inside another port's flush work (a
 * pseudo-terminal discards its peer's input when a signal character
 * arrives): the buffer lock is taken with the given subclass. */
void tty_buffer_flush_nested(struct tty_struct *tty, struct tty_ldisc *ld, unsigned int subclass);
bool tty_buffer_restart_work(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);
void tty_buffer_flush_work(struct tty_port *port);
void tty_buffer_set_lock_subclass(struct tty_port *port);
size_t tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const u8 *f, size_t count);
}

/* One character with its flag. The fast path stays in the tail buffer
 * while it has room below `size` (also without a flag area, whose extra
 * room only the string forms use). */
static inline size_t tty_insert_flip_char(struct tty_port *port, u8 ch, u8 flag)
{
	struct tty_buffer *tb = port->buf.tail;
	bool change = !tb->flags && flag != TTY_NORMAL;

	if (!change && tb->used < tb->size) {
		if (tb->flags)
			*flag_buf_ptr(tb, tb->used) = flag;
		*char_buf_ptr(tb, tb->used++) = ch;
		return 1;
	}
	return __tty_insert_flip_string_flags(port, &ch, &flag, false, 1);
}

static inline size_t tty_insert_flip_string_fixed_flag(struct tty_port *port, const u8 *chars, u8 flag, size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, &flag, false, size);
}

static inline size_t tty_insert_flip_string(struct tty_port *port, const u8 *chars, size_t size)
{
	return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
