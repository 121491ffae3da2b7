// Flip buffers: the receive chain of a terminal port.
//
// Data model: the port's tty_bufhead holds a chain of tty_buffer segments
// from `head` (oldest, the consumer's) to `tail` (newest, the producer's),
// starting with the embedded zero-size sentinel. A segment's bytes move
// through three indices: `used` (written), `commit` (published) and `read`
// (handed to the client), plus `lookahead` (shown to the client's peek
// hook ahead of reading).
//
// Locking: one producer per port at a time (the driver serialises its own
// receive path); it touches only the tail, the free list and `mem_used`.
// Every consumer holds the head's `lock` mutex: the flush work, a flush of
// unread input, exclusive users. The two sides meet through `commit` and
// `next`, stored with release and loaded with acquire ordering: the
// producer publishes a buffer's last `commit` before linking its `next`,
// and the consumer loads `next` before `commit`, so a buffer it leaves
// behind was complete. `priority` counts urgent lock users; the flush work
// gives the lock up as soon as it sees one.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_ldisc.h>

namespace {

/* Size of the recycled buffers and the unit of every buffer size. */
constexpr unsigned int TTY_BUFFER_MIN = TTYB_ALIGN_MASK + 1;

void tty_buffer_reset(struct tty_buffer *p, unsigned int size)
{
	p->used = 0;
	p->size = size;
	p->next = nullptr;
	p->commit = 0;
	p->lookahead = 0;
	p->read = 0;
	p->flags = true;
}

/* Never sleeps: it runs in drivers' receive paths. Recycled 256-byte
 * buffers are taken without a limit check; new ones only while the port
 * is within its limit (it may pass it by the last buffer). */
struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p;

	/* A request for nothing still gets a real buffer: a zero size would
	 * be taken for the sentinel and never freed. */
	size = size ? ALIGN(size, (size_t)TTY_BUFFER_MIN) : TTY_BUFFER_MIN;

	if (size <= TTY_BUFFER_MIN) {
		struct llist_node *free = llist_del_first(&buf->free);
		if (free) {
			p = container_of(free, struct tty_buffer, free);
			goto found;
		}
	}

	if (atomic_read(&buf->mem_used) > buf->mem_limit)
		return nullptr;
	p = (struct tty_buffer *)kmalloc(sizeof(*p) + 2 * size, GFP_ATOMIC | __GFP_NOWARN);
	if (!p)
		return nullptr;

found:
	tty_buffer_reset(p, size);
	atomic_add(size, &buf->mem_used);
	return p;
}

void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
	struct tty_bufhead *buf = &port->buf;

	WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);

	if (b->size > TTY_BUFFER_MIN)
		kfree(b);
	else if (b->size > 0)
		llist_add(&b->free, &buf->free);
}

/* Room for `size` characters in the tail, chaining a new buffer when the
 * tail is short of room or lacks the flag area the caller needs. Returns
 * size, or what the tail had left if no buffer could be had. */
size_t __tty_buffer_request_room(struct tty_port *port, size_t size, bool flags)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *b = buf->tail;
	size_t left = 0;

	if (b->flags)
		left = b->size - b->used;
	else if (!flags)
		left = 2 * b->size - b->used;
	const bool change = !b->flags && flags;

	if (!change && left >= size)
		return size;

	struct tty_buffer *n = tty_buffer_alloc(port, size);
	if (!n)
		return change ? 0 : left;

	n->flags = flags;
	buf->tail = n;
	/* Everything the producer wrote into b is published before the
	 * consumer can move past it. */
	smp_store_release(&b->commit, b->used);
	smp_store_release(&b->next, n);
	return size;
}

void tty_flip_buffer_commit(struct tty_buffer *tail) { smp_store_release(&tail->commit, tail->used); }

/* Hands up to count committed bytes of the head buffer to the client. */
size_t receive_buf(struct tty_port *port, struct tty_buffer *head, size_t count)
{
	u8 *p = char_buf_ptr(head, head->read);
	const u8 *f = head->flags ? flag_buf_ptr(head, head->read) : nullptr;

	size_t n = port->client_ops->receive_buf(port, p, f, count);
	if (n > 0)
		memset(p, 0, n);
	return n;
}

/* Shows the client every committed byte it has not seen yet, from the
 * head on, so that it can act on (say) flow-control characters it cannot
 * accept yet. Each byte is shown once. */
void lookahead_bufs(struct tty_port *port, struct tty_buffer *head)
{
	head->lookahead = max_t(unsigned int, head->lookahead, head->read);

	while (head) {
		struct tty_buffer *next = smp_load_acquire(&head->next);
		unsigned int count = smp_load_acquire(&head->commit) - head->lookahead;

		if (!count) {
			head = next;
			continue;
		}
		if (port->client_ops->lookahead_buf) {
			u8 *p = char_buf_ptr(head, head->lookahead);
			const u8 *f = head->flags ? flag_buf_ptr(head, head->lookahead) : nullptr;
			port->client_ops->lookahead_buf(port, p, f, count);
		}
		head->lookahead += count;
	}
}

/* The flush work: hands committed input to the port's client until it is
 * all gone, the client stops taking it, or an urgent lock user waits. It
 * never re-queues itself; a client that was full restarts it. */
void flush_to_ldisc(struct work_struct *work)
{
	struct tty_port *port = container_of(work, struct tty_port, buf.work);
	struct tty_bufhead *buf = &port->buf;

	mutex_lock(&buf->lock);
	for (;;) {
		if (atomic_read(&buf->priority))
			break;

		struct tty_buffer *head = buf->head;
		/* next before commit: see the top of the file. */
		struct tty_buffer *next = smp_load_acquire(&head->next);
		unsigned int count = smp_load_acquire(&head->commit) - head->read;

		if (!count) {
			if (!next)
				break;
			buf->head = next;
			tty_buffer_free(port, head);
			continue;
		}

		size_t rcvd = receive_buf(port, head, count);
		head->read += rcvd;
		if (rcvd < count)
			lookahead_bufs(port, head);
		if (!rcvd)
			break;
		cond_resched();
	}
	mutex_unlock(&buf->lock);
}

} // namespace

extern "C" {

void tty_buffer_init(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	mutex_init(&buf->lock);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	init_llist_head(&buf->free);
	atomic_set(&buf->mem_used, 0);
	atomic_set(&buf->priority, 0);
	INIT_WORK(&buf->work, flush_to_ldisc);
	buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

/* For a port being destroyed: the flush work must no longer run. */
void tty_buffer_free_all(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p, *next;
	int freed = 0;

	while ((p = buf->head) != nullptr) {
		buf->head = p->next;
		freed += p->size;
		if (p->size > 0)
			kfree(p);
	}
	struct llist_node *llist = llist_del_all(&buf->free);
	llist_for_each_entry_safe(p, next, llist, free)
		kfree(p);

	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;

	int still_used = atomic_xchg(&buf->mem_used, 0);
	WARN(still_used != freed, "we still have not freed %d bytes!", still_used - freed);
}

int tty_buffer_request_room(struct tty_port *port, size_t size)
{
	return __tty_buffer_request_room(port, size, true);
}

/* Copies in chunks of at most TTY_BUFFER_PAGE characters so that each new
 * buffer, record and both areas, fits in a page. A short count means the
 * limit or the allocator refused; the caller drops the rest. */
size_t __tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags, bool mutable_flags,
				      size_t size)
{
	const bool need_flags = mutable_flags || flags[0] != TTY_NORMAL;
	size_t copied = 0;

	while (copied < size) {
		size_t goal = min_t(size_t, size - copied, TTY_BUFFER_PAGE);
		size_t space = __tty_buffer_request_room(port, goal, need_flags);
		struct tty_buffer *tb = port->buf.tail;

		if (unlikely(space == 0))
			break;

		memcpy(char_buf_ptr(tb, tb->used), chars, space);
		if (mutable_flags) {
			memcpy(flag_buf_ptr(tb, tb->used), flags, space);
			flags += space;
		} else if (tb->flags) {
			memset(flag_buf_ptr(tb, tb->used), flags[0], space);
		} else {
			/* The room request gives a flag area whenever one is needed. */
			WARN_ON_ONCE(need_flags);
		}

		tb->used += space;
		copied += space;
		chars += space;
	}
	return copied;
}

/* Reserves room the caller fills in place (all normal characters) before
 * pushing. */
size_t tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size)
{
	size_t space = __tty_buffer_request_room(port, size, false);

	if (likely(space)) {
		struct tty_buffer *tb = port->buf.tail;

		*chars = char_buf_ptr(tb, tb->used);
		if (tb->flags)
			memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, space);
		tb->used += space;
	}
	return space;
}

void tty_flip_buffer_push(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	tty_flip_buffer_commit(buf->tail);
	queue_work(system_unbound_wq, &buf->work);
}

/* The insertion for producers that may run concurrently: the port's spin
 * lock makes them one producer at a time. */
int tty_insert_flip_string_and_push_buffer(struct tty_port *port, const u8 *chars, size_t size)
{
	struct tty_bufhead *buf = &port->buf;
	size_t n;

	{
		Guard<spinlock_t, IrqSave> guard(&port->lock);
		n = tty_insert_flip_string(port, chars, size);
		if (n)
			tty_flip_buffer_commit(buf->tail);
	}
	queue_work(system_unbound_wq, &buf->work);
	return n;
}

unsigned int tty_buffer_space_avail(struct tty_port *port)
{
	int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);

	return max(space, 0);
}

int tty_buffer_set_limit(struct tty_port *port, int limit)
{
	if (limit < (int)TTY_BUFFER_MIN)
		return -EINVAL;
	port->buf.mem_limit = limit;
	return 0;
}

void tty_buffer_lock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
}

/* Input that arrived meanwhile still has to reach the client. */
void tty_buffer_unlock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	bool restart = buf->head->commit != buf->head->read;

	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_unbound_wq, &buf->work);
}

/* Discards all unread input. The last buffer stays: it may be the one
 * the producer is filling, so only what it committed is dropped. */
void tty_buffer_flush_nested(struct tty_struct *tty, struct tty_ldisc *ld, unsigned int subclass)
{
	struct tty_port *port = tty->port;
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *next;

	atomic_inc(&buf->priority);
	mutex_lock_nested(&buf->lock, subclass);
	while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
		tty_buffer_free(port, buf->head);
		buf->head = next;
	}
	buf->head->read = smp_load_acquire(&buf->head->commit);
	buf->head->lookahead = buf->head->read;

	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);

	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
}

void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld) { tty_buffer_flush_nested(tty, ld, 0); }

bool tty_buffer_restart_work(struct tty_port *port) { return queue_work(system_unbound_wq, &port->buf.work); }

bool tty_buffer_cancel_work(struct tty_port *port) { return cancel_work_sync(&port->buf.work); }

void tty_buffer_flush_work(struct tty_port *port) { flush_work(&port->buf.work); }

/* The consumer lock has one class here: nothing to do. */
void tty_buffer_set_lock_subclass(struct tty_port *port) {}

/* The port's default client hands its input to the line discipline this
 * way: the newer receive form says how much it took; the older one takes
 * what fits the terminal's receive room. */
size_t tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const u8 *f, size_t count)
{
	if (ld->ops->receive_buf2)
		return ld->ops->receive_buf2(ld->tty, p, f, count);

	count = min_t(size_t, count, ld->tty->receive_room);
	if (count && ld->ops->receive_buf)
		ld->ops->receive_buf(ld->tty, p, f, count);
	return count;
}

} // extern "C"
