/* Scalable bitmaps and tag queues.
 *
 * A bit is taken with an atomic test-and-set on its word; a free sets the
 * bit in the word's cleared mask instead, which only the fold (under the
 * word's swap_lock, interrupts off) moves back into word, so allocators
 * and freers of one word do not share a cache line. Per-CPU hints keep
 * processors on different words. The queue's wake-up rule pays out one
 * batch of wake-ups per wake_batch frees, agreed between concurrent
 * freers by a compare-and-exchange on wakeup_cnt. */
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/find.h>
#include <korvu/guard.h>
#include <korvu/numa.h>
#include <korvu/percpu.h>
#include <korvu/random.h>
#include <korvu/sbitmap.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>

namespace {

// A shift of zero or more is returned as it is; a negative one asks for a choice. That starts at
// 64 bits per word and halves until at least four words fit in depth, so small maps still spread
// over several words. With depth 100, 256 and 128 are too large and 64 fits, giving shift 4: seven
// words of up to 16 bits. Below depth 4 the loop could never end, so the shift stays 6.
int default_shift(unsigned int depth, int shift)
{
	if (shift >= 0)
		return shift;
	shift = 6;
	if (depth >= 4) {
		while ((4U << shift) > depth)
			shift--;
	}
	return shift;
}

// Clamps to the range 1 to SBQ_WAKE_BATCH. A batch of zero would let sbitmap_queue_wake_up pass
// its threshold with no frees at all.
unsigned int wake_batch_for(unsigned int depth)
{
	unsigned int b = depth / SBQ_WAIT_QUEUES;
	if (b < 1)
		b = 1;
	if (b > SBQ_WAKE_BATCH)
		b = SBQ_WAKE_BATCH;
	return b;
}

unsigned long load(const unsigned long *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

/* Moves the word's deferred frees into it; true when there were any. */
bool deferred_clear(struct sbitmap_word *map)
{
	// A second caller waits here until the first fold is complete, so a false return means that
	// the earlier frees are already in word.
	Guard<raw_spinlock_t, IrqSave> g(&map->swap_lock);
	if (!load(&map->cleared))
		return false;
	// The mask is emptied before word is touched. Until the next line the bits still read as
	// taken, so nobody can take one and free it again in between; the other order could wipe out
	// such a second free.
	unsigned long mask = __atomic_exchange_n(&map->cleared, 0UL, __ATOMIC_ACQ_REL);
	__atomic_fetch_and(&map->word, ~mask, __ATOMIC_RELEASE);
	return true;
}

int find_and_set(unsigned long *word, unsigned int depth, unsigned int hint, bool wrap)
{
	int nr;

	// Starting from bit 0 leaves nothing to wrap to, so one pass is enough.
	wrap = wrap && hint;
	for (;;) {
		nr = (int)find_next_zero_bit(word, depth, hint);
		if (nr >= (int)depth) {
			if (hint && wrap) {
				hint = 0;
				continue;
			}
			return -1;
		}
		if (!test_and_set_bit_lock(nr, word))
			return nr;
		// Another processor won this bit, so the search goes on behind it. At the end it restarts
		// from 0, which still covers the last bit: with depth 8, losing bit 6 gives 7 and then 0.
		hint = nr + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
}

// Gives up only when the search fails, no deferred frees are left to fold and the searched part of
// word reads as full.
int find_in_word(struct sbitmap_word *map, unsigned int depth, unsigned int hint, bool wrap)
{
	for (;;) {
		int nr = find_and_set(&map->word, depth, hint, wrap);
		if (nr != -1)
			return nr;
		if (deferred_clear(map))
			continue;
		/* A bit freed straight into word meanwhile is worth another look. */
		unsigned long mask = depth >= BITS_PER_LONG ? ~0UL : (1UL << depth) - 1;
		// Without wrapping, bits below hint cannot be returned. Counting a free one there would
		// keep this loop spinning; with depth 8 and hint 3 only bits 3 to 7 are checked.
		if (!wrap && hint)
			mask &= ~((1UL << hint) - 1);
		if ((load(&map->word) & mask) == mask)
			return -1;
	}
}

// Gives a word its share of the shallow limit, with the remainder going to the first words. For
// depth 32 in four words of 8 and shallow 10, prod is 80, d is 2 and rem is 16, so the words get
// 3, 3, 2 and 2. A share may be 0, and find_bit then skips the word. The UINT_MAX passed by
// sbitmap_get takes the early return.
unsigned int shallow_word_depth(const struct sbitmap *sb, unsigned int index, unsigned long shallow)
{
	unsigned int word_depth = __map_depth(sb, index);
	if (shallow >= sb->depth)
		return word_depth;
	u32 prod = (u32)(word_depth * shallow);
	u32 d = prod / sb->depth;
	u32 rem = prod % sb->depth;
	if (rem >= (index + 1) * word_depth)
		d++;
	return d;
}

// Visits each word once, starting at index, which must be below map_nr.
int find_bit(struct sbitmap *sb, unsigned long shallow, unsigned int index, unsigned int alloc_hint, bool wrap)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned int depth = shallow_word_depth(sb, index, shallow);
		if (depth) {
			int nr = find_in_word(&sb->map[index], depth, alloc_hint, wrap);
			if (nr != -1)
				return (int)(index << sb->shift) + nr;
		}
		// The hint is a position in the first word only; later words are searched from their
		// start.
		alloc_hint = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return -1;
}

unsigned int *hint_ptr(struct sbitmap *sb) { return this_cpu_ptr(sb->alloc_hint); }

// A resize to a smaller depth can leave a hint out of range. Replacing it here keeps the word
// index derived from it below map_nr, and the random value spreads processors out again.
unsigned int hint_before(struct sbitmap *sb)
{
	unsigned int *h = hint_ptr(sb);
	if (*h >= sb->depth)
		*h = sb->depth ? get_random_u32_below(sb->depth) : 0;
	return *h;
}

// Without round robin the hint moves only when its own bit was handed out, so a processor
// otherwise stays on its word. A failed search resets it to 0. The hint merely picks a starting
// point; the atomic bit operation decides ownership, so a stale one costs time, not correctness.
void hint_after(struct sbitmap *sb, unsigned int hint, int nr)
{
	unsigned int *h = hint_ptr(sb);
	if (nr == -1) {
		*h = 0;
	} else if ((unsigned int)nr == hint || sb->round_robin) {
		unsigned int next = nr + 1;
		*h = next >= sb->depth - 1 ? 0 : next;
	}
}

} // namespace

extern "C" {

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
		      bool round_robin, bool alloc_hint)
{
	shift = default_shift(depth, shift);
	// One word is an unsigned long, so it holds at most 64 bits.
	if (shift > 6)
		return -EINVAL;
	unsigned int bits = 1U << shift;

	sb->shift = shift;
	sb->depth = depth;
	sb->map_nr = (depth + bits - 1) / bits;
	sb->round_robin = round_robin;
	sb->map = nullptr;
	sb->alloc_hint = nullptr;
	// An empty map succeeds without allocating: both pointers stay null and map_nr is 0, so loops
	// over the words do nothing.
	if (!depth)
		return 0;

	if (alloc_hint) {
		sb->alloc_hint = alloc_percpu_gfp(unsigned int, flags);
		if (!sb->alloc_hint)
			return -ENOMEM;
		// Random starts keep processors apart. Round robin keeps the zeroed hints and so starts at
		// bit 0.
		if (!round_robin) {
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				*per_cpu_ptr(sb->alloc_hint, cpu) = get_random_u32_below(depth);
		}
	}
	sb->map = static_cast<struct sbitmap_word *>(
		kvmalloc_node(sb->map_nr * sizeof(*sb->map), flags | __GFP_ZERO, node));
	if (!sb->map) {
		free_percpu(sb->alloc_hint);
		sb->alloc_hint = nullptr;
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < sb->map_nr; i++)
		raw_spin_lock_init(&sb->map[i].swap_lock);
	return 0;
}

void sbitmap_free(struct sbitmap *sb)
{
	free_percpu(sb->alloc_hint);
	kvfree(sb->map);
	sb->alloc_hint = nullptr;
	sb->map = nullptr;
}

// The map array is not reallocated, so depth must not exceed what it was allocated for. Pending
// frees are folded while map_nr still covers the old words.
void sbitmap_resize(struct sbitmap *sb, unsigned int depth)
{
	unsigned int bits = 1U << sb->shift;
	for (unsigned int i = 0; i < sb->map_nr; i++)
		deferred_clear(&sb->map[i]);
	sb->depth = depth;
	sb->map_nr = (depth + bits - 1) / bits;
}

int sbitmap_get(struct sbitmap *sb)
{
	if (WARN_ON_ONCE(!sb->alloc_hint))
		return -1;
	if (!sb->depth)
		return -1;
	unsigned int hint = hint_before(sb);
	unsigned int index = hint >> sb->shift;
	// Without round robin the hint selects only the word, and the search inside it starts at bit
	// 0.
	unsigned int in_word = sb->round_robin ? hint & ((1U << sb->shift) - 1) : 0;
	int nr = find_bit(sb, UINT_MAX, index, in_word, !sb->round_robin);
	hint_after(sb, hint, nr);
	return nr;
}

int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth)
{
	if (WARN_ON_ONCE(!sb->alloc_hint))
		return -1;
	if (!sb->depth)
		return -1;
	unsigned int hint = hint_before(sb);
	int nr = find_bit(sb, shallow_depth, hint >> sb->shift, hint & ((1U << sb->shift) - 1), true);
	hint_after(sb, hint, nr);
	return nr;
}

// A bit set in both word and cleared is a deferred free, so it does not count as taken.
bool sbitmap_any_bit_set(const struct sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++)
		if (load(&sb->map[i].word) & ~load(&sb->map[i].cleared))
			return true;
	return false;
}

unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set)
{
	unsigned int weight = 0;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned int d = __map_depth(sb, i);
		unsigned long mask = d >= BITS_PER_LONG ? ~0UL : (1UL << d) - 1;
		weight += hweight_long((set ? load(&sb->map[i].word) : load(&sb->map[i].cleared)) & mask);
	}
	return weight;
}

// Deferred frees are still set in word, so they are subtracted. The two passes are not one
// snapshot, and the result is approximate while others allocate or free.
unsigned int sbitmap_weight(const struct sbitmap *sb) { return __sbitmap_weight(sb, true) - __sbitmap_weight(sb, false); }

void sbitmap_show(struct sbitmap *sb, struct seq_file *m)
{
	seq_printf(m, "depth=%u\n", sb->depth);
	seq_printf(m, "busy=%u\n", sbitmap_weight(sb));
	seq_printf(m, "cleared=%u\n", __sbitmap_weight(sb, false));
	seq_printf(m, "bits_per_word=%u\n", 1U << sb->shift);
	seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

// Packs the bits in use into bytes across word borders, since a word may hold fewer than 8 bits.
// With 4 bits per word, the first word fills the low half of a byte and the second the high half.
// A last partial byte is padded with zeros.
void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m)
{
	u8 byte = 0;
	unsigned int byte_bits = 0, offset = 0;

	auto emit = [&] {
		if (offset % 16 == 0) {
			if (offset)
				seq_putc(m, '\n');
			seq_printf(m, "%08x:", offset);
		}
		if (offset % 2 == 0)
			seq_putc(m, ' ');
		seq_printf(m, "%02x", byte);
		byte = 0;
		byte_bits = 0;
		offset++;
	};
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned long word = load(&sb->map[i].word) & ~load(&sb->map[i].cleared);
		unsigned int word_bits = __map_depth(sb, i);
		while (word_bits) {
			unsigned int bits = word_bits < 8 - byte_bits ? word_bits : 8 - byte_bits;
			byte |= (u8)((word & ((1UL << bits) - 1)) << byte_bits);
			byte_bits += bits;
			word >>= bits;
			word_bits -= bits;
			if (byte_bits == 8)
				emit();
		}
	}
	if (byte_bits)
		emit();
	if (offset)
		seq_putc(m, '\n');
}

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
			    gfp_t flags, int node)
{
	int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
	if (ret)
		return ret;
	// UINT_MAX means no shallow limit, so update_wake_batch goes by the depth alone.
	sbq->min_shallow_depth = UINT_MAX;
	sbq->wake_batch = wake_batch_for(depth);
	atomic_set(&sbq->wake_index, 0);
	atomic_set(&sbq->ws_active, 0);
	atomic_set(&sbq->completion_cnt, 0);
	atomic_set(&sbq->wakeup_cnt, 0);
	sbq->ws = static_cast<struct sbq_wait_state *>(
		kzalloc_node(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags, node));
	if (!sbq->ws) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		init_waitqueue_head(&sbq->ws[i].wait);
	return 0;
}

void sbitmap_queue_free(struct sbitmap_queue *sbq)
{
	kfree(sbq->ws);
	sbq->ws = nullptr;
	sbitmap_free(&sbq->sb);
}

// Uses the smaller depth because a batch larger than the number of tags that can be in use might
// never fill, leaving waiters asleep.
static void update_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int d = depth < sbq->min_shallow_depth ? depth : sbq->min_shallow_depth;
	unsigned int b = wake_batch_for(d);
	if (sbq->wake_batch != b)
		__atomic_store_n(&sbq->wake_batch, b, __ATOMIC_RELAXED);
}

void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth)
{
	// The new depth is passed in because sb.depth still holds the old one here.
	update_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
	sbq->min_shallow_depth = min_shallow_depth;
	update_wake_batch(sbq, sbq->sb.depth);
}

// Sizes the batch for one user's share, rounded up: depth 100 with 3 users gives 34. users must
// not be zero.
void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users)
{
	unsigned int depth = (sbq->sb.depth + users - 1) / users;
	__atomic_store_n(&sbq->wake_batch, wake_batch_for(depth), __ATOMIC_RELAXED);
}

int __sbitmap_queue_get(struct sbitmap_queue *sbq) { return sbitmap_get(&sbq->sb); }

int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth)
{
	// The wake batch was sized for min_shallow_depth, which starts at UINT_MAX, so
	// sbitmap_queue_min_shallow_depth has to be called before shallow gets. The request goes ahead
	// even after the warning.
	WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
	return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

// Tries to take nr_tags neighbouring bits from one word in a single atomic step. The returned mask
// is relative to *offset and may have gaps, so callers must use only the tags whose bits are set.
// On 0 nothing was taken and *offset is not written.
unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags, unsigned int *offset)
{
	struct sbitmap *sb = &sbq->sb;

	if (sb->round_robin || !sb->depth || WARN_ON_ONCE(!sb->alloc_hint))
		return 0;
	unsigned int hint = hint_before(sb);
	unsigned int index = hint >> sb->shift;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		struct sbitmap_word *map = &sb->map[index];
		unsigned int depth = __map_depth(sb, index);
		unsigned long usable = depth >= BITS_PER_LONG ? ~0UL : (1UL << depth) - 1;

		deferred_clear(map);
		if ((load(&map->word) & usable) != usable) {
			unsigned int z = (unsigned int)find_first_zero_bit(&map->word, depth);
			if (z + nr_tags <= depth) {
				unsigned long get_mask = (nr_tags >= BITS_PER_LONG ? ~0UL : (1UL << nr_tags) - 1)
							 << z;
				unsigned long val = load(&map->word);
				while (!__atomic_compare_exchange_n(&map->word, &val, val | get_mask, false,
								    __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
					;
				// val holds the word from just before the exchange, so bits others already had
				// drop out. With z 2, nr_tags 4 and val 010011, the mask 111100 becomes 101100 and
				// 1011 is returned: offsets 0, 1 and 3.
				get_mask &= ~val;
				if (get_mask) {
					*offset = z + (index << sb->shift);
					hint_after(sb, hint, (int)(*offset + nr_tags - 1));
					return get_mask >> z;
				}
			}
		}
		if (++index >= sb->map_nr)
			index = 0;
	}
	return 0;
}

// completion_cnt minus wakeup_cnt is the number of frees not yet paid out. With a batch of 8 and
// counts of 19 and 8, the 11 left over let one caller move wakeup_cnt to 16 and wake; 3 carry
// over. A failed exchange reloads wakeups and tests again. One call claims at most one batch.
void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
	unsigned int wake_batch = __atomic_load_n(&sbq->wake_batch, __ATOMIC_RELAXED);

	if (!atomic_read(&sbq->ws_active))
		return;
	atomic_add(nr, &sbq->completion_cnt);
	int wakeups = atomic_read(&sbq->wakeup_cnt);
	do {
		if ((unsigned int)(atomic_read(&sbq->completion_cnt) - wakeups) < wake_batch)
			return;
	} while (!atomic_try_cmpxchg(&sbq->wakeup_cnt, &wakeups, wakeups + (int)wake_batch));

	if (!atomic_read(&sbq->ws_active))
		return;
	int remaining = (int)wake_batch;
	int start = atomic_read(&sbq->wake_index);
	int index = start;
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[index];
		// The mask wraps correctly only if SBQ_WAIT_QUEUES is a power of two.
		index = (index + 1) & (SBQ_WAIT_QUEUES - 1);
		if (waitqueue_active(&ws->wait)) {
			int woken = __wake_up(&ws->wait, TASK_NORMAL, remaining, nullptr);
			if (woken == remaining)
				break;
			remaining -= woken;
		}
	}
	// The next batch starts at the queue after the last one visited, so the wake-ups rotate.
	if (index != start)
		atomic_set(&sbq->wake_index, index);
}

void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	sbitmap_deferred_clear_bit(&sbq->sb, nr);
	/* The free is visible before anyone is woken for it. */
	smp_mb();
	sbitmap_queue_wake_up(sbq, 1);
	// After a shrink, a tag beyond the new depth may still be freed and must not become a hint.
	// Round robin keeps its own order.
	if (!sbq->sb.round_robin && nr < sbq->sb.depth)
		*per_cpu_ptr(sbq->sb.alloc_hint, cpu) = nr;
}

// Clears the bits directly in word, bypassing cleared, with one atomic operation for each run of
// tags in the same word. With 64-bit words and offset 0, tags 3, 5 and 70 take two: 3 and 5 are
// flushed on reaching 70, and 70 after the loop. Unsorted tags work too but cost more operations.
void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags)
{
	struct sbitmap *sb = &sbq->sb;
	unsigned long *addr = nullptr;
	unsigned long mask = 0;

	for (int i = 0; i < nr_tags; i++) {
		unsigned int tag = tags[i] - offset;
		unsigned long *this_addr = &sb->map[tag >> sb->shift].word;
		if (addr && addr != this_addr) {
			__atomic_fetch_and(addr, ~mask, __ATOMIC_RELEASE);
			mask = 0;
		}
		addr = this_addr;
		mask |= 1UL << (tag & ((1U << sb->shift) - 1));
	}
	if (mask)
		__atomic_fetch_and(addr, ~mask, __ATOMIC_RELEASE);
	smp_mb();
	sbitmap_queue_wake_up(sbq, nr_tags);
	if (nr_tags && !sb->round_robin) {
		unsigned int last = tags[nr_tags - 1] - offset;
		if (last < sb->depth)
			*hint_ptr(sb) = last;
	}
}

// Goes by the active queues alone, without checking or claiming a wake batch.
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq)
{
	smp_mb();
	int index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[index];
		if (waitqueue_active(&ws->wait))
			wake_up(&ws->wait);
		index = (index + 1) & (SBQ_WAIT_QUEUES - 1);
	}
}

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait,
			     int state)
{
	// The sbq pointer marks this waiter as counted, so repeated calls in a wait loop raise
	// ws_active once. The count rises before queueing because freers skip the wake-up while it is
	// zero.
	if (!sbq_wait->sbq) {
		atomic_inc(&sbq->ws_active);
		sbq_wait->sbq = sbq;
	}
	prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait)
{
	// The waiter leaves the queue before the count drops, so ws_active covers it for as long as it
	// is queued.
	finish_wait(&ws->wait, &sbq_wait->wait);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}

void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait)
{
	// The same mark guards the queueing too, so an entry already added is not linked twice.
	if (!sbq_wait->sbq) {
		atomic_inc(&sbq->ws_active);
		sbq_wait->sbq = sbq;
		add_wait_queue(&ws->wait, &sbq_wait->wait);
	}
}

void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait)
{
	// list_del_init takes no lock itself, so the caller must keep others off the wait queue's
	// list. It leaves the entry ready to be added again.
	list_del_init(&sbq_wait->wait.entry);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq_wait->sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}

// The values are read one by one without a lock, so they may not agree with each other on a busy
// queue.
void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m)
{
	bool first = true;
	unsigned int cpu;

	sbitmap_show(&sbq->sb, m);
	seq_puts(m, "alloc_hint={");
	for_each_possible_cpu(cpu) {
		if (!first)
			seq_puts(m, ", ");
		first = false;
		seq_printf(m, "%u", *per_cpu_ptr(sbq->sb.alloc_hint, cpu));
	}
	seq_puts(m, "}\n");
	seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
	seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
	seq_printf(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));
	seq_puts(m, "ws={\n");
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		seq_printf(m, "\t{.wait=%s},\n", waitqueue_active(&sbq->ws[i].wait) ? "active" : "inactive");
	seq_puts(m, "}\n");
	seq_printf(m, "round_robin=%d\n", sbq->sb.round_robin);
	seq_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}

} // extern "C"
