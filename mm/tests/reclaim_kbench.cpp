// Guest instructions of reclaim and migration: a page streamed into the
// page cache of a file while memory is full of clean pages of another,
// against the same read with memory to spare (their difference is the
// reclaim of one clean folio, kswapd's share included), and the migration
// of a mapped anonymous page.
#include <korvu/kbench.h>
#include <korvu/ktest_mm.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/swap.h>
#include <korvu/uaccess.h>
#include <korvu/vmstat.h>
#include <uapi/korvu/mman.h>

#include "clean_file.h"

namespace reclaim_kbench {

using clean_file::CleanFile;

static unsigned long steals(void)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];

	all_vm_events(ev);
	return ev[PGSTEAL_KSWAPD] + ev[PGSTEAL_DIRECT];
}

/* Reads b->ops pages of a second file, timed, after the first one filled
 * memory when full is set. */
static void stream(struct kbench *b, bool full)
{
	CleanFile filler((GFP_HIGHUSER_MOVABLE & ~__GFP_RECLAIM) | __GFP_NOWARN);
	CleanFile stream;

	if (full && filler.populate(totalram_pages()) < totalram_pages() / 2)
		KBENCH_SKIP(b, "memory did not fill");
	const unsigned long before = steals();
	kbench_start(b);
	for (pgoff_t i = 0; i < b->ops; i++) {
		struct folio *folio = read_cache_folio(&stream.m, i, nullptr, nullptr);

		if (IS_ERR(folio))
			KBENCH_SKIP(b, "a streamed read failed");
		folio_put(folio);
	}
	kbench_stop(b);
	pr_info("kbench: %s: %lu folios reclaimed meanwhile\n", b->name, steals() - before);
}

KBENCH(reclaim_stream_read_memory_full, 8192)
{
	stream(b, true);
}

KBENCH(reclaim_stream_read_memory_free, 8192)
{
	stream(b, false);
}

static void migrate_mapped(struct mm_struct *mm, void *arg)
{
	struct kbench *b = (struct kbench *)arg;
	const unsigned long len = b->ops * PAGE_SIZE;
	struct migration_target_control mtc = {
		.nid = NUMA_NO_NODE,
		.nmask = nullptr,
		.gfp_mask = GFP_HIGHUSER_MOVABLE,
		.reason = MR_SYSCALL,
	};
	unsigned int succeeded = 0;
	LIST_HEAD(list);

	const unsigned long addr = vm_mmap(nullptr, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	if (IS_ERR_VALUE(addr))
		KBENCH_SKIP(b, "no address space room");
	for (unsigned long i = 0; i < b->ops; i++) {
		char v = (char)i;

		if (copy_to_user((void __user *)(addr + i * PAGE_SIZE), &v, 1))
			KBENCH_SKIP(b, "fault failed");
	}
	/* Out of the per-CPU batches, onto the lists, then off them. */
	lru_add_drain_all();
	for (unsigned long i = 0; i < b->ops; i++) {
		struct page *page;
		bool isolated = false;

		if (get_user_pages_fast(addr + i * PAGE_SIZE, 1, 0, &page) == 1) {
			isolated = isolate_folio_to_list(page_folio(page), &list);
			put_page(page);
		}
		if (!isolated) {
			putback_movable_pages(&list);
			KBENCH_SKIP(b, "a page could not be taken off its list");
		}
	}
	kbench_start(b);
	migrate_pages(&list, alloc_migration_target, nullptr, (unsigned long)&mtc, MIGRATE_SYNC, MR_SYSCALL,
		      &succeeded);
	kbench_stop(b);
	if (succeeded != b->ops)
		pr_info("kbench: %s: %u of %lu migrated\n", b->name, succeeded, b->ops);
	putback_movable_pages(&list);
	vm_munmap(addr, len);
}

KBENCH(migrate_anon_page, 512)
{
	if (!ktest_run_on_fresh_mm(migrate_mapped, b))
		KBENCH_SKIP(b, "no address space");
}

} // namespace reclaim_kbench
