// The image's object allocator over the page allocator: every kmalloc
// size class, large kmalloc, and slabs going back to the buddy lists.
#include <arch/processor-flags.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmstat.h>

#include "../slab.h"
#include "free_counts.h"

KTEST(slab, kmalloc_every_size_class)
{
	static const struct {
		size_t size;
		size_t class_size;
	} cases[] = {
		{1, 8},       {8, 8},       {9, 16},      {17, 32},     {33, 64},     {65, 96},
		{96, 96},     {97, 128},    {129, 192},   {192, 192},   {193, 256},   {257, 512},
		{513, 1024},  {1025, 2048}, {2049, 4096}, {4097, 8192}, {8192, 8192}, {8193, 16384},
		{20000, 32768}, {1 << 20, 1 << 20}, {KMALLOC_MAX_SIZE, KMALLOC_MAX_SIZE},
	};

	for (const auto &c : cases) {
		void *objs[4];
		bool ok = true;

		for (void *&p : objs) {
			p = kmalloc(c.size, GFP_KERNEL);
			ok &= p != nullptr;
		}
		KTEST_EXPECT(t, ok);
		if (!ok)
			continue;
		for (void *p : objs) {
			// Each object is aligned to the largest power of two
			// dividing its class size, at least 8 bytes.
			size_t align = c.class_size & -c.class_size;

			KTEST_EXPECT(t, ksize(p) == c.class_size);
			KTEST_EXPECT(t, ((unsigned long)p & (min(align, PAGE_SIZE << 10) - 1)) == 0);
			memset(p, 0x5a, c.size);
		}
		KTEST_EXPECT(t, objs[0] != objs[1] && objs[1] != objs[2] && objs[2] != objs[3]);
		for (void *p : objs)
			kfree(p);
	}
	KTEST_EXPECT(t, kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
	KTEST_EXPECT(t, kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN) == nullptr);
	kfree(nullptr);
	kfree(ZERO_SIZE_PTR);
}

KTEST(slab, freed_slabs_go_back_to_the_buddy_allocator)
{
	enum { N = 4000 };
	static void *objs[N];
	struct kmem_cache *c = kmem_cache_create("ktest_pages", 200, 0, SLAB_NO_MERGE, nullptr);

	KTEST_EXPECT(t, c != nullptr);
	if (!c)
		return;
	/* Earlier cases' deferred frees finish first: other processors run
	 * them while this one counts. */
	rcu_barrier();
	unsigned long before = free_and_cached_pages();
	bool ok = true;

	for (void *&p : objs) {
		p = kmem_cache_alloc(c, GFP_KERNEL);
		ok &= p != nullptr;
	}
	KTEST_EXPECT(t, ok);
	// 4000 objects of 200 bytes need about 200 pages.
	unsigned long during = free_and_cached_pages();

	KTEST_EXPECT(t, before - during >= N * 200 / PAGE_SIZE);
	for (void *p : objs)
		kmem_cache_free(c, p);
	kmem_cache_destroy(c);
	// Records of the cache itself may free a page more than was taken.
	// Other processors take and give back pages meanwhile: one of a few
	// tries, with a tick between them for those to settle, must see all
	// the cache's pages back.
	unsigned long after = 0;
	for (int attempt = 0; attempt < 20 && after < before; attempt++) {
		if (attempt)
			schedule_timeout_uninterruptible(1);
		after = free_and_cached_pages();
	}
	KTEST_EXPECT(t, after >= before);

	// A large kmalloc block is pages of its own and goes back whole. Other
	// tasks may free or take pages meanwhile (a sleeping allocation lets
	// them run): a few tries, one of which must see the exact counts.
	unsigned long taken = 0, returned = 0;

	for (int attempt = 0; attempt < 20; attempt++) {
		/* Pages other processors are still handing back (the
		 * destroyed cache's slabs among them) settle between tries. */
		if (attempt)
			schedule_timeout_uninterruptible(1);
		before = free_and_cached_pages();
		void *big = kmalloc(64 * 1024, GFP_KERNEL);

		KTEST_ASSERT(t, big != nullptr);
		KTEST_EXPECT_EQ(t, compound_order(virt_to_head_page(big)), 4U);
		taken = before - free_and_cached_pages();
		before = free_and_cached_pages();
		kfree(big);
		returned = free_and_cached_pages() - before;
		if (taken == 16 && returned == 16)
			break;
	}
	KTEST_EXPECT_EQ(t, taken, 16UL);
	KTEST_EXPECT_EQ(t, returned, 16UL);
}

KTEST(slab, zeroing_alignment_and_constructors)
{
	auto *p = (unsigned char *)kmalloc(64, GFP_KERNEL);

	memset(p, 0xff, 64);
	kfree(p);
	auto *z = (unsigned char *)kzalloc(64, GFP_KERNEL);
	bool zero = true;

	for (int i = 0; i < 64; i++)
		zero &= z[i] == 0;
	KTEST_EXPECT(t, zero);
	kfree(z);

	struct kmem_cache *c = kmem_cache_create("ktest_cache", 40, 64, 0, nullptr);

	KTEST_EXPECT(t, c != nullptr);
	void *a = kmem_cache_alloc(c, GFP_KERNEL);
	void *b = kmem_cache_alloc(c, GFP_KERNEL);

	KTEST_EXPECT(t, a && b && a != b);
	KTEST_EXPECT(t, ((unsigned long)a & 63) == 0 && ((unsigned long)b & 63) == 0);
	kmem_cache_free(c, a);
	kmem_cache_free(c, b);
	kmem_cache_destroy(c);
}

static void run_setup(const char *name, const char *value)
{
	char buf[16];

	strscpy(buf, value, sizeof(buf));
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, name))
			p->setup_func(buf);
}

KTEST(slab, order_and_merge_options)
{
	unsigned int min_order = slub_min_order, max_order = slub_max_order, min_objects = slub_min_objects;
	bool nomerge = slab_nomerge;

	/* From the boot values, whatever this boot's command line chose. */
	slub_set_defaults();
	run_setup("slab_max_order=", "20");
	KTEST_EXPECT_EQ(t, slub_max_order, 10u);
	slub_set_defaults();
	run_setup("slub_min_order=", "4");
	KTEST_EXPECT_EQ(t, slub_min_order, 4u);
	KTEST_EXPECT_EQ(t, slub_max_order, 4u);
	run_setup("slab_max_order=", "2");
	KTEST_EXPECT_EQ(t, slub_min_order, 2u);
	KTEST_EXPECT_EQ(t, slub_max_order, 2u);
	// The last of the merge switches wins.
	run_setup("slab_nomerge", "");
	run_setup("slub_merge", "");
	KTEST_EXPECT(t, !slab_nomerge);
	run_setup("slub_nomerge", "");
	KTEST_EXPECT(t, slab_nomerge);

	slub_min_order = min_order;
	slub_max_order = max_order;
	slub_min_objects = min_objects;
	slab_nomerge = nomerge;
}

/* The image has the failure hook too: it sees the cache (none for a large
 * request) and its answer decides. */
static struct kmem_cache *failing_cache;
static unsigned int hook_calls;

static bool fail_one_cache(struct kmem_cache *s, size_t size, gfp_t flags)
{
	hook_calls++;
	return s == failing_cache || (!s && size > KMALLOC_MAX_CACHE_SIZE);
}

KTEST(slab, failure_hook_fails_what_it_chooses)
{
	struct kmem_cache *a = kmem_cache_create("failslab_a", 64, 0, SLAB_NO_MERGE, nullptr);
	struct kmem_cache *b = kmem_cache_create("failslab_b", 64, 0, SLAB_NO_MERGE, nullptr);
	void *pa, *pb, *large;

	KTEST_EXPECT(t, a && b);
	if (!a || !b)
		return;
	failing_cache = a;
	hook_calls = 0;
	failslab_hook = fail_one_cache;
	pa = kmem_cache_alloc(a, GFP_KERNEL);
	pb = kmem_cache_alloc(b, GFP_KERNEL);
	large = kmalloc(KMALLOC_MAX_CACHE_SIZE + 1, GFP_KERNEL);
	failslab_hook = nullptr;

	KTEST_EXPECT(t, pa == nullptr);
	KTEST_EXPECT(t, pb != nullptr);
	KTEST_EXPECT(t, large == nullptr);
	KTEST_EXPECT_EQ(t, hook_calls, 3u);
	pa = kmem_cache_alloc(a, GFP_KERNEL);
	KTEST_EXPECT(t, pa != nullptr);
	kmem_cache_free(a, pa);
	kmem_cache_free(b, pb);
	kmem_cache_destroy(a);
	kmem_cache_destroy(b);
}

/* Only addresses in slab pages of the direct mapping get a slab
 * description; the others fall to the generic one. */
KTEST(slab, dump_obj_knows_slab_objects_only)
{
	char *obj = (char *)kmalloc(100, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_EXPECT(t, obj && page);
	if (!obj || !page)
		goto out;
	KTEST_EXPECT(t, kmem_dump_obj(obj + 10));
	KTEST_EXPECT(t, !kmem_dump_obj(page_address(page)));
	KTEST_EXPECT(t, !kmem_dump_obj((void *)100));
	KTEST_EXPECT(t, !kmem_dump_obj((void *)&kmem_dump_obj));
	mem_dump_obj(page_address(page));
out:
	kfree(obj);
	if (page)
		__free_page(page);
}

/* The slab exchange starts from the flags record an IRET or POPF leaves,
 * with a pointer as the last flag source: the flags it does not set must
 * stay as the instruction before left them, and no system flag may appear. */
KTEST(slab, exchange_keeps_the_flags_it_does_not_set)
{
	struct {
		unsigned long lo, hi;
	} __aligned(16) word = {1, 2};
	unsigned long flags, lo = 1, hi = 2, scratch = 1, zero;

	asm volatile("pushfq\n\t"
		     "popfq\n\t"
		     "jmp 2f\n"
		     "2:\tadd %[ptr], %[scratch]\n\t"
		     "xor %k[zero], %k[zero]\n\t" SLAB_CMPXCHG16B("") "%[mem]\n\t"
		     "pushfq\n\t"
		     "popq %[flags]"
		     : [mem] "+m"(word), [flags] "=r"(flags), [scratch] "+r"(scratch), [zero] "=r"(zero),
		       "+a"(lo), "+d"(hi)
		     : [ptr] "r"(0xffff888001c362e8UL), "b"(3UL), "c"(4UL)
		     : "memory");
	KTEST_EXPECT_EQ(t, word.lo, 3UL);
	KTEST_EXPECT_EQ(t, word.hi, 4UL);
	/* ZF from the exchange; PF, SF, CF and OF from the XOR before it. */
	KTEST_EXPECT_EQ(t, flags & (X86_EFLAGS_CF | X86_EFLAGS_PF | X86_EFLAGS_ZF | X86_EFLAGS_SF | X86_EFLAGS_OF),
			(unsigned long)(X86_EFLAGS_PF | X86_EFLAGS_ZF));
	KTEST_EXPECT_EQ(t, flags & (X86_EFLAGS_VM | X86_EFLAGS_NT | X86_EFLAGS_IOPL), 0UL);
}
