// The per-CPU trace ring buffer.
//
// Each CPU owns a ring of sub-buffers ("pages") linked by list heads; the
// low two bits of a page's next pointer mark the page it points to as the
// head (oldest data) or as a head being moved by a writer. Writers run
// only on their own CPU with pre-emption off and take no lock: they
// reserve room by adding to the tail page's write index, and a writer
// interrupted by another on the same CPU finds the index moved and
// adapts. The commit index trails the write index and is moved only by
// the outermost writer, so readers never see half-written events.
//
// Readers own one page outside the ring (the reader page) and swap it
// with the head page by a compare-and-exchange on the marked pointer;
// a writer moving the head at the same moment makes one side retry.
#include <korvu/atomic.h>
#include <korvu/bitmap.h>
#include <korvu/bitops.h>
#include <korvu/completion.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/hardirq.h>
#include <korvu/irq_work.h>
#include <korvu/irqflags.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/poll.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/ring_buffer.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/topology.h>
#include <uapi/korvu/trace_mmap.h>
#include <korvu/trace_clock.h>
#include <korvu/trace_seq.h>
#include <korvu/wait.h>

#include <arch/tsc.h>

// Records trace events per CPU and hands them to readers without making writers wait. A write
// passes through rb_reserve, __rb_reserve_next, the payload copy and rb_commit; a full tail page
// detours through rb_move_tail, which may push the head on and ask for another try. Readers go
// through rb_get_reader_page, event by event, by whole page or through a user mapping, while
// iterators walk the pages without consuming. Resetting, shrinking and changing the sub-buffer
// size first raise record_disabled and wait for writers. A buffer can also lie in a fixed memory
// range, whose records let a later boot take up the trace.
static constexpr unsigned long BUF_PAGE_HDR_SIZE = 16;
/* The write index of a page and, above it, the count of tail moves onto
 * it. The index must hold a full sub-buffer (up to 1 MiB) plus what
 * nested writers reserve past its end before they move on, so it is
 * wider than a sub-buffer's 20 bits. */
static constexpr unsigned int RB_WRITE_MASK = 0x3ffffff;
// One tail move adds this much to a page's write and entries words and leaves the low 26 bits
// alone. rb_tail_page_update compares the whole word, so a nested writer that moved onto the page
// in between makes the outer writer's exchange fail rather than having its index wiped.
static constexpr unsigned long RB_WRITE_INTCNT = 1UL << 26;
// The 32-bit header holds 5 bits of type_len and 27 bits of time_delta; the payload or a length
// word follows in array[].
static constexpr unsigned int RB_EVNT_HDR_SIZE = 4;
// Header plus one array word: the smallest padding that can carry its own length. Where fewer than
// 8 bytes are left on a page, rb_reset_tail writes a null padding without a length.
static constexpr unsigned int RB_EVNT_MIN_SIZE = 8;
// Payloads up to this size keep their length in type_len, in units of 4 bytes. A longer one sets
// type_len to 0 and spends array[0] on the length.
static constexpr unsigned int RB_MAX_SMALL_DATA = 4 * RINGBUF_TYPE_DATA_TYPE_LEN_MAX;
static constexpr unsigned int RB_LEN_TIME_EXTEND = 8;
static constexpr unsigned int RB_LEN_TIME_STAMP = 8;
// A header delta has 27 bits, so a gap of 2^27 clock units or more, about 134 ms with a nanosecond
// clock, needs a time extension in front of the event.
static constexpr unsigned int TS_SHIFT = 27;
static constexpr u64 TS_MASK = (1ULL << TS_SHIFT) - 1;
static constexpr u64 TS_DELTA_TEST = ~TS_MASK;
// A stamp record carries 27 + 32 = 59 bits, so the top five bits of a 64-bit time are lost when it
// is written. rb_fix_abs_ts puts them back from a full time stamp close by.
static constexpr u64 TS_MSB = 0x1fULL << 59;
static constexpr u64 ABS_TS_MASK = ~TS_MSB;
// Only these bits of a page's commit word are a length. rb_mark_missed adds its flags to the same
// word, and masking them off keeps comparisons with the read index valid on a marked page.
static constexpr long RB_COMMIT_MASK = 0x3fffffff;

/* Marks in the low bits of a page's next pointer. */
enum {
	RB_PAGE_NORMAL = 0,
	RB_PAGE_HEAD = 1,
	RB_PAGE_UPDATE = 2,
	// Not stored in a pointer: rb_is_head_page and rb_head_page_set return it when the pointer no
	// longer leads to the expected page.
	RB_PAGE_MOVED = 4,
};
// List heads are aligned to more than 4 bytes, which leaves two low bits free for marks. A next
// pointer has to go through rb_list_head before it is followed, unless rb_head_page_deactivate has
// cleaned the ring first.
static constexpr unsigned long RB_FLAG_MASK = 3;

enum {
	RB_ADD_STAMP_NONE = 0,
	RB_ADD_STAMP_EXTEND = 2,
	RB_ADD_STAMP_ABSOLUTE = 4,
	// Chosen by a writer that interrupted another between its two stamps. The time of the event
	// before is then unknown, so the full clock value goes in front of the event instead of a
	// delta.
	RB_ADD_STAMP_FORCE = 8,
};

/* Recursion bits: one per context level and a transition bit, repeated
 * per nesting level. */
enum {
	// Taken when the bit of the current context is already set, as happens in an interrupt that
	// fires before preempt_count shows it. A second hit on this bit is refused as recursion.
	RB_CTX_TRANSITION = 0,
	RB_CTX_NMI,
	RB_CTX_IRQ,
	RB_CTX_SOFTIRQ,
	RB_CTX_NORMAL,
	RB_CTX_MAX,
};

// Lies far above the counted disables in the same record_disabled word, so switching recording off
// and on does not disturb the nested disable and enable calls counted below it.
static constexpr unsigned int RB_OFF_BIT = 1U << 20;
// Added to resize_disabled on top of the ordinary count while a reset waits, so that the second
// loop of rb_reset_selected finds exactly the CPUs the first one picked.
static constexpr int RB_RESET_MARK = 0x40000000;

/* Counters changed only by the writers of one CPU: atomic against this
 * CPU's interrupts, never contended across CPUs. */
typedef long local_t;
// Relaxed order is enough for a CPU looking at its own counters. Where another CPU depends on the
// order, the callers add smp_wmb and smp_rmb of their own.
static inline long local_read(const local_t *l) { return __atomic_load_n(l, __ATOMIC_RELAXED); }
static inline void local_set(local_t *l, long v) { __atomic_store_n(l, v, __ATOMIC_RELAXED); }
static inline long local_add_return(long v, local_t *l) { return __atomic_add_fetch(l, v, __ATOMIC_RELAXED); }
static inline void local_add(long v, local_t *l) { __atomic_fetch_add(l, v, __ATOMIC_RELAXED); }
static inline void local_sub(long v, local_t *l) { __atomic_fetch_sub(l, v, __ATOMIC_RELAXED); }
static inline void local_inc(local_t *l) { local_add(1, l); }
static inline void local_dec(local_t *l) { local_sub(1, l); }
// A single attempt. False means that an interrupt changed the counter first, and the callers then
// let the nested writer's value stand.
static inline bool local_cmpxchg(local_t *l, long old, long nw)
{
	return __atomic_compare_exchange_n(l, &old, nw, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

// Bookkeeping for one sub-buffer, kept apart from its data so that readers can exchange list
// positions or data blocks without moving event bytes. Writers advance write and entries; the
// reader side advances read.
struct buffer_page {
	struct list_head list;
	// May exceed the sub-buffer size for a moment: rb_reset_tail takes back a reservation that did
	// not fit, and rb_get_reader_page waits for that before it hands the page out.
	local_t write;
	unsigned int read;
	// Events reserved on this page, with the same move count above bit 26 as write. When the page
	// is overwritten they are added to overrun.
	local_t entries;
	// Where the events stopped before the padding at the page's end, or 0 when the last one ended
	// exactly there. A page handed out whole has its commit cut back to this point, which leaves
	// room for the lost-event count.
	unsigned long real_end;
	unsigned int order;
	// For a range buffer this is the index into the meta record's buffers[], where the reader page
	// has 0 and swaps exchange ids. For a user mapping it is the slot user space reads the page
	// by, and a swap leaves it alone.
	u32 id : 30;
	// Set when the data belongs to the persistent range; free_buffer_page must then free the
	// descriptor alone.
	u32 range : 1;
	struct buffer_data_page *page;
};

/* The record in front of each CPU's share of a persistent range. It
 * outlives the kernel that wrote it, so its layout is fixed: a warm
 * reboot's kernel reads it to decide whether the previous trace is sound. */
struct ring_buffer_meta {
	u32 magic;
	u32 struct_size;
	unsigned long text_addr;
	unsigned long data_addr;
	// Address of the share's first sub-buffer in the boot that wrote the record.
	// rb_range_meta_init subtracts it from today's address to learn how far head_buffer and
	// commit_buffer have to be moved.
	unsigned long first_buffer;
	// Zero means that there is no trace to take up. A freshly built record starts that way, and
	// rb_meta_restore puts zero back when it finds unsound pages.
	unsigned long head_buffer;
	unsigned long commit_buffer;
	u32 subbuf_size;
	u32 nr_subbufs;
	int buffers[]; /* position of the sub-buffer at each ring id; 0 is the reader */
};
// A change of size also changes struct_size, which makes rb_meta_valid turn away records written
// with the former layout.
static_assert(sizeof(struct ring_buffer_meta) == 56);
static_assert(offsetof(struct ring_buffer_meta, head_buffer) == 32);
static_assert(offsetof(struct ring_buffer_meta, nr_subbufs) == 52);
static constexpr u32 RB_BUFFER_META_MAGIC = 0xBADFEED;

// Belongs to a caller that reads whole pages. ring_buffer_read_page may put a different block of
// the same order into data, so the address has to be fetched again after each read.
struct buffer_data_read_page {
	unsigned int order;
	struct buffer_data_page *data;
};

// Moves the waking of readers out of the commit, which only queues the work. The buffer has one
// for those waiting on all CPUs and each CPU buffer has its own; full waiters sit on the latter
// kind only.
struct rb_irq_work {
	struct irq_work work;
	struct wait_queue_head waiters;
	struct wait_queue_head full_waiters;
	// Raised at each wake-up. A waiter without a condition of its own compares it with the value
	// it saw on entry.
	atomic_t seq;
	bool waiters_pending;
	bool full_waiters_pending;
	// Set by the commit path when it clears full_waiters_pending, so that the queued work still
	// knows that the full waiters are to be woken.
	bool wakeup_full;
};

// State of one CPU's ring. Locks nest in the order mapping_lock, buffer mutex, reader_lock, lock.
// Writers take none of them, so code that must keep them out raises record_disabled and waits for
// those already inside.
struct ring_buffer_per_cpu {
	int cpu;
	atomic_t record_disabled;
	// Above zero while something depends on the present set of pages: an open iterator, a user
	// mapping or a persistent range. Resizing and changing the sub-buffer size then fail with
	// -EBUSY.
	atomic_t resize_disabled;
	struct trace_buffer *buffer;
	raw_spinlock_t reader_lock;
	// Covers the reader page swap and the spare page. It is taken with interrupts off, and inside
	// reader_lock where both are held.
	arch_spinlock_t lock;
	// One spare data block kept from a freed read page, so a reader looping over whole pages need
	// not go to the allocator each time. It must have the buffer's present order.
	struct buffer_data_page *free_page;
	unsigned long nr_pages;
	// Bits of the writer contexts active on this CPU, five per nesting level.
	unsigned int current_context;
	// Some list head inside the ring. The ring has no anchor of its own, so this pointer is moved
	// whenever the page it names could leave.
	struct list_head *pages;
	// Raised when a reader swap or a resize changes the links. rb_check_pages uses it to notice
	// that its walk has been overtaken.
	unsigned long cnt;
	// A hint kept by the reader side. Writers move the head by its mark alone and do not update
	// this field, so rb_set_head_page searches on from here.
	struct buffer_page *head_page;
	struct buffer_page *tail_page;
	// Lags behind tail_page while nested writers are active. The tail may not run into it from
	// behind; rb_move_tail then drops the event and counts a commit overrun.
	struct buffer_page *commit_page;
	struct buffer_page *reader_page;
	unsigned long lost_events;
	unsigned long last_overrun;
	unsigned long nest;
	local_t entries_bytes;
	local_t entries;
	local_t overrun;
	local_t commit_overrun;
	local_t dropped_events;
	// Writers now between reserve and commit: the outermost and those that interrupted it. Only a
	// writer that finds the value at 1 may move the commit.
	local_t committing;
	// Counts reservations begun and is not lowered by a commit, so a change while the commit is
	// moved shows that an interrupt wrote meanwhile.
	local_t commits;
	local_t pages_touched;
	local_t pages_lost;
	local_t pages_read;
	long last_pages_touch;
	size_t shortest_full;
	unsigned long read;
	unsigned long read_bytes;
	// Set after a reservation, while before_stamp is set ahead of it. Unequal values therefore
	// tell a new writer that it has interrupted one halfway, and that a delta from the last event
	// cannot be worked out.
	u64 write_stamp;
	u64 before_stamp;
	u64 event_stamp[RB_CTX_MAX];
	u64 read_stamp;
	unsigned long pages_removed;
	// In ring_buffer_resize this is a signed difference, negative when shrinking. In
	// ring_buffer_subbuf_order_set it holds the complete new page count instead.
	long nr_pages_to_update;
	struct list_head new_pages;
	struct rb_irq_work irq_work;
	/* User-space mappings: mapping_lock serialises them and the reader
	 * fetches; the counts change under the buffer mutex and reader_lock. */
	struct mutex mapping_lock;
	unsigned long *subbuf_ids; /* data page of each sub-buffer id */
	struct trace_buffer_meta *meta_page;
	// Above zero, the reader's data page must not be given away, so whole-page reads copy and
	// swapping CPU buffers is refused. User mappings count here, and a range buffer holds one
	// count permanently; user_mapped counts the mappings alone.
	unsigned int mapped;
	unsigned int user_mapped;
	struct ring_buffer_meta *ring_meta; /* persistent range buffers only */
};

struct trace_buffer {
	unsigned int flags;
	atomic_t record_disabled;
	atomic_t resizing;
	// A CPU's bit is set only after its entry in buffers is in place. Writers and readers test the
	// bit before they use the entry.
	struct cpumask cpumask;
	struct mutex mutex;
	struct ring_buffer_per_cpu **buffers;
	u64 (*clock)(void);
	struct rb_irq_work irq_work;
	// Puts a full time stamp of 8 bytes in front of each event, which lowers the largest payload
	// by the same amount.
	bool time_stamp_abs;
	unsigned long range_addr_start;
	unsigned long range_addr_end;
	long range_nr_subbufs; /* per CPU, the reader included */
	struct notifier_block flush_nb;
	unsigned long last_text_delta;
	unsigned long last_data_delta;
	unsigned int subbuf_order;
	unsigned int subbuf_size; /* data bytes of one sub-buffer */
	// Largest payload that still fits on an empty sub-buffer together with a header and a length
	// word: 4096 - 16 - 8 = 4072 for a sub-buffer of 4096 bytes.
	unsigned int max_data_size;
};

// A reader that consumes nothing. It walks the reader page and then the ring, and copies each
// event out because writers may overwrite the page beneath it. The cached values show when a
// consuming read or a removal of pages has changed the ground, and the walk then starts over.
struct ring_buffer_iter {
	struct ring_buffer_per_cpu *cpu_buffer;
	unsigned long head;
	// End of the event held in event; equal to head while no copy is held.
	unsigned long next_event;
	struct buffer_page *head_page;
	struct buffer_page *cache_reader_page;
	unsigned long cache_read;
	unsigned long cache_pages_removed;
	u64 read_stamp;
	// The page's time stamp when the iterator arrived. A different one after a copy means that a
	// writer has reused the page.
	u64 page_stamp;
	struct ring_buffer_event *event;
	size_t event_size;
	int missed_events;
};

// Carries one reservation from the choice of stamp to the finished header. length grows by 8 when
// a stamp is added, and rb_reserve_retry takes that off again before the next try.
struct rb_event_info {
	u64 ts;
	u64 delta;
	u64 before;
	u64 after;
	unsigned long length;
	struct buffer_page *tail_page;
	int add_timestamp;
	void *payload; /* where the reserved event's data goes */
};

/* An inconsistency stops all writes to the buffer until lowered again. */
#define RB_WARN_ON(b, cond)                                              \
	({                                                               \
		bool _c = !!(cond);                                      \
		if (unlikely(_c)) {                                      \
			WARN_ON(1);                                      \
			atomic_inc(&rb_owner(b)->record_disabled);       \
		}                                                        \
		_c;                                                      \
	})

static inline struct trace_buffer *rb_owner(struct trace_buffer *b) { return b; }
static inline struct trace_buffer *rb_owner(struct ring_buffer_per_cpu *c) { return c->buffer; }

/* ---- Pages and marked pointers ---- */

static inline struct list_head *rb_list_head(struct list_head *list)
{
	return (struct list_head *)((unsigned long)list & ~RB_FLAG_MASK);
}

static inline struct buffer_page *rb_page_of(struct list_head *list)
{
	return container_of(rb_list_head(list), struct buffer_page, list);
}

static inline void rb_inc_page(struct buffer_page **bpage) { *bpage = rb_page_of((*bpage)->list.next); }

static inline unsigned long rb_page_write(struct buffer_page *bpage) { return local_read(&bpage->write) & RB_WRITE_MASK; }
static inline unsigned long rb_page_entries(struct buffer_page *bpage)
{
	return local_read(&bpage->entries) & RB_WRITE_MASK;
}
static inline unsigned long rb_page_commit(struct buffer_page *bpage)
{
	return local_read(&bpage->page->commit) & RB_COMMIT_MASK;
}

static inline struct ring_buffer_event *__rb_page_index(struct buffer_page *bpage, unsigned long index)
{
	return (struct ring_buffer_event *)(bpage->page->data + index);
}

/* What the pointer at list says about page: its mark, or moved. */
static int rb_is_head_page(struct buffer_page *page, struct list_head *list)
{
	// One read yields both the page and its mark, so the two belong together even if a writer
	// changes the link right afterwards.
	unsigned long val = (unsigned long)READ_ONCE(list->next);
	if ((val & ~RB_FLAG_MASK) != (unsigned long)&page->list)
		return RB_PAGE_MOVED;
	return (int)(val & RB_FLAG_MASK);
}

/* The reader page is outside the ring: the page before it does not lead
 * back to it. */
static bool rb_is_reader_page(struct buffer_page *page)
{
	return rb_list_head(rb_list_head(page->list.prev)->next) != &page->list;
}

static void rb_set_list_to_head(struct list_head *list)
{
	unsigned long *ptr = (unsigned long *)&list->next;
	__atomic_or_fetch(ptr, RB_PAGE_HEAD, __ATOMIC_SEQ_CST);
}

/* Exchanges the mark that prev's next pointer carries for head. */
static int rb_head_page_set(struct buffer_page *head, struct buffer_page *prev, int old_flag, int new_flag)
{
	unsigned long *ptr = (unsigned long *)&prev->list.next;
	unsigned long val = (unsigned long)&head->list;
	unsigned long expect = val | (unsigned long)old_flag;
	// On success expect keeps its value, on failure it receives what was found, so the lines below
	// return the state before the exchange in both cases. A caller knows it succeeded when it gets
	// old_flag back.
	__atomic_compare_exchange_n(ptr, &expect, val | (unsigned long)new_flag, false, __ATOMIC_SEQ_CST,
				    __ATOMIC_SEQ_CST);
	if ((expect & ~RB_FLAG_MASK) != val)
		return RB_PAGE_MOVED;
	return (int)(expect & RB_FLAG_MASK);
}

// Takes the marks off the whole ring so that plain list code can follow it. Writers must be
// stopped: a tail move finding no mark would go onto the head page without accounting for its
// unread events.
static void rb_head_page_deactivate(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct list_head *head = cpu_buffer->pages;
	struct list_head *p = head;
	do {
		p->next = rb_list_head(p->next);
		p = p->next;
	} while (p != head);
}

// The mark sits in the pointer of the page before the head, so head_page must be in the ring and
// its prev link correct.
static void rb_head_page_activate(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *head = cpu_buffer->head_page;
	if (head)
		rb_set_list_to_head(head->list.prev);
}

// Finds the marked page by walking on from the last known head, and records it. A writer may move
// the mark while the walk is under way, so up to three rounds are made before the ring is declared
// broken and recording stops.
static struct buffer_page *rb_set_head_page(struct ring_buffer_per_cpu *cpu_buffer)
{
	if (RB_WARN_ON(cpu_buffer, !cpu_buffer->head_page))
		return nullptr;
	struct list_head *list = cpu_buffer->pages;
	if (RB_WARN_ON(cpu_buffer, rb_list_head(list->prev->next) != list))
		return nullptr;
	struct buffer_page *head = cpu_buffer->head_page, *page = head;
	for (int i = 0; i < 3; i++) {
		do {
			if (rb_is_head_page(page, page->list.prev)) {
				cpu_buffer->head_page = page;
				return page;
			}
			rb_inc_page(&page);
		} while (page != head);
	}
	RB_WARN_ON(cpu_buffer, 1);
	return nullptr;
}

/* ---- Persistent ranges: layout ----
 *
 * A range buffer lies in memory that survives a warm reboot: per CPU, in
 * CPU order, a meta record with its id table, padding to a sub-buffer
 * boundary, then the CPU's sub-buffers. Its pages belong to the range
 * and never go back to the page allocator. */

/* Anchors whose addresses each meta record keeps, so that the next
 * kernel can translate the previous one's text and data addresses. */
static int rb_data_ptr;

// The function's own address is the text anchor. The next boot takes the address of the same
// function, and the difference tells how far the kernel text has moved; hence noinline.
static noinline void rb_meta_init_text_addr(struct ring_buffer_meta *meta)
{
	meta->text_addr = (unsigned long)&rb_meta_init_text_addr;
	meta->data_addr = (unsigned long)&rb_data_ptr;
}

static inline unsigned long rb_range_subbuf_bytes(const struct trace_buffer *buffer)
{
	return PAGE_SIZE << buffer->subbuf_order;
}

/* Where the sub-buffers of the share whose record is at meta begin. */
static inline unsigned long rb_range_subbufs(const void *meta, long n, unsigned long S)
{
	// With n = 4 and S = 4096, a record at offset 0 and its table end at 56 + 16 = 72. The
	// sub-buffers then start at 4096, and the share ends at 4096 + 4 * 4096 = 20480.
	return ALIGN((unsigned long)meta + sizeof(struct ring_buffer_meta) + 4 * n, S);
}

/* The end of the share that begins at p. */
static inline unsigned long rb_range_share_end(unsigned long p, long n, unsigned long S)
{
	return rb_range_subbufs((const void *)p, n, S) + S * n;
}

// A share's length depends on the padding its start address needs, so the record is found by
// stepping through the CPUs before this one. range_addr_start, range_nr_subbufs and subbuf_order
// must be set already.
static struct ring_buffer_meta *rb_range_meta(struct trace_buffer *buffer, unsigned int cpu)
{
	unsigned long S = rb_range_subbuf_bytes(buffer), p = buffer->range_addr_start;
	for (unsigned int i = 0; i < cpu; i++)
		p = rb_range_share_end(p, buffer->range_nr_subbufs, S);
	return (struct ring_buffer_meta *)p;
}

/* Index of a sub-buffer counted from its share's first one. */
static int rb_meta_subbuf_idx(struct ring_buffer_meta *meta, unsigned long S, const void *subbuf)
{
	return (int)(((unsigned long)subbuf - rb_range_subbufs(meta, meta->nr_subbufs, S)) / S);
}

/* The data page of the sub-buffer at ring id idx (0 is the reader's);
 * none when the id or the slot it names lies outside the range. */
static struct buffer_data_page *rb_range_buffer(struct ring_buffer_per_cpu *cpu_buffer, int idx)
{
	struct trace_buffer *buffer = cpu_buffer->buffer;
	struct ring_buffer_meta *meta = cpu_buffer->ring_meta;
	unsigned long S = rb_range_subbuf_bytes(buffer);
	if (WARN_ON_ONCE(idx < 0 || idx >= (int)meta->nr_subbufs))
		return nullptr;
	unsigned long ptr = rb_range_subbufs(meta, meta->nr_subbufs, S) + (unsigned long)meta->buffers[idx] * S;
	if (ptr + S > buffer->range_addr_end)
		return nullptr;
	return (struct buffer_data_page *)ptr;
}

static void rb_range_meta_init(struct trace_buffer *buffer, long n);
static bool rb_meta_restore(struct ring_buffer_per_cpu *cpu_buffer);

static struct buffer_data_page *rb_alloc_data_page(int cpu, unsigned int order)
{
	/* One compound block: a user mapping or a pipe takes references on
	 * its pages, which needs a counted head. */
	struct page *page = alloc_pages_node(cpu_to_node(cpu), GFP_KERNEL | __GFP_ZERO | __GFP_RETRY_MAYFAIL |
								 __GFP_NOWARN | __GFP_COMP, order);
	if (!page)
		return nullptr;
	struct buffer_data_page *bpage = (struct buffer_data_page *)page_address(page);
	local_set(&bpage->commit, 0);
	return bpage;
}

static void rb_free_data_page(struct buffer_data_page *page, unsigned int order)
{
	if (page)
		free_pages((unsigned long)page, order);
}

static void free_buffer_page(struct buffer_page *bpage)
{
	if (!bpage->range)
		rb_free_data_page(bpage->page, bpage->order);
	kfree(bpage);
}

static struct buffer_page *rb_alloc_buffer_page(struct ring_buffer_per_cpu *cpu_buffer, unsigned int order)
{
	struct buffer_page *bpage = (struct buffer_page *)kzalloc_node(sizeof(*bpage), GFP_KERNEL | __GFP_RETRY_MAYFAIL,
								   cpu_to_node(cpu_buffer->cpu));
	if (!bpage)
		return nullptr;
	bpage->order = order;
	bpage->page = rb_alloc_data_page(cpu_buffer->cpu, order);
	if (!bpage->page) {
		kfree(bpage);
		return nullptr;
	}
	INIT_LIST_HEAD(&bpage->list);
	return bpage;
}

/* The sub-buffer at ring id idx of a range buffer. */
static struct buffer_page *rb_alloc_range_page(struct ring_buffer_per_cpu *cpu_buffer, int idx)
{
	struct buffer_data_page *data = rb_range_buffer(cpu_buffer, idx);
	if (!data)
		return nullptr;
	struct buffer_page *bpage = (struct buffer_page *)kzalloc_node(sizeof(*bpage), GFP_KERNEL | __GFP_RETRY_MAYFAIL,
								   cpu_to_node(cpu_buffer->cpu));
	if (!bpage)
		return nullptr;
	bpage->order = cpu_buffer->buffer->subbuf_order;
	bpage->page = data;
	bpage->range = 1;
	// rb_meta_swap_reader writes to buffers[] by this id, so it has to match the ring position the
	// page was made for.
	bpage->id = (u32)idx;
	INIT_LIST_HEAD(&bpage->list);
	return bpage;
}

static void rb_free_page_list(struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct buffer_page *bpage = list_first_entry(pages, struct buffer_page, list);
		list_del_init(&bpage->list);
		free_buffer_page(bpage);
	}
}

/* nr_pages fresh pages of the given order, appended to pages in order
 * (mapped buffers number them by it). A range buffer's pages come from
 * its range by ring id instead, one after the reader's. */
static int __rb_allocate_pages(struct ring_buffer_per_cpu *cpu_buffer, long nr_pages, struct list_head *pages,
			       unsigned int order)
{
	if (nr_pages > si_mem_available())
		return -ENOMEM;
	LIST_HEAD(made);
	for (long i = 0; i < nr_pages; i++) {
		struct buffer_page *bpage;
		if (cpu_buffer->ring_meta)
			bpage = rb_alloc_range_page(cpu_buffer, (int)i + 1);
		else
			bpage = rb_alloc_buffer_page(cpu_buffer, order);
		// A fatal signal ends a long allocation early. The partial list is freed here, so pages is
		// either extended by the full count or left as it was.
		if (!bpage || (current && fatal_signal_pending(current))) {
			if (bpage)
				free_buffer_page(bpage);
			rb_free_page_list(&made);
			return -ENOMEM;
		}
		list_add_tail(&bpage->list, &made);
	}
	list_splice_tail(&made, pages);
	return 0;
}

/* ---- Link check ---- */

static void rb_check_links(struct ring_buffer_per_cpu *cpu_buffer, struct list_head *list)
{
	if (RB_WARN_ON(cpu_buffer, rb_list_head(rb_list_head(list->next)->prev) != list))
		return;
	RB_WARN_ON(cpu_buffer, rb_list_head(rb_list_head(list->prev)->next) != list);
}

// Checks that each page's neighbours point back to it, taking reader_lock afresh for each step so
// that interrupts are not held off for a whole large ring. When cnt shows that the links changed
// between two steps, the walk starts over, with three passes at most; after that it returns
// without a verdict.
static void rb_check_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	for (int pass = 0; pass < 3; pass++) {
		unsigned long flags;
		raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
		struct list_head *head = rb_list_head(cpu_buffer->pages), *tmp = head;
		rb_check_links(cpu_buffer, head);
		// Read in the same lock section as the starting page. Taken later, it would hide a swap
		// that happened in between.
		unsigned long cnt = cpu_buffer->cnt;
		raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
		bool changed = false;
		for (;;) {
			raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
			if (cnt != cpu_buffer->cnt) {
				changed = true;
				raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
				break;
			}
			tmp = rb_list_head(tmp->next);
			bool done = tmp == head;
			if (!done)
				rb_check_links(cpu_buffer, tmp);
			raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
			if (done)
				break;
		}
		if (!changed)
			return;
	}
}

/* ---- Waking readers ---- */

static void rb_wake_up_waiters(struct irq_work *work);

static void rb_init_irq_work(struct rb_irq_work *w)
{
	init_irq_work(&w->work, rb_wake_up_waiters);
	init_waitqueue_head(&w->waiters);
	init_waitqueue_head(&w->full_waiters);
	atomic_set(&w->seq, 0);
	w->waiters_pending = w->full_waiters_pending = w->wakeup_full = false;
}

/* ---- Creation and freeing ---- */

static struct ring_buffer_per_cpu *rb_allocate_cpu_buffer_order(struct trace_buffer *buffer, long nr_pages, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer =
		(struct ring_buffer_per_cpu *)kzalloc_node(sizeof(*cpu_buffer), GFP_KERNEL, cpu_to_node(cpu));
	if (!cpu_buffer)
		return nullptr;
	cpu_buffer->cpu = cpu;
	cpu_buffer->buffer = buffer;
	raw_spin_lock_init(&cpu_buffer->reader_lock);
	mutex_init(&cpu_buffer->mapping_lock);
	cpu_buffer->lock = (arch_spinlock_t)__ARCH_SPIN_LOCK_UNLOCKED;
	INIT_LIST_HEAD(&cpu_buffer->new_pages);
	rb_init_irq_work(&cpu_buffer->irq_work);

	if (buffer->range_addr_start) {
		/* The range's layout is fixed: never resized, and counted as
		 * mapped so that nothing swaps its pages with another buffer's. */
		cpu_buffer->ring_meta = rb_range_meta(buffer, (unsigned int)cpu);
		cpu_buffer->mapped = 1;
		atomic_inc(&cpu_buffer->resize_disabled);
		cpu_buffer->reader_page = rb_alloc_range_page(cpu_buffer, 0);
	} else {
		cpu_buffer->reader_page = rb_alloc_buffer_page(cpu_buffer, buffer->subbuf_order);
	}
	if (!cpu_buffer->reader_page)
		goto fail;
	{
		LIST_HEAD(pages);
		if (__rb_allocate_pages(cpu_buffer, nr_pages, &pages, buffer->subbuf_order))
			goto fail;
		/* The list becomes the ring: its anchor leaves it. */
		struct list_head *first = pages.next;
		list_del(&pages);
		cpu_buffer->pages = first;
	}
	cpu_buffer->nr_pages = nr_pages;
	rb_check_pages(cpu_buffer);
	// The order counts here: rb_meta_restore needs the finished ring, and the head mark can be set
	// only after it has chosen a head page. Without a trace to restore, writing starts on the
	// ring's first page while the empty reader page waits outside.
	if (!cpu_buffer->ring_meta || !cpu_buffer->ring_meta->head_buffer || !rb_meta_restore(cpu_buffer)) {
		cpu_buffer->head_page = rb_page_of(cpu_buffer->pages);
		cpu_buffer->tail_page = cpu_buffer->commit_page = cpu_buffer->head_page;
		if (cpu_buffer->ring_meta)
			cpu_buffer->ring_meta->commit_buffer = (unsigned long)cpu_buffer->head_page->page;
	}
	rb_head_page_activate(cpu_buffer);
	if (cpu_buffer->ring_meta)
		cpu_buffer->ring_meta->head_buffer = (unsigned long)cpu_buffer->head_page->page;
	return cpu_buffer;
fail:
	// __rb_allocate_pages frees its own partial list, so at most the reader page is left to give
	// back.
	if (cpu_buffer->reader_page)
		free_buffer_page(cpu_buffer->reader_page);
	kfree(cpu_buffer);
	return nullptr;
}

// Expects that no writer or reader uses the buffer any more. irq_work_sync comes first because a
// queued wake-up refers to this memory, and the head mark is removed before the walk, which
// follows the next pointers as they stand.
static void rb_free_cpu_buffer(struct ring_buffer_per_cpu *cpu_buffer)
{
	if (!cpu_buffer)
		return;
	irq_work_sync(&cpu_buffer->irq_work.work);
	kfree(cpu_buffer->subbuf_ids);
	if (cpu_buffer->meta_page)
		free_page((unsigned long)cpu_buffer->meta_page);
	free_buffer_page(cpu_buffer->reader_page);
	if (cpu_buffer->pages) {
		rb_head_page_deactivate(cpu_buffer);
		struct list_head *head = cpu_buffer->pages;
		struct list_head *p = head->next;
		while (p != head) {
			struct list_head *n = p->next;
			free_buffer_page(container_of(p, struct buffer_page, list));
			p = n;
		}
		free_buffer_page(container_of(head, struct buffer_page, list));
	}
	rb_free_page_list(&cpu_buffer->new_pages);
	rb_free_data_page(cpu_buffer->free_page, cpu_buffer->buffer->subbuf_order);
	kfree(cpu_buffer);
}

extern "C" {

struct ring_buffer_per_cpu *rb_allocate_cpu_buffer(struct trace_buffer *buffer, long nr_pages, int cpu)
{
	return rb_allocate_cpu_buffer_order(buffer, nr_pages, cpu);
}

// Gives a CPU its ring. A CPU already in the mask keeps its ring and data, so a second call
// changes nothing. The new ring copies the size of the others where they agree and gets 2 pages
// where they differ: beside rings of 8, 8 and 8 it gets 8, beside 8 and 16 it gets 2.
int trace_rb_cpu_prepare(unsigned int cpu, void *node)
{
	struct trace_buffer *buffer = (struct trace_buffer *)node;
	if (cpumask_test_cpu((int)cpu, &buffer->cpumask))
		return 0;
	long nr_pages = -1;
	unsigned int i;
	bool same = true;
	for_each_cpu(i, &buffer->cpumask) {
		long n = (long)buffer->buffers[i]->nr_pages;
		if (nr_pages >= 0 && n != nr_pages)
			same = false;
		nr_pages = n;
	}
	if (!same || nr_pages < 0)
		nr_pages = 2;
	buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, nr_pages, (int)cpu);
	if (!buffer->buffers[cpu]) {
		WARN(1, "failed to allocate ring buffer on CPU %u\n", cpu);
		return -ENOMEM;
	}
	// A writer that sees the mask bit must also see the ring behind it.
	smp_wmb();
	cpumask_set_cpu(cpu, &buffer->cpumask);
	return 0;
}

/* At a panic a range buffer stops recording, so that the trace that led
 * to it is what the next boot finds. */
static int rb_flush_buffer_cb(struct notifier_block *nb, unsigned long event, void *data)
{
	struct trace_buffer *buffer = container_of(nb, struct trace_buffer, flush_nb);
	ring_buffer_record_off(buffer);
	return NOTIFY_DONE;
}

/* The common worker: a normal buffer of size bytes per CPU, or with
 * start and end a buffer laid out in that range. */
static struct trace_buffer *alloc_buffer(unsigned long size, unsigned int flags, int order, unsigned long start,
					 unsigned long end, void *key)
{
	struct trace_buffer *buffer = (struct trace_buffer *)kzalloc(sizeof(*buffer), GFP_KERNEL);
	if (!buffer)
		return nullptr;
	buffer->flags = flags;
	buffer->subbuf_order = (unsigned int)order;
	buffer->subbuf_size = (unsigned int)(PAGE_SIZE << order) - (unsigned int)BUF_PAGE_HDR_SIZE;
	buffer->max_data_size = buffer->subbuf_size - RB_EVNT_HDR_SIZE * 2;
	buffer->clock = trace_clock_local;
	rb_init_irq_work(&buffer->irq_work);
	mutex_init(&buffer->mutex);
	buffer->buffers =
		(struct ring_buffer_per_cpu **)kcalloc(nr_cpu_ids, sizeof(*buffer->buffers), GFP_KERNEL);
	if (!buffer->buffers) {
		kfree(buffer);
		return nullptr;
	}
	long nr_pages;
	unsigned int cpu;
	if (start && end) {
		unsigned long S = PAGE_SIZE << order, share = (end - start) / nr_cpu_ids;
		// An estimate that leaves the padding out. A share of 65536 bytes with S = 4096 gives
		// 65480 / 4100 = 15: the record and table take 116 bytes and are padded to 4096, and 15
		// sub-buffers of 4096 fill the rest exactly. A range that does not start on a sub-buffer
		// boundary may need one fewer.
		long n = share > sizeof(struct ring_buffer_meta) ? (long)((share - sizeof(struct ring_buffer_meta)) / (S + 4)) : 0;
		/* Padding to sub-buffer boundaries may not leave room for the
		 * first estimate: one fewer per CPU until all shares fit. */
		for (;; n--) {
			// n includes the reader's sub-buffer, so 3 is the least that leaves a ring of 2 pages.
			if (n < 3)
				goto fail;
			unsigned long p = start;
			for (cpu = 0; cpu < nr_cpu_ids; cpu++)
				p = rb_range_share_end(p, n, S);
			if (p <= end)
				break;
		}
		buffer->range_addr_start = start;
		buffer->range_addr_end = end;
		buffer->range_nr_subbufs = n;
		// The shares are located from the three fields set just above, so those must come first.
		// The per-CPU buffers created further down then read the records that were checked or
		// rebuilt here.
		rb_range_meta_init(buffer, n);
		nr_pages = n - 1;
	} else {
		nr_pages = (long)DIV_ROUND_UP(size, buffer->subbuf_size);
		if (nr_pages < 2)
			nr_pages = 2;
	}
	/* The creating CPU first, then every other possible CPU as its
	 * hot-plug preparation would. */
	cpu = raw_smp_processor_id();
	// Made directly so that the other CPUs have a ring whose size they can copy. With an empty
	// mask trace_rb_cpu_prepare would fall back to 2 pages and ignore the size asked for.
	buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, nr_pages, (int)cpu);
	if (!buffer->buffers[cpu])
		goto fail;
	cpumask_set_cpu(cpu, &buffer->cpumask);
	for_each_possible_cpu(cpu) {
		if (trace_rb_cpu_prepare(cpu, buffer))
			goto fail;
	}
	if (buffer->range_addr_start) {
		// Filled in only when all the rings exist. ring_buffer_free also goes by this pointer to
		// decide whether there is a notifier to take off the chain.
		buffer->flush_nb.notifier_call = rb_flush_buffer_cb;
		atomic_notifier_chain_register(&panic_notifier_list, &buffer->flush_nb);
	}
	return buffer;
fail:
	// Copes with a half-built buffer: kcalloc left the entries of CPUs not yet reached null, and
	// freeing a null entry does nothing.
	ring_buffer_free(buffer);
	return nullptr;
}

struct trace_buffer *__ring_buffer_alloc(unsigned long size, unsigned int flags, void *key)
{
	return alloc_buffer(size, flags, 0, 0, 0, key);
}

struct trace_buffer *__ring_buffer_alloc_range(unsigned long size, unsigned int flags, int order, unsigned long start,
					       unsigned long range_size, void *key)
{
	return alloc_buffer(size, flags, order, start, start + range_size, key);
}

// The notifier goes first, so that the panic chain no longer refers to the buffer; then a pending
// wake-up is waited for, and only then are the rings freed.
void ring_buffer_free(struct trace_buffer *buffer)
{
	if (!buffer)
		return;
	if (buffer->flush_nb.notifier_call)
		atomic_notifier_chain_unregister(&panic_notifier_list, &buffer->flush_nb);
	irq_work_sync(&buffer->irq_work.work);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		rb_free_cpu_buffer(buffer->buffers[cpu]);
	kfree(buffer->buffers);
	kfree(buffer);
}

// Holds for events written from now on. Stamps already in the buffer keep the former clock's
// values, so times before and after the change cannot be compared.
void ring_buffer_set_clock(struct trace_buffer *buffer, u64 (*clock)(void)) { buffer->clock = clock; }
void ring_buffer_set_time_stamp_abs(struct trace_buffer *buffer, bool abs) { buffer->time_stamp_abs = abs; }
bool ring_buffer_time_stamp_abs(struct trace_buffer *buffer) { return buffer->time_stamp_abs; }

unsigned long ring_buffer_max_event_size(struct trace_buffer *buffer)
{
	if (ring_buffer_time_stamp_abs(buffer))
		return buffer->max_data_size - RB_LEN_TIME_EXTEND;
	return buffer->max_data_size;
}

bool ring_buffer_last_boot_delta(struct trace_buffer *buffer, unsigned long *text, unsigned long *data)
{
	// A text delta of zero is taken as having nothing to report, and the outputs are then left
	// untouched.
	if (!buffer || !buffer->last_text_delta)
		return false;
	*text = buffer->last_text_delta;
	*data = buffer->last_data_delta;
	return true;
}

} // extern "C"

/* ---- Event format ---- */

static inline bool rb_null_event(struct ring_buffer_event *event)
{
	// A null padding has no length word, and nothing behind it on the page is to be read. Paddings
	// with a length need a nonzero delta to be told apart, which is why rb_reset_tail and
	// ring_buffer_discard_commit put 1 there.
	return event->type_len == RINGBUF_TYPE_PADDING && !event->time_delta;
}

// The result includes the header. A type_len of 3 means 12 payload bytes and 16 in all. With
// type_len 0 the length comes from array[0], which counts its own 4 bytes: 200 bytes of data store
// 204 there and occupy 208.
static unsigned int rb_event_data_length(struct ring_buffer_event *event)
{
	unsigned int length = event->type_len ? event->type_len * 4 : event->array[0];
	return length + RB_EVNT_HDR_SIZE;
}

/* Total bytes of one event record; a null padding fills the page. */
static unsigned int rb_event_length(struct ring_buffer_event *event)
{
	switch (event->type_len) {
	case RINGBUF_TYPE_PADDING:
		if (rb_null_event(event))
			return (unsigned int)-1;
		return event->array[0] + RB_EVNT_HDR_SIZE;
	case RINGBUF_TYPE_TIME_EXTEND:
		return RB_LEN_TIME_EXTEND;
	case RINGBUF_TYPE_TIME_STAMP:
		return RB_LEN_TIME_STAMP;
	default:
		return rb_event_data_length(event);
	}
}

/* An event with the stamp in front of it, if any. */
static unsigned int rb_event_ts_length(struct ring_buffer_event *event)
{
	// One reservation holds both the stamp and its event, so the record 8 bytes further on can be
	// read as the event.
	unsigned int len = 0;
	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND || event->type_len == RINGBUF_TYPE_TIME_STAMP) {
		len = RB_LEN_TIME_EXTEND;
		event = (struct ring_buffer_event *)((char *)event + len);
	}
	return len + rb_event_length(event);
}

static inline u64 rb_event_time_stamp(struct ring_buffer_event *event)
{
	// The 32 high bits come from array[0] and the 27 low bits from the header: array[0] = 1 with
	// time_delta = 5 gives 134217728 + 5 = 134217733.
	return ((u64)event->array[0] << TS_SHIFT) | event->time_delta;
}

// Puts the five lost bits back from save_ts, a full time no later than the wanted one. If the
// lower 59 bits wrapped between the two, the result falls below save_ts and one step of 2^59 is
// added: with save_ts just under 4 * 2^59, a stamp of 7 first becomes 3 * 2^59 + 7 and then 4 *
// 2^59 + 7. Without high bits in save_ts the stamp is returned as it is.
static inline u64 rb_fix_abs_ts(u64 abs, u64 save_ts)
{
	if (save_ts & TS_MSB) {
		abs |= save_ts & TS_MSB;
		if (abs < save_ts)
			abs += 1ULL << 59;
	}
	return abs;
}

/* ---- Persistent ranges: the previous boot's trace ---- */

/* Whether a share's record can be trusted: its shape matches this
 * buffer's and its id table names each slot once. seen has n bits. */
static bool rb_meta_valid(struct ring_buffer_meta *meta, unsigned int cpu, long n, unsigned long S,
			  unsigned long *seen)
{
	// One compare of 8 bytes covers magic and struct_size together; on a little-endian machine the
	// size lies in the upper half.
	u64 magic;
	memcpy(&magic, meta, sizeof(magic));
	if (magic != ((u64)sizeof(*meta) << 32 | RB_BUFFER_META_MAGIC)) {
		pr_info("Ring buffer boot meta[%d] mismatch of magic or struct size\n", cpu);
		return false;
	}
	if (meta->subbuf_size != S || meta->nr_subbufs != (u32)n) {
		pr_info("Ring buffer boot meta [%d] mismatch of subbuf_size/nr_pages\n", cpu);
		return false;
	}
	unsigned long span = S * (unsigned long)n;
	// Both addresses still belong to the boot that wrote them, so they are held against that
	// boot's first_buffer and not against the share's present place.
	if (meta->head_buffer < meta->first_buffer || meta->head_buffer >= meta->first_buffer + span) {
		pr_info("Ring buffer boot meta [%d] head buffer out of range\n", cpu);
		return false;
	}
	if (meta->commit_buffer < meta->first_buffer || meta->commit_buffer >= meta->first_buffer + span) {
		pr_info("Ring buffer boot meta [%d] commit buffer out of range\n", cpu);
		return false;
	}
	unsigned long subbufs = rb_range_subbufs(meta, n, S);
	bitmap_zero(seen, (unsigned int)n);
	for (long i = 0; i < n; i++) {
		int slot = meta->buffers[i];
		if (slot < 0 || slot >= n) {
			pr_info("Ring buffer boot meta [%d] array out of range\n", cpu);
			return false;
		}
		struct buffer_data_page *dpage = (struct buffer_data_page *)(subbufs + (unsigned long)i * S);
		// The commit is later the end of a walk over the page, so a value beyond the sub-buffer
		// has to be stopped here. Being unsigned, the compare also rejects a word with its top bit
		// set.
		if ((u32)local_read(&dpage->commit) > S) {
			pr_info("Ring buffer boot meta [%d] buffer invalid commit\n", cpu);
			return false;
		}
		// A slot named twice would put one sub-buffer into the ring in two places and leave
		// another out.
		if (test_bit(slot, seen)) {
			pr_info("Ring buffer boot meta [%d] array has duplicates\n", cpu);
			return false;
		}
		__set_bit(slot, seen);
	}
	return true;
}

/* Checks or rebuilds the record of every CPU's share. A sound record is
 * moved to this boot's addresses; any other gets its share emptied. */
static void rb_range_meta_init(struct trace_buffer *buffer, long n)
{
	unsigned long S = rb_range_subbuf_bytes(buffer);
	unsigned long *seen = bitmap_zalloc((unsigned int)n, GFP_KERNEL);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		struct ring_buffer_meta *meta = rb_range_meta(buffer, cpu);
		unsigned long subbufs = rb_range_subbufs(meta, n, S);
		if (seen && rb_meta_valid(meta, cpu, n, S, seen)) {
			// If the sub-buffers began at 0x5000 then and begin at 0x9000 now, delta is 0x4000 and
			// a recorded head of 0x7000 becomes 0xb000. A move downwards works too, as unsigned
			// arithmetic wraps.
			unsigned long delta = subbufs - meta->first_buffer;
			meta->first_buffer += delta;
			meta->head_buffer += delta;
			meta->commit_buffer += delta;
			buffer->last_text_delta = (unsigned long)&rb_meta_init_text_addr - meta->text_addr;
			buffer->last_data_delta = (unsigned long)&rb_data_ptr - meta->data_addr;
			continue;
		}
		unsigned long next = cpu + 1 < nr_cpu_ids ? (unsigned long)rb_range_meta(buffer, cpu + 1)
							   : buffer->range_addr_end;
		// Clears the record, the padding and the sub-buffers up to the next share, so each page
		// also starts with a commit of 0. The next share's address follows from the layout alone,
		// so its contents do not matter yet.
		memset(meta, 0, next - (unsigned long)meta);
		meta->magic = RB_BUFFER_META_MAGIC;
		meta->struct_size = sizeof(*meta);
		meta->nr_subbufs = (u32)n;
		meta->subbuf_size = (u32)S;
		meta->first_buffer = subbufs;
		rb_meta_init_text_addr(meta);
		// Ring id i starts out on slot i, with slot 0 as the reader page. head_buffer stays 0 from
		// the memset, which tells the ring's set-up that there is nothing to restore.
		for (long i = 0; i < n; i++)
			meta->buffers[i] = (int)i;
	}
	bitmap_free(seen);
}

/* Walks the events of one sub-buffer up to tail: the count of events,
 * or -1 when a record runs past the end or time goes backwards. */
static int rb_read_data_buffer(struct buffer_data_page *dpage, unsigned long tail, unsigned long bsize)
{
	if (tail > bsize)
		return -1;
	// Each page carries the time its events count from, so pages can be checked one by one in
	// whatever order they lie.
	u64 ts = dpage->time_stamp;
	int events = 0;
	for (unsigned long e = 0; e < tail;) {
		struct ring_buffer_event *event = (struct ring_buffer_event *)(dpage->data + e);
		unsigned long len;
		switch (event->type_len) {
		case RINGBUF_TYPE_TIME_EXTEND:
			len = RB_LEN_TIME_EXTEND;
			if (e + len > tail)
				return -1;
			ts += rb_event_time_stamp(event);
			break;
		case RINGBUF_TYPE_TIME_STAMP: {
			len = RB_LEN_TIME_STAMP;
			if (e + len > tail)
				return -1;
			u64 abs = rb_fix_abs_ts(rb_event_time_stamp(event), ts);
			if (abs < ts)
				return -1;
			ts = abs;
			break;
		}
		case RINGBUF_TYPE_PADDING:
			// array[0] is bounded before it is used. Added to the header size in 32 bits, a huge
			// value could wrap to a tiny length and pass the checks below.
			if (rb_null_event(event) || e + RB_EVNT_MIN_SIZE > tail || event->array[0] > bsize)
				return -1;
			len = event->array[0] + RB_EVNT_HDR_SIZE;
			if (e + len > tail || (len & 3))
				return -1;
			/* A discarded event keeps the time and is no event. */
			if (event->time_delta == 1)
				break;
			events++;
			ts += event->time_delta;
			break;
		default:
			if (!event->type_len && (e + RB_EVNT_MIN_SIZE > tail || event->array[0] > bsize))
				return -1;
			len = rb_event_data_length(event);
			if (e + len > tail || (len & 3))
				return -1;
			events++;
			ts += event->time_delta;
			break;
		}
		e += len;
	}
	return events;
}

static void rb_clear_page_counts(struct buffer_page *page)
{
	local_set(&page->write, 0);
	local_set(&page->entries, 0);
	local_set(&page->page->commit, 0);
}

/* Takes up the trace a previous boot left in a range buffer's ring: the
 * events from the recorded head page to the recorded commit page are
 * counted as unread. False, with every page emptied, when the record's
 * pages are missing or any page holds unsound events. */
static bool rb_meta_restore(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct ring_buffer_meta *meta = cpu_buffer->ring_meta;
	unsigned long bsize = cpu_buffer->buffer->subbuf_size;
	struct buffer_page *first = rb_page_of(cpu_buffer->pages), *page = first;
	struct buffer_page *head = nullptr, *commit = nullptr, *reader = cpu_buffer->reader_page;
	long entries = 0, bytes = 0;
	do {
		// rb_range_meta_init has already moved both recorded addresses to this boot's range, so
		// they can be compared with the page addresses directly.
		if ((unsigned long)page->page == meta->head_buffer)
			head = page;
		if ((unsigned long)page->page == meta->commit_buffer)
			commit = page;
		rb_inc_page(&page);
	} while (page != first);
	bool on_reader = (unsigned long)reader->page == meta->commit_buffer;

	int cnt = rb_read_data_buffer(reader->page, (unsigned long)rb_page_commit(reader), bsize);
	if (cnt < 0) {
		pr_info("Ring buffer reader page is invalid\n");
		goto invalid;
	}
	local_set(&reader->entries, cnt);
	// write has to match commit before recording starts, because the next reservation begins at
	// the write index. A smaller value would let new events overwrite restored ones, a larger one
	// would leave a gap of garbage.
	local_set(&reader->write, (long)rb_page_commit(reader));
	entries += cnt;
	bytes += (long)rb_page_commit(reader);

	if (on_reader) {
		/* The writer was on the reader page: the ring holds only pages
		 * already read, and writing starts again on an empty ring. */
		page = first;
		do {
			rb_clear_page_counts(page);
			rb_inc_page(&page);
		} while (page != first);
		head = commit = first;
	} else {
		if (!head || !commit) {
			pr_warn("Ring buffer meta buffers not all mapped\n");
			if (!head)
				pr_warn("   Missing head_page\n");
			if (!commit) {
				pr_warn("   Missing commit_page\n");
				pr_warn("   Missing tail_page\n");
			}
			goto invalid;
		}
		page = head;
		for (unsigned long steps = 0;; steps++) {
			if (steps > cpu_buffer->nr_pages) {
				pr_info("Ring buffer meta [%d] commit page not found\n", cpu_buffer->cpu);
				goto invalid;
			}
			unsigned long c = rb_page_commit(page);
			cnt = rb_read_data_buffer(page->page, c, bsize);
			if (cnt < 0) {
				pr_info("Ring buffer meta [%d] invalid buffer page\n", cpu_buffer->cpu);
				goto invalid;
			}
			// Empty pages are left out, since pages_touched feeds the count of dirty pages that
			// full waiters go by.
			if (cnt)
				local_inc(&cpu_buffer->pages_touched);
			local_set(&page->entries, cnt);
			local_set(&page->write, (long)c);
			entries += cnt;
			bytes += (long)c;
			if (page == commit)
				break;
			rb_inc_page(&page);
		}
		/* Pages past the commit page held data already read. */
		for (rb_inc_page(&page); page != head; rb_inc_page(&page))
			rb_clear_page_counts(page);
	}
	cpu_buffer->head_page = head;
	cpu_buffer->commit_page = cpu_buffer->tail_page = commit;
	meta->commit_buffer = (unsigned long)commit->page;
	local_set(&cpu_buffer->entries, entries);
	local_set(&cpu_buffer->entries_bytes, bytes);
	pr_info("Ring buffer meta [%d] is from previous boot!\n", cpu_buffer->cpu);
	return true;

invalid:
	// The caller takes the false result as a sign to start with an empty ring, and then records
	// fresh addresses in both fields.
	meta->head_buffer = meta->commit_buffer = 0;
	rb_clear_page_counts(reader);
	page = first;
	do {
		rb_clear_page_counts(page);
		rb_inc_page(&page);
	} while (page != first);
	local_set(&cpu_buffer->pages_touched, 0);
	return false;
}

// Bytes one event takes on the page. One byte of data gives 1 + 4 = 5, rounded up to 8; 8 bytes
// give 12, raised to 16; 200 bytes give 200 + 4 + 4 = 208. An empty payload counts as one byte,
// because a type_len of 0 would be read as the long form.
static unsigned long rb_calculate_event_length(unsigned long length)
{
	if (!length)
		length++;
	if (length > RB_MAX_SMALL_DATA)
		length += sizeof(u32);
	length += RB_EVNT_HDR_SIZE;
	length = ALIGN(length, 4);
	/* Room must become a time extension plus a padding if needed. */
	if (length == RB_LEN_TIME_EXTEND + RB_EVNT_HDR_SIZE)
		length += 4;
	return length;
}

static inline unsigned long rb_event_index(struct buffer_page *bpage, struct ring_buffer_event *event)
{
	return (unsigned long)((unsigned char *)event - bpage->page->data);
}

static struct ring_buffer_event *rb_skip_stamp(struct ring_buffer_event *event)
{
	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND || event->type_len == RINGBUF_TYPE_TIME_STAMP)
		return (struct ring_buffer_event *)((char *)event + RB_LEN_TIME_EXTEND);
	return event;
}

static inline void *rb_event_data(struct ring_buffer_event *event)
{
	event = rb_skip_stamp(event);
	return event->type_len ? (void *)&event->array[0] : (void *)&event->array[1];
}

/* The header word in one store rather than two bit-field updates: the
 * type in bits 0-4 and the delta in the 27 bits above. */
static __always_inline void rb_event_set_header(struct ring_buffer_event *event, u32 type_len, u64 delta)
{
	// A type_len of 2 with a delta of 10 gives 2 | 320 = 322. The delta must already fit in 27
	// bits, as higher ones are shifted out here.
	u32 word = type_len | (u32)delta << 5;
	__builtin_memcpy(event, &word, sizeof(word));
}

extern "C" {

void *ring_buffer_event_data(struct ring_buffer_event *event)
{
	WARN_ON_ONCE(rb_skip_stamp(event)->type_len > RINGBUF_TYPE_DATA_TYPE_LEN_MAX);
	return rb_event_data(event);
}

// Gives the room in the record, not the size the writer asked for: 5 bytes of data come back as
// 12, since their slot was raised to 16 bytes including the header.
unsigned int ring_buffer_event_length(struct ring_buffer_event *event)
{
	event = rb_skip_stamp(event);
	if (event->type_len > RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
		return rb_event_length(event);
	unsigned int length = rb_event_length(event) - RB_EVNT_HDR_SIZE;
	// A value above 116 can only come from the long form, whose length word is not payload. The
	// short form ends at 112, and the shortest long record, for 113 bytes of data, gives 120 here.
	if (length > RB_MAX_SMALL_DATA + sizeof(event->array[0]))
		length -= sizeof(event->array[0]);
	return length;
}

int ring_buffer_print_entry_header(struct trace_seq *s)
{
	trace_seq_puts(s, "# compressed entry header\n");
	trace_seq_puts(s, "\ttype_len    :    5 bits\n");
	trace_seq_puts(s, "\ttime_delta  :   27 bits\n");
	trace_seq_puts(s, "\tarray       :   32 bits\n");
	trace_seq_putc(s, '\n');
	trace_seq_printf(s, "\tpadding     : type == %d\n", RINGBUF_TYPE_PADDING);
	trace_seq_printf(s, "\ttime_extend : type == %d\n", RINGBUF_TYPE_TIME_EXTEND);
	trace_seq_printf(s, "\ttime_stamp : type == %d\n", RINGBUF_TYPE_TIME_STAMP);
	trace_seq_printf(s, "\tdata max type_len  == %d\n", RINGBUF_TYPE_DATA_TYPE_LEN_MAX);
	// Zero tells the caller that the text did not fit.
	return !trace_seq_has_overflowed(s);
}

// Describes the header a reader of raw pages meets: 8 bytes of time, 8 bytes of commit and the
// data from offset 16 on. The offsets are written out as constants, so they must be changed
// together with the page layout.
int ring_buffer_print_page_header(struct trace_buffer *buffer, struct trace_seq *s)
{
	trace_seq_printf(s, "\tfield: u64 timestamp;\toffset:0;\tsize:%u;\tsigned:%u;\n", 8u, 0u);
	trace_seq_printf(s, "\tfield: local_t commit;\toffset:%u;\tsize:%u;\tsigned:%u;\n", 8u, 8u, 1u);
	trace_seq_printf(s, "\tfield: int overwrite;\toffset:%u;\tsize:%u;\tsigned:%u;\n", 8u, 1u, 1u);
	trace_seq_printf(s, "\tfield: char data;\toffset:%u;\tsize:%u;\tsigned:%u;\n", 16u, buffer->subbuf_size, 0u);
	return !trace_seq_has_overflowed(s);
}

} // extern "C"

/* ---- Writer ---- */

/* Writers run with preemption off already, so the default clock is read
 * without trace_clock_local's own preemption hold: the same value, less
 * work on the hottest path of tracing. */
static __always_inline u64 rb_time_stamp(struct trace_buffer *buffer)
{
	if (likely(buffer->clock == trace_clock_local))
		return sched_clock_noinstr();
	return buffer->clock();
}

// Takes one bit per context, so a writer may interrupt one of a lower context but not re-enter its
// own without limit. Task context takes bit 4 and a hard interrupt on top of it bit 2. A trace
// call from inside that interrupt's write finds bit 2 set and takes bit 0; one more returns 1 and
// its event is dropped. Plain loads and stores will do, since an interrupt gives its bits back
// before the interrupted code goes on.
static inline int trace_recursive_lock(struct ring_buffer_per_cpu *cpu_buffer)
{
	unsigned int val = cpu_buffer->current_context;
	unsigned long pc = preempt_count();
	int bit;
	/* Task context first: it is where most events come from. */
	if (likely(!(pc & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET))))
		bit = RB_CTX_NORMAL;
	else if (pc & NMI_MASK)
		bit = RB_CTX_NMI;
	else if (pc & HARDIRQ_MASK)
		bit = RB_CTX_IRQ;
	else
		bit = RB_CTX_SOFTIRQ;
	bit += (int)cpu_buffer->nest;
	if (unlikely(val & (1U << bit))) {
		/* An interrupt whose context count is not raised yet. */
		bit = RB_CTX_TRANSITION + (int)cpu_buffer->nest;
		if (val & (1U << bit))
			return 1;
	}
	cpu_buffer->current_context = val | (1U << bit);
	return 0;
}

// Clears the lowest set bit at or above nest, which is the innermost context because deeper
// contexts have lower numbers. With bits 4 and 2 set the value is 20, and 20 & 19 = 16 leaves the
// task bit. With nest at 5 and bits 9 and 4 set, 528 & 496 = 16 removes bit 9 alone.
static inline void trace_recursive_unlock(struct ring_buffer_per_cpu *cpu_buffer)
{
	cpu_buffer->current_context &= cpu_buffer->current_context - (1U << cpu_buffer->nest);
}

// Must come before the reservation: from here on a nested writer sees committing above 1 and
// leaves the commit to the outer one.
static inline void rb_start_commit(struct ring_buffer_per_cpu *cpu_buffer)
{
	local_inc(&cpu_buffer->committing);
	local_inc(&cpu_buffer->commits);
}

// Run by the outermost writer only. It walks commit_page up to the tail, closing each page left
// behind with its final length, and then copies the write index until no interrupt has added to
// it. The writers nested in this one have finished by now, so the bytes published this way hold
// complete events.
static void rb_set_commit_to_write(struct ring_buffer_per_cpu *cpu_buffer)
{
	unsigned long max_count = cpu_buffer->nr_pages * 100;
again:
	while (cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)) {
		// The walk follows the ring, so a tail lying outside it could not be reached.
		if (RB_WARN_ON(cpu_buffer, rb_is_reader_page(cpu_buffer->tail_page)))
			return;
		if (RB_WARN_ON(cpu_buffer, !max_count--))
			return;
		local_set(&cpu_buffer->commit_page->page->commit, (long)rb_page_write(cpu_buffer->commit_page));
		/* Readers rely on the page's final commit before the move. */
		smp_wmb();
		struct buffer_page *next = cpu_buffer->commit_page;
		rb_inc_page(&next);
		WRITE_ONCE(cpu_buffer->commit_page, next);
		if (cpu_buffer->ring_meta)
			WRITE_ONCE(cpu_buffer->ring_meta->commit_buffer, (unsigned long)next->page);
		barrier();
	}
	while (rb_page_commit(cpu_buffer->commit_page) != rb_page_write(cpu_buffer->commit_page)) {
		smp_wmb();
		local_set(&cpu_buffer->commit_page->page->commit, (long)rb_page_write(cpu_buffer->commit_page));
		RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->commit_page->page->commit) & ~(long)RB_WRITE_MASK);
		barrier();
	}
	barrier();
	// An interrupt may have moved the tail on after the first loop found the two pages equal.
	if (unlikely(cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)))
		goto again;
}

static void rb_end_commit_slow(struct ring_buffer_per_cpu *cpu_buffer)
{
	if (RB_WARN_ON(cpu_buffer, !local_read(&cpu_buffer->committing)))
		return;
again:
	// Remembered before the commit is moved. If it has changed once committing is back at 0, a
	// nested writer reserved too late to be covered and left the commit to this one, so nobody
	// else would publish its event.
	long commits = local_read(&cpu_buffer->commits);
	barrier();
	if (local_read(&cpu_buffer->committing) == 1)
		rb_set_commit_to_write(cpu_buffer);
	local_dec(&cpu_buffer->committing);
	barrier();
	/* An interrupt may have reserved and committed after the commit
	 * was moved: move it again. */
	if (unlikely(local_read(&cpu_buffer->commits) != commits) && !local_read(&cpu_buffer->committing)) {
		local_inc(&cpu_buffer->committing);
		goto again;
	}
}

/* The common case inline: the only writer, committing on the page it
 * wrote; an interrupt that reserved meanwhile raises commits and takes
 * the full path. */
static __always_inline void rb_end_commit(struct ring_buffer_per_cpu *cpu_buffer)
{
	long commits = local_read(&cpu_buffer->commits);
	struct buffer_page *page = cpu_buffer->commit_page;
	if (likely(local_read(&cpu_buffer->committing) == 1 && page == READ_ONCE(cpu_buffer->tail_page))) {
		smp_wmb();
		local_set(&page->page->commit, (long)rb_page_write(page));
		barrier();
		local_dec(&cpu_buffer->committing);
		barrier();
		if (likely(local_read(&cpu_buffer->commits) == commits && page == READ_ONCE(cpu_buffer->tail_page)))
			return;
		// The nested writer whose event came too late for the store above has already left.
		// Raising the count again makes this writer the outermost once more, so the full path can
		// publish it.
		local_inc(&cpu_buffer->committing);
	}
	rb_end_commit_slow(cpu_buffer);
}

// Takes back a reservation that ran past the end and closes the page. With bsize 4080, tail 4000
// and length 100 the index stands at 4100: a padding with array[0] = 76 fills bytes 4000 to 4079,
// and 20 is taken off to leave 4080. Only the writer whose start lies inside the page writes the
// padding; one that started at or beyond the end just takes its length back.
static void rb_reset_tail(struct ring_buffer_per_cpu *cpu_buffer, unsigned long tail, struct rb_event_info *info)
{
	unsigned long bsize = cpu_buffer->buffer->subbuf_size;
	struct buffer_page *tail_page = info->tail_page;
	unsigned long length = info->length;
	if (tail >= bsize) {
		if (tail == bsize)
			tail_page->real_end = 0;
		local_sub((long)length, &tail_page->write);
		return;
	}
	struct ring_buffer_event *event = __rb_page_index(tail_page, tail);
	tail_page->real_end = tail;
	if (tail > bsize - RB_EVNT_MIN_SIZE) {
		/* Too little room for a padding with a length. */
		event->type_len = RINGBUF_TYPE_PADDING;
		event->time_delta = 0;
		smp_wmb();
		local_sub((long)length, &tail_page->write);
		return;
	}
	event->array[0] = (u32)(bsize - tail - RB_EVNT_HDR_SIZE);
	event->type_len = RINGBUF_TYPE_PADDING;
	event->time_delta = 1;
	local_add((long)(bsize - tail), &cpu_buffer->entries_bytes);
	// The padding must be visible before the index falls back to a valid value, because a reader
	// on another CPU may be waiting in rb_get_reader_page for just that and reads the page next.
	smp_wmb();
	local_sub((long)(tail + length - bsize), &tail_page->write);
}

/* The recorded head follows the ring's unless a reader moved it first. */
static void rb_meta_move_head(struct ring_buffer_meta *meta, struct buffer_page *old_head,
			      struct buffer_page *new_head)
{
	unsigned long old = (unsigned long)old_head->page;
	__atomic_compare_exchange_n(&meta->head_buffer, &old, (unsigned long)new_head->page, false, __ATOMIC_SEQ_CST,
				    __ATOMIC_SEQ_CST);
}

/* Moves the head one page on in overwrite mode: 0 to go on, 1 to try
 * again, -1 on an impossible mark. */
static int rb_handle_head_page(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page,
			       struct buffer_page *next_page)
{
	long entries = (long)rb_page_entries(next_page);
	// The UPDATE mark holds the head in place: a reader's exchange expects HEAD and fails until
	// the new head is marked, so it cannot take the page that is about to be overwritten.
	int type = rb_head_page_set(next_page, tail_page, RB_PAGE_HEAD, RB_PAGE_UPDATE);
	switch (type) {
	// The writer that turned HEAD into UPDATE does the accounting for the lost page. A nested one
	// that finds UPDATE carries the move on without counting the page a second time.
	case RB_PAGE_HEAD:
		local_add(entries, &cpu_buffer->overrun);
		local_sub((long)rb_page_commit(next_page), &cpu_buffer->entries_bytes);
		local_inc(&cpu_buffer->pages_lost);
		break;
	case RB_PAGE_UPDATE:
		break;
	case RB_PAGE_NORMAL:
	case RB_PAGE_MOVED:
		return 1;
	default:
		RB_WARN_ON(cpu_buffer, 1);
		return -1;
	}
	struct buffer_page *new_head = next_page;
	rb_inc_page(&new_head);
	if (type == RB_PAGE_HEAD && cpu_buffer->ring_meta)
		rb_meta_move_head(cpu_buffer->ring_meta, next_page, new_head);
	// The new head is marked before the old mark goes, so the ring is not left without a head in
	// between.
	int ret = rb_head_page_set(new_head, next_page, RB_PAGE_NORMAL, RB_PAGE_HEAD);
	switch (ret) {
	case RB_PAGE_HEAD:
	case RB_PAGE_NORMAL:
		break;
	default:
		RB_WARN_ON(cpu_buffer, 1);
		return -1;
	}
	if (ret == RB_PAGE_NORMAL) {
		struct buffer_page *buffer_tail_page = READ_ONCE(cpu_buffer->tail_page);
		/* An interrupting writer went past: its head mark is the
		 * one that counts. */
		if (buffer_tail_page != tail_page && buffer_tail_page != next_page)
			rb_head_page_set(new_head, next_page, RB_PAGE_HEAD, RB_PAGE_NORMAL);
	}
	// The mark is cleared only by the writer that set it; a nested one leaves it for the writer it
	// interrupted.
	if (type == RB_PAGE_HEAD) {
		ret = rb_head_page_set(next_page, tail_page, RB_PAGE_UPDATE, RB_PAGE_NORMAL);
		if (RB_WARN_ON(cpu_buffer, ret != RB_PAGE_UPDATE))
			return -1;
	}
	return 0;
}

// Empties the next page and moves the tail onto it, unless a nested writer has done so already.
// Adding the move count first changes both words, so if an interrupt gets in after the test, the
// exchanges below fail and the nested writer's events stay.
static void rb_tail_page_update(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page,
				struct buffer_page *next_page)
{
	long old_write = local_add_return((long)RB_WRITE_INTCNT, &next_page->write);
	long old_entries = local_add_return((long)RB_WRITE_INTCNT, &next_page->entries);
	barrier();
	if (tail_page == READ_ONCE(cpu_buffer->tail_page)) {
		local_cmpxchg(&next_page->write, old_write, old_write & ~(long)RB_WRITE_MASK);
		local_cmpxchg(&next_page->entries, old_entries, old_entries & ~(long)RB_WRITE_MASK);
		// A plain store will do. Only the outermost writer moves the commit, so a nested one
		// cannot have set it on this page.
		local_set(&next_page->page->commit, 0);
		if (__atomic_compare_exchange_n(&cpu_buffer->tail_page, &tail_page, next_page, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			local_inc(&cpu_buffer->pages_touched);
	}
}

// Called when a reservation ran past the page's end. Gives -EAGAIN when another try makes sense,
// and null when the event has to be dropped: the ring is full without overwriting, the commit page
// is in the way, or the marks make no sense.
static noinline struct ring_buffer_event *rb_move_tail(struct ring_buffer_per_cpu *cpu_buffer, unsigned long tail,
						       struct rb_event_info *info)
{
	struct buffer_page *tail_page = info->tail_page, *next_page = tail_page, *commit_page;
	struct trace_buffer *buffer = cpu_buffer->buffer;
	int mark;
	rb_inc_page(&next_page);
	/* The writers went round the whole ring inside one write. */
	if (unlikely(next_page == cpu_buffer->commit_page)) {
		local_inc(&cpu_buffer->commit_overrun);
		goto out_reset;
	}
	mark = rb_is_head_page(next_page, &tail_page->list);
	/* A reader swapped the next page out just now: moving onto it would
	 * write over the page the reader holds. Look again. */
	if (unlikely(mark == RB_PAGE_MOVED))
		goto out_again;
	if (mark) {
		commit_page = READ_ONCE(cpu_buffer->commit_page);
		// With the commit still on the reader page, the head is left where it is: the page taken
		// out held the oldest data, so the ring behind it has nothing unread, and writing simply
		// continues there.
		if (!rb_is_reader_page(commit_page)) {
			if (!(buffer->flags & RB_FL_OVERWRITE)) {
				local_inc(&cpu_buffer->dropped_events);
				goto out_reset;
			}
			int ret = rb_handle_head_page(cpu_buffer, tail_page, next_page);
			if (ret < 0)
				goto out_reset;
			if (ret)
				goto out_again;
		} else if (commit_page != tail_page) {
			/* A reader took the page the writers were on. */
			local_inc(&cpu_buffer->commit_overrun);
			goto out_reset;
		}
	}
	rb_tail_page_update(cpu_buffer, tail_page, next_page);
out_again:
	rb_reset_tail(cpu_buffer, tail, info);
	// Publishes what has been written so far before the next try. Ending the commit lowers
	// committing, so it is raised again for the writer that is still at work.
	rb_end_commit(cpu_buffer);
	local_inc(&cpu_buffer->committing);
	return (struct ring_buffer_event *)ERR_PTR(-EAGAIN);
out_reset:
	rb_reset_tail(cpu_buffer, tail, info);
	return nullptr;
}

// Reached for a time difference too large to store. Equal stamps that lie after ts show that the
// clock itself stepped back, which is logged once; anything else is warned about with the values
// involved.
static noinline void rb_check_timestamp(struct ring_buffer_per_cpu *cpu_buffer, struct rb_event_info *info)
{
	if (info->before == info->after && info->before > info->ts) {
		static bool once;
		if (!once) {
			once = true;
			pr_warn("Ring buffer clock went backwards: %llu -> %llu\n", info->before, info->ts);
		}
	} else {
		WARN_ONCE(1,
			  "Delta way too big! %llu ts=%llu before=%llu after=%llu write stamp=%llu\n%s",
			  info->delta, info->ts, info->before, info->after, cpu_buffer->write_stamp,
			  sched_clock_stable() ? ""
					       : "If you just came from a suspend/resume,\n"
						 "please switch to the trace global clock:\n"
						 "  echo global > /sys/kernel/tracing/trace_clock\n"
						 "or add trace_clock=global to the kernel command line\n");
	}
}

/* Writes the time extension or absolute stamp in front of an event and
 * returns where the data event goes, 8 bytes on. */
static noinline struct ring_buffer_event *rb_add_time_stamp(struct ring_buffer_per_cpu *cpu_buffer,
							      struct ring_buffer_event *event,
							      struct rb_event_info *info)
{
	u64 delta = info->delta;
	bool abs = info->add_timestamp & (RB_ADD_STAMP_FORCE | RB_ADD_STAMP_ABSOLUTE);
	// A value this large does not fit into the 59 bits of the record. For an absolute stamp with
	// high bits that is expected, and readers restore them; a delta of this size is replaced by 0.
	if (delta > (1ULL << 59)) {
		if (abs && (info->ts & TS_MSB)) {
			delta &= ABS_TS_MASK;
		} else {
			rb_check_timestamp(cpu_buffer, info);
			if (!abs)
				delta = 0;
		}
	}
	/* The page's own stamp already says the time. */
	if (!abs && rb_event_index(info->tail_page, event) == 0)
		delta = 0;
	rb_event_set_header(event, abs ? RINGBUF_TYPE_TIME_STAMP : RINGBUF_TYPE_TIME_EXTEND, delta & TS_MASK);
	event->array[0] = (u32)(delta >> TS_SHIFT);
	return (struct ring_buffer_event *)((char *)event + RB_LEN_TIME_EXTEND);
}

/* Fills in the reserved space; returns the payload's address. */
static __always_inline void *rb_update_event(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event,
					     struct rb_event_info *info)
{
	unsigned long length = info->length;
	u64 delta = info->delta;
	// This writer's depth among those active, 0 for the outermost. ring_buffer_event_time_stamp
	// works out the same index, so the time can be looked up until the commit.
	unsigned long nest = (unsigned long)local_read(&cpu_buffer->committing) - 1;
	if (!WARN_ON_ONCE(nest >= RB_CTX_MAX))
		cpu_buffer->event_stamp[nest] = info->ts;
	if (unlikely(info->add_timestamp)) {
		/* A copy, so that the fast path keeps its state in registers. */
		struct rb_event_info copy = *info;
		event = rb_add_time_stamp(cpu_buffer, event, &copy);
		// The reserved length covered the 8 bytes of the stamp too. The event gets what remains,
		// and a delta of 0 because the record in front already carries the time.
		length -= RB_LEN_TIME_EXTEND;
		delta = 0;
	}
	length -= RB_EVNT_HDR_SIZE;
	if (unlikely(length > RB_MAX_SMALL_DATA)) {
		rb_event_set_header(event, 0, delta);
		event->array[0] = (u32)length;
		return &event->array[1];
	}
	rb_event_set_header(event, (u32)DIV_ROUND_UP(length, 4), delta);
	return &event->array[0];
}

/* E: an interrupting writer reserved between A and C, so this event
 * follows it and takes its time from it. */
struct rb_stamp_choice {
	u64 ts;
	u64 delta;
};

static noinline struct rb_stamp_choice rb_reserve_after_interrupt(struct ring_buffer_per_cpu *cpu_buffer,
								  struct buffer_page *tail_page, unsigned long write)
{
	u64 before = READ_ONCE(cpu_buffer->before_stamp);
	u64 ts = rb_time_stamp(cpu_buffer->buffer);
	WRITE_ONCE(cpu_buffer->before_stamp, ts);
	barrier();
	u64 after = READ_ONCE(cpu_buffer->write_stamp);
	// A delta is possible only when no one reserved since, as the unchanged index shows, and both
	// stamps agree, so that after is the time of the event directly in front. Otherwise the delta
	// is 0, and readers give this event the time reached just before it.
	if (write == rb_page_write(tail_page) && after == before && after < ts)
		return {ts, ts - after};
	return {ts, 0};
}

// Reserves info->length bytes on the tail page and settles the event's time without a lock. The
// order does it: read the index at A, set before_stamp at B, add to the index at C, set
// write_stamp at D. An interrupting writer either finds the two stamps unequal, or makes the outer
// one find tail different from w.
static __always_inline struct ring_buffer_event *__rb_reserve_next(struct ring_buffer_per_cpu *cpu_buffer,
								   struct rb_event_info *info)
{
	struct buffer_page *tail_page = info->tail_page = READ_ONCE(cpu_buffer->tail_page);
	/* A */
	unsigned long w = rb_page_write(tail_page);
	// The writers that can interfere run on this same CPU, so it is enough to keep the compiler
	// from reordering the reads.
	barrier();
	info->before = READ_ONCE(cpu_buffer->before_stamp);
	info->after = READ_ONCE(cpu_buffer->write_stamp);
	barrier();
	info->ts = rb_time_stamp(cpu_buffer->buffer);
	if (info->add_timestamp & RB_ADD_STAMP_ABSOLUTE) {
		info->delta = info->ts;
	} else if (!w) {
		/* First on the page: the page stamp holds the time. */
	} else if (unlikely(info->before != info->after)) {
		/* Interrupted a writer between its stamps: write the full time. */
		info->add_timestamp |= RB_ADD_STAMP_FORCE | RB_ADD_STAMP_EXTEND;
		info->length += RB_LEN_TIME_EXTEND;
	} else {
		info->delta = info->ts - info->after;
		if (unlikely(info->delta & TS_DELTA_TEST)) {
			info->add_timestamp |= RB_ADD_STAMP_EXTEND;
			info->length += RB_LEN_TIME_EXTEND;
		}
	}
	/* B */
	WRITE_ONCE(cpu_buffer->before_stamp, info->ts);
	/* C */
	unsigned long write = (unsigned long)local_add_return((long)info->length, &tail_page->write) & RB_WRITE_MASK;
	unsigned long tail = write - info->length;
	// The index stays past the end until rb_reset_tail takes it back. A nested writer arriving
	// meanwhile finds the page full as well and moves the tail on by itself.
	if (unlikely(write > cpu_buffer->buffer->subbuf_size))
	{
		struct rb_event_info copy = *info;
		return rb_move_tail(cpu_buffer, tail, &copy);
	}
	if (likely(tail == w)) {
		/* D: nothing came between A and C. */
		WRITE_ONCE(cpu_buffer->write_stamp, info->ts);
		if (info->add_timestamp & (RB_ADD_STAMP_FORCE | RB_ADD_STAMP_ABSOLUTE))
			info->delta = info->ts;
		else
			info->delta = info->ts - info->after;
	} else {
		struct rb_stamp_choice c = rb_reserve_after_interrupt(cpu_buffer, tail_page, write);
		info->ts = c.ts;
		info->delta = c.delta;
		// The clock was read again after the interrupt, so a stamp record whose room is already
		// reserved now holds a delta instead of the full time.
		info->add_timestamp &= ~RB_ADD_STAMP_FORCE;
	}
	// The page header below takes the time of the first event. Its delta must then be 0, or
	// readers would add the same time twice.
	if (!tail && !(info->add_timestamp & (RB_ADD_STAMP_FORCE | RB_ADD_STAMP_ABSOLUTE)))
		info->delta = 0;
	struct ring_buffer_event *event = __rb_page_index(tail_page, tail);
	info->payload = rb_update_event(cpu_buffer, event, info);
	local_inc(&tail_page->entries);
	if (!tail)
		tail_page->page->time_stamp = info->ts;
	local_add((long)info->length, &cpu_buffer->entries_bytes);
	return event;
}

/* The tries after the first, which found the tail page full and moved
 * on: each starts with a fresh stamp choice and delta. */
static noinline struct ring_buffer_event *rb_reserve_retry(struct ring_buffer_per_cpu *cpu_buffer,
							   struct rb_event_info *info, int add_ts_default)
{
	for (int nr_loops = 1;;) {
		// The room for a stamp is taken off before each new try, since the event may need none on
		// the next page. An absolute stamp stays in the length, as it is wanted on each try.
		if (info->add_timestamp & (RB_ADD_STAMP_FORCE | RB_ADD_STAMP_EXTEND))
			info->length -= RB_LEN_TIME_EXTEND;
		info->add_timestamp = add_ts_default;
		info->delta = 0;
		if (RB_WARN_ON(cpu_buffer, ++nr_loops > 1000))
			return nullptr;
		struct ring_buffer_event *event = __rb_reserve_next(cpu_buffer, info);
		if (likely(PTR_ERR(event) != -EAGAIN))
			return event;
	}
}

/* Steps 3 and 4 of a reservation; the payload's address goes to
 * *payload. */
static __always_inline struct ring_buffer_event *rb_reserve_next_event(struct trace_buffer *buffer,
								       struct ring_buffer_per_cpu *cpu_buffer,
								       unsigned long length, void **payload)
{
	struct rb_event_info info;
	int add_ts_default = RB_ADD_STAMP_NONE;
	rb_start_commit(cpu_buffer);
	info.length = rb_calculate_event_length(length);
	if (unlikely(buffer->time_stamp_abs)) {
		add_ts_default = RB_ADD_STAMP_ABSOLUTE;
		info.length += RB_LEN_TIME_EXTEND;
		// rb_reserve has checked the payload alone; here the headers and the 8 bytes of the
		// absolute stamp are counted in as well.
		if (info.length > buffer->max_data_size)
			goto out_fail;
	}
	info.add_timestamp = add_ts_default;
	info.delta = 0;
	{
		struct ring_buffer_event *event = __rb_reserve_next(cpu_buffer, &info);
		if (likely(!IS_ERR_OR_NULL(event))) {
			*payload = info.payload;
			return event;
		}
		if (PTR_ERR(event) == -EAGAIN) {
			struct rb_event_info copy = info;
			event = rb_reserve_retry(cpu_buffer, &copy, add_ts_default);
			if (event) {
				*payload = copy.payload;
				return event;
			}
		}
	}
out_fail:
	// rb_start_commit has already raised committing, so it must come down even though nothing was
	// reserved. This also publishes events of writers that nested in the attempt.
	rb_end_commit(cpu_buffer);
	return nullptr;
}

static bool full_hit(struct trace_buffer *buffer, int cpu, int full);

static void rb_wakeups_slow(struct trace_buffer *buffer, struct ring_buffer_per_cpu *cpu_buffer)
{
	if (READ_ONCE(buffer->irq_work.waiters_pending)) {
		// Lowered before the work is queued, so a burst of commits queues it once. A waiter raises
		// the flag again before it goes back to sleep.
		WRITE_ONCE(buffer->irq_work.waiters_pending, false);
		irq_work_queue(&buffer->irq_work.work);
	}
	if (READ_ONCE(cpu_buffer->irq_work.waiters_pending)) {
		WRITE_ONCE(cpu_buffer->irq_work.waiters_pending, false);
		irq_work_queue(&cpu_buffer->irq_work.work);
	}
	// Full waiters count pages, so nothing can have changed for them until the writer enters
	// another page.
	if (cpu_buffer->last_pages_touch == local_read(&cpu_buffer->pages_touched))
		return;
	if (cpu_buffer->reader_page == cpu_buffer->commit_page)
		return;
	if (!READ_ONCE(cpu_buffer->irq_work.full_waiters_pending))
		return;
	cpu_buffer->last_pages_touch = local_read(&cpu_buffer->pages_touched);
	if (!full_hit(buffer, cpu_buffer->cpu, (int)cpu_buffer->shortest_full))
		return;
	cpu_buffer->irq_work.wakeup_full = true;
	cpu_buffer->irq_work.full_waiters_pending = false;
	irq_work_queue(&cpu_buffer->irq_work.work);
}

/* With nobody waiting, which is the rule while tracing runs, a commit
 * wakes nobody: three flags say so. */
static __always_inline void rb_wakeups(struct trace_buffer *buffer, struct ring_buffer_per_cpu *cpu_buffer)
{
	if (unlikely(READ_ONCE(buffer->irq_work.waiters_pending) | READ_ONCE(cpu_buffer->irq_work.waiters_pending) |
		     READ_ONCE(cpu_buffer->irq_work.full_waiters_pending)))
		rb_wakeups_slow(buffer, cpu_buffer);
}

static __always_inline bool rb_cpu_in_mask(struct trace_buffer *buffer, unsigned int cpu)
{
	return (cpumask_bits(&buffer->cpumask)[cpu / BITS_PER_LONG] >> (cpu % BITS_PER_LONG)) & 1;
}

/* Steps 1 to 4 of a reservation, shared by the two-step writers and
 * ring_buffer_write. Preemption is off on entry; on success it stays off
 * and the recursion bit stays held until rb_commit. */
static __always_inline struct ring_buffer_event *rb_reserve(struct trace_buffer *buffer, unsigned long length,
							     struct ring_buffer_per_cpu **cpu_bufferp, void **payload)
{
	if (unlikely(atomic_read(&buffer->record_disabled)))
		return nullptr;
	unsigned int cpu = raw_smp_processor_id();
	if (unlikely(!rb_cpu_in_mask(buffer, cpu)))
		return nullptr;
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
	if (unlikely(atomic_read(&cpu_buffer->record_disabled)))
		return nullptr;
	if (unlikely(length > buffer->max_data_size))
		return nullptr;
	if (unlikely(trace_recursive_lock(cpu_buffer)))
		return nullptr;
	struct ring_buffer_event *event = rb_reserve_next_event(buffer, cpu_buffer, length, payload);
	if (unlikely(!event)) {
		trace_recursive_unlock(cpu_buffer);
		return nullptr;
	}
	*cpu_bufferp = cpu_buffer;
	return event;
}

static __always_inline void rb_commit(struct trace_buffer *buffer, struct ring_buffer_per_cpu *cpu_buffer)
{
	// Counted before the commit makes the event visible. Readers take a count of zero for an empty
	// ring, so the other order could hide an event already committed.
	local_inc(&cpu_buffer->entries);
	rb_end_commit(cpu_buffer);
	rb_wakeups(buffer, cpu_buffer);
	// Held through the wake-up check, so events traced while the work is queued count against this
	// same context.
	trace_recursive_unlock(cpu_buffer);
	preempt_enable_notrace();
}

extern "C" {

// On success preemption stays off and the recursion bit stays held until ring_buffer_unlock_commit
// or ring_buffer_discard_commit, which must follow on this CPU in the same context. Null means
// that nothing is held and the event is lost, for example because recording is off, the payload is
// too long or the ring is full.
struct ring_buffer_event *ring_buffer_lock_reserve(struct trace_buffer *buffer, unsigned long length)
{
	struct ring_buffer_per_cpu *cpu_buffer;
	void *payload;
	preempt_disable_notrace();
	struct ring_buffer_event *event = rb_reserve(buffer, length, &cpu_buffer, &payload);
	if (unlikely(!event))
		preempt_enable_notrace();
	return event;
}

int ring_buffer_unlock_commit(struct trace_buffer *buffer)
{
	rb_commit(buffer, buffer->buffers[raw_smp_processor_id()]);
	return 0;
}

} // extern "C"

/* The page holding a discarded event loses one event from its count. */
static void rb_decrement_entry(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	unsigned long addr = (unsigned long)event;
	// An outermost writer's event usually lies on the commit page, so that is tried first. A
	// nested writer's may lie on a later one, hence the walk.
	struct buffer_page *bpage = cpu_buffer->commit_page, *start;
	unsigned long size = cpu_buffer->buffer->subbuf_size + BUF_PAGE_HDR_SIZE;
	// One unsigned compare tests both ends, as an address below the page wraps to a huge value.
	if (addr - (unsigned long)bpage->page < size) {
		local_dec(&bpage->entries);
		return;
	}
	rb_inc_page(&bpage);
	start = bpage;
	do {
		if (addr - (unsigned long)bpage->page < size) {
			local_dec(&bpage->entries);
			return;
		}
		rb_inc_page(&bpage);
	} while (bpage != start);
	RB_WARN_ON(cpu_buffer, 1);
}

// Takes the place of the commit for an event that is not wanted. It is turned into padding first,
// because an event reserved behind it may make it impossible to give the space back; if it is
// still the last one, the write index is moved back over it too. Only rb_commit raises the CPU
// buffer's entries, so that count needs no correction.
extern "C" void ring_buffer_discard_commit(struct trace_buffer *buffer, struct ring_buffer_event *event)
{
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[raw_smp_processor_id()];
	struct ring_buffer_event *data = rb_skip_stamp(event);
	/* The space becomes padding whatever follows it. */
	if (data->type_len)
		data->array[0] = data->type_len * 4;
	data->type_len = RINGBUF_TYPE_PADDING;
	if (!data->time_delta)
		data->time_delta = 1;
	RB_WARN_ON(buffer, !local_read(&cpu_buffer->committing));
	rb_decrement_entry(cpu_buffer, event);
	/* The last reservation on the tail page gives its space back. */
	struct buffer_page *bpage = READ_ONCE(cpu_buffer->tail_page);
	unsigned long addr = (unsigned long)event;
	if (addr - (unsigned long)bpage->page < buffer->subbuf_size + BUF_PAGE_HDR_SIZE) {
		unsigned long index = rb_event_index(bpage, event);
		unsigned long len = rb_event_ts_length(event);
		long write = local_read(&bpage->write);
		if ((unsigned long)(write & RB_WRITE_MASK) == index + len) {
			// write_stamp still holds the dropped event's time. Making the two stamps differ has
			// the next writer record a full time stamp instead of a delta from an event that is
			// gone.
			WRITE_ONCE(cpu_buffer->before_stamp, 0);
			long nw = (write & ~(long)RB_WRITE_MASK) + (long)index;
			// Fails when an interrupt has reserved behind this event since the index was read; the
			// space then remains as padding.
			if (local_cmpxchg(&bpage->write, write, nw))
				local_sub((long)len, &cpu_buffer->entries_bytes);
		}
	}
	rb_end_commit(cpu_buffer);
	trace_recursive_unlock(cpu_buffer);
	preempt_enable_notrace();
}

extern "C" {

/* Most records are a few words long: up to 16 bytes are copied with two
 * overlapping loads and stores of the widest size that fits, longer ones
 * by memcpy. */
static __always_inline void rb_copy_payload(void *dst, const void *src, unsigned long len)
{
	unsigned char *d = (unsigned char *)dst;
	const unsigned char *s = (const unsigned char *)src;
	// For 12 bytes the two copies cover bytes 0 to 7 and 4 to 11. The overlap is written twice
	// with the same values.
	if (len >= 8 && len <= 16) {
		u64 head, tail;
		__builtin_memcpy(&head, s, 8);
		__builtin_memcpy(&tail, s + len - 8, 8);
		__builtin_memcpy(d, &head, 8);
		__builtin_memcpy(d + len - 8, &tail, 8);
	} else if (len >= 4 && len < 8) {
		u32 head, tail;
		__builtin_memcpy(&head, s, 4);
		__builtin_memcpy(&tail, s + len - 4, 4);
		__builtin_memcpy(d, &head, 4);
		__builtin_memcpy(d + len - 4, &tail, 4);
	} else if (len) {
		memcpy(d, s, len);
	}
}

/* Reserve, copy and commit in one pass: the CPU buffer is found once. */
int ring_buffer_write(struct trace_buffer *buffer, unsigned long length, void *data)
{
	struct ring_buffer_per_cpu *cpu_buffer;
	void *payload;
	preempt_disable_notrace();
	if (unlikely(!rb_reserve(buffer, length, &cpu_buffer, &payload))) {
		preempt_enable_notrace();
		return -EBUSY;
	}
	rb_copy_payload(payload, data, length);
	rb_commit(buffer, cpu_buffer);
	return 0;
}

// Lets code that already holds a reservation write another event from the same context on purpose:
// the context bits move up by five, to a set not yet in use. Each call needs its
// ring_buffer_nest_end on the same CPU, and preemption stays off in between.
void ring_buffer_nest_start(struct trace_buffer *buffer)
{
	preempt_disable_notrace();
	int cpu = (int)raw_smp_processor_id();
	buffer->buffers[cpu]->nest += RB_CTX_MAX;
}

void ring_buffer_nest_end(struct trace_buffer *buffer)
{
	int cpu = (int)raw_smp_processor_id();
	buffer->buffers[cpu]->nest -= RB_CTX_MAX;
	preempt_enable_notrace();
}

// Meant for the time between reserve and commit, on the CPU that reserved. An absolute stamp is
// read from the event itself; otherwise the time comes from the slot rb_update_event filled at
// this depth, because the header holds no more than a delta.
u64 ring_buffer_event_time_stamp(struct trace_buffer *buffer, struct ring_buffer_event *event)
{
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[raw_smp_processor_id()];
	if (event->type_len == RINGBUF_TYPE_TIME_STAMP)
		return rb_fix_abs_ts(rb_event_time_stamp(event), cpu_buffer->tail_page->page->time_stamp);
	long nest = local_read(&cpu_buffer->committing) - 1;
	if (WARN_ON_ONCE(nest < 0))
		return cpu_buffer->write_stamp;
	if (nest >= RB_CTX_MAX) {
		WARN_ONCE(1, "nest (%d) greater than max", (int)nest);
		return cpu_buffer->write_stamp;
	}
	return cpu_buffer->event_stamp[nest];
}

u64 ring_buffer_time_stamp(struct trace_buffer *buffer)
{
	preempt_disable_notrace();
	u64 time = rb_time_stamp(buffer);
	preempt_enable_notrace();
	return time;
}

void ring_buffer_normalize_time_stamp(struct trace_buffer *buffer, int cpu, u64 *ts) {}

} // extern "C"

/* ---- Readers ---- */

static inline unsigned long rb_num_of_entries(struct ring_buffer_per_cpu *cpu_buffer)
{
	// Events written, less those overwritten and those consumed. The three are read one after
	// another, so with a busy writer the result is a snapshot.
	return (unsigned long)(local_read(&cpu_buffer->entries) -
			       (local_read(&cpu_buffer->overrun) + (long)cpu_buffer->read));
}

/* The reader took page taken out of a range buffer's ring: the old
 * reader page goes into the ring under the taken page's id, and the
 * record follows both and the head. */
static void rb_meta_swap_reader(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *taken)
{
	struct ring_buffer_meta *meta = cpu_buffer->ring_meta;
	struct buffer_page *old_reader = cpu_buffer->reader_page;
	unsigned long S = rb_range_subbuf_bytes(cpu_buffer->buffer);
	// If the page with id 3 is taken while buffers[0] is 0 and buffers[3] is 3, the old reader
	// page gets id 3 and the record ends with buffers[0] = 3 and buffers[3] = 0. A later boot then
	// finds the partly read page as its reader page again.
	u32 id = taken->id;
	old_reader->id = id;
	taken->id = 0;
	meta->buffers[0] = rb_meta_subbuf_idx(meta, S, taken->page);
	meta->buffers[id] = rb_meta_subbuf_idx(meta, S, old_reader->page);
	rb_meta_move_head(meta, taken, rb_page_of(rb_list_head(taken->list.next)));
}

// Returns the page holding the next unread event, or null when nothing is readable. A reader page
// with unread data is returned as it is. Once used up, it is emptied and linked into the ring in
// place of the head page, which becomes the new reader page. Callers hold reader_lock, except an
// NMI reader that could not get it.
static struct buffer_page *rb_get_reader_page(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *reader = nullptr, *commit_page;
	unsigned long bsize = cpu_buffer->buffer->subbuf_size;
	unsigned long overwrite, flags;
	int nr_loops = 0;
	local_irq_save(flags);
	arch_spin_lock(&cpu_buffer->lock);
again:
	if (RB_WARN_ON(cpu_buffer, ++nr_loops > 3)) {
		reader = nullptr;
		goto out;
	}
	reader = cpu_buffer->reader_page;
	/* The commit page first: a writer leaving the reader page sets its
	 * final commit before it moves on, so once the commit page is seen
	 * elsewhere the commit read below is the last one. Read the other
	 * way round, data committed in between would be thrown away by the
	 * reset further down. */
	commit_page = READ_ONCE(cpu_buffer->commit_page);
	smp_rmb();
	if (reader->read < rb_page_commit(reader))
		goto out;
	if (RB_WARN_ON(cpu_buffer, reader->read > rb_page_commit(reader)))
		goto out;
	reader = nullptr;
	// Writers are still on this page and may add to it, so it cannot go back into the ring yet.
	if (commit_page == cpu_buffer->reader_page)
		goto out;
	if (rb_num_of_entries(cpu_buffer) == 0)
		goto out;
	local_set(&cpu_buffer->reader_page->write, 0);
	local_set(&cpu_buffer->reader_page->entries, 0);
	local_set(&cpu_buffer->reader_page->page->commit, 0);
	cpu_buffer->reader_page->real_end = 0;
	for (;;) {
		reader = rb_set_head_page(cpu_buffer);
		if (!reader)
			goto out;
		// The old reader page gets the head's neighbours and a marked next pointer before it can
		// be reached, so the ring has a valid head the moment the exchange succeeds.
		cpu_buffer->reader_page->list.next = rb_list_head(reader->list.next);
		cpu_buffer->reader_page->list.prev = reader->list.prev;
		// pages must not go on naming the page that is about to leave the ring.
		cpu_buffer->pages = reader->list.prev;
		rb_set_list_to_head(&cpu_buffer->reader_page->list);
		smp_mb();
		// Read ahead of the swap: pages overwritten later lie behind the one taken, and their loss
		// is reported with the next page.
		overwrite = (unsigned long)local_read(&cpu_buffer->overrun);
		/* Swap the head out; a writer moving it makes this fail. */
		unsigned long *ptr = (unsigned long *)&rb_list_head(reader->list.prev)->next;
		unsigned long expect = (unsigned long)&reader->list | RB_PAGE_HEAD;
		if (__atomic_compare_exchange_n(ptr, &expect, (unsigned long)&cpu_buffer->reader_page->list, false,
						__ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			break;
	}
	rb_list_head(reader->list.next)->prev = &cpu_buffer->reader_page->list;
	if (cpu_buffer->ring_meta)
		rb_meta_swap_reader(cpu_buffer, reader);
	rb_inc_page(&cpu_buffer->head_page);
	cpu_buffer->cnt++;
	local_inc(&cpu_buffer->pages_read);
	cpu_buffer->reader_page = reader;
	cpu_buffer->reader_page->read = 0;
	if (overwrite != cpu_buffer->last_overrun) {
		// The events lost since the last swap lie directly in front of this page's first event.
		// The count stays until a read has passed it on.
		cpu_buffer->lost_events = overwrite - cpu_buffer->last_overrun;
		cpu_buffer->last_overrun = overwrite;
	}
	goto again;
out:
	// Nothing on the page has been read yet, so its deltas count from the page's own stamp.
	if (reader && reader->read == 0)
		cpu_buffer->read_stamp = reader->page->time_stamp;
	arch_spin_unlock(&cpu_buffer->lock);
	local_irq_restore(flags);
	/* A writer on another CPU may have reserved past the end and not
	 * reset its write index yet. That writer may share this processor
	 * (a virtual CPU, or a host test's thread): relax, or the wait can
	 * run out without it ever getting to finish. */
	if (reader) {
		for (int i = 0; rb_page_write(reader) > bsize; i++) {
			if (RB_WARN_ON(cpu_buffer, i >= 1000000))
				return nullptr;
			udelay(1);
			cpu_relax();
		}
	}
	smp_rmb();
	return reader;
}

static inline struct ring_buffer_event *rb_reader_event(struct ring_buffer_per_cpu *cpu_buffer)
{
	return __rb_page_index(cpu_buffer->reader_page, cpu_buffer->reader_page->read);
}

static void rb_update_read_stamp(u64 *stamp, struct ring_buffer_event *event)
{
	switch (event->type_len) {
	case RINGBUF_TYPE_PADDING:
		/* A discarded event keeps its delta: the events after it
		 * count from its time. */
		*stamp += event->time_delta;
		return;
	case RINGBUF_TYPE_TIME_EXTEND:
		*stamp += rb_event_time_stamp(event);
		return;
	case RINGBUF_TYPE_TIME_STAMP:
		*stamp = rb_fix_abs_ts(rb_event_time_stamp(event), *stamp);
		return;
	default:
		*stamp += event->time_delta;
	}
}

// Steps over one record; a stamp counts as a step of its own. Only data events raise read. Padding
// does not, since a discarded event was not added to entries either, and counting it here would
// make the number of unread events come out too low.
static void rb_advance_reader(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *reader = rb_get_reader_page(cpu_buffer);
	if (RB_WARN_ON(cpu_buffer, !reader))
		return;
	struct ring_buffer_event *event = rb_reader_event(cpu_buffer);
	if (event->type_len <= RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
		cpu_buffer->read++;
	rb_update_read_stamp(&cpu_buffer->read_stamp, event);
	unsigned int length = rb_null_event(event) ? (unsigned int)(rb_page_commit(reader) - reader->read)
						   : rb_event_length(event);
	cpu_buffer->reader_page->read += length;
	cpu_buffer->read_bytes += length;
}

// Shows the next event without consuming it. Stamps in front of it are consumed, so that
// read_stamp is right for the event. Padding is returned as well: the callers step over it and
// drop the lock before looking again, so a long run of discarded events does not keep interrupts
// off throughout.
static struct ring_buffer_event *rb_buffer_peek(struct ring_buffer_per_cpu *cpu_buffer, u64 *ts,
						unsigned long *lost_events)
{
	if (ts)
		*ts = 0;
	for (int nr_loops = 0;; nr_loops++) {
		/* Two passes: a time stamp then its event. */
		if (RB_WARN_ON(cpu_buffer, nr_loops > 2))
			return nullptr;
		struct buffer_page *reader = rb_get_reader_page(cpu_buffer);
		if (!reader)
			return nullptr;
		struct ring_buffer_event *event = rb_reader_event(cpu_buffer);
		switch (event->type_len) {
		case RINGBUF_TYPE_PADDING:
			WARN_ON_ONCE(rb_null_event(event));
			return event;
		case RINGBUF_TYPE_TIME_EXTEND:
			rb_advance_reader(cpu_buffer);
			continue;
		case RINGBUF_TYPE_TIME_STAMP:
			if (ts)
				*ts = rb_fix_abs_ts(rb_event_time_stamp(event), reader->page->time_stamp);
			rb_advance_reader(cpu_buffer);
			continue;
		default:
			// An absolute stamp in front of the event has already filled in the time. Only without
			// one is it built from the running stamp and the delta.
			if (ts && !(*ts))
				*ts = cpu_buffer->read_stamp + event->time_delta;
			if (lost_events)
				*lost_events = cpu_buffer->lost_events;
			return event;
		}
	}
}

/* Reader locking: an NMI reader gets one try, and a CPU buffer read
 * without its lock takes no more writes. */
static bool rb_reader_lock(struct ring_buffer_per_cpu *cpu_buffer)
{
	if (likely(!in_nmi())) {
		raw_spin_lock(&cpu_buffer->reader_lock);
		return true;
	}
	if (raw_spin_trylock(&cpu_buffer->reader_lock))
		return true;
	atomic_inc(&cpu_buffer->record_disabled);
	return false;
}

static void rb_reader_unlock(struct ring_buffer_per_cpu *cpu_buffer, bool locked)
{
	if (likely(locked))
		raw_spin_unlock(&cpu_buffer->reader_lock);
}

// The common entry check: null when there is no buffer, the number is outside the possible CPUs or
// the CPU has no ring. The public calls turn that into an error or an empty answer of their own.
static struct ring_buffer_per_cpu *rb_cpu(struct trace_buffer *buffer, int cpu)
{
	if (!buffer || cpu < 0 || (unsigned int)cpu >= nr_cpu_ids || !cpumask_test_cpu(cpu, &buffer->cpumask))
		return nullptr;
	return buffer->buffers[cpu];
}

// Empty means that the reader page is used up and the writers are either still on it or on a head
// page without committed data. With the commit page anywhere else, at least one filled page lies
// in front of it.
static bool rb_per_cpu_empty(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *reader = cpu_buffer->reader_page;
	struct buffer_page *head = rb_set_head_page(cpu_buffer);
	struct buffer_page *commit = cpu_buffer->commit_page;
	if (unlikely(!head))
		return true;
	if (reader->read != rb_page_commit(reader))
		return false;
	if (commit == reader)
		return true;
	if (commit != head)
		return false;
	return rb_page_commit(commit) == 0;
}

extern "C" {

struct ring_buffer_event *ring_buffer_peek(struct trace_buffer *buffer, int cpu, u64 *ts, unsigned long *lost_events)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return nullptr;
	struct ring_buffer_event *event;
	do {
		unsigned long flags;
		local_irq_save(flags);
		bool locked = rb_reader_lock(cpu_buffer);
		event = rb_buffer_peek(cpu_buffer, ts, lost_events);
		if (event && event->type_len == RINGBUF_TYPE_PADDING)
			rb_advance_reader(cpu_buffer);
		rb_reader_unlock(cpu_buffer, locked);
		local_irq_restore(flags);
	} while (event && event->type_len == RINGBUF_TYPE_PADDING);
	return event;
}

struct ring_buffer_event *ring_buffer_consume(struct trace_buffer *buffer, int cpu, u64 *ts,
					      unsigned long *lost_events)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return nullptr;
	struct ring_buffer_event *event;
	do {
		preempt_disable();
		unsigned long flags;
		local_irq_save(flags);
		bool locked = rb_reader_lock(cpu_buffer);
		event = rb_buffer_peek(cpu_buffer, ts, lost_events);
		if (event) {
			// The peek above has already passed the count out, so the same loss is not reported
			// with the next event.
			cpu_buffer->lost_events = 0;
			rb_advance_reader(cpu_buffer);
		}
		rb_reader_unlock(cpu_buffer, locked);
		local_irq_restore(flags);
		preempt_enable();
	} while (event && event->type_len == RINGBUF_TYPE_PADDING);
	return event;
}

bool ring_buffer_empty_cpu(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return true;
	unsigned long flags;
	local_irq_save(flags);
	bool locked = rb_reader_lock(cpu_buffer);
	bool ret = rb_per_cpu_empty(cpu_buffer);
	rb_reader_unlock(cpu_buffer, locked);
	local_irq_restore(flags);
	return ret;
}

bool ring_buffer_empty(struct trace_buffer *buffer)
{
	unsigned int cpu;
	for_each_cpu(cpu, &buffer->cpumask)
		if (!ring_buffer_empty_cpu(buffer, (int)cpu))
			return false;
	return true;
}

} // extern "C"

/* ---- Iterators ---- */

static void rb_iter_reset(struct ring_buffer_iter *iter)
{
	// The oldest data is the unread part of the reader page, so the walk starts there. After a
	// partial read the running stamp is taken from the consuming reader, as the deltas already
	// read are part of it; at index 0 the page stamp serves.
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	iter->head_page = cpu_buffer->reader_page;
	iter->head = iter->next_event = cpu_buffer->reader_page->read;
	iter->cache_reader_page = iter->head_page;
	iter->cache_read = cpu_buffer->read;
	iter->cache_pages_removed = cpu_buffer->pages_removed;
	iter->missed_events = 0;
	if (iter->head)
		iter->read_stamp = cpu_buffer->read_stamp;
	else
		iter->read_stamp = iter->head_page->page->time_stamp;
	iter->page_stamp = iter->head_page->page->time_stamp;
}

// The reader page lies outside the ring and its next pointer may be out of date, so the step off
// it looks the head page up instead of following the link.
static void rb_inc_iter(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	if (iter->head_page == cpu_buffer->reader_page)
		iter->head_page = rb_set_head_page(cpu_buffer);
	else
		rb_inc_page(&iter->head_page);
	iter->page_stamp = iter->read_stamp = iter->head_page->page->time_stamp;
	iter->head = iter->next_event = 0;
}

// Copies the next event out and then looks whether the page changed meanwhile: its stamp must be
// the same and its commit no smaller. If not, the iterator goes back to the start of the page as
// it now is and notes that events were missed. Null asks for another try and does not mean the
// end.
static struct ring_buffer_event *rb_iter_head_event(struct ring_buffer_iter *iter)
{
	if (iter->head != iter->next_event)
		return iter->event;
	struct buffer_page *page = iter->head_page;
	unsigned long commit = rb_page_commit(page);
	smp_rmb();
	// Done in signed arithmetic, because a commit below 8 would wrap to a huge unsigned value and
	// let the read through.
	if ((long)iter->head > (long)commit - RB_EVNT_MIN_SIZE)
		goto reset;
	{
		struct ring_buffer_event *event = __rb_page_index(page, iter->head);
		unsigned long length = rb_null_event(event) ? RB_EVNT_HDR_SIZE : rb_event_length(event);
		barrier();
		/* A length no writer makes: the page changed while it was read. */
		if (iter->head + length > commit || length > iter->event_size || (length & 3) || !length)
			goto reset;
		memcpy(iter->event, event, length);
		smp_rmb();
		/* The writer came round and reused the page while it was read. */
		if (iter->page_stamp != page->page->time_stamp || commit > rb_page_commit(page))
			goto reset;
		iter->next_event = iter->head + length;
		return iter->event;
	}
reset:
	iter->page_stamp = iter->read_stamp = iter->head_page->page->time_stamp;
	iter->head = iter->next_event = 0;
	iter->missed_events = 1;
	return nullptr;
}

static void rb_advance_iter(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	if (iter->head == iter->next_event) {
		if (!rb_iter_head_event(iter))
			return;
	}
	iter->head = iter->next_event;
	// At a page's end the stamps are taken afresh from the next page, so the last delta need not
	// be added. On the commit page the iterator stays where it is, as more may be written there.
	if (iter->next_event >= rb_page_commit(iter->head_page)) {
		if (iter->head_page == cpu_buffer->commit_page)
			return;
		rb_inc_iter(iter);
		return;
	}
	rb_update_read_stamp(&iter->read_stamp, iter->event);
}

extern "C" {

// Notes the commit page, its stamp and its length, then looks again: if the writer moved on in
// between there is more data, and the answer is no. Otherwise the iterator is at the end when it
// has reached the commit, or when it has finished the reader page and the ring behind it holds
// nothing new.
int ring_buffer_iter_empty(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	struct buffer_page *reader = cpu_buffer->reader_page;
	struct buffer_page *head_page = cpu_buffer->head_page;
	struct buffer_page *commit_page = READ_ONCE(cpu_buffer->commit_page);
	u64 commit_ts = commit_page->page->time_stamp;
	smp_rmb();
	unsigned long commit = rb_page_commit(commit_page);
	smp_rmb();
	if (commit_page != READ_ONCE(cpu_buffer->commit_page))
		return 0;
	if (commit_ts != commit_page->page->time_stamp)
		return 0;
	return (iter->head_page == commit_page && iter->head >= commit) ||
	       (iter->head_page == reader && commit_page == head_page && head_page->read == commit &&
		iter->head == rb_page_commit(cpu_buffer->reader_page));
}

// Has to be paired with ring_buffer_read_finish, which allows resizing again. Recording goes on
// meanwhile, so events may be overwritten before the iterator reaches them.
struct ring_buffer_iter *ring_buffer_read_start(struct trace_buffer *buffer, int cpu, gfp_t flags)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return nullptr;
	struct ring_buffer_iter *iter = (struct ring_buffer_iter *)kzalloc(sizeof(*iter), flags);
	if (!iter)
		return nullptr;
	bool may_sleep = gfpflags_allow_blocking(flags);
	if (may_sleep)
		mutex_lock(&buffer->mutex);
	// Raised before the copy buffer is sized, so that the sub-buffer order stays the same for the
	// iterator's life. Taking the mutex waits for a resize under way; a caller that may not sleep
	// goes without that.
	atomic_inc(&cpu_buffer->resize_disabled);
	if (may_sleep)
		mutex_unlock(&buffer->mutex);
	iter->event_size = (PAGE_SIZE << cpu_buffer->reader_page->order) - BUF_PAGE_HDR_SIZE;
	iter->event = (struct ring_buffer_event *)kmalloc(iter->event_size, flags);
	if (!iter->event) {
		atomic_dec(&cpu_buffer->resize_disabled);
		kfree(iter);
		return nullptr;
	}
	iter->cpu_buffer = cpu_buffer;
	unsigned long irqflags;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, irqflags);
	arch_spin_lock(&cpu_buffer->lock);
	rb_iter_reset(iter);
	arch_spin_unlock(&cpu_buffer->lock);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, irqflags);
	return iter;
}

void ring_buffer_read_finish(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	rb_check_pages(cpu_buffer);
	atomic_dec(&cpu_buffer->resize_disabled);
	kfree(iter->event);
	kfree(iter);
}

} // extern "C"

static struct ring_buffer_event *rb_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	if (ts)
		*ts = 0;
	// A consuming read, a swap of the reader page or a removal of pages makes the iterator's
	// position meaningless, so it starts over.
	if (unlikely(iter->cache_read != cpu_buffer->read || iter->cache_reader_page != cpu_buffer->reader_page ||
		     iter->cache_pages_removed != cpu_buffer->pages_removed))
		rb_iter_reset(iter);
	for (int nr_loops = 0;;) {
		if (ring_buffer_iter_empty(iter))
			return nullptr;
		// A busy writer can spoil one copy after another. The limit ends the attempt, as the
		// callers hold reader_lock with interrupts off.
		if (++nr_loops > 3)
			return nullptr;
		if (rb_per_cpu_empty(cpu_buffer))
			return nullptr;
		if (iter->head >= rb_page_commit(iter->head_page)) {
			rb_inc_iter(iter);
			continue;
		}
		struct ring_buffer_event *event = rb_iter_head_event(iter);
		if (!event)
			continue;
		switch (event->type_len) {
		case RINGBUF_TYPE_PADDING:
			if (rb_null_event(event)) {
				rb_inc_iter(iter);
				continue;
			}
			rb_advance_iter(iter);
			return event;
		case RINGBUF_TYPE_TIME_EXTEND:
			rb_advance_iter(iter);
			continue;
		case RINGBUF_TYPE_TIME_STAMP:
			if (ts)
				*ts = rb_fix_abs_ts(rb_event_time_stamp(event), iter->head_page->page->time_stamp);
			rb_advance_iter(iter);
			continue;
		default:
			if (ts && !(*ts))
				*ts = iter->read_stamp + event->time_delta;
			return event;
		}
	}
}

extern "C" {

struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	struct ring_buffer_event *event;
	do {
		unsigned long flags;
		raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
		event = rb_iter_peek(iter, ts);
		raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	} while (event && event->type_len == RINGBUF_TYPE_PADDING);
	return event;
}

// Clears the missed mark before moving on, so ring_buffer_iter_dropped has to be asked ahead of
// this call.
void ring_buffer_iter_advance(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	iter->missed_events = 0;
	rb_advance_iter(iter);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
}

bool ring_buffer_iter_dropped(struct ring_buffer_iter *iter) { return iter->missed_events != 0; }

void ring_buffer_iter_reset(struct ring_buffer_iter *iter)
{
	if (!iter)
		return;
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	rb_iter_reset(iter);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
}

/* ---- Whole pages ---- */

struct buffer_data_read_page *ring_buffer_alloc_read_page(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return (struct buffer_data_read_page *)ERR_PTR(-ENODEV);
	struct buffer_data_read_page *bpage =
		(struct buffer_data_read_page *)kzalloc(sizeof(*bpage), GFP_KERNEL);
	if (!bpage)
		return (struct buffer_data_read_page *)ERR_PTR(-ENOMEM);
	bpage->order = buffer->subbuf_order;
	unsigned long flags;
	// The arch lock does not touch the interrupt state, so interrupts are turned off by hand, as
	// rb_get_reader_page does for the same lock.
	local_irq_save(flags);
	arch_spin_lock(&cpu_buffer->lock);
	if (cpu_buffer->free_page) {
		bpage->data = cpu_buffer->free_page;
		cpu_buffer->free_page = nullptr;
	}
	arch_spin_unlock(&cpu_buffer->lock);
	local_irq_restore(flags);
	// Left until the lock is dropped and interrupts are on again, as this allocation may sleep.
	if (!bpage->data) {
		struct page *page = alloc_pages_node(cpu_to_node(cpu), GFP_KERNEL | __GFP_NORETRY | __GFP_ZERO | __GFP_COMP,
						     bpage->order);
		if (!page) {
			kfree(bpage);
			return (struct buffer_data_read_page *)ERR_PTR(-ENOMEM);
		}
		bpage->data = (struct buffer_data_page *)page_address(page);
	}
	local_set(&bpage->data->commit, 0);
	return bpage;
}

void ring_buffer_free_read_page(struct trace_buffer *buffer, int cpu, struct buffer_data_read_page *data_page)
{
	if (!buffer || !buffer->buffers || cpu < 0 || (unsigned int)cpu >= nr_cpu_ids || !buffer->buffers[cpu]) {
		kfree(data_page);
		return;
	}
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
	struct buffer_data_page *bpage = data_page->data;
	struct page *page = virt_to_page(bpage);
	// Further references mean that someone, a pipe for instance, still uses the page. It must not
	// be handed out again then, and free_pages merely drops this reference. A block of another
	// order cannot serve as the spare either.
	if (page_ref_count(page) <= 1 && data_page->order == buffer->subbuf_order) {
		unsigned long flags;
		local_irq_save(flags);
		arch_spin_lock(&cpu_buffer->lock);
		if (!cpu_buffer->free_page) {
			cpu_buffer->free_page = bpage;
			bpage = nullptr;
		}
		arch_spin_unlock(&cpu_buffer->lock);
		local_irq_restore(flags);
	}
	if (bpage)
		free_pages((unsigned long)bpage, data_page->order);
	kfree(data_page);
}

void *ring_buffer_read_page_data(struct buffer_data_read_page *page) { return page->data; }

/* Flags a page handed to a reader with the events lost before it, and
 * stores their count after the data when it fits; the data's new end. */
static unsigned long rb_mark_missed(struct trace_buffer *buffer, struct buffer_data_page *bpage,
				    unsigned long missed)
{
	unsigned long commit = (unsigned long)local_read(&bpage->commit) & RB_COMMIT_MASK;
	if (!missed)
		return commit;
	// On a sub-buffer with 4080 data bytes, a commit of 4072 leaves just enough room for the
	// 8-byte count. With 4076 only the flag is set, and the reader learns that events were lost
	// but not how many.
	if (buffer->subbuf_size - commit >= sizeof(missed)) {
		memcpy(&bpage->data[commit], &missed, sizeof(missed));
		local_add((long)RB_MISSED_STORED, &bpage->commit);
		commit += sizeof(missed);
	}
	/* The flag sign-extended: a reader testing the word as negative sees it. */
	local_add((long)(int)RB_MISSED_EVENTS, &bpage->commit);
	return commit;
}

// Fills the caller's page with unread data: by exchanging data blocks when the reader page is
// finished, unread, fits and is not mapped, by copying otherwise. With full set, the call fails
// when writers are still on the page or what remains does not fit. Returns 0 on success and -1
// when nothing was read. After an exchange data_page->data is a different block.
int ring_buffer_read_page(struct trace_buffer *buffer, struct buffer_data_read_page *data_page, size_t len, int cpu,
			  int full)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return -1;
	if (len <= BUF_PAGE_HDR_SIZE || !data_page || !data_page->data)
		return -1;
	if (data_page->order != cpu_buffer->reader_page->order)
		return -1;
	len -= BUF_PAGE_HDR_SIZE;
	struct buffer_data_page *bpage = data_page->data;
	unsigned long flags;
	int ret = -1;
	unsigned long commit, read, missed;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	struct buffer_page *reader = rb_get_reader_page(cpu_buffer);
	if (!reader)
		goto out_unlock;
	read = reader->read;
	commit = rb_page_commit(reader);
	missed = cpu_buffer->lost_events;
	/* A mapped reader page must stay where user space sees it: copy. */
	if (read || len < commit || cpu_buffer->reader_page == cpu_buffer->commit_page || cpu_buffer->mapped) {
		/* Copy what fits, event by event. */
		if (full && ((!read && !cpu_buffer->mapped) || len < commit - read ||
			     cpu_buffer->reader_page == cpu_buffer->commit_page))
			goto out_unlock;
		if (len > commit - read)
			len = commit - read;
		struct ring_buffer_event *event = rb_reader_event(cpu_buffer);
		unsigned long size = rb_event_ts_length(event);
		if (len < size)
			goto out_unlock;
		// The copy may start in the middle of the page, so its own page stamp has to be the time
		// reached so far; the first copied delta counts from there.
		u64 save_timestamp = cpu_buffer->read_stamp;
		unsigned long pos = 0;
		do {
			memcpy(bpage->data + pos, rb_reader_event(cpu_buffer), size);
			len -= size;
			rb_advance_reader(cpu_buffer);
			/* The stamp and its event travel together. */
			if (event->type_len == RINGBUF_TYPE_TIME_EXTEND || event->type_len == RINGBUF_TYPE_TIME_STAMP)
				rb_advance_reader(cpu_buffer);
			pos += size;
			if (reader->read >= commit)
				break;
			event = rb_reader_event(cpu_buffer);
			size = rb_event_ts_length(event);
		} while (len >= size);
		local_set(&bpage->commit, (long)pos);
		bpage->time_stamp = save_timestamp;
		read = 0;
	} else {
		/* Hand over the whole page: swap it for the caller's. */
		cpu_buffer->read += rb_page_entries(reader);
		cpu_buffer->read_bytes += rb_page_commit(reader);
		local_set(&bpage->commit, 0);
		data_page->data = reader->page;
		// The caller's empty block goes under the same descriptor, so the links of the ring are
		// not touched.
		reader->page = bpage;
		local_set(&reader->write, 0);
		local_set(&reader->entries, 0);
		reader->read = 0;
		bpage = data_page->data;
		if (reader->real_end)
			local_set(&bpage->commit, (long)reader->real_end);
	}
	ret = 0;
	cpu_buffer->lost_events = 0;
	commit = rb_mark_missed(buffer, bpage, missed);
	// The whole block leaves with the caller, so stale bytes behind the data are cleared.
	if (commit < buffer->subbuf_size)
		memset(&bpage->data[commit], 0, buffer->subbuf_size - commit);
out_unlock:
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	return ret;
}

} // extern "C"

/* ---- Statistics ---- */

extern "C" {

unsigned long ring_buffer_entries_cpu(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? rb_num_of_entries(cpu_buffer) : 0;
}

unsigned long ring_buffer_overrun_cpu(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? (unsigned long)local_read(&cpu_buffer->overrun) : 0;
}

unsigned long ring_buffer_commit_overrun_cpu(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? (unsigned long)local_read(&cpu_buffer->commit_overrun) : 0;
}

unsigned long ring_buffer_dropped_events_cpu(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? (unsigned long)local_read(&cpu_buffer->dropped_events) : 0;
}

unsigned long ring_buffer_read_events_cpu(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? READ_ONCE(cpu_buffer->read) : 0;
}

unsigned long ring_buffer_bytes_cpu(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? (unsigned long)(local_read(&cpu_buffer->entries_bytes) - (long)cpu_buffer->read_bytes) : 0;
}

unsigned long ring_buffer_entries(struct trace_buffer *buffer)
{
	unsigned long n = 0;
	unsigned int cpu;
	for_each_cpu(cpu, &buffer->cpumask)
		n += rb_num_of_entries(buffer->buffers[cpu]);
	return n;
}

unsigned long ring_buffer_overruns(struct trace_buffer *buffer)
{
	unsigned long n = 0;
	unsigned int cpu;
	for_each_cpu(cpu, &buffer->cpumask)
		n += (unsigned long)local_read(&buffer->buffers[cpu]->overrun);
	return n;
}

size_t ring_buffer_nr_dirty_pages(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return 0;
	// Pages entered by writers, less those overwritten and those taken by the reader: 10 touched,
	// 2 lost and 3 read leave 5. The reader can be one ahead, because the page on which writing
	// starts is not counted as touched.
	long touched = local_read(&cpu_buffer->pages_touched);
	long lost = local_read(&cpu_buffer->pages_lost);
	long read = local_read(&cpu_buffer->pages_read);
	if (WARN_ON_ONCE(touched < lost))
		return 0;
	long cnt = touched - lost;
	if (cnt < read) {
		WARN_ON_ONCE(read > cnt + 1);
		return 0;
	}
	return (size_t)(cnt - read);
}

u64 ring_buffer_oldest_event_ts(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return 0;
	unsigned long flags;
	u64 ret = 0;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	struct buffer_page *bpage;
	// With the tail on the reader page there is nothing unread in the ring, so that page is the
	// oldest one.
	if (cpu_buffer->tail_page == cpu_buffer->reader_page)
		bpage = cpu_buffer->reader_page;
	else
		bpage = rb_set_head_page(cpu_buffer);
	if (bpage)
		ret = bpage->page->time_stamp;
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	return ret;
}

} // extern "C"

/* ---- Waiting ---- */

static bool full_hit(struct trace_buffer *buffer, int cpu, int full)
{
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
	size_t nr_pages = cpu_buffer->nr_pages;
	if (!nr_pages || !full)
		return true;
	// The page now being written is not counted as dirty, hence the added one. With 8 pages and
	// full at 50, 3 dirty pages give 4 * 100 = 400 against 50 * 8 = 400, a hit; 2 dirty pages give
	// 300, which is not enough.
	size_t dirty = ring_buffer_nr_dirty_pages(buffer, cpu) + 1;
	return dirty * 100 >= (size_t)full * nr_pages;
}

static void rb_wake_up_waiters(struct irq_work *work)
{
	struct rb_irq_work *rbwork = container_of(work, struct rb_irq_work, work);
	smp_mb();
	// Raised ahead of the wake-up, so that a waiter going by seq finds it changed when it runs.
	atomic_inc(&rbwork->seq);
	wake_up_all(&rbwork->waiters);
	if (rbwork->full_waiters_pending || rbwork->wakeup_full) {
		/* Only CPU buffers have full waiters. */
		struct ring_buffer_per_cpu *cpu_buffer = container_of(rbwork, struct ring_buffer_per_cpu, irq_work);
		unsigned long flags;
		raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
		cpu_buffer->irq_work.wakeup_full = false;
		cpu_buffer->irq_work.full_waiters_pending = false;
		// The waiters still unsatisfied enter their marks anew when they check again. reader_lock
		// keeps this reset apart from rb_watermark_hit, which changes the same field.
		cpu_buffer->shortest_full = 0;
		raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
		wake_up_all(&rbwork->full_waiters);
	}
}

static bool rb_watermark_hit(struct trace_buffer *buffer, int cpu, int full)
{
	if (cpu == RING_BUFFER_ALL_CPUS)
		return !ring_buffer_empty(buffer);
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer || ring_buffer_empty_cpu(buffer, cpu))
		return false;
	if (!full)
		return true;
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	bool ret = cpu_buffer->reader_page != cpu_buffer->commit_page && full_hit(buffer, cpu, full);
	// Keeps the lowest mark asked for. The commit path compares with this one value, and each
	// waiter tests its own percentage after waking.
	if (!ret && (!cpu_buffer->shortest_full || cpu_buffer->shortest_full > (size_t)full))
		cpu_buffer->shortest_full = (size_t)full;
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	return ret;
}

struct rb_wait_data {
	struct rb_irq_work *irq_work;
	int seq;
};

static bool rb_wait_once(void *data)
{
	struct rb_wait_data *rdata = (struct rb_wait_data *)data;
	return ({ int _s = atomic_read(&rdata->irq_work->seq); smp_rmb(); _s; }) != rdata->seq;
}

static bool rb_wait_cond(struct rb_irq_work *rbwork, struct trace_buffer *buffer, int cpu, int full,
			 ring_buffer_cond_fn cond, void *data)
{
	if (rb_watermark_hit(buffer, cpu, full))
		return true;
	if (cond(data))
		return true;
	if (full)
		WRITE_ONCE(rbwork->full_waiters_pending, true);
	else
		WRITE_ONCE(rbwork->waiters_pending, true);
	// The flag has to be stored before the data is looked at again. An event committed between the
	// first test and the flag wakes nobody, and this second look finds it.
	smp_mb();
	/* Data may have come before the flag was seen. */
	return rb_watermark_hit(buffer, cpu, full);
}

extern "C" {

// Sleeps until there is data at the wanted level or cond says so; without a cond, one wake-up also
// ends the wait. full is a percentage of one CPU's pages and is dropped when waiting on all CPUs.
// A signal ends the wait with the error of wait_event_interruptible.
int ring_buffer_wait(struct trace_buffer *buffer, int cpu, int full, ring_buffer_cond_fn cond, void *data)
{
	struct rb_irq_work *rbwork;
	if (cpu == RING_BUFFER_ALL_CPUS) {
		rbwork = &buffer->irq_work;
		full = 0;
	} else {
		struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
		if (!cpu_buffer)
			return -ENODEV;
		rbwork = &cpu_buffer->irq_work;
	}
	struct wait_queue_head *waitq = full ? &rbwork->full_waiters : &rbwork->waiters;
	struct rb_wait_data rdata;
	if (!cond) {
		cond = rb_wait_once;
		rdata.irq_work = rbwork;
		// Taken before the first test, so a wake-up from here on ends the wait even if it comes
		// before the sleep.
		rdata.seq = atomic_read(&rbwork->seq);
		data = &rdata;
	}
	return wait_event_interruptible((*waitq), rb_wait_cond(rbwork, buffer, cpu, full, cond, data));
}

unsigned int ring_buffer_poll_wait(struct trace_buffer *buffer, int cpu, struct file *filp,
				   struct poll_table_struct *poll_table, int full)
{
	struct rb_irq_work *rbwork;
	if (cpu == RING_BUFFER_ALL_CPUS) {
		rbwork = &buffer->irq_work;
		full = 0;
	} else {
		struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
		if (!cpu_buffer)
			return POLLERR;
		rbwork = &cpu_buffer->irq_work;
	}
	if (full) {
		// Entered on the queue before the level is tested. In the other order a wake-up between
		// the two steps would be missed.
		poll_wait(filp, &rbwork->full_waiters, poll_table);
		if (rb_watermark_hit(buffer, cpu, full))
			return POLLIN | POLLRDNORM;
		// rb_watermark_hit has just stored the wanted level in shortest_full. The flag must not be
		// seen before it, or a commit would compare with an old level.
		smp_mb();
		WRITE_ONCE(rbwork->full_waiters_pending, true);
		return 0;
	}
	poll_wait(filp, &rbwork->waiters, poll_table);
	WRITE_ONCE(rbwork->waiters_pending, true);
	smp_mb();
	if ((cpu == RING_BUFFER_ALL_CPUS && !ring_buffer_empty(buffer)) ||
	    (cpu != RING_BUFFER_ALL_CPUS && !ring_buffer_empty_cpu(buffer, cpu)))
		return POLLIN | POLLRDNORM;
	return 0;
}

// Queues the same work a commit would, so sleepers are woken even without new data. For all CPUs,
// those waiting on single CPUs are woken as well as those waiting on the buffer as a whole.
void ring_buffer_wake_waiters(struct trace_buffer *buffer, int cpu)
{
	if (!buffer)
		return;
	if (cpu == RING_BUFFER_ALL_CPUS) {
		unsigned int c;
		for_each_cpu(c, &buffer->cpumask)
			ring_buffer_wake_waiters(buffer, (int)c);
		irq_work_queue(&buffer->irq_work.work);
		return;
	}
	if (WARN_ON_ONCE(!buffer->buffers || (unsigned int)cpu >= nr_cpu_ids))
		return;
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
	if (!cpu_buffer)
		return;
	irq_work_queue(&cpu_buffer->irq_work.work);
}

/* ---- Recording switches ---- */

void ring_buffer_record_disable(struct trace_buffer *buffer) { atomic_inc(&buffer->record_disabled); }
void ring_buffer_record_enable(struct trace_buffer *buffer) { atomic_dec(&buffer->record_disabled); }

// Sets a bit instead of counting, so two calls are the same as one and a single
// ring_buffer_record_on undoes them. The loop tries again when a counted disable or enable changed
// the word meanwhile. With one disable counted, the word becomes 0x100001.
void ring_buffer_record_off(struct trace_buffer *buffer)
{
	int rd = atomic_read(&buffer->record_disabled);
	while (!atomic_try_cmpxchg(&buffer->record_disabled, &rd, rd | (int)RB_OFF_BIT))
		;
}

void ring_buffer_record_on(struct trace_buffer *buffer)
{
	int rd = atomic_read(&buffer->record_disabled);
	while (!atomic_try_cmpxchg(&buffer->record_disabled, &rd, rd & ~(int)RB_OFF_BIT))
		;
}

bool ring_buffer_record_is_on(struct trace_buffer *buffer) { return !atomic_read(&buffer->record_disabled); }
// Looks at the switch alone, while ring_buffer_record_is_on also says no during a temporary,
// counted disable.
bool ring_buffer_record_is_set_on(struct trace_buffer *buffer)
{
	return !(atomic_read(&buffer->record_disabled) & (int)RB_OFF_BIT);
}

void ring_buffer_record_disable_cpu(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (cpu_buffer)
		atomic_inc(&cpu_buffer->record_disabled);
}

void ring_buffer_record_enable_cpu(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (cpu_buffer)
		atomic_dec(&cpu_buffer->record_disabled);
}

// Writers read the flag when their tail reaches the head page: with overwriting on the oldest page
// is given up there, with it off the new event is dropped.
void ring_buffer_change_overwrite(struct trace_buffer *buffer, int val)
{
	mutex_lock(&buffer->mutex);
	if (val)
		buffer->flags |= RB_FL_OVERWRITE;
	else
		buffer->flags &= ~RB_FL_OVERWRITE;
	mutex_unlock(&buffer->mutex);
}

} // extern "C"

/* ---- Reset ---- */

/* What a mapped CPU buffer shows user space; reader_lock held. */
static void rb_update_meta_page(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct trace_buffer_meta *meta = cpu_buffer->meta_page;
	if (!meta)
		return;
	meta->reader.read = cpu_buffer->reader_page->read;
	meta->reader.id = cpu_buffer->reader_page->id;
	meta->reader.lost_events = cpu_buffer->lost_events;
	meta->entries = (u64)local_read(&cpu_buffer->entries);
	meta->overrun = (u64)local_read(&cpu_buffer->overrun);
	meta->read = cpu_buffer->read;
	/* x86 caches are coherent with user mappings: no flush needed. */
}

// Puts the ring back to empty in place: the pages stay, the counters and stamps go to zero.
// Recording must be off, the writers must have finished and reader_lock must be held. If a writer
// is still counted in committing, the call warns and changes nothing in the ring.
static void rb_reset_cpu(struct ring_buffer_per_cpu *cpu_buffer)
{
	if (RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->committing)))
		return;
	// The old mark may be anywhere in the ring. It is taken off before the pages are cleared and
	// set again at the end, in front of the page writing restarts on.
	rb_head_page_deactivate(cpu_buffer);
	cpu_buffer->head_page = rb_page_of(cpu_buffer->pages);
	struct buffer_page *page = cpu_buffer->head_page;
	do {
		local_set(&page->write, 0);
		local_set(&page->entries, 0);
		local_set(&page->page->commit, 0);
		page->read = 0;
		page->real_end = 0;
		rb_inc_page(&page);
	} while (page != cpu_buffer->head_page);
	cpu_buffer->tail_page = cpu_buffer->commit_page = cpu_buffer->head_page;
	struct buffer_page *reader = cpu_buffer->reader_page;
	INIT_LIST_HEAD(&reader->list);
	local_set(&reader->write, 0);
	local_set(&reader->entries, 0);
	local_set(&reader->page->commit, 0);
	reader->read = 0;
	reader->real_end = 0;
	rb_free_page_list(&cpu_buffer->new_pages);
	local_set(&cpu_buffer->entries_bytes, 0);
	local_set(&cpu_buffer->overrun, 0);
	local_set(&cpu_buffer->commit_overrun, 0);
	local_set(&cpu_buffer->dropped_events, 0);
	local_set(&cpu_buffer->entries, 0);
	local_set(&cpu_buffer->committing, 0);
	local_set(&cpu_buffer->commits, 0);
	local_set(&cpu_buffer->pages_touched, 0);
	local_set(&cpu_buffer->pages_lost, 0);
	local_set(&cpu_buffer->pages_read, 0);
	cpu_buffer->last_pages_touch = 0;
	cpu_buffer->shortest_full = 0;
	cpu_buffer->read = 0;
	cpu_buffer->read_bytes = 0;
	cpu_buffer->write_stamp = 0;
	cpu_buffer->before_stamp = 0;
	memset(cpu_buffer->event_stamp, 0, sizeof(cpu_buffer->event_stamp));
	cpu_buffer->lost_events = 0;
	cpu_buffer->last_overrun = 0;
	cpu_buffer->pages_removed = 0;
	rb_head_page_activate(cpu_buffer);
	if (cpu_buffer->ring_meta) {
		struct ring_buffer_meta *meta = cpu_buffer->ring_meta;
		meta->head_buffer = meta->commit_buffer = (unsigned long)cpu_buffer->head_page->page;
		/* The trace now belongs to this kernel: record its text address. */
		rb_meta_init_text_addr(meta);
	}
	rb_update_meta_page(cpu_buffer);
}

static void reset_disabled_cpu_buffer(struct ring_buffer_per_cpu *cpu_buffer)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	arch_spin_lock(&cpu_buffer->lock);
	rb_reset_cpu(cpu_buffer);
	arch_spin_unlock(&cpu_buffer->lock);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
}

/* Stops the selected CPU buffers (one, all, or those online), waits for
 * their writers and resets them. A CPU that came up in between carries
 * no mark and is left alone. */
static void rb_reset_selected(struct trace_buffer *buffer, int only_cpu, bool online_only)
{
	unsigned int cpu;
	mutex_lock(&buffer->mutex);
	for_each_cpu(cpu, &buffer->cpumask) {
		if ((only_cpu >= 0 && (int)cpu != only_cpu) || (online_only && !cpu_online(cpu)))
			continue;
		atomic_add(RB_RESET_MARK, &buffer->buffers[cpu]->resize_disabled);
		atomic_inc(&buffer->buffers[cpu]->record_disabled);
	}
	// Writers run with preemption off, so after the grace period each has either finished or seen
	// record_disabled raised. One wait serves all the marked CPUs.
	synchronize_rcu();
	for_each_cpu(cpu, &buffer->cpumask) {
		struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
		if (!(atomic_read(&cpu_buffer->resize_disabled) & RB_RESET_MARK))
			continue;
		reset_disabled_cpu_buffer(cpu_buffer);
		atomic_dec(&cpu_buffer->record_disabled);
		atomic_sub(RB_RESET_MARK, &cpu_buffer->resize_disabled);
	}
	mutex_unlock(&buffer->mutex);
}

extern "C" {

void ring_buffer_reset_cpu(struct trace_buffer *buffer, int cpu)
{
	if (rb_cpu(buffer, cpu))
		rb_reset_selected(buffer, cpu, false);
}

void ring_buffer_reset(struct trace_buffer *buffer) { rb_reset_selected(buffer, -1, false); }

void ring_buffer_reset_online_cpus(struct trace_buffer *buffer) { rb_reset_selected(buffer, -1, true); }

/* Exchanges one CPU's rings between two buffers of the same geometry.
 * Runs with interrupts off (latency tracers): it cannot wait for a
 * writer, so a write under way on either side gives -EBUSY. */
int ring_buffer_swap_cpu(struct trace_buffer *buffer_a, struct trace_buffer *buffer_b, int cpu)
{
	struct ring_buffer_per_cpu *a = rb_cpu(buffer_a, cpu), *b = rb_cpu(buffer_b, cpu);
	if (!a || !b)
		return -EINVAL;
	if (a->nr_pages != b->nr_pages || buffer_a->subbuf_order != buffer_b->subbuf_order)
		return -EINVAL;
	/* User space reads a mapped ring in place: it cannot change buffers. */
	if (a->mapped || b->mapped)
		return -EBUSY;
	if (atomic_read(&buffer_a->record_disabled) || atomic_read(&buffer_b->record_disabled))
		return -EAGAIN;
	if (atomic_read(&a->record_disabled) || atomic_read(&b->record_disabled))
		return -EAGAIN;
	int ret = -EBUSY;
	atomic_inc(&a->record_disabled);
	atomic_inc(&b->record_disabled);
	// Recording is turned off before committing is looked at, so a writer starting after the test
	// on this CPU finds the raised counter and backs out.
	smp_mb();
	if (!local_read(&a->committing) && !local_read(&b->committing)) {
		buffer_a->buffers[cpu] = b;
		buffer_b->buffers[cpu] = a;
		// Each ring has to name its new owner, because writers and readers reach the clock, the
		// flags and the sub-buffer size through this pointer.
		b->buffer = buffer_a;
		a->buffer = buffer_b;
		ret = 0;
	}
	atomic_dec(&a->record_disabled);
	atomic_dec(&b->record_disabled);
	return ret;
}

} // extern "C"

/* ---- Resizing ---- */

/* Links the new pages in before the head page; a writer moving the head
 * at the same moment makes the exchange fail and it is tried again. */
static bool rb_insert_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct list_head *pages = &cpu_buffer->new_pages;
	bool success = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	for (int retries = 10; retries && !list_empty(pages); retries--) {
		struct buffer_page *head_page = rb_set_head_page(cpu_buffer);
		if (!head_page)
			break;
		struct list_head *prev_page = head_page->list.prev;
		struct list_head *first_page = pages->next, *last_page = pages->prev;
		struct list_head *head_page_with_bit =
			(struct list_head *)((unsigned long)&head_page->list | RB_PAGE_HEAD);
		// Both ends of the new run are finished before it can be reached: its last page leads to
		// the head with the mark, its first page back to the page in front.
		last_page->next = head_page_with_bit;
		first_page->prev = prev_page;
		unsigned long *ptr = (unsigned long *)&prev_page->next;
		unsigned long expect = (unsigned long)head_page_with_bit;
		// This one exchange replaces the marked pointer to the head by a plain pointer to the
		// first new page. Writers see the ring either without the run or with all of it, and they
		// reach the new pages before the oldest data.
		if (__atomic_compare_exchange_n(ptr, &expect, (unsigned long)first_page, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST)) {
			head_page->list.prev = last_page;
			cpu_buffer->cnt++;
			INIT_LIST_HEAD(pages);
			success = true;
		}
	}
	if (!success) {
		RB_WARN_ON(cpu_buffer, 1);
		/* Leave the pages to be freed by the caller. */
		struct list_head *first = pages->next, *last = pages->prev;
		first->prev = pages;
		last->next = pages;
	}
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	return success;
}

/* Drops nr_pages pages after the tail page: the oldest data. Writes of
 * this CPU are off (and waited out) meanwhile. */
static bool rb_remove_pages(struct ring_buffer_per_cpu *cpu_buffer, unsigned long nr_pages)
{
	unsigned long flags;
	LIST_HEAD(removed);
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	atomic_inc(&cpu_buffer->record_disabled);
	struct buffer_page *tail = cpu_buffer->tail_page;
	// A tail on the reader page lies outside the ring. The page after it is then kept as the
	// starting point, as the writers go there next.
	if (rb_is_reader_page(tail))
		tail = rb_page_of(tail->list.next);
	struct list_head *tail_page = &tail->list;
	struct list_head *first = rb_list_head(tail_page->next), *last = first;
	unsigned long head_bit = 0;
	// Follows the run and collects the head mark from its pointers. In a ring T, A, B, C with the
	// head at A, removing two pages makes T point to C with the mark, and C becomes the head.
	for (unsigned long i = 0; i < nr_pages; i++) {
		head_bit |= (unsigned long)last->next & RB_PAGE_HEAD;
		if (i + 1 < nr_pages)
			last = rb_list_head(last->next);
	}
	head_bit |= (unsigned long)tail_page->next & RB_PAGE_HEAD;
	struct list_head *next = rb_list_head(last->next);
	/* A removed head moves to the page after the removed run. */
	tail_page->next = (struct list_head *)((unsigned long)next | head_bit);
	next->prev = tail_page;
	cpu_buffer->pages = next;
	cpu_buffer->pages_removed += nr_pages;
	cpu_buffer->cnt++;
	if (head_bit)
		cpu_buffer->head_page = rb_page_of(next);
	/* Detach the run as a plain list. */
	first->prev = &removed;
	last->next = &removed;
	removed.next = first;
	removed.prev = last;
	// Strips the marks, so that the ordinary list helpers can take the run apart.
	for (struct list_head *p = first; p != &removed; p = p->next)
		p->next = rb_list_head(p->next);
	atomic_dec(&cpu_buffer->record_disabled);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	unsigned long n = 0;
	while (!list_empty(&removed)) {
		struct buffer_page *bpage = list_first_entry(&removed, struct buffer_page, list);
		list_del_init(&bpage->list);
		long entries = (long)rb_page_entries(bpage);
		if (entries) {
			// Unread events that go with a page count as overwritten, which keeps the number of
			// unread entries right.
			local_add(entries, &cpu_buffer->overrun);
			local_sub((long)rb_page_commit(bpage), &cpu_buffer->entries_bytes);
			local_inc(&cpu_buffer->pages_lost);
		}
		free_buffer_page(bpage);
		n++;
	}
	return !RB_WARN_ON(cpu_buffer, n != nr_pages);
}

static void rb_update_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	bool success;
	if (cpu_buffer->nr_pages_to_update > 0) {
		// Growing needs no pause in recording, because the new run is linked in with a single
		// exchange that copes with running writers.
		success = rb_insert_pages(cpu_buffer);
		if (!success)
			rb_free_page_list(&cpu_buffer->new_pages);
	} else {
		/* Writers of this CPU finish what they reserved first. */
		atomic_inc(&cpu_buffer->record_disabled);
		synchronize_rcu();
		success = rb_remove_pages(cpu_buffer, (unsigned long)-cpu_buffer->nr_pages_to_update);
		atomic_dec(&cpu_buffer->record_disabled);
	}
	if (success)
		cpu_buffer->nr_pages += cpu_buffer->nr_pages_to_update;
}

// Allocates what a larger ring needs ahead of any change, so running out of memory leaves each
// ring as it was. Shrinking needs nothing.
static int rb_prepare_resize(struct ring_buffer_per_cpu *cpu_buffer, long nr_pages)
{
	cpu_buffer->nr_pages_to_update = nr_pages - (long)cpu_buffer->nr_pages;
	if (cpu_buffer->nr_pages_to_update <= 0)
		return 0;
	INIT_LIST_HEAD(&cpu_buffer->new_pages);
	if (__rb_allocate_pages(cpu_buffer, cpu_buffer->nr_pages_to_update, &cpu_buffer->new_pages,
				cpu_buffer->buffer->subbuf_order))
		return -ENOMEM;
	return 0;
}

extern "C" {

// Brings one ring or all of them to at least size bytes, counted in sub-buffers and with a minimum
// of 2: 10000 bytes at 4080 per page give 3 pages. For all CPUs it checks, allocates and then
// changes in separate passes, so a failure in the first two leaves the rings unchanged. A null
// buffer or a CPU without a ring counts as nothing to do and gives 0.
int ring_buffer_resize(struct trace_buffer *buffer, unsigned long size, int cpu_id)
{
	if (!buffer)
		return 0;
	if (cpu_id != RING_BUFFER_ALL_CPUS && !rb_cpu(buffer, cpu_id))
		return 0;
	long nr_pages = (long)DIV_ROUND_UP(size, buffer->subbuf_size);
	if (nr_pages < 2)
		nr_pages = 2;
	int err = 0;
	unsigned int cpu;
	// Taken before the buffer mutex, and keeps CPUs from coming or going between the passes.
	cpus_read_lock();
	mutex_lock(&buffer->mutex);
	atomic_inc(&buffer->resizing);
	if (cpu_id == RING_BUFFER_ALL_CPUS) {
		for_each_cpu(cpu, &buffer->cpumask) {
			if (atomic_read(&buffer->buffers[cpu]->resize_disabled)) {
				err = -EBUSY;
				goto out;
			}
		}
		for_each_cpu(cpu, &buffer->cpumask) {
			err = rb_prepare_resize(buffer->buffers[cpu], nr_pages);
			if (err)
				goto out_free;
		}
		for_each_cpu(cpu, &buffer->cpumask) {
			if (buffer->buffers[cpu]->nr_pages_to_update)
				rb_update_pages(buffer->buffers[cpu]);
			buffer->buffers[cpu]->nr_pages_to_update = 0;
		}
	} else {
		struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu_id];
		if ((unsigned long)nr_pages == cpu_buffer->nr_pages)
			goto out;
		if (atomic_read(&cpu_buffer->resize_disabled)) {
			err = -EBUSY;
			goto out;
		}
		err = rb_prepare_resize(cpu_buffer, nr_pages);
		if (err)
			goto out_free;
		rb_update_pages(cpu_buffer);
		cpu_buffer->nr_pages_to_update = 0;
	}
	// The walk over the links is made only while recording is stopped. The extra count keeps it
	// stopped even if someone switches recording on meanwhile.
	if (atomic_read(&buffer->record_disabled)) {
		atomic_inc(&buffer->record_disabled);
		synchronize_rcu();
		for_each_cpu(cpu, &buffer->cpumask)
			rb_check_pages(buffer->buffers[cpu]);
		atomic_dec(&buffer->record_disabled);
	}
	goto out;
out_free:
	for_each_cpu(cpu, &buffer->cpumask) {
		rb_free_page_list(&buffer->buffers[cpu]->new_pages);
		buffer->buffers[cpu]->nr_pages_to_update = 0;
	}
out:
	atomic_dec(&buffer->resizing);
	mutex_unlock(&buffer->mutex);
	cpus_read_unlock();
	return err;
}

unsigned long ring_buffer_size(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? cpu_buffer->nr_pages * buffer->subbuf_size : 0;
}

int ring_buffer_subbuf_order_get(struct trace_buffer *buffer)
{
	if (!buffer)
		return -EINVAL;
	return (int)buffer->subbuf_order;
}

int ring_buffer_subbuf_size_get(struct trace_buffer *buffer) { return (int)(buffer->subbuf_size + BUF_PAGE_HDR_SIZE); }

int ring_buffer_subbuf_order_set(struct trace_buffer *buffer, int order)
{
	if (!buffer || order < 0 || order > 20)
		return -EINVAL;
	unsigned long psize = PAGE_SIZE << order;
	// 1 MiB is the largest sub-buffer the write index allows for, as noted at RB_WRITE_MASK. With
	// pages of 4096 bytes that is order 8.
	if (!psize || psize > 0x100000)
		return -EINVAL;
	int err = 0;
	unsigned int cpu;
	mutex_lock(&buffer->mutex);
	if (buffer->subbuf_order == (unsigned int)order)
		goto out;
	for_each_cpu(cpu, &buffer->cpumask) {
		if (atomic_read(&buffer->buffers[cpu]->resize_disabled)) {
			err = -EBUSY;
			goto out;
		}
	}
	{
		unsigned int old_order = buffer->subbuf_order, old_size = buffer->subbuf_size;
		atomic_inc(&buffer->record_disabled);
		synchronize_rcu();
		buffer->subbuf_order = (unsigned int)order;
		buffer->subbuf_size = (unsigned int)(psize - BUF_PAGE_HDR_SIZE);
		buffer->max_data_size = buffer->subbuf_size - RB_EVNT_HDR_SIZE * 2;
		for_each_cpu(cpu, &buffer->cpumask) {
			struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
			// Keeps about the same room for data: 10 pages of 4080 bytes hold 40800, which takes 5
			// pages of 8176 bytes after a change from order 0 to order 1.
			long nr = (long)DIV_ROUND_UP((unsigned long)old_size * cpu_buffer->nr_pages, buffer->subbuf_size);
			if (nr < 2)
				nr = 2;
			cpu_buffer->nr_pages_to_update = nr;
			INIT_LIST_HEAD(&cpu_buffer->new_pages);
			// One page more than the ring needs, as the first one becomes the new reader page.
			if (__rb_allocate_pages(cpu_buffer, nr + 1, &cpu_buffer->new_pages, (unsigned int)order)) {
				err = -ENOMEM;
				break;
			}
		}
		if (err) {
			// No ring has been touched so far, so putting the sizes back and freeing the new pages
			// restores the former state.
			buffer->subbuf_order = old_order;
			buffer->subbuf_size = old_size;
			buffer->max_data_size = old_size - RB_EVNT_HDR_SIZE * 2;
			for_each_cpu(cpu, &buffer->cpumask) {
				rb_free_page_list(&buffer->buffers[cpu]->new_pages);
				buffer->buffers[cpu]->nr_pages_to_update = 0;
			}
			atomic_dec(&buffer->record_disabled);
			goto out;
		}
		for_each_cpu(cpu, &buffer->cpumask) {
			struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
			LIST_HEAD(old_pages);
			unsigned long flags;
			raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
			rb_head_page_deactivate(cpu_buffer);
			/* The old ring and reader page become one plain list. */
			struct list_head *ring = cpu_buffer->pages;
			// Linking the anchor in front of the ring's entry page turns the ring into an ordinary
			// list. The marks had to be off before that.
			list_add_tail(&old_pages, ring);
			list_add(&cpu_buffer->reader_page->list, &old_pages);
			struct buffer_page *reader =
				list_first_entry(&cpu_buffer->new_pages, struct buffer_page, list);
			list_del_init(&reader->list);
			cpu_buffer->reader_page = reader;
			struct list_head *first = cpu_buffer->new_pages.next;
			// The reverse step: taking the anchor out leaves the new pages linked to each other as
			// a ring.
			list_del_init(&cpu_buffer->new_pages);
			cpu_buffer->pages = first;
			cpu_buffer->head_page = rb_page_of(first);
			cpu_buffer->tail_page = cpu_buffer->commit_page = cpu_buffer->head_page;
			cpu_buffer->nr_pages = (unsigned long)cpu_buffer->nr_pages_to_update;
			cpu_buffer->nr_pages_to_update = 0;
			cpu_buffer->cnt++;
			arch_spin_lock(&cpu_buffer->lock);
			// The spare block still has the old order, which is also the one it must be freed
			// with. Left in place, it would be handed out as a block of the new size.
			struct buffer_data_page *old_free = cpu_buffer->free_page;
			cpu_buffer->free_page = nullptr;
			arch_spin_unlock(&cpu_buffer->lock);
			rb_reset_cpu(cpu_buffer);
			raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
			rb_free_page_list(&old_pages);
			rb_free_data_page(old_free, old_order);
			rb_check_pages(cpu_buffer);
		}
		atomic_dec(&buffer->record_disabled);
	}
out:
	mutex_unlock(&buffer->mutex);
	return err;
}

} // extern "C"

/* ---- user-space mappings of one CPU buffer ---- */

/* Numbers the sub-buffers for user space: the reader page 0, then the
 * ring from the head page. A swap moves pages, never their ids. */
static void rb_setup_ids_meta_page(struct ring_buffer_per_cpu *cpu_buffer, unsigned long *subbuf_ids)
{
	struct trace_buffer_meta *meta = cpu_buffer->meta_page;
	unsigned int nr_subbufs = (unsigned int)cpu_buffer->nr_pages + 1;
	unsigned int id = 0;
	subbuf_ids[id] = (unsigned long)cpu_buffer->reader_page->page;
	cpu_buffer->reader_page->id = id++;
	struct buffer_page *first = rb_set_head_page(cpu_buffer), *subbuf = first;
	if (first) {
		do {
			// The id table has one slot per page. A ring longer than nr_pages says would otherwise
			// write past its end.
			if (WARN_ON(id >= nr_subbufs))
				break;
			subbuf_ids[id] = (unsigned long)subbuf->page;
			subbuf->id = id++;
			rb_inc_page(&subbuf);
		} while (subbuf != first);
	}
	cpu_buffer->subbuf_ids = subbuf_ids;
	meta->meta_struct_len = sizeof(*meta);
	meta->nr_subbufs = nr_subbufs;
	meta->subbuf_size = cpu_buffer->buffer->subbuf_size + BUF_PAGE_HDR_SIZE;
	// The meta page takes up a slot as large as a sub-buffer, so the sub-buffer with id k starts
	// at (k + 1) * subbuf_size in the mapping.
	meta->meta_page_size = meta->subbuf_size;
	rb_update_meta_page(cpu_buffer);
}

extern "C" {

/* One more or one fewer user mapping; mapping_lock held. */
static int __rb_inc_dec_mapped(struct ring_buffer_per_cpu *cpu_buffer, bool inc)
{
	if (WARN_ON(cpu_buffer->mapped < cpu_buffer->user_mapped))
		return -EINVAL;
	if (inc && cpu_buffer->mapped == UINT_MAX)
		return -EBUSY;
	// Lowering a count that is already zero would wrap to the largest value and leave the buffer
	// looking mapped.
	if (WARN_ON(!inc && !cpu_buffer->user_mapped))
		return -EINVAL;
	mutex_lock(&cpu_buffer->buffer->mutex);
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	if (inc) {
		cpu_buffer->mapped++;
		cpu_buffer->user_mapped++;
	} else {
		cpu_buffer->mapped--;
		cpu_buffer->user_mapped--;
	}
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	mutex_unlock(&cpu_buffer->buffer->mutex);
	return 0;
}

/* The meta page, zero pages to the end of its sub-buffer slot, then the
 * sub-buffers by id; an offset of k slots (k >= 1) starts at id k - 1. */
static int __rb_map_vma(struct ring_buffer_per_cpu *cpu_buffer, struct vm_area_struct *vma)
{
	/* Shared, as a read-only descriptor's shared mappings show it. */
	if ((vma->vm_flags & (VM_WRITE | VM_EXEC)) || !(vma->vm_flags & VM_MAYSHARE))
		return -EPERM;
	unsigned int order = cpu_buffer->buffer->subbuf_order;
	unsigned long subbuf_pages = 1UL << order;
	unsigned long pgoff = vma->vm_pgoff;
	// The offset has to fall on a slot boundary: with order 1, page offsets 0, 2 and 4 are
	// accepted and 3 is not.
	if (order && (pgoff & (subbuf_pages - 1)))
		return -EINVAL;
	/* Read-only for good, never inherited, never grown, never dumped. */
	vm_flags_mod(vma, VM_DONTCOPY | VM_DONTEXPAND | VM_DONTDUMP, VM_MAYWRITE);
	unsigned long nr_subbufs = cpu_buffer->nr_pages + 1;
	// The added one is the meta slot. Four ring pages and the reader page at order 1 give (5 + 1)
	// << 1 = 12 pages.
	unsigned long nr_pages = (nr_subbufs + 1) << order;
	if (pgoff >= nr_pages)
		return -EINVAL;
	unsigned long nr_vma_pages = vma_pages(vma);
	if (!nr_vma_pages || nr_vma_pages > nr_pages - pgoff)
		return -EINVAL;
	struct page **pages = (struct page **)kcalloc(nr_vma_pages, sizeof(*pages), GFP_KERNEL);
	if (!pages)
		return -ENOMEM;
	unsigned long p = 0, s = 0, off = 0;
	if (!pgoff) {
		pages[p++] = virt_to_page(cpu_buffer->meta_page);
		for (off = 1; off < subbuf_pages && p < nr_vma_pages; off++)
			pages[p++] = ZERO_PAGE(0);
	} else {
		// With order 1 an offset of 4 pages is slot 2, and slot 2 holds the sub-buffer with id 1.
		s = (pgoff >> order) - 1;
	}
	int err = 0;
	while (p < nr_vma_pages) {
		if (WARN_ON_ONCE(s >= nr_subbufs)) {
			err = -EINVAL;
			goto out;
		}
		struct page *page = virt_to_page((void *)cpu_buffer->subbuf_ids[s]);
		for (off = 0; off < subbuf_pages && p < nr_vma_pages; off++)
			pages[p++] = page + off;
		s++;
	}
	{
		unsigned long num = nr_vma_pages;
		err = vm_insert_pages(vma, vma->vm_start, pages, &num);
	}
out:
	// Only the array is freed; the mapping holds its own references on the pages entered in it.
	kfree(pages);
	return err;
}

} // extern "C"

/* Takes the sub-buffer ids and the meta page back once no mapping uses
 * them, or when the first mapping failed, and lets the buffer resize
 * again; the caller holds buffer->mutex. A mapping's counts drop in the
 * same reader-lock section, so no reader sees the buffer mapped without
 * its ids. */
static void rb_release_mapping(struct ring_buffer_per_cpu *cpu_buffer, bool was_mapped)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	if (was_mapped) {
		WARN_ON(cpu_buffer->mapped < cpu_buffer->user_mapped);
		cpu_buffer->mapped--;
		cpu_buffer->user_mapped = 0;
	}
	unsigned long *ids = cpu_buffer->subbuf_ids;
	struct trace_buffer_meta *meta = cpu_buffer->meta_page;
	// The pointers are cleared under the lock, so a reader coming later finds no meta page and
	// leaves the update out. The memory itself is freed after the lock is dropped.
	cpu_buffer->subbuf_ids = nullptr;
	cpu_buffer->meta_page = nullptr;
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	kfree(ids);
	free_page((unsigned long)meta);
	atomic_dec(&cpu_buffer->resize_disabled);
}

extern "C" {

// The first mapping sets up the meta page and the id table and blocks resizing; later ones reuse
// both and only add to the counts. When a step fails, what was set up before it is taken back.
// Locks are taken in the order mapping_lock, buffer mutex, reader_lock.
int ring_buffer_map(struct trace_buffer *buffer, int cpu, struct vm_area_struct *vma)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return -EINVAL;
	/* A range buffer's ids follow its record through reader swaps, so
	 * they cannot serve as the fixed numbering a mapping reads by. */
	if (cpu_buffer->ring_meta)
		return -EBUSY;
	int err = 0;
	mutex_lock(&cpu_buffer->mapping_lock);
	if (cpu_buffer->user_mapped) {
		err = __rb_map_vma(cpu_buffer, vma);
		if (!err)
			err = __rb_inc_dec_mapped(cpu_buffer, true);
		mutex_unlock(&cpu_buffer->mapping_lock);
		return err;
	}
	mutex_lock(&buffer->mutex);
	if (!cpu_buffer->meta_page) {
		cpu_buffer->meta_page = (struct trace_buffer_meta *)get_zeroed_page(GFP_KERNEL);
		if (!cpu_buffer->meta_page) {
			mutex_unlock(&buffer->mutex);
			mutex_unlock(&cpu_buffer->mapping_lock);
			return -ENOMEM;
		}
	}
	unsigned long *subbuf_ids =
		(unsigned long *)kcalloc(cpu_buffer->nr_pages + 1, sizeof(*subbuf_ids), GFP_KERNEL);
	if (!subbuf_ids) {
		free_page((unsigned long)cpu_buffer->meta_page);
		cpu_buffer->meta_page = nullptr;
		mutex_unlock(&buffer->mutex);
		mutex_unlock(&cpu_buffer->mapping_lock);
		return -ENOMEM;
	}
	/* The pages stay where they are while user space reads them. */
	atomic_inc(&cpu_buffer->resize_disabled);
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	// Done under reader_lock, so that no reader swaps the reader page with the head while the ids
	// are given out.
	rb_setup_ids_meta_page(cpu_buffer, subbuf_ids);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	err = __rb_map_vma(cpu_buffer, vma);
	if (!err) {
		raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
		cpu_buffer->mapped++;
		cpu_buffer->user_mapped = 1;
		raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	} else {
		rb_release_mapping(cpu_buffer, false);
	}
	mutex_unlock(&buffer->mutex);
	mutex_unlock(&cpu_buffer->mapping_lock);
	return err;
}

// Counts one more user of a mapping that exists already; no pages are entered here.
void ring_buffer_map_dup(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return;
	mutex_lock(&cpu_buffer->mapping_lock);
	if (!WARN_ONCE(!cpu_buffer->user_mapped, "Unexpected buffer stat, it should be mapped"))
		__rb_inc_dec_mapped(cpu_buffer, true);
	mutex_unlock(&cpu_buffer->mapping_lock);
}

// Only the last user gives the id table and the meta page back and lets the buffer be resized
// again; those before it just lower the counts. Without a user mapping the result is -ENODEV.
int ring_buffer_unmap(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return -EINVAL;
	int err = 0;
	mutex_lock(&cpu_buffer->mapping_lock);
	if (!cpu_buffer->user_mapped) {
		err = -ENODEV;
	} else if (cpu_buffer->user_mapped > 1) {
		err = __rb_inc_dec_mapped(cpu_buffer, false);
	} else {
		mutex_lock(&buffer->mutex);
		rb_release_mapping(cpu_buffer, true);
		mutex_unlock(&buffer->mutex);
	}
	mutex_unlock(&cpu_buffer->mapping_lock);
	return err;
}

// Gives user space its next events and counts them as read at once. If the current reader page has
// unread data, the loop marks all of it read and stops. If it is used up, it is swapped for the
// next page first, and the loop comes round to mark that one.
int ring_buffer_map_get_reader(struct trace_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return -EINVAL;
	mutex_lock(&cpu_buffer->mapping_lock);
	if (!cpu_buffer->user_mapped) {
		mutex_unlock(&cpu_buffer->mapping_lock);
		return -ENODEV;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	for (;;) {
		if (rb_per_cpu_empty(cpu_buffer))
			break;
		struct buffer_page *reader = cpu_buffer->reader_page;
		/* User space is taken to read the whole page it was handed. */
		if (reader->read < rb_page_commit(reader)) {
			while (reader->read < rb_page_commit(reader))
				rb_advance_reader(cpu_buffer);
			break;
		}
		// Writers are still on this page and all they have committed was handed out before, so
		// there is nothing new for now.
		if (cpu_buffer->reader_page == cpu_buffer->commit_page)
			break;
		reader = rb_get_reader_page(cpu_buffer);
		if (WARN_ON(!reader))
			break;
		unsigned long missed = cpu_buffer->lost_events;
		if (!missed)
			continue;
		if (cpu_buffer->reader_page != cpu_buffer->commit_page) {
			/* Marked as a page handed out by copy would be. */
			if (reader->real_end)
				local_set(&reader->page->commit, (long)reader->real_end);
			rb_mark_missed(buffer, reader->page, missed);
		} else if (cpu_buffer->tail_page != reader) {
			pr_info("Ring buffer [%d] commit overrun lost %ld events at timestamp:%lld\n", cpu,
				(long)missed, (long long)reader->page->time_stamp);
		} else {
			WARN_ONCE(1, "Reader on commit with %ld missed events", (long)missed);
		}
		cpu_buffer->lost_events = 0;
	}
	// Comes last, so that user space finds the id and the read index of the page it is to look at
	// now.
	rb_update_meta_page(cpu_buffer);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	mutex_unlock(&cpu_buffer->mapping_lock);
	return 0;
}

} // extern "C"

/* ---- "buffer_meta": only persistent buffers have records ---- */

/* Record 1 is the record's header, record k >= 2 entry k - 2 of its id
 * table. */
static void *rbm_start(struct seq_file *m, loff_t *pos)
{
	struct ring_buffer_per_cpu *cpu_buffer = (struct ring_buffer_per_cpu *)m->private_;
	// Positions 0 to nr_subbufs exist, one more than there are ids because of the header: 4
	// sub-buffers give records 1 to 5. The returned value is the position plus one, since a null
	// pointer ends the listing. A buffer without a persistent range lists nothing.
	if (!cpu_buffer || !cpu_buffer->ring_meta || *pos > (loff_t)cpu_buffer->ring_meta->nr_subbufs)
		return nullptr;
	return (void *)(uintptr_t)(*pos + 1);
}

static void *rbm_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return rbm_start(m, pos);
}

static void rbm_stop(struct seq_file *m, void *v) {}

static int rbm_show(struct seq_file *m, void *v)
{
	struct ring_buffer_per_cpu *cpu_buffer = (struct ring_buffer_per_cpu *)m->private_;
	struct ring_buffer_meta *meta = cpu_buffer->ring_meta;
	unsigned long S = rb_range_subbuf_bytes(cpu_buffer->buffer);
	long k = (long)(uintptr_t)v;
	if (k == 1) {
		// Both addresses are shown as slot numbers counted from the share's start, so the output
		// does not depend on where the range lies in memory.
		seq_printf(m, "head_buffer:   %d\n", rb_meta_subbuf_idx(meta, S, (void *)meta->head_buffer));
		seq_printf(m, "commit_buffer: %d\n", rb_meta_subbuf_idx(meta, S, (void *)meta->commit_buffer));
		seq_printf(m, "subbuf_size:   %d\n", (int)meta->subbuf_size);
		seq_printf(m, "nr_subbufs:    %d\n", (int)meta->nr_subbufs);
		return 0;
	}
	seq_printf(m, "buffer[%ld]:    %d\n", k - 2, meta->buffers[k - 2]);
	return 0;
}

static const struct seq_operations rb_meta_seq_ops = {
	.start = rbm_start,
	.stop = rbm_stop,
	.next = rbm_next,
	.show = rbm_show,
};

extern "C" int ring_buffer_meta_seq_init(struct file *file, struct trace_buffer *buffer, int cpu)
{
	// seq_open creates the object behind private_data, so the CPU buffer for the callbacks can be
	// stored only once it has succeeded.
	int ret = seq_open(file, &rb_meta_seq_ops);
	if (ret)
		return ret;
	((struct seq_file *)file->private_data)->private_ = buffer->buffers[cpu];
	return 0;
}
