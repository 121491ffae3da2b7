// Lock holders and lock order, in the test builds.
//
// Holders: each processor lists the spinning locks it holds, each task the
// sleeping ones (<korvu/lockdep_types.h>). Interrupts on a processor nest
// inside its task's lock sections and release what they take before they
// return, so an entry claims its slot before filling it and a removal
// moves the top entry down before giving its slot up: a nested section
// sees a consistent list and leaves it as it found it.
//
// Order: every lock has a class, the key of the site that initialised it
// (for a lock defined statically and never initialised at run time, its
// own address), and a subclass given by the _nested forms, which is a
// class of its own. The first time a lock of class B is waited for while
// one of class A is held in the same context, "A before B" is recorded
// with the stack that waited. An order that closes a cycle (B before A is
// known, directly or through other classes) lets two processors deadlock
// taking the locks at once: it is reported once, with both classes and the
// stacks of both orders, and fails the running test. A trylock waits for
// nothing and adds no order (locks taken under it do). An interrupt
// handler starts with nothing held: its locks are ordered among
// themselves only.
//
// Data: the lock map (lock address to key and class) is hashed by 64-byte
// granule, so that freed memory can be forgotten a granule at a time,
// with a small lock per bucket; classes and orders only ever grow and are
// read without locks, each record published by its index after it is
// filled; all of it is static (nothing here may allocate: allocating
// takes locks). New classes and orders are added under graph_lock, a
// plain spinning word taken with interrupts off that nothing tracks.
#include <korvu/lockdep.h>

#ifdef CONFIG_DEBUG_SPINLOCK

#include <korvu/bits.h>
#include <korvu/compiler.h>
#include <korvu/irqflags.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

namespace {

enum : u8 { kTask, kSoftirq, kHardirq, kNmi };

__always_inline u8 this_context(void)
{
	unsigned long pc = preempt_count();

	if (pc & NMI_MASK)
		return kNmi;
	if (pc & HARDIRQ_MASK)
		return kHardirq;
	if (pc & SOFTIRQ_OFFSET)
		return kSoftirq;
	return kTask;
}

/* Sleeping locks taken in task context are the task's; everything else
 * stays on its processor. */
__always_inline struct lock_holders *holders_for(unsigned int flags, u8 context)
{
	return (flags & LOCKDEP_SLEEP) && context == kTask ? lockdep_task_holders() : lockdep_cpu_holders();
}

void list_lock(struct lock_holders *h, const void *lock, unsigned long ip, u32 class_idx, u8 context,
	       unsigned int flags)
{
	unsigned int n = READ_ONCE(h->nr);

	if (n == LOCK_HOLDERS_MAX) {
		h->unlisted++;
		return;
	}
	WRITE_ONCE(h->nr, n + 1);
	barrier();
	h->held[n] = {lock, ip, class_idx, context, (u8)flags};
}

void unlist_lock(struct lock_holders *h, const void *lock)
{
	unsigned int n = READ_ONCE(h->nr);

	for (unsigned int i = n; i-- > 0;) {
		if (h->held[i].lock != lock)
			continue;
		h->held[i] = h->held[n - 1];
		barrier();
		WRITE_ONCE(h->nr, n - 1);
		return;
	}
	/* Taken while the list was full, before this processor's record
	 * moved to its per-CPU area, or by another task (a reader may be
	 * released by someone else). */
	if (h->unlisted)
		h->unlisted--;
}

bool is_listed(struct lock_holders *h, const void *lock)
{
	unsigned int n = READ_ONCE(h->nr);

	for (unsigned int i = 0; i < n; i++)
		if (h->held[i].lock == lock)
			return true;
	/* A full list cannot tell: do not accuse the caller. */
	return h->unlisted != 0;
}

} // namespace

#ifdef CONFIG_PROVE_LOCKING
namespace {

constexpr u32 kMaxClasses = 8192; /* fits a key's unsigned short */
constexpr u32 kMaxOrders = 16384;
constexpr u32 kOrderHashSize = 32768;
constexpr u32 kStaticHashSize = 16384;
constexpr u32 kMapBucketBits = 18;
/* Every lock that lives in allocated memory and was set up at run time
 * has an entry: the live objects of a long run under the system-call
 * fuzzer (sockets, inodes, IPC objects, tasks) need a few hundred
 * thousand. */
constexpr u32 kMapEntries = 1U << 19;
constexpr u32 kMapLocks = 1024;
constexpr unsigned int kStackDepth = 12;
constexpr unsigned int kGranuleShift = 6;

/* A plain spinning word, taken with interrupts off. */
struct RawWord {
	u32 v;
	void lock()
	{
		while (__atomic_exchange_n(&v, 1, __ATOMIC_ACQUIRE))
			while (__atomic_load_n(&v, __ATOMIC_RELAXED))
				__builtin_ia32_pause();
	}
	void unlock() { __atomic_store_n(&v, 0, __ATOMIC_RELEASE); }
};

struct lock_class {
	/* The lock_class_key, or the static lock's own address. */
	const void *key;
	/* The site's name for its locks; null for a static lock, whose
	 * symbol names it. */
	const char *name;
	u32 subclass;
	/* Orders from this class, newest first (0: none). */
	u32 first_after;
};

/* "from before to", first seen with the stack that took to while from
 * was held (taken at from_ip). */
struct lock_order {
	u32 from, to;
	u32 next_after;
	u32 depth;
	unsigned long from_ip;
	unsigned long stack[kStackDepth];
};

/* The key of a lock with a class is its class's (classes[].key). */
struct map_entry {
	const void *lock;
	/* The class of subclass 0 (0: no order is kept for the lock). */
	u32 class_idx;
	u32 next;
};
static_assert(sizeof(struct map_entry) == 16);

RawWord graph_lock;
/* Index 0 of each table is "none". */
struct lock_class classes[kMaxClasses];
u32 nr_classes = 1;
struct lock_order orders[kMaxOrders];
u32 nr_orders = 1;
u32 order_hash[kOrderHashSize];
/* Static locks' classes: (address, subclass) to class. */
u32 static_hash[kStaticHashSize];
bool out_of_room;

RawWord map_locks[kMapLocks];
u32 map_buckets[1U << kMapBucketBits];
struct map_entry map_pool[kMapEntries];
u32 map_pool_used = 1;
u32 map_free;
/* Entries in use. */
u32 map_live;
RawWord map_pool_lock;

unsigned int reports;

/* The search of the order graph: a stamp per class marks it seen in the
 * current search, with the order that reached it. */
u32 seen_stamp[kMaxClasses];
u32 seen_by[kMaxClasses];
u32 search_queue[kMaxClasses];
u32 stamp;

__always_inline u64 mix(u64 v) { return v * 0x9E3779B97F4A7C15ULL; }

/* Pages (hashed) that have held a listed lock: a freed page without its
 * bit needs no search. Bits are never cleared (two pages may share one). */
constexpr u32 kPageBits = 1U << 20;
unsigned long page_bits[kPageBits / BITS_PER_LONG];

__always_inline u32 page_bit(unsigned long addr) { return (u32)(mix(addr >> 12) >> 44) & (kPageBits - 1); }


__always_inline u32 map_bucket(const void *lock)
{
	return (u32)(mix((unsigned long)lock >> kGranuleShift) >> (64 - kMapBucketBits));
}

__always_inline RawWord *map_lock_of(u32 bucket) { return &map_locks[bucket & (kMapLocks - 1)]; }

void report_start(const char *what);
void report_end(const char *what);

/* A full table is reported as loudly as a possible deadlock (and fails
 * the running test): from then on locks of the kind it holds go
 * unchecked. Once per boot. */
void room_gone(const char *what)
{
	static const char title[] = "lock checker out of room";

	if (__atomic_exchange_n(&out_of_room, true, __ATOMIC_RELAXED))
		return;
	report_start(title);
	pr_err("no room for more %s: lock order is no longer checked for new ones\n", what);
	report_end(title);
}

/* ---- classes ---- */

/* A new class; caller holds graph_lock. */
u32 new_class(const void *key, const char *name, u32 subclass)
{
	if (nr_classes == kMaxClasses) {
		room_gone("lock classes");
		return 0;
	}
	u32 idx = nr_classes;
	classes[idx] = {key, name, subclass, 0};
	__atomic_store_n(&nr_classes, idx + 1, __ATOMIC_RELEASE);
	return idx;
}

u32 class_of_key(struct lock_class_key *key, u32 subclass, const char *name)
{
	u32 idx = __atomic_load_n(&key->class_idx[subclass], __ATOMIC_ACQUIRE);

	if (idx)
		return idx;
	graph_lock.lock();
	idx = key->class_idx[subclass];
	if (!idx) {
		idx = new_class(key, name, subclass);
		if (idx)
			__atomic_store_n(&key->class_idx[subclass], (unsigned short)idx, __ATOMIC_RELEASE);
	}
	graph_lock.unlock();
	return idx;
}

u32 class_of_static(const void *lock, u32 subclass)
{
	u32 h = (u32)(mix((unsigned long)lock + subclass) >> 50) & (kStaticHashSize - 1);

	for (u32 i = 0; i < kStaticHashSize; i++, h = (h + 1) & (kStaticHashSize - 1)) {
		u32 idx = __atomic_load_n(&static_hash[h], __ATOMIC_ACQUIRE);

		if (!idx)
			break;
		if (classes[idx].key == lock && classes[idx].subclass == subclass)
			return idx;
	}
	graph_lock.lock();
	/* Another processor may have added it meanwhile. */
	for (u32 i = 0; i < kStaticHashSize; i++, h = (h + 1) & (kStaticHashSize - 1)) {
		u32 idx = static_hash[h];

		if (idx && classes[idx].key == lock && classes[idx].subclass == subclass) {
			graph_lock.unlock();
			return idx;
		}
		if (!idx) {
			idx = new_class(lock, nullptr, subclass);
			if (idx)
				__atomic_store_n(&static_hash[h], idx, __ATOMIC_RELEASE);
			graph_lock.unlock();
			return idx;
		}
	}
	graph_lock.unlock();
	room_gone("static lock classes");
	return 0;
}

/* ---- the lock map ---- */

struct map_entry *map_find(u32 bucket, const void *lock)
{
	for (u32 e = map_buckets[bucket]; e; e = map_pool[e].next)
		if (map_pool[e].lock == lock)
			return &map_pool[e];
	return nullptr;
}

u32 map_entry_new(void)
{
	u32 e;

	map_pool_lock.lock();
	if (map_free) {
		e = map_free;
		map_free = map_pool[e].next;
	} else if (map_pool_used < kMapEntries) {
		e = map_pool_used++;
	} else {
		e = 0;
	}
	if (e)
		map_live++;
	map_pool_lock.unlock();
	return e;
}

void map_entry_free(u32 e)
{
	map_pool_lock.lock();
	map_pool[e].next = map_free;
	map_free = e;
	map_live--;
	map_pool_lock.unlock();
}

/* The class of lock under subclass, or 0. */
u32 class_of_lock(const void *lock, u32 subclass)
{
	u32 bucket = map_bucket(lock), idx = 0;

	RawWord *l = map_lock_of(bucket);
	l->lock();
	struct map_entry *m = map_find(bucket, lock);
	if (m)
		idx = m->class_idx;
	l->unlock();
	if (m) {
		if (subclass && idx)
			idx = class_of_key((struct lock_class_key *)classes[idx].key, subclass, classes[idx].name);
		return idx;
	}
	return lockdep_static_object(lock) ? class_of_static(lock, subclass) : 0;
}

/* Records lock's class (0: no order is kept for it). */
void map_set(const void *lock, u32 cls)
{
	u32 bucket = map_bucket(lock);
	/* Taken before the bucket lock: the pool has a lock of its own. */
	u32 fresh = map_entry_new();
	RawWord *l = map_lock_of(bucket);

	l->lock();
	struct map_entry *m = map_find(bucket, lock);
	if (m) {
		m->class_idx = cls;
	} else if (fresh) {
		map_pool[fresh] = {lock, cls, map_buckets[bucket]};
		map_buckets[bucket] = fresh;
		fresh = 0;
		u32 bit = page_bit((unsigned long)lock);
		__atomic_fetch_or(&page_bits[bit / BITS_PER_LONG], 1UL << (bit % BITS_PER_LONG), __ATOMIC_RELAXED);
	} else {
		room_gone("locks");
	}
	l->unlock();
	if (fresh)
		map_entry_free(fresh);
}

void map_forget(const void *lock)
{
	u32 bucket = map_bucket(lock), gone = 0;
	RawWord *l = map_lock_of(bucket);

	l->lock();
	for (u32 *link = &map_buckets[bucket]; *link; link = &map_pool[*link].next) {
		if (map_pool[*link].lock == lock) {
			gone = *link;
			*link = map_pool[gone].next;
			break;
		}
	}
	l->unlock();
	if (gone)
		map_entry_free(gone);
}

/* ---- orders ---- */

u32 order_slot(u32 from, u32 to) { return (u32)(mix(((u64)from << 32) | to) >> 49) & (kOrderHashSize - 1); }

u32 find_order(u32 from, u32 to)
{
	u32 h = order_slot(from, to);

	for (u32 i = 0; i < kOrderHashSize; i++, h = (h + 1) & (kOrderHashSize - 1)) {
		u32 o = __atomic_load_n(&order_hash[h], __ATOMIC_ACQUIRE);

		if (!o)
			return 0;
		if (orders[o].from == from && orders[o].to == to)
			return o;
	}
	return 0;
}

/* A path of orders from `from` to `to`, or 0: the last order of the path,
 * the others through seen_by. Caller holds graph_lock. */
u32 find_path(u32 from, u32 to)
{
	u32 head = 0, tail = 0;

	if (++stamp == 0)
		stamp = 1;
	search_queue[tail++] = from;
	seen_stamp[from] = stamp;
	while (head < tail) {
		u32 c = search_queue[head++];

		for (u32 o = classes[c].first_after; o; o = orders[o].next_after) {
			u32 next = orders[o].to;

			if (seen_stamp[next] == stamp)
				continue;
			seen_stamp[next] = stamp;
			seen_by[next] = o;
			if (next == to)
				return o;
			search_queue[tail++] = next;
		}
	}
	return 0;
}

/* A class as reports name it: the site's name, or the static lock's
 * symbol, with the subclass after a slash. */
struct ClassName {
	char text[96];

	explicit ClassName(u32 idx)
	{
		const struct lock_class *c = &classes[idx];
		int n = c->name ? snprintf(text, sizeof(text), "%s", c->name)
				: snprintf(text, sizeof(text), "%ps", c->key);

		if (c->subclass && n > 0 && (size_t)n < sizeof(text))
			snprintf(text + n, sizeof(text) - n, "/%u", c->subclass);
	}
};

void print_stack(const unsigned long *stack, unsigned int depth)
{
	for (unsigned int i = 0; i < depth; i++)
		pr_err("   %pS\n", (void *)stack[i]);
}

void report_start(const char *what)
{
	__atomic_fetch_add(&reports, 1, __ATOMIC_RELAXED);
	pr_err("======================================================\n");
	pr_err("WARNING: %s\n", what);
}

void report_end(const char *what)
{
	pr_err("======================================================\n");
	if (lockdep_report_hook)
		lockdep_report_hook(what);
}

/* The cycle that "held before to" closes: to ... before held is known,
 * the last order of that path being last. */
void report_cycle(const struct held_lock *held, u32 to, unsigned long ip, const unsigned long *stack,
		  unsigned int depth, u32 last)
{
	static const char what[] = "possible circular locking dependency detected";
	u32 path[8], n = 0;

	for (u32 o = last; o && n < 8; o = orders[o].from == to ? 0 : seen_by[orders[o].from])
		path[n++] = o;
	report_start(what);
	pr_err("%s/%d is trying to take %s at %pS\n", current->comm, current->pid, ClassName(to).text, (void *)ip);
	pr_err("while it holds %s, taken at %pS,\n", ClassName(held->class_idx).text, (void *)held->ip);
	pr_err("but the opposite order is known:\n");
	while (n--) {
		const struct lock_order *o = &orders[path[n]];

		pr_err(" %s (taken at %pS) before %s, first taken so at:\n", ClassName(o->from).text,
		       (void *)o->from_ip, ClassName(o->to).text);
		print_stack(o->stack, o->depth);
	}
	pr_err("and the new order, %s before %s, is taken at:\n", ClassName(held->class_idx).text,
	       ClassName(to).text);
	print_stack(stack, depth);
	report_end(what);
}

void report_recursion(const struct held_lock *held, u32 cls, unsigned long ip, const unsigned long *stack,
		      unsigned int depth)
{
	static const char what[] = "possible recursive locking detected";

	report_start(what);
	pr_err("%s/%d is trying to take %s at %pS\n", current->comm, current->pid, ClassName(cls).text,
	       (void *)ip);
	pr_err("while it holds a lock of the same class, taken at %pS, at:\n", (void *)held->ip);
	print_stack(stack, depth);
	pr_err("(locks of one class taken in a fixed hierarchy need the _nested forms)\n");
	report_end(what);
}

/* Records "held before cls", reporting the cycle it closes. */
void add_order(const struct held_lock *held, const void *lock, u32 cls, unsigned long ip, unsigned long caller,
	       unsigned long *stack, unsigned int *depth)
{
	u32 from = held->class_idx;

	if (find_order(from, cls))
		return;
	/* The stack of the first time, taken once per acquisition. */
	if (!*depth)
		*depth = lockdep_save_stack(stack, kStackDepth, caller);
	graph_lock.lock();
	if (find_order(from, cls)) {
		graph_lock.unlock();
		return;
	}
	if (nr_orders == kMaxOrders) {
		graph_lock.unlock();
		room_gone("lock orders");
		return;
	}
	u32 last = find_path(cls, from);
	u32 o = nr_orders++;
	struct lock_order *r = &orders[o];

	r->from = from;
	r->to = cls;
	r->from_ip = held->ip;
	r->depth = *depth;
	memcpy(r->stack, stack, sizeof(r->stack));
	r->next_after = classes[from].first_after;
	classes[from].first_after = o;
	/* Recorded even when it closes a cycle, so that the cycle is
	 * reported once. */
	for (u32 h = order_slot(from, cls);; h = (h + 1) & (kOrderHashSize - 1)) {
		if (!order_hash[h]) {
			__atomic_store_n(&order_hash[h], o, __ATOMIC_RELEASE);
			break;
		}
	}
	if (last)
		report_cycle(held, cls, ip, stack, *depth, last);
	graph_lock.unlock();
}

/* Everything held in this context comes before lock. */
void check_order(const void *lock, u32 cls, unsigned int flags, u8 context, unsigned long ip,
		 unsigned long caller)
{
	struct lock_holders *lists[2] = {lockdep_cpu_holders(), context == kTask ? lockdep_task_holders() : nullptr};
	unsigned long stack[kStackDepth];
	unsigned int depth = 0;

	for (struct lock_holders *h : lists) {
		if (!h)
			continue;
		unsigned int n = READ_ONCE(h->nr);

		for (unsigned int i = 0; i < n; i++) {
			const struct held_lock *held = &h->held[i];

			if (!held->class_idx || held->context != context)
				continue;
			if (held->class_idx == cls) {
				/* Readers of a spinning reader-writer lock may
				 * nest: they wait only for a writer holding it. */
				if ((held->flags & flags & LOCKDEP_READ) && !(flags & LOCKDEP_SLEEP))
					continue;
				/* Reported once per class: the order of the class
				 * with itself marks it. */
				if (!find_order(cls, cls)) {
					add_order(held, lock, cls, ip, caller, stack, &depth);
					report_recursion(held, cls, ip, stack, depth);
				}
				continue;
			}
			add_order(held, lock, cls, ip, caller, stack, &depth);
		}
	}
}

} // namespace
#endif /* CONFIG_PROVE_LOCKING */

extern "C" {

void (*lockdep_report_hook)(const char *what);


#ifdef CONFIG_PROVE_LOCKING
unsigned int lockdep_reports(void) { return READ_ONCE(reports); }

unsigned int lockdep_locks_known(void) { return __atomic_load_n(&map_live, __ATOMIC_RELAXED); }

unsigned int lockdep_locks_room(void) { return kMapEntries - 1; }

unsigned int lockdep_classes_known(void) { return __atomic_load_n(&nr_classes, __ATOMIC_RELAXED) - 1; }

unsigned int lockdep_classes_room(void) { return kMaxClasses - 1; }

unsigned int lockdep_orders_known(void) { return __atomic_load_n(&nr_orders, __ATOMIC_RELAXED) - 1; }

unsigned int lockdep_orders_room(void) { return kMaxOrders - 1; }

void lockdep_locks_walk(void (*fn)(const void *lock, const char *name, void *arg), void *arg)
{
	unsigned long flags = lockdep_enter();

	for (u32 b = 0; b < (1U << kMapBucketBits); b++) {
		if (!READ_ONCE(map_buckets[b]))
			continue;
		RawWord *l = map_lock_of(b);

		l->lock();
		for (u32 e = map_buckets[b]; e; e = map_pool[e].next)
			fn(map_pool[e].lock, classes[map_pool[e].class_idx].name, arg);
		l->unlock();
	}
	lockdep_exit(flags);
}

bool lockdep_lock_known(const void *lock)
{
	unsigned long flags = lockdep_enter();
	u32 bucket = map_bucket(lock);
	RawWord *l = map_lock_of(bucket);

	l->lock();
	bool known = map_find(bucket, lock) != nullptr;
	l->unlock();
	lockdep_exit(flags);
	return known;
}

void lockdep_init_map(const void *lock, const char *name, struct lock_class_key *key)
{
	unsigned long flags = lockdep_enter();
	struct lock_holders *h = lockdep_cpu_holders();

	/* A lock set up while the checker runs here (by the console, during
	 * a report) stays without a class: the checker's locks are taken. */
	if (h->busy) {
		lockdep_exit(flags);
		return;
	}
	h->busy++;
	if (key) {
		u32 cls = class_of_key(key, 0, name);

		if (cls)
			map_set(lock, cls);
	} else {
		map_forget(lock);
	}
	h->busy--;
	lockdep_exit(flags);
}

void lockdep_set_novalidate_class(const void *lock)
{
	unsigned long flags = lockdep_enter();

	map_set(lock, 0);
	lockdep_exit(flags);
}

void lockdep_free_range(const void *start, unsigned long size)
{
	const unsigned long from = (unsigned long)start, to = from + size;
	unsigned long flags;

	if (!size)
		return;
	flags = lockdep_enter();
	for (unsigned long page = from & ~4095UL; page < to; page += 4096) {
		u32 bit = page_bit(page);

		if (!(READ_ONCE(page_bits[bit / BITS_PER_LONG]) & (1UL << (bit % BITS_PER_LONG))))
			continue;
		unsigned long lo = page > from ? page : from, hi = page + 4096 < to ? page + 4096 : to;

		for (unsigned long g = lo >> kGranuleShift; g <= (hi - 1) >> kGranuleShift; g++) {
			u32 bucket = (u32)(mix(g) >> (64 - kMapBucketBits));
			RawWord *l = map_lock_of(bucket);

			if (!READ_ONCE(map_buckets[bucket]))
				continue;
			l->lock();
			for (u32 *link = &map_buckets[bucket]; *link;) {
				struct map_entry *m = &map_pool[*link];
				unsigned long a = (unsigned long)m->lock;

				if (a >= from && a < to) {
					u32 e = *link;

					*link = m->next;
					map_entry_free(e);
				} else {
					link = &m->next;
				}
			}
			l->unlock();
		}
	}
	lockdep_exit(flags);
}
#else
unsigned int lockdep_reports(void) { return 0; }
unsigned int lockdep_locks_known(void) { return 0; }
unsigned int lockdep_locks_room(void) { return 0; }
unsigned int lockdep_classes_known(void) { return 0; }
unsigned int lockdep_classes_room(void) { return 0; }
unsigned int lockdep_orders_known(void) { return 0; }
unsigned int lockdep_orders_room(void) { return 0; }
void lockdep_locks_walk(void (*fn)(const void *lock, const char *name, void *arg), void *arg) {}
bool lockdep_lock_known(const void *lock) { return false; }
void lockdep_init_map(const void *lock, const char *name, struct lock_class_key *key) {}
void lockdep_set_novalidate_class(const void *lock) {}
void lockdep_free_range(const void *start, unsigned long size) {}
#endif

void lock_acquire(const void *lock, unsigned int subclass, unsigned int flags, unsigned long ip)
{
	unsigned long irqs = lockdep_enter();
	u8 context = this_context();
	u32 cls = 0;

#ifdef CONFIG_PROVE_LOCKING
	unsigned long caller = _RET_IP_;
	struct lock_holders *cpu = lockdep_cpu_holders();

	if (!cpu->busy && context != kNmi && subclass < MAX_LOCKDEP_SUBCLASSES) {
		cpu->busy++;
		cls = class_of_lock(lock, subclass);
		if (cls && !(flags & LOCKDEP_TRY))
			check_order(lock, cls, flags, context, ip, caller);
		cpu->busy--;
	}
#endif
	list_lock(holders_for(flags, context), lock, ip, cls, context, flags);
	lockdep_exit(irqs);
}

void lock_release(const void *lock, unsigned int flags)
{
	unsigned long irqs;

	irqs = lockdep_enter();
	unlist_lock(holders_for(flags, this_context()), lock);
	lockdep_exit(irqs);
}

void lock_set_subclass(const void *lock, unsigned int subclass, unsigned int flags)
{
#ifdef CONFIG_PROVE_LOCKING
	unsigned long irqs = lockdep_enter();
	u8 context = this_context();
	struct lock_holders *cpu = lockdep_cpu_holders(), *h = holders_for(flags, context);

	if (!cpu->busy && context != kNmi && subclass < MAX_LOCKDEP_SUBCLASSES) {
		cpu->busy++;
		for (unsigned int i = READ_ONCE(h->nr); i-- > 0;) {
			if (h->held[i].lock == lock) {
				h->held[i].class_idx = class_of_lock(lock, subclass);
				break;
			}
		}
		cpu->busy--;
	}
	lockdep_exit(irqs);
#endif
}

/* Nothing is held on the way back to user space: a lock listed then was
 * left taken by the call that returns (an error path that forgot its
 * unlock), and every later taker waits for it for good. Reported once,
 * with each lock and where it was taken. */
void lockdep_user_return(void)
{
	struct lock_holders *lists[2] = {lockdep_cpu_holders(), lockdep_task_holders()};
	static const char what[] = "lock held when returning to user space";
	static bool reported;
	unsigned long flags;

	if (likely(!READ_ONCE(lists[0]->nr) && !READ_ONCE(lists[1]->nr)))
		return;
	flags = lockdep_enter();
	if (!__atomic_exchange_n(&reported, true, __ATOMIC_RELAXED)) {
#ifdef CONFIG_PROVE_LOCKING
		lists[0]->busy++;
		report_start(what);
		pr_err("%s/%d leaves the kernel holding:\n", current->comm, current->pid);
		for (struct lock_holders *h : lists)
			for (unsigned int i = 0; i < READ_ONCE(h->nr); i++)
				pr_err("   %s, taken at %pS\n", h->held[i].class_idx ? ClassName(h->held[i].class_idx).text : "?",
				       (void *)h->held[i].ip);
		report_end(what);
		lists[0]->busy--;
#endif
	}
	lockdep_exit(flags);
}

bool lock_is_listed(const void *lock, unsigned int flags)
{
	return is_listed(holders_for(flags, this_context()), lock);
}

} // extern "C"

#endif /* CONFIG_DEBUG_SPINLOCK */
