// In-kernel tests of associative arrays: lookups and walks on every other
// processor, under RCU alone, while one writer splits and collapses the
// nodes and shortcuts around the entries they look for.
#include <korvu/assoc_array.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace assoc_array_ktest {

constexpr u32 kMagic = 0x61727279;
constexpr unsigned int kKeys = 600;
constexpr unsigned int kRounds = 6;
constexpr unsigned int kMaxReaders = 7;

struct Obj {
	u64 key[2];
	u32 magic;
	u32 index;
};

/* Keys share their low 12 bits and part of the second word, so that the
 * writer's keys sit in the same nodes and shortcuts as the stable ones. */
static void make_key(u64 key[2], unsigned int i)
{
	// Index 65 gives key[0] = 0x15a7 and key[1] = 0x10: the low six bits of the index land at bit
	// 12, the rest at bit 68 of the whole key. Distinct indices therefore give distinct keys, and
	// 0 and 64 part only at bit 68.
	key[0] = 0x5a7 | (u64)(i & 0x3f) << 12;
	key[1] = (u64)(i >> 6) << 4;
}

// Past bit 127 the key reads as zero, so a request beyond its end stays inside the array.
static unsigned long chunk(const u64 *key, int level) { return level < 128 ? key[level / 64] : 0; }

// Returns the position of the lowest differing bit, or -1 for equal keys; indices 0 and 64 give 64
// + 4 = 68. The inequality test keeps zero away from __builtin_ctzll, whose result is undefined
// for it.
static int first_difference(const u64 *a, const u64 *b)
{
	for (int w = 0; w < 2; w++)
		if (a[w] != b[w])
			return w * 64 + __builtin_ctzll(a[w] ^ b[w]);
	return -1;
}

// Wiping the magic first lets a reader that still holds a freed object notice it, as long as the
// memory keeps the zero.
static void free_obj(void *o)
{
	((Obj *)o)->magic = 0;
	kfree(o);
}

static const struct assoc_array_ops ops = {
	.get_key_chunk = [](const void *k, int level) { return chunk((const u64 *)k, level); },
	.get_object_key_chunk = [](const void *o, int level) { return chunk(((const Obj *)o)->key, level); },
	.compare_object = [](const void *o, const void *k) { return first_difference(((const Obj *)o)->key, (const u64 *)k) < 0; },
	.diff_objects = [](const void *o, const void *k) { return first_difference(((const Obj *)o)->key, (const u64 *)k); },
	.free_object = free_obj,
};

struct Shared {
	struct assoc_array array;
	// Readers loop while this is non-zero, so it must drop to zero before kthread_stop, which
	// waits for them to return.
	atomic_t writing;
	long failed;
};

// After setup one thread alone writes these counters, so plain longs do; the test adds them up
// once kthread_stop has returned.
struct Reader {
	Shared *s;
	long lookups_missed;
	long walks;
	long walks_missed;
	long bad_objects;
};

/* Even indices stay throughout; the writer owns the odd ones. */
static int reader(void *arg)
{
	Reader *r = (Reader *)arg;
	static constexpr unsigned int kStable = kKeys / 2;
	struct Walk {
		bool seen[kStable];
		long bad;
	};
	// Without this memory the thread still does its lookups and skips the walks; kfree accepts the
	// null at the end.
	Walk *walk = (Walk *)kmalloc(sizeof(Walk), GFP_KERNEL);

	while (atomic_read(&r->s->writing)) {
		for (unsigned int i = 0; i < kKeys; i += 2) {
			u64 key[2];

			make_key(key, i);
			// The object is examined inside the read section, since a replaced one may be freed
			// once the section ends. Old and new object carry the same index, so either passes.
			rcu_read_lock();
			Obj *o = (Obj *)assoc_array_find(&r->s->array, &ops, key);
			if (!o || o->index != i || o->magic != kMagic)
				r->lookups_missed++;
			rcu_read_unlock();
		}
		if (walk) {
			memset(walk, 0, sizeof(*walk));
			rcu_read_lock();
			assoc_array_iterate(
				&r->s->array,
				[](const void *obj, void *d) {
					const Obj *o = (const Obj *)obj;
					Walk *w = (Walk *)d;

					if (o->magic != kMagic || o->index >= kKeys)
						w->bad++;
					else if (o->index % 2 == 0)
						w->seen[o->index / 2] = true;
					return 0;
				},
				walk);
			rcu_read_unlock();
			r->walks++;
			r->bad_objects += walk->bad;
			// The flags say whether an entry was met, not how often: seeing one twice during a
			// change passes, missing one does not.
			for (bool seen : walk->seen)
				r->walks_missed += !seen;
		}
		cond_resched();
	}
	kfree(walk);
	// The thread lingers until told to stop, so that its task still exists when kthread_stop is
	// called on it.
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

static bool insert(Shared *s, unsigned int i)
{
	Obj *o = (Obj *)kzalloc(sizeof(Obj), GFP_KERNEL);

	if (!o)
		return false;
	make_key(o->key, i);
	o->magic = kMagic;
	o->index = i;
	struct assoc_array_edit *e = assoc_array_insert(&s->array, &ops, o->key, o);
	// A failed insertion leaves the object with the caller; no reader has seen it, so it needs no
	// grace period.
	if (IS_ERR(e)) {
		kfree(o);
		return false;
	}
	assoc_array_apply_edit(e);
	return true;
}

KTEST(assoc_array, rcu_readers_miss_nothing_while_the_tree_changes)
{
	static Shared s;
	static Reader readers[kMaxReaders];
	struct task_struct *tasks[kMaxReaders] = {};
	unsigned int cpu, n = 0;

	assoc_array_init(&s.array);
	s.failed = 0;
	atomic_set(&s.writing, 1);
	// The stable entries go in before any reader starts, so a missed lookup is an error from the
	// first pass on.
	for (unsigned int i = 0; i < kKeys; i += 2)
		KTEST_ASSERT(t, insert(&s, i));
	for_each_online_cpu(cpu) {
		if (cpu == (unsigned int)raw_smp_processor_id() || n == kMaxReaders)
			continue;
		readers[n] = Reader{&s, 0, 0, 0, 0};
		tasks[n] = kthread_create_on_node(reader, &readers[n], NUMA_NO_NODE, "aa_ktest/%u", n);
		KTEST_ASSERT(t, !IS_ERR(tasks[n]));
		kthread_bind(tasks[n], cpu);
		wake_up_process(tasks[n]);
		n++;
	}
	if (!n) {
		assoc_array_destroy(&s.array, &ops);
		KTEST_SKIP(t, "needs a second processor");
	}

	/* Growing and shrinking the odd keys splits nodes, makes and breaks
	 * shortcuts and collapses branches; replacing a stable entry swaps
	 * it under the readers' feet. */
	for (unsigned int round = 0; round < kRounds; round++) {
		for (unsigned int i = 1; i < kKeys; i += 2) {
			if (!insert(&s, i))
				s.failed++;
			if (i % 64 == 1)
				cond_resched();
		}
		// Rounds 0 to 3 start at 0, 2, 4 and 6 and replace 75 stable entries each, together all
		// 300; rounds 4 and 5 start at 0 and 2 again.
		for (unsigned int i = round % 4 * 2; i < kKeys; i += 8)
			if (!insert(&s, i))
				s.failed++;
		for (unsigned int i = 1; i < kKeys; i += 2) {
			u64 key[2];

			make_key(key, i);
			struct assoc_array_edit *e = assoc_array_delete(&s.array, &ops, key);
			if (IS_ERR_OR_NULL(e))
				s.failed++;
			else
				assoc_array_apply_edit(e);
			if (i % 64 == 1)
				cond_resched();
		}
	}
	atomic_set(&s.writing, 0);

	long lookups_missed = 0, walks = 0, walks_missed = 0, bad = 0;
	for (unsigned int i = 0; i < n; i++) {
		kthread_stop(tasks[i]);
		lookups_missed += readers[i].lookups_missed;
		walks += readers[i].walks;
		walks_missed += readers[i].walks_missed;
		bad += readers[i].bad_objects;
	}
	KTEST_EXPECT_EQ(t, s.failed, 0L);
	KTEST_EXPECT_EQ(t, lookups_missed, 0L);
	// Without a single walk the zero counts below would prove nothing.
	KTEST_EXPECT(t, walks > 0);
	KTEST_EXPECT_EQ(t, walks_missed, 0L);
	KTEST_EXPECT_EQ(t, bad, 0L);
	KTEST_EXPECT_EQ(t, s.array.nr_leaves_on_tree, (unsigned long)kKeys / 2);

	/* Garbage collection keeps the multiples of 4; the refused objects
	 * are the owner's to free after a grace period. */
	struct Refused {
		Obj *objs[kKeys / 4];
		unsigned int n;
	};
	static Refused refused;
	refused.n = 0;
	KTEST_EXPECT_EQ(t,
			assoc_array_gc(
				&s.array, &ops,
				[](void *o, void *d) {
					Refused *r = (Refused *)d;

					if (((Obj *)o)->index % 4 == 0)
						return true;
					// Of the 300 entries left, 150 are not multiples of 4, which just fills the
					// array.
					if (r->n < kKeys / 4)
						r->objs[r->n++] = (Obj *)o;
					return false;
				},
				&refused),
			0);
	KTEST_EXPECT_EQ(t, s.array.nr_leaves_on_tree, (unsigned long)kKeys / 4);
	KTEST_EXPECT_EQ(t, refused.n, kKeys / 4);
	for (unsigned int i = 0; i < kKeys; i += 2) {
		u64 key[2];

		make_key(key, i);
		KTEST_EXPECT_EQ(t, !!assoc_array_find(&s.array, &ops, key), i % 4 == 0);
	}
	synchronize_rcu();
	for (unsigned int i = 0; i < refused.n; i++)
		free_obj(refused.objs[i]);
	struct assoc_array_edit *e = assoc_array_clear(&s.array, &ops);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(e));
	assoc_array_apply_edit(e);
	// Waits for RCU callbacks already queued, which synchronize_rcu alone does not promise.
	rcu_barrier();
}

} // namespace assoc_array_ktest
