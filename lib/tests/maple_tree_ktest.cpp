// The image's index structures: nodes from the boot-time caches, stored,
// found and freed in the image's own build; the maple tree's trace events
// as the tracing core writes and prints them.
#include <korvu/idr.h>
#include <korvu/ktest.h>
#include <korvu/maple_tree.h>
#include <korvu/mutex.h>
#include <korvu/preempt.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/trace_events.h>
#include <korvu/xarray.h>
#include <trace/events/maple_tree.h>

#include "../../kernel/trace/tests/trace_ktest.h"

// Only addresses inside this array serve as entries; its bytes are never read. The alignment fixes
// the low bits of each address by its offset.
static char objects[1024] __aligned(8);

KTEST(maple_tree, ranges_in_the_image)
{
	struct maple_tree mt;
	unsigned long index = 0, start;
	int found = 0;
	void *entry;

	// mtree_alloc_range below needs the gap tracking that MT_FLAGS_ALLOC_RANGE turns on.
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU);
	for (unsigned long i = 0; i < 500; i++)
		KTEST_EXPECT(t, mtree_store_range(&mt, 10 * i, 10 * i + 4, &objects[i * 2], GFP_KERNEL) == 0);
	// 4321 lies in [4320, 4324], stored for i = 432 with offset 864. 4325 is the first index of
	// the gap after it.
	KTEST_EXPECT(t, mtree_load(&mt, 4321) == &objects[864]);
	KTEST_EXPECT(t, mtree_load(&mt, 4325) == nullptr);
	// Indices 100 to 104 are taken, so the lowest window of five is the gap 105 to 109, which it
	// fills exactly. Offset 1000 is beyond the 998 used by the loop, so the entry is distinct.
	KTEST_EXPECT(t, mtree_alloc_range(&mt, &start, &objects[1000], 5, 100, 1000, GFP_KERNEL) == 0);
	KTEST_EXPECT(t, start == 105);
	KTEST_EXPECT(t, mtree_store_range(&mt, 7, 4003, nullptr, GFP_KERNEL) == 0);
	mt_for_each(&mt, entry, index, ULONG_MAX)
		found++;
	// The null store removes ranges 1 to 399 and the one allocated at 105, and trims range 400 to
	// the single index 4004. Range 0 and ranges 400 to 499 remain: 101.
	KTEST_EXPECT(t, found == 500 - 400 + 1);
	mtree_destroy(&mt);
	// The tree is in RCU mode, so its nodes may be freed by callbacks; these finish before the
	// test ends.
	rcu_barrier();
}

/* A store reports the entry it replaced at its first index, and an insert
 * over everything leaves an occupied tree alone. */
KTEST(maple_tree, replaced_entries_in_the_image)
{
	static const unsigned long sizes[] = {15, 3000}; /* a full root leaf; three levels */

	for (unsigned long entries : sizes) {
		struct maple_tree mt;
		// Both ends fall inside stored ranges, so the store has to cut one on each side: 25 to 34
		// cuts [20, 29] and [30, 39].
		unsigned long first = entries == 15 ? 25 : 12345, last = entries == 15 ? 34 : 13456;
		// This takes just the tree's address; mt is initialised below, before the state is used.
		MA_STATE(mas, &mt, first, last);

		mt_init_flags(&mt, 0);
		for (unsigned long i = 0; i < entries; i++)
			KTEST_EXPECT(t, mtree_store_range(&mt, 10 * i, 10 * i + 9, xa_mk_value(i), GFP_KERNEL) == 0);
		KTEST_EXPECT(t, mtree_insert_range(&mt, 0, ULONG_MAX, xa_mk_value(0), GFP_KERNEL) == -EEXIST);
		// The mas_ calls leave locking to the caller, while the mtree_ calls around them take the
		// lock themselves.
		mtree_lock(&mt);
		// Range i starts at 10 * i, so dividing by 10 gives its value: 25 lies in range 2, 12345
		// in range 1234.
		KTEST_EXPECT(t, mas_store(&mas, xa_mk_value(99999)) == xa_mk_value(first / 10));
		mtree_unlock(&mt);
		// The part of the last range beyond the store must survive: 35 still reads as value 3.
		KTEST_EXPECT(t, mtree_load(&mt, last + 1) == xa_mk_value(last / 10));
		KTEST_EXPECT(t, mtree_erase(&mt, first) == xa_mk_value(99999));
		mtree_destroy(&mt);
	}
	rcu_barrier();
}

KTEST(xarray, entries_and_ids_in_the_image)
{
	DEFINE_XARRAY(xa);
	DEFINE_IDA(ida);

	for (unsigned long i = 0; i < 300; i++)
		KTEST_EXPECT(t, xa_err(xa_store(&xa, i * 7, xa_mk_value(i), GFP_KERNEL)) == 0);
	// Index 700 was stored for i = 100, since the indices are multiples of 7.
	KTEST_EXPECT(t, xa_load(&xa, 700) == xa_mk_value(100));
	KTEST_EXPECT(t, xa_erase(&xa, 700) == xa_mk_value(100));
	KTEST_EXPECT(t, xa_load(&xa, 700) == nullptr);
	xa_destroy(&xa);
	KTEST_EXPECT(t, xa_empty(&xa));

	for (int i = 0; i < 100; i++)
		KTEST_EXPECT(t, ida_alloc(&ida, GFP_KERNEL) == i);
	ida_free(&ida, 50);
	// The lowest free id is handed out, so the freed 50 comes back before 100 is used.
	KTEST_EXPECT(t, ida_alloc(&ida, GFP_KERNEL) == 50);
	ida_destroy(&ida);
	rcu_barrier();
}

// The trace events' records: their sizes and field offsets in the field
// tables, the format text the format files publish, and the lines the
// tracing core prints for a state that moves on after the event.
KTEST(maple_tree, trace_event_records_and_text)
{
	// A separate trace instance keeps these records apart from other tracing, so the exact count
	// checked below holds.
	struct trace_array *tr = trace_array_get_by_name("ktest_maple", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	static const char *const names[] = {"ma_op", "ma_read", "ma_write"};
	struct trace_event_file *files[3];

	mutex_lock(&event_mutex);
	for (int i = 0; i < 3; i++)
		files[i] = find_event_file(tr, "maple_tree", names[i]);
	mutex_unlock(&event_mutex);
	// Checked after the unlock, so that a failed assertion cannot leave the test with event_mutex
	// held.
	for (auto *f : files)
		KTEST_ASSERT_NE(t, f, nullptr);

	struct trace_event_call *rd = files[1]->event_call, *wr = files[2]->event_call;
	// An 8-byte common header and six 8-byte fields make 8 + 48 = 56. The write event adds piv and
	// val, giving 72.
	KTEST_EXPECT_EQ(t, trace_event_get_offsets(rd), 56);
	KTEST_EXPECT_EQ(t, trace_event_get_offsets(wr), 72);
	static const struct {
		const char *name;
		int offset;
	} wr_fields[] = {{"fn", 8}, {"min", 16}, {"last", 40}, {"piv", 48}, {"val", 56}, {"node", 64}};
	for (const auto &f : wr_fields) {
		struct ftrace_event_field *field = trace_find_event_field(wr, (char *)f.name);
		KTEST_ASSERT_NE(t, field, nullptr);
		KTEST_EXPECT_EQ(t, field->offset, f.offset);
		KTEST_EXPECT_EQ(t, field->size, 8);
		KTEST_EXPECT_EQ(t, field->is_signed, 0U);
	}
	// Without piv and val, node follows last directly, at 48 instead of 64.
	KTEST_EXPECT_EQ(t, trace_find_event_field(rd, (char *)"node")->offset, 48);
	// print_fmt is the format as source text, so the expected string has a backslash and a t where
	// the printed line has a tab.
	KTEST_EXPECT_EQ(t, strcmp(rd->print_fmt,
				  "\"%s\\tNode: %p (%lu %lu) range: %lu-%lu\", REC->fn, (void *) REC->node, "
				  "(unsigned long) REC->min, (unsigned long) REC->max, (unsigned long) REC->index, "
				  "(unsigned long) REC->last"),
			0);
	KTEST_EXPECT_EQ(t, strcmp(wr->print_fmt,
				  "\"%s\\tNode %p (%lu %lu) range:%lu-%lu piv (%lu) val %p\", REC->fn, (void *) REC->node, "
				  "(unsigned long) REC->min, (unsigned long) REC->max, (unsigned long) REC->index, "
				  "(unsigned long) REC->last, (unsigned long) REC->piv, (void *) REC->val"),
			0);

	mutex_lock(&event_mutex);
	for (auto *f : files)
		KTEST_EXPECT_EQ(t, __ftrace_event_enable_disable(f, 1, 0), 0);
	mutex_unlock(&event_mutex);
	struct maple_tree mt;
	mt_init(&mt);
	MA_STATE(mas, &mt, 5, 9);
	// Each bound differs from the others, so fields recorded or printed in the wrong order would
	// show in the text.
	mas.min = 1;
	mas.max = 20;
	// Just a pointer value to record and print; no node exists at this address.
	mas.node = (struct maple_enode *)0xffff888000001000UL;
	void *val = &objects[8];
	char node_text[32], val_text[32], want[3][160];
	// The expected pointer text comes from the same %p formatting, so the test does not depend on
	// how pointers are rendered.
	snprintf(node_text, sizeof(node_text), "%p", mas.node);
	snprintf(val_text, sizeof(val_text), "%p", val);
	preempt_disable();
	trace_ma_op("mas_split", &mas);
	trace_ma_read("mtree_load", &mas);
	trace_ma_write("mas_wr_append", &mas, 7, val);
	preempt_enable();
	// An event that kept a pointer to mas instead of copying its fields would now print 100-100
	// where 5-9 is expected.
	mas.index = mas.last = 100;
	mas.node = nullptr;
	mutex_lock(&event_mutex);
	// The events go off before the buffer is drained, so later tree calls cannot add to the three
	// records.
	for (auto *f : files)
		KTEST_EXPECT_EQ(t, __ftrace_event_enable_disable(f, 0, 0), 0);
	mutex_unlock(&event_mutex);

	snprintf(want[0], sizeof(want[0]), "ma_op: mas_split\tNode: %s (1 20) range: 5-9\n", node_text);
	snprintf(want[1], sizeof(want[1]), "ma_read: mtree_load\tNode: %s (1 20) range: 5-9\n", node_text);
	snprintf(want[2], sizeof(want[2]), "ma_write: mas_wr_append\tNode %s (1 20) range:5-9 piv (7) val %s\n",
		 node_text, val_text);
	unsigned long n;
	char *text = trace_ktest::drain_text(t, tr, &n);
	KTEST_ASSERT_NE(t, text, nullptr);
	KTEST_EXPECT_EQ(t, n, 3UL);
	// A substring search, so whatever the tracing core prints before the event name does not
	// matter, nor does the order of the lines.
	for (const char *w : want)
		KTEST_EXPECT_NE(t, strstr(text, w), nullptr);
	// The drained text is a buffer the caller has to free.
	kfree(text);
	mtree_destroy(&mt);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}
