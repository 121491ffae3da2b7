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
