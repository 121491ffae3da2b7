// The image's index structures: nodes from the boot-time caches, stored,
// found and freed in the image's own build.
#include <korvu/idr.h>
#include <korvu/ktest.h>
#include <korvu/maple_tree.h>
#include <korvu/xarray.h>

static char objects[1024] __aligned(8);

KTEST(maple_tree, ranges_in_the_image)
{
	struct maple_tree mt;
	unsigned long index = 0, start;
	int found = 0;
	void *entry;

	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU);
	for (unsigned long i = 0; i < 500; i++)
		KTEST_EXPECT(t, mtree_store_range(&mt, 10 * i, 10 * i + 4, &objects[i * 2], GFP_KERNEL) == 0);
	KTEST_EXPECT(t, mtree_load(&mt, 4321) == &objects[864]);
	KTEST_EXPECT(t, mtree_load(&mt, 4325) == nullptr);
	KTEST_EXPECT(t, mtree_alloc_range(&mt, &start, &objects[1000], 5, 100, 1000, GFP_KERNEL) == 0);
	KTEST_EXPECT(t, start == 105);
	KTEST_EXPECT(t, mtree_store_range(&mt, 7, 4003, nullptr, GFP_KERNEL) == 0);
	mt_for_each(&mt, entry, index, ULONG_MAX)
		found++;
	KTEST_EXPECT(t, found == 500 - 400 + 1);
	mtree_destroy(&mt);
	rcu_barrier();
}

/* A store reports the entry it replaced at its first index, and an insert
 * over everything leaves an occupied tree alone. */
KTEST(maple_tree, replaced_entries_in_the_image)
{
	static const unsigned long sizes[] = {15, 3000}; /* a full root leaf; three levels */

	for (unsigned long entries : sizes) {
		struct maple_tree mt;
		unsigned long first = entries == 15 ? 25 : 12345, last = entries == 15 ? 34 : 13456;
		MA_STATE(mas, &mt, first, last);

		mt_init_flags(&mt, 0);
		for (unsigned long i = 0; i < entries; i++)
			KTEST_EXPECT(t, mtree_store_range(&mt, 10 * i, 10 * i + 9, xa_mk_value(i), GFP_KERNEL) == 0);
		KTEST_EXPECT(t, mtree_insert_range(&mt, 0, ULONG_MAX, xa_mk_value(0), GFP_KERNEL) == -EEXIST);
		mtree_lock(&mt);
		KTEST_EXPECT(t, mas_store(&mas, xa_mk_value(99999)) == xa_mk_value(first / 10));
		mtree_unlock(&mt);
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
	KTEST_EXPECT(t, xa_load(&xa, 700) == xa_mk_value(100));
	KTEST_EXPECT(t, xa_erase(&xa, 700) == xa_mk_value(100));
	KTEST_EXPECT(t, xa_load(&xa, 700) == nullptr);
	xa_destroy(&xa);
	KTEST_EXPECT(t, xa_empty(&xa));

	for (int i = 0; i < 100; i++)
		KTEST_EXPECT(t, ida_alloc(&ida, GFP_KERNEL) == i);
	ida_free(&ida, 50);
	KTEST_EXPECT(t, ida_alloc(&ida, GFP_KERNEL) == 50);
	ida_destroy(&ida);
	rcu_barrier();
}
