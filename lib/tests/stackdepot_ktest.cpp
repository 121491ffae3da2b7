// In-kernel tests of the stack depot: one record per distinct trace, the
// room each kind of record takes, reference-counted records reused only
// after a grace period, refused flags and bad handles, extra bits, and
// the statistics text.
#include <korvu/ktest.h>
#include <korvu/kernel.h>
#include <korvu/preempt.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/stackdepot.h>
#include <korvu/string.h>

namespace stackdepot_ktest {

struct Stats {
	long pools;
	long c[DEPOT_COUNTER_COUNT];
};

static Stats stats(struct ktest *t)
{
	static char text[512];
	struct seq_file m = {};
	Stats s = {};

	m.buf = text;
	m.size = sizeof(text);
	stack_depot_stats_show(&m, nullptr);
	text[min(m.count, sizeof(text) - 1)] = 0;
	int n = sscanf(text,
		       "pools: %ld\nrefcounted_allocations: %ld\nrefcounted_frees: %ld\nrefcounted_in_use: %ld\n"
		       "freelist_size: %ld\npersistent_count: %ld\npersistent_bytes: %ld\n",
		       &s.pools, &s.c[0], &s.c[1], &s.c[2], &s.c[3], &s.c[4], &s.c[5]);
	KTEST_EXPECT_EQ(t, n, 7);
	return s;
}

/* A trace no other case of this boot saves. */
static void make_trace(unsigned long *e, unsigned int n)
{
	unsigned long base = 0xffffffff81000000UL + ((unsigned long)get_random_u32() << 4);

	for (unsigned int i = 0; i < n; i++)
		e[i] = base + i * 8;
}

static union handle_parts parts(depot_stack_handle_t h)
{
	union handle_parts p = {.handle = h};

	return p;
}

/* Units of 16 bytes between two records cut one after the other, or -1
 * when a new pool was opened between them. */
static long gap(depot_stack_handle_t a, depot_stack_handle_t b)
{
	if (parts(a).pool_index_plus_1 != parts(b).pool_index_plus_1)
		return -1;
	return (long)parts(b).offset - (long)parts(a).offset;
}

/* Waits until every record freed so far may be reused. A freed record
 * carries a polled cookie, and one synchronize_rcu does not always
 * complete it: a grace period that starts while a polled one is under
 * way (an expedited one beside a normal one, as during start-up) ends
 * that polled one, and a cookie taken during it needs the next. A cookie
 * taken now is complete only when every earlier one is. */
static void wait_for_reuse(struct ktest *t)
{
	unsigned long cookie = get_state_synchronize_rcu();

	for (int i = 0; i < 100 && !poll_state_synchronize_rcu(cookie); i++)
		synchronize_rcu();
	KTEST_EXPECT(t, poll_state_synchronize_rcu(cookie));
}

/* Reference-counted records freed by earlier cases would be reused
 * first: take them all (after their grace period) into held. */
static unsigned int drain_free_list(struct ktest *t, depot_stack_handle_t *held, unsigned int max)
{
	unsigned long e[2];
	unsigned int n = 0;

	wait_for_reuse(t);
	while (stats(t).c[DEPOT_COUNTER_FREELIST_SIZE] > 0 && n < max) {
		make_trace(e, 2);
		held[n++] = stack_depot_save_flags(e, 2, GFP_KERNEL, DEPOT_FLAG_MAY_ALLOC | DEPOT_FLAG_REFCOUNT);
	}
	KTEST_EXPECT_EQ(t, stats(t).c[DEPOT_COUNTER_FREELIST_SIZE], 0L);
	return n;
}

static void put_all(const depot_stack_handle_t *held, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		stack_depot_put(held[i]);
}

KTEST(stackdepot, equal_traces_share_one_record)
{
	unsigned long e[3], *got;

	KTEST_ASSERT_EQ(t, stack_depot_init(), 0);
	make_trace(e, 3);
	Stats before = stats(t);
	depot_stack_handle_t h = stack_depot_save(e, 3, GFP_KERNEL);
	KTEST_ASSERT(t, h != 0);
	Stats mid = stats(t);
	KTEST_EXPECT_EQ(t, stack_depot_save(e, 3, GFP_KERNEL), h);
	Stats after = stats(t);
	KTEST_EXPECT_EQ(t, mid.c[DEPOT_COUNTER_PERSIST_COUNT] - before.c[DEPOT_COUNTER_PERSIST_COUNT], 1L);
	/* 32 bytes of header and 24 of frames, padded to 64. */
	KTEST_EXPECT_EQ(t, mid.c[DEPOT_COUNTER_PERSIST_BYTES] - before.c[DEPOT_COUNTER_PERSIST_BYTES], 64L);
	KTEST_EXPECT_EQ(t, after.c[DEPOT_COUNTER_PERSIST_COUNT], mid.c[DEPOT_COUNTER_PERSIST_COUNT]);
	KTEST_EXPECT_EQ(t, after.c[DEPOT_COUNTER_PERSIST_BYTES], mid.c[DEPOT_COUNTER_PERSIST_BYTES]);
	KTEST_EXPECT(t, after.pools >= 1);
	KTEST_ASSERT_EQ(t, stack_depot_fetch(h, &got), 3u);
	KTEST_EXPECT_EQ(t, memcmp(got, e, sizeof(e)), 0);
	KTEST_EXPECT(t, __stack_depot_get_stack_record(h) != nullptr);

	/* One line per frame, each indented by the spaces asked for. */
	static char buf[256];
	int len = stack_depot_snprint(h, buf, sizeof(buf), 2);
	KTEST_EXPECT(t, len > 0);
	int lines = 0;
	for (char *p = buf; *p; p++)
		lines += *p == '\n';
	KTEST_EXPECT_EQ(t, lines, 3);
	KTEST_EXPECT_EQ(t, strncmp(buf, "   ", 3), 0);
}

KTEST(stackdepot, record_sizes_by_kind)
{
	unsigned long e[4][1];
	long persist = -1, refd = -1;

	KTEST_ASSERT_EQ(t, stack_depot_init(), 0);
	/* Two tries each, in case a pool ends between the two records. */
	for (int i = 0; i < 2 && persist < 0; i++) {
		make_trace(e[0], 1);
		make_trace(e[1], 1);
		/* In this order: the order of a call's arguments is open. */
		depot_stack_handle_t first = stack_depot_save(e[0], 1, GFP_KERNEL);
		depot_stack_handle_t second = stack_depot_save(e[1], 1, GFP_KERNEL);

		persist = gap(first, second);
	}
	KTEST_EXPECT_EQ(t, persist, 3L);
	depot_stack_handle_t a = 0, b = 0, held[16];
	unsigned int n = drain_free_list(t, held, 16);
	for (int i = 0; i < 2 && refd < 0; i++) {
		if (a) {
			stack_depot_put(a);
			stack_depot_put(b);
		}
		make_trace(e[2], 1);
		make_trace(e[3], 1);
		a = stack_depot_save_flags(e[2], 1, GFP_KERNEL, DEPOT_FLAG_MAY_ALLOC | DEPOT_FLAG_REFCOUNT);
		b = stack_depot_save_flags(e[3], 1, GFP_KERNEL, DEPOT_FLAG_MAY_ALLOC | DEPOT_FLAG_REFCOUNT);
		refd = gap(a, b);
	}
	/* A whole record, so that it can hold any later trace: 544 bytes. */
	KTEST_EXPECT_EQ(t, refd, 34L);
	stack_depot_put(a);
	stack_depot_put(b);
	put_all(held, n);
}

KTEST(stackdepot, freed_records_wait_for_a_grace_period)
{
	unsigned long e[3][4], *got;
	const depot_flags_t refd = DEPOT_FLAG_MAY_ALLOC | DEPOT_FLAG_REFCOUNT;

	KTEST_ASSERT_EQ(t, stack_depot_init(), 0);
	depot_stack_handle_t held[16];
	unsigned int n = drain_free_list(t, held, 16);
	for (auto &x : e)
		make_trace(x, 4);
	depot_stack_handle_t h = stack_depot_save_flags(e[0], 4, GFP_KERNEL, refd);
	KTEST_ASSERT(t, h != 0);
	/* A second save takes a reference on the same record. */
	KTEST_EXPECT_EQ(t, stack_depot_save_flags(e[0], 4, GFP_KERNEL, refd), h);
	stack_depot_put(h);
	KTEST_EXPECT_EQ(t, stack_depot_fetch(h, &got), 4u);

	/* The put of the last reference frees it; with pre-emption off no
	 * grace period can end, so the next save takes new room. */
	Stats before = stats(t);
	preempt_disable();
	stack_depot_put(h);
	depot_stack_handle_t other = stack_depot_save_flags(e[1], 4, GFP_ATOMIC, DEPOT_FLAG_REFCOUNT);
	preempt_enable();
	Stats after = stats(t);
	KTEST_EXPECT_EQ(t, after.c[DEPOT_COUNTER_FREELIST_SIZE] - before.c[DEPOT_COUNTER_FREELIST_SIZE], 1L);
	KTEST_EXPECT_EQ(t, after.c[DEPOT_COUNTER_REFD_FREES] - before.c[DEPOT_COUNTER_REFD_FREES], 1L);
	KTEST_EXPECT_EQ(t, after.c[DEPOT_COUNTER_REFD_INUSE] - before.c[DEPOT_COUNTER_REFD_INUSE], 0L);
	KTEST_ASSERT(t, other != 0);
	KTEST_EXPECT(t, other != h);

	/* The freed handle is refused now. */
	ktest_expect_warnings(t, 2);
	KTEST_EXPECT_EQ(t, stack_depot_fetch(h, &got), 0u);
	KTEST_EXPECT(t, got == nullptr);

	/* After a grace period the record and its handle serve again. */
	wait_for_reuse(t);
	depot_stack_handle_t reused = stack_depot_save_flags(e[2], 4, GFP_KERNEL, refd);
	KTEST_EXPECT_EQ(t, reused, h);
	KTEST_ASSERT_EQ(t, stack_depot_fetch(reused, &got), 4u);
	KTEST_EXPECT_EQ(t, memcmp(got, e[2], sizeof(e[2])), 0);
	/* The old trace is not found in it any more. */
	depot_stack_handle_t again = stack_depot_save_flags(e[0], 4, GFP_KERNEL, refd);
	KTEST_EXPECT(t, again != h);
	stack_depot_put(again);
	stack_depot_put(reused);
	stack_depot_put(other);
	put_all(held, n);
}

KTEST(stackdepot, refused_saves_and_bad_handles)
{
	static unsigned long e[100];
	unsigned long *got = e;

	KTEST_ASSERT_EQ(t, stack_depot_init(), 0);
	make_trace(e, 100);
	KTEST_EXPECT_EQ(t, stack_depot_save(e, 0, GFP_KERNEL), 0u);
	ktest_expect_warnings(t, 1);
	KTEST_EXPECT_EQ(t, stack_depot_save_flags(e, 4, GFP_KERNEL, 4), 0u);

	/* Frames past 64 are not kept. */
	depot_stack_handle_t h = stack_depot_save(e, 100, GFP_KERNEL);
	KTEST_ASSERT(t, h != 0);
	KTEST_EXPECT_EQ(t, stack_depot_fetch(h, &got), 64u);
	KTEST_EXPECT_EQ(t, memcmp(got, e, 64 * sizeof(e[0])), 0);

	/* Handle 0 is no trace, quietly. */
	KTEST_EXPECT_EQ(t, stack_depot_fetch(0, &got), 0u);
	KTEST_EXPECT(t, got == nullptr);
	KTEST_EXPECT(t, __stack_depot_get_stack_record(0) == nullptr);
	KTEST_EXPECT_EQ(t, stack_depot_snprint(0, (char *)e, sizeof(e), 0), 0);
	stack_depot_put(0);

	/* A pool index past the pools in use warns and gives nothing. */
	union handle_parts bad = {.handle = 0};
	bad.pool_index_plus_1 = DEPOT_MAX_POOLS;
	ktest_expect_warnings(t, 2);
	KTEST_EXPECT_EQ(t, stack_depot_fetch(bad.handle, &got), 0u);
	KTEST_EXPECT(t, got == nullptr);
}

KTEST(stackdepot, extra_bits_ride_along)
{
	unsigned long e[2], *got;

	KTEST_ASSERT_EQ(t, stack_depot_init(), 0);
	make_trace(e, 2);
	depot_stack_handle_t h = stack_depot_save(e, 2, GFP_KERNEL);
	KTEST_ASSERT(t, h != 0);
	KTEST_EXPECT_EQ(t, stack_depot_get_extra_bits(h), 0u);
	KTEST_EXPECT_EQ(t, stack_depot_set_extra_bits(0, 5), 0u);
	depot_stack_handle_t x = stack_depot_set_extra_bits(h, 5);
	KTEST_EXPECT_EQ(t, stack_depot_get_extra_bits(x), 5u);
	/* Only the low five bits are kept. */
	KTEST_EXPECT_EQ(t, stack_depot_get_extra_bits(stack_depot_set_extra_bits(h, 0x25)), 5u);
	KTEST_EXPECT_EQ(t, stack_depot_set_extra_bits(x, 0), h);
	KTEST_ASSERT_EQ(t, stack_depot_fetch(x, &got), 2u);
	KTEST_EXPECT_EQ(t, memcmp(got, e, sizeof(e)), 0);
}

} // namespace stackdepot_ktest
