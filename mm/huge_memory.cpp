/*
 * Transparent huge pages: the policy switches and their control files,
 * huge PMD entries with their lock and the shared huge zero folio, and the
 * anonymous huge faults.
 *
 * The switches live in transparent_hugepage_flags and the three per-size
 * masks; every fault reads them without a lock, and each change is one
 * atomic bit operation, so a reader may see a state between two bits of
 * one write. Huge PMDs change only under their PMD lock (the page-table
 * page's split lock). A huge PMD of an anonymous region always has a
 * spare page table deposited under it, so that a split never allocates.
 */
#include <korvu/huge_mm.h>
#include <korvu/cmdline.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/memcontrol.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmu_notifier.h>
#include <korvu/oom.h>
#include <korvu/pagemap.h>
#include <korvu/percpu-defs.h>
#include <korvu/printk.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/shmem_fs.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/sysfs.h>
#include <korvu/userfaultfd_k.h>
#include <korvu/vmstat.h>
#include <arch/cpufeature.h>

#include "internal.h"

extern "C" {

/* Global "always", defrag "madvise", collapse-thread defrag and the zero
 * folio on. */
unsigned long transparent_hugepage_flags = (1UL << TRANSPARENT_HUGEPAGE_FLAG) |
					   (1UL << TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG) |
					   (1UL << TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG) |
					   (1UL << TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
// Bit n of each mask stands for folios of order n, so with 4 KiB pages bit 4 is 64 KiB and bit 9
// is 2 MiB. The writers below keep an order in at most one of the three masks; an order in none of
// them has the policy "never".
unsigned long huge_anon_orders_always;
unsigned long huge_anon_orders_madvise;
unsigned long huge_anon_orders_inherit;
bool split_underused_thp = true;

/* The huge zero folio: one for every address space, made on demand. */
unsigned long huge_zero_pfn = ~0UL;
// Changes together with huge_zero_pfn under huge_zero_lock. It is valid only while
// huge_zero_refcount is above 0, so a reader needs a reference before using it.
struct folio *huge_zero_folio;

} // extern "C"

// 0x1c2 is bits 1, 6, 7 and 8. Renumbering one of these flags in the enum stops the build here
// instead of silently changing the default word.
static_assert(((1UL << TRANSPARENT_HUGEPAGE_FLAG) | (1UL << TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG) |
	       (1UL << TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG) |
	       (1UL << TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG)) == 0x1c2);

/* Serialises writers of the per-size masks; readers take no lock. */
static DEFINE_SPINLOCK(huge_anon_orders_lock);
// Set once thp_anon= has been parsed in full. It keeps hugepage_init from adding its default for
// the PMD order on top of what the command line chose.
static bool anon_orders_configured;

/* Count 0: no folio. One reference is the shrinker's, one per address
 * space holding it. */
static atomic_t huge_zero_refcount;
// Guards installing and removing the zero folio. Raising a count that is already above 0 goes
// without it, by compare-and-exchange in mm_get_huge_zero_folio.
static DEFINE_SPINLOCK(huge_zero_lock);

static struct shrinker *huge_zero_page_shrinker;
static struct shrinker *deferred_split_shrinker;

/* ---- per-size statistics ---- */

struct mthp_stat {
	// Indexed directly by order, hence the + 1. Row 0 stays unused because mod_mthp_stat turns
	// order 0 away.
	unsigned long stats[PMD_ORDER + 1][__MTHP_STAT_COUNT];
};
static DEFINE_PER_CPU(struct mthp_stat, mthp_stats);

extern "C" {

void mod_mthp_stat(int order, enum mthp_stat_item item, long delta)
{
	// Callers may pass the order of any folio: small ones and those above PMD size are dropped
	// here, which also keeps the index inside the array.
	if (order <= 0 || order > PMD_ORDER)
		return;
	// A negative delta wraps when cast, and adding the wrapped value subtracts. A single CPU's
	// slot can therefore hold a huge number when a folio was counted on one CPU and uncounted on
	// another; only the sum over all CPUs has a meaning.
	this_cpu_add(mthp_stats.stats[order][item], (unsigned long)delta);
}

void count_mthp_stat(int order, enum mthp_stat_item item) { mod_mthp_stat(order, item, 1); }

// Adds up the slots with the same wrapping arithmetic: 1 on one CPU and -1 on another give 0. The
// order is not checked, so it must lie between 0 and PMD_ORDER. Updates running meanwhile may or
// may not be included.
unsigned long sum_mthp_stat(int order, enum mthp_stat_item item)
{
	unsigned long sum = 0;
	unsigned int cpu;

	// Walks the possible CPUs rather than the online ones, so that what a CPU counted before going
	// offline is kept.
	for_each_possible_cpu (cpu)
		sum += per_cpu(mthp_stats, cpu).stats[order][item];
	return sum;
}

} // extern "C"

/* ---- eligibility ---- */

static bool vma_is_special_huge(const struct vm_area_struct *vma)
{
	return vma->vm_file && (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP));
}

static bool file_is_dax(const struct vm_area_struct *vma) { return false; }

/* Drops, from the highest order down, each order whose aligned folio does
 * not fit in the region's last stretch; the first that fits keeps itself
 * and the lower ones. */
static unsigned long thp_vma_fitting_orders(struct vm_area_struct *vma, unsigned long orders)
{
	while (orders) {
		int order = fls_long(orders) - 1;
		unsigned long size = PAGE_SIZE << order;

		// The size test comes first so that vm_end - size cannot fall below the region's start.
		// For orders 9 and 4 (0x210) in a 1 MiB region, order 9 needs 2 MiB and is dropped; order
		// 4 is then tried at vm_end - 64 KiB, and if it is suitable 0x10 is returned.
		if (vma->vm_end - vma->vm_start >= size && thp_vma_suitable_order(vma, vma->vm_end - size, order))
			break;
		orders &= ~(1UL << order);
	}
	return orders;
}

// Narrows orders to those the region may use, through a chain of tests that each may end in 0. The
// answer depends on who asks: a page fault (TVA_IN_PF), the smaps report (TVA_SMAPS), or, with
// neither flag, a caller that is held to the collapse rules. The region's flags are read from the
// vm_flags argument and not from vma->vm_flags.
extern "C" unsigned long __thp_vma_allowable_orders(struct vm_area_struct *vma, unsigned long vm_flags,
						    unsigned long tva_flags, unsigned long orders)
{
	bool smaps = tva_flags & TVA_SMAPS;
	bool in_pf = tva_flags & TVA_IN_PF;
	bool enforce_sysfs = tva_flags & TVA_ENFORCE_SYSFS;
	unsigned long supported;

	if (vma_is_anonymous(vma))
		supported = THP_ORDERS_ALL_ANON;
	else if (file_is_dax(vma) || vma_is_special_huge(vma))
		supported = THP_ORDERS_ALL_SPECIAL;
	else
		supported = THP_ORDERS_ALL_FILE_DEFAULT;
	orders &= supported;
	if (!orders)
		return 0;
	// A region may have no address space; this has to be settled before the next test reads
	// vm_mm->flags.
	if (!vma->vm_mm)
		return 0;
	if (thp_disabled_by_hw() || (vm_flags & VM_NOHUGEPAGE) || test_bit(MMF_DISABLE_THP, &vma->vm_mm->flags))
		return 0;
	if (file_is_dax(vma))
		return in_pf ? orders : 0;
	// VM_NO_KHUGEPAGED bars collapsing only. Faults and the smaps report go on to the later tests.
	if (!in_pf && !smaps && (vm_flags & VM_NO_KHUGEPAGED))
		return 0;
	// A fault skips this because it knows its address and checks the fit around it, as
	// do_huge_pmd_anonymous_page does with thp_vma_suitable_order. Other callers ask about the
	// region as a whole.
	if (!in_pf) {
		orders = thp_vma_fitting_orders(vma, orders);
		if (!orders)
			return 0;
	}
	// Shared memory has its own policy, which answers alone here. A fault on such a region does
	// not come this way and is judged by the file rules below.
	if (!in_pf && vma->vm_file && shmem_mapping(vma->vm_file->f_mapping))
		return shmem_allowable_huge_orders(file_inode(vma->vm_file), vma, vma->vm_pgoff, 0, !enforce_sysfs);
	if (!vma_is_anonymous(vma)) {
		// With enforcement on, a file region needs the global switch at "always", or at "madvise"
		// together with VM_HUGEPAGE on the region.
		if (enforce_sysfs && (!thp_global_enabled() || (!(vm_flags & VM_HUGEPAGE) && !thp_global_always())))
			return 0;
		// Huge file mappings are made by the region's own huge_fault handler, so without one the
		// answer is 0. A caller that is neither a fault nor smaps gets 0 for the remaining file
		// regions.
		if ((in_pf || smaps) && vma->vm_ops->huge_fault)
			return orders;
		return 0;
	}
	/* A stack still being built by program loading. */
	if ((vm_flags & (VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ)) == (VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ))
		return 0;
	// No anon_vma means that no anonymous page was faulted in yet, so there is nothing to
	// collapse. A fault may still go ahead, since it prepares the anon_vma itself.
	if (!vma->anon_vma)
		return (smaps || in_pf) ? orders : 0;
	return orders;
}

// Translates the defrag policy into how hard a huge allocation may try. The bits are tested in the
// order of defrag_words, and the first one set decides. vma may be null and then counts as not
// advised.
extern "C" gfp_t vma_thp_gfp_mask(struct vm_area_struct *vma)
{
	const bool vma_madvised = vma && (vma->vm_flags & VM_HUGEPAGE);
	const gfp_t light = GFP_TRANSHUGE_LIGHT;
	// One copy of the word, so that all four tests judge the same state. A copy taken while
	// defrag_store is between clearing and setting holds no defrag bit and gives the light mask,
	// which costs no more than a missed huge page.
	unsigned long f = transparent_hugepage_flags;

	// An advised region may retry direct reclaim; others get __GFP_NORETRY so that a fault gives
	// up early and falls back to small pages.
	if (test_bit(TRANSPARENT_HUGEPAGE_DEFRAG_DIRECT_FLAG, &f))
		return light | __GFP_DIRECT_RECLAIM | (vma_madvised ? 0 : __GFP_NORETRY);
	if (test_bit(TRANSPARENT_HUGEPAGE_DEFRAG_KSWAPD_FLAG, &f))
		return light | __GFP_KSWAPD_RECLAIM;
	if (test_bit(TRANSPARENT_HUGEPAGE_DEFRAG_KSWAPD_OR_MADV_FLAG, &f))
		return light | (vma_madvised ? __GFP_DIRECT_RECLAIM : __GFP_KSWAPD_RECLAIM);
	if (test_bit(TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG, &f))
		return light | (vma_madvised ? __GFP_DIRECT_RECLAIM : 0);
	return light;
}

/* ---- PMD-aligned placement ---- */

extern "C" unsigned long thp_get_unmapped_area_vmflags(struct file *filp, unsigned long addr, unsigned long len,
						       unsigned long pgoff, unsigned long flags,
						       unsigned long vm_flags)
{
	// A file range can be mapped huge only where address and file offset agree modulo 2 MiB. To
	// get there, the code asks for 2 MiB more than needed and moves the start up inside that
	// larger gap. Whenever this cannot work, the plain search at the end runs with the unchanged
	// length.
	struct mm_struct *mm = current->mm;
	const unsigned long size = PMD_SIZE;
	unsigned long off = pgoff << PAGE_SHIFT;
	unsigned long off_end = off + len;
	unsigned long off_align = round_up(off, size);
	unsigned long len_pad, ret, off_sub;

	if (in_compat_syscall())
		goto fallback;
	// The range must contain one whole aligned 2 MiB piece of the file. With off 0x1000 and len
	// 0x200000, off_end is 0x201000 and off_align 0x200000, which leaves 0x1000: too little. The
	// first comparison keeps the subtraction in the second from wrapping.
	if (off_end <= off_align || off_end - off_align < size)
		goto fallback;
	len_pad = len + size;
	// Neither the padded length nor the file end computed from it may wrap.
	if (len_pad < len || off + len_pad < off)
		goto fallback;
	ret = mm_get_unmapped_area_vmflags(mm, filp, addr, len_pad, pgoff, flags, vm_flags);
	// A gap for the padded length may be missing where one for len alone exists, so an error here
	// is not final.
	if (IS_ERR_VALUE(ret))
		goto fallback;
	// The search honoured the caller's hint exactly; moving the start would break that.
	if (ret == addr)
		return addr;
	// The distance up to the next address congruent to off. With off 0x1000 and ret 0x7f0000003000
	// it is 0x1fe000, which gives 0x7f0000201000, again 0x1000 past a 2 MiB boundary. It is below
	// 2 MiB, so the mapping stays inside the padded gap.
	off_sub = (off - ret) & (size - 1);
	// When the gap is aligned already, a top-down layout takes its upper end: adding 2 MiB keeps
	// the alignment and leaves the padding below the mapping instead of as a hole above it.
	if (test_bit(MMF_TOPDOWN, &mm->flags) && !off_sub)
		ret += size;
	else
		ret += off_sub;
	if (ret)
		return ret;
fallback:
	return mm_get_unmapped_area_vmflags(mm, filp, addr, len, pgoff, flags, vm_flags);
}

extern "C" unsigned long thp_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
					       unsigned long pgoff, unsigned long flags)
{
	return thp_get_unmapped_area_vmflags(filp, addr, len, pgoff, flags, 0);
}

/* ---- command line ---- */

static int setup_transparent_hugepage(char *str)
{
	// Two bits encode three policies: the first bit is "always", the second "madvise", neither is
	// "never". Returning 1 tells the boot code that the option was consumed, 0 that it was not.
	if (str && !strcmp(str, "always")) {
		set_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
		clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
		return 1;
	}
	if (str && !strcmp(str, "madvise")) {
		clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
		set_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
		return 1;
	}
	if (str && !strcmp(str, "never")) {
		clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
		clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
		return 1;
	}
	pr_warn("huge_memory: transparent_hugepage= cannot parse, ignored\n");
	return 0;
}
__setup("transparent_hugepage=", setup_transparent_hugepage);

/* The order of a size, or -EINVAL when it is not an anonymous order. */
static int get_order_from_str(const char *size_str)
{
	char *endptr;
	unsigned long size = (unsigned long)memparse(size_str, &endptr);
	int order;

	// Zero has to be excluded by hand because it passes the power-of-two test. "64K" gives 65536
	// and order 4 with 4 KiB pages; "48K" has two bits set and is refused.
	if (size && !(size & (size - 1))) {
		order = (int)get_order(size);
		if ((1UL << order) & THP_ORDERS_ALL_ANON)
			return order;
	}
	pr_err("huge_memory: invalid size %s in thp_anon boot parameter\n", size_str);
	return -EINVAL;
}

// strsep writes terminators into the text it splits, so the parser works on this copy and the
// error message can still print the whole option. It exists only during boot.
static char str_dup[4096] __initdata;

static int setup_thp_anon(char *str)
{
	// Parses entries such as "16K-64K,128K:always;2M:inherit": sizes or ranges, a colon, a policy,
	// with semicolons between entries. The masks are changed in these local copies and stored only
	// after the last entry parsed, so one bad entry leaves the old policy whole. When a size is
	// named twice, the later entry wins.
	unsigned long always, inherit, madvise;
	char *token, *range, *policy, *subtoken, *p;
	int start, end, nr;

	if (!str || strlen(str) + 1 > sizeof(str_dup))
		goto err;
	strscpy(str_dup, str, sizeof(str_dup));
	always = huge_anon_orders_always;
	madvise = huge_anon_orders_madvise;
	inherit = huge_anon_orders_inherit;
	p = str_dup;
	while ((token = strsep(&p, ";")) != nullptr) {
		range = strsep(&token, ":");
		policy = token;
		// No colon in the entry. A trailing semicolon ends up here too, since it yields one more,
		// empty entry.
		if (!policy)
			goto err;
		while ((subtoken = strsep(&range, ",")) != nullptr) {
			char *start_size = strsep(&subtoken, "-");
			char *end_size = subtoken;
			unsigned long mask;

			start = get_order_from_str(start_size);
			end = end_size ? get_order_from_str(end_size) : start;
			// A bad size arrives as a negative order. It must be caught before the shifts below,
			// as must a range written from large to small.
			if (start < 0 || end < 0 || start > end)
				goto err;
			nr = end - start + 1;
			// For 16K-64K the orders are 2 to 4, so nr is 3 and the mask is 7 << 2 = 0x1c.
			mask = ((1UL << nr) - 1) << start;
			// Each policy sets the mask in one word and clears it in the other two, which keeps an
			// order under a single policy.
			if (!strcmp(policy, "always")) {
				always |= mask;
				inherit &= ~mask;
				madvise &= ~mask;
			} else if (!strcmp(policy, "madvise")) {
				madvise |= mask;
				inherit &= ~mask;
				always &= ~mask;
			} else if (!strcmp(policy, "inherit")) {
				inherit |= mask;
				madvise &= ~mask;
				always &= ~mask;
			} else if (!strcmp(policy, "never")) {
				inherit &= ~mask;
				madvise &= ~mask;
				always &= ~mask;
			} else {
				pr_err("huge_memory: invalid policy %s in thp_anon boot parameter\n", policy);
				goto err;
			}
		}
	}
	huge_anon_orders_always = always;
	huge_anon_orders_madvise = madvise;
	huge_anon_orders_inherit = inherit;
	anon_orders_configured = true;
	return 1;
err:
	pr_warn("huge_memory: thp_anon=%s: error parsing string, ignoring setting\n", str ? str : "");
	return 0;
}
__setup("thp_anon=", setup_thp_anon);

/* ---- the control files ---- */

static ssize_t enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	const char *output;

	// "always" is looked at first, in case both bits are set, and neither bit reads as "never".
	if (test_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags))
		output = "[always] madvise never";
	else if (test_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags))
		output = "always [madvise] never";
	else
		output = "always madvise [never]";
	return sysfs_emit(buf, "%s\n", output);
}

static ssize_t enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	int err;

	// The bit that must go is cleared before the new one is set, so a fault that reads between the
	// two steps sees "never" for a moment and not two policies at once.
	if (sysfs_streq(buf, "always")) {
		clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
		set_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
	} else if (sysfs_streq(buf, "madvise")) {
		clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
		set_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
	} else if (sysfs_streq(buf, "never")) {
		clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
		clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
	} else {
		return -EINVAL;
	}
	// The collapse thread has to follow the new policy. The bits are stored by now, so an error
	// from here does not mean that the old policy is back.
	err = start_stop_khugepaged();
	return err ? err : (ssize_t)count;
}
static struct kobj_attribute enabled_attr = __ATTR_RW(enabled);

// Shared by the show and store methods, in the order in which vma_thp_gfp_mask tests the bits.
// "never" has no row, as it is the absence of all four. The collapse thread's own defrag bit is
// not listed and so is left alone by a write.
static const struct {
	enum transparent_hugepage_flag bit;
	const char *word;
} defrag_words[] = {
	{TRANSPARENT_HUGEPAGE_DEFRAG_DIRECT_FLAG, "always"},
	{TRANSPARENT_HUGEPAGE_DEFRAG_KSWAPD_FLAG, "defer"},
	{TRANSPARENT_HUGEPAGE_DEFRAG_KSWAPD_OR_MADV_FLAG, "defer+madvise"},
	{TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG, "madvise"},
};

static ssize_t defrag_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	int chosen = -1, len = 0;

	// Stops at the first set bit, which is also the one the allocation mask obeys.
	for (int i = 0; i < (int)ARRAY_SIZE(defrag_words) && chosen < 0; i++)
		if (test_bit(defrag_words[i].bit, &transparent_hugepage_flags))
			chosen = i;
	// Each call appends at len. With the boot default the line reads "always defer defer+madvise
	// [madvise] never".
	for (int i = 0; i < (int)ARRAY_SIZE(defrag_words); i++)
		len += sysfs_emit_at(buf, len, i == chosen ? "[%s] " : "%s ", defrag_words[i].word);
	len += sysfs_emit_at(buf, len, chosen < 0 ? "[never]\n" : "never\n");
	return len;
}

static ssize_t defrag_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	int chosen = -1;

	// sysfs_streq ignores the newline that echo adds. The whole word is compared, so "defer" does
	// not match "defer+madvise".
	for (int i = 0; i < (int)ARRAY_SIZE(defrag_words); i++)
		if (sysfs_streq(buf, defrag_words[i].word))
			chosen = i;
	if (chosen < 0 && !sysfs_streq(buf, "never"))
		return -EINVAL;
	// The other bits are cleared first, for the same reason as in enabled_store. For "never"
	// chosen is -1, so all four go and none is set.
	for (int i = 0; i < (int)ARRAY_SIZE(defrag_words); i++)
		if (i != chosen)
			clear_bit(defrag_words[i].bit, &transparent_hugepage_flags);
	if (chosen >= 0)
		set_bit(defrag_words[chosen].bit, &transparent_hugepage_flags);
	return (ssize_t)count;
}
static struct kobj_attribute defrag_attr = __ATTR_RW(defrag);

/* A one-bit switch of the flag word, read and written as 0 or 1. */
ssize_t thp_flag_show(char *buf, enum transparent_hugepage_flag flag)
{
	return sysfs_emit(buf, "%d\n", !!test_bit(flag, &transparent_hugepage_flags));
}

ssize_t thp_flag_store(const char *buf, size_t count, enum transparent_hugepage_flag flag)
{
	unsigned long value;
	int ret = kstrtoul(buf, 10, &value);

	if (ret < 0)
		return ret;
	// Only 0 and 1 are accepted; "2" is an error and leaves the flag as it was.
	if (value > 1)
		return -EINVAL;
	if (value)
		set_bit(flag, &transparent_hugepage_flags);
	else
		clear_bit(flag, &transparent_hugepage_flags);
	return (ssize_t)count;
}

static ssize_t use_zero_page_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return thp_flag_show(buf, TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
}

static ssize_t use_zero_page_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	return thp_flag_store(buf, count, TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
}
static struct kobj_attribute use_zero_page_attr = __ATTR_RW(use_zero_page);

static ssize_t hpage_pmd_size_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%lu\n", HPAGE_PMD_SIZE);
}
static struct kobj_attribute hpage_pmd_size_attr = __ATTR_RO(hpage_pmd_size);

static ssize_t split_underused_thp_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", split_underused_thp);
}

static ssize_t split_underused_thp_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
					 size_t count)
{
	// kstrtobool writes the variable only when the text parses, so bad input keeps the old
	// setting.
	int err = kstrtobool(buf, &split_underused_thp);

	return err < 0 ? err : (ssize_t)count;
}
// The file's name differs from the variable's, so the attribute is spelled out instead of using
// __ATTR_RW.
static struct kobj_attribute split_underused_thp_attr =
	__ATTR(shrink_underused, 0644, split_underused_thp_show, split_underused_thp_store);
/* tmpfs's policies; the shared-memory layer reads and sets them. */
static struct kobj_attribute shmem_enabled_attr = __ATTR(shmem_enabled, 0644, shmem_enabled_show, shmem_enabled_store);
static struct kobj_attribute thpsize_shmem_enabled_attr =
	__ATTR(shmem_enabled, 0644, thpsize_shmem_enabled_show, thpsize_shmem_enabled_store);

static struct attribute *hugepage_attr[] = {
	&enabled_attr.attr,
	&defrag_attr.attr,
	&use_zero_page_attr.attr,
	&hpage_pmd_size_attr.attr,
	&shmem_enabled_attr.attr,
	&split_underused_thp_attr.attr,
	nullptr,
};
static const struct attribute_group hugepage_attr_group = {.attrs = hugepage_attr};

/* One directory per size. */
struct thpsize {
	// Embedded, so that a file's kobject leads back to the size through container_of. Its
	// reference count governs the life of the whole structure, which thpsize_release frees.
	struct kobject kobj;
	struct list_head node;
	// Set before the kobject is added, because the files find their mask bit and statistics row
	// through it.
	int order;
};
static LIST_HEAD(thpsize_list);

// Valid only for a kobject embedded in a struct thpsize; container_of cannot tell others apart.
extern "C" int thpsize_order(struct kobject *kobj) { return container_of(kobj, struct thpsize, kobj)->order; }

static ssize_t anon_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	int order = thpsize_order(kobj);
	const char *output;

	if (test_bit(order, &huge_anon_orders_always))
		output = "[always] inherit madvise never";
	else if (test_bit(order, &huge_anon_orders_inherit))
		output = "always [inherit] madvise never";
	else if (test_bit(order, &huge_anon_orders_madvise))
		output = "always inherit [madvise] never";
	else
		output = "always inherit madvise [never]";
	return sysfs_emit(buf, "%s\n", output);
}

static ssize_t anon_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	int order = thpsize_order(kobj);
	// masks and words run in parallel: index i must name the same policy in both.
	unsigned long *masks[] = {&huge_anon_orders_always, &huge_anon_orders_inherit, &huge_anon_orders_madvise};
	static const char *const words[] = {"always", "inherit", "madvise"};
	int chosen = -1, err;

	for (int i = 0; i < 3; i++)
		if (sysfs_streq(buf, words[i]))
			chosen = i;
	if (chosen < 0 && !sysfs_streq(buf, "never"))
		return -EINVAL;
	// Makes the clearing and setting one step for other writers; otherwise two writes to the same
	// size could leave its bit in two masks. Readers take no lock and may briefly see the order in
	// none, which means "never".
	spin_lock(&huge_anon_orders_lock);
	for (int i = 0; i < 3; i++)
		if (i != chosen)
			clear_bit(order, masks[i]);
	if (chosen >= 0)
		set_bit(order, masks[chosen]);
	spin_unlock(&huge_anon_orders_lock);
	err = start_stop_khugepaged();
	return err ? err : (ssize_t)count;
}
static struct kobj_attribute anon_enabled_attr = __ATTR(enabled, 0644, anon_enabled_show, anon_enabled_store);

static struct attribute *any_ctrl_attrs[] = {nullptr};
static const struct attribute_group any_ctrl_attr_grp = {.attrs = any_ctrl_attrs};
static struct attribute *anon_ctrl_attrs[] = {&anon_enabled_attr.attr, nullptr};
static const struct attribute_group anon_ctrl_attr_grp = {.attrs = anon_ctrl_attrs};

// Defines one read-only file per counter. The show method takes the order from the directory's
// kobject and adds up the CPUs at each read.
#define DEFINE_MTHP_STAT_ATTR(_name, _index)                                                                \
	static ssize_t _name##_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)        \
	{                                                                                                   \
		return sysfs_emit(buf, "%lu\n", sum_mthp_stat(thpsize_order(kobj), _index));             \
	}                                                                                                   \
	static struct kobj_attribute _name##_attr = __ATTR_RO(_name)

/* The statistics directory's kobject is the size's own, so the order is
 * found the same way from every file. */
DEFINE_MTHP_STAT_ATTR(anon_fault_alloc, MTHP_STAT_ANON_FAULT_ALLOC);
DEFINE_MTHP_STAT_ATTR(anon_fault_fallback, MTHP_STAT_ANON_FAULT_FALLBACK);
DEFINE_MTHP_STAT_ATTR(anon_fault_fallback_charge, MTHP_STAT_ANON_FAULT_FALLBACK_CHARGE);
DEFINE_MTHP_STAT_ATTR(swpout, MTHP_STAT_SWPOUT);
DEFINE_MTHP_STAT_ATTR(swpout_fallback, MTHP_STAT_SWPOUT_FALLBACK);
DEFINE_MTHP_STAT_ATTR(shmem_alloc, MTHP_STAT_SHMEM_ALLOC);
DEFINE_MTHP_STAT_ATTR(shmem_fallback, MTHP_STAT_SHMEM_FALLBACK);
DEFINE_MTHP_STAT_ATTR(shmem_fallback_charge, MTHP_STAT_SHMEM_FALLBACK_CHARGE);
DEFINE_MTHP_STAT_ATTR(split, MTHP_STAT_SPLIT);
DEFINE_MTHP_STAT_ATTR(split_failed, MTHP_STAT_SPLIT_FAILED);
DEFINE_MTHP_STAT_ATTR(split_deferred, MTHP_STAT_SPLIT_DEFERRED);
DEFINE_MTHP_STAT_ATTR(nr_anon, MTHP_STAT_NR_ANON);
DEFINE_MTHP_STAT_ATTR(nr_anon_partially_mapped, MTHP_STAT_NR_ANON_PARTIALLY_MAPPED);

// The statistics are split by the kind of memory a size can serve. All three groups carry the name
// "stats", and sysfs_add_group puts them into one directory.
static struct attribute *any_stats_attrs[] = {&swpout_attr.attr, &swpout_fallback_attr.attr, &split_attr.attr,
					      &split_failed_attr.attr, nullptr};
static const struct attribute_group any_stats_attr_grp = {.name = "stats", .attrs = any_stats_attrs};
static struct attribute *anon_stats_attrs[] = {&anon_fault_alloc_attr.attr,
					       &anon_fault_fallback_attr.attr,
					       &anon_fault_fallback_charge_attr.attr,
					       &split_deferred_attr.attr,
					       &nr_anon_attr.attr,
					       &nr_anon_partially_mapped_attr.attr,
					       nullptr};
static const struct attribute_group anon_stats_attr_grp = {.name = "stats", .attrs = anon_stats_attrs};
static struct attribute *file_stats_attrs[] = {&shmem_alloc_attr.attr, &shmem_fallback_attr.attr,
					       &shmem_fallback_charge_attr.attr, nullptr};
static const struct attribute_group file_stats_attr_grp = {.name = "stats", .attrs = file_stats_attrs};
static struct attribute *file_ctrl_attrs[] = {&thpsize_shmem_enabled_attr.attr, nullptr};
static const struct attribute_group file_ctrl_attr_grp = {.attrs = file_ctrl_attrs};

// Runs when the last reference is dropped, so an added size is given up with kobject_put and not
// with kfree.
static void thpsize_release(struct kobject *kobj) { kfree(container_of(kobj, struct thpsize, kobj)); }

static const struct kobj_type thpsize_ktype = {
	.release = &thpsize_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

/* A named group joins the directory of that name where one exists. */
static int sysfs_add_group(struct kobject *kobj, const struct attribute_group *grp)
{
	// The starting error sends an unnamed group straight to creation. For a named one the merge is
	// tried first: it fails for a size's first "stats" group, which then creates the directory,
	// and succeeds for the later ones.
	int ret = -ENOENT;

	if (grp->name)
		ret = sysfs_merge_group(kobj, grp);
	if (ret)
		ret = sysfs_create_group(kobj, grp);
	return ret;
}

static struct thpsize *thpsize_create(int order, struct kobject *parent)
{
	// In KiB, for the directory name: order 4 gives 64 and "hugepages-64kB", order 9 gives 2048.
	unsigned long size = (PAGE_SIZE << order) / SZ_1K;
	struct thpsize *thpsize = (struct thpsize *)kzalloc(sizeof(*thpsize), GFP_KERNEL);
	int ret;

	if (!thpsize)
		return (struct thpsize *)ERR_PTR(-ENOMEM);
	thpsize->order = order;
	ret = kobject_init_and_add(&thpsize->kobj, &thpsize_ktype, parent, "hugepages-%lukB", size);
	if (ret) {
		kfree(thpsize);
		return (struct thpsize *)ERR_PTR(ret);
	}
	ret = sysfs_add_group(&thpsize->kobj, &any_ctrl_attr_grp);
	if (!ret)
		ret = sysfs_add_group(&thpsize->kobj, &any_stats_attr_grp);
	// Each step runs only if the one before succeeded. A size gets the files of each kind of
	// memory that supports its order; one supported by neither has just the common statistics.
	if (!ret && ((1UL << order) & THP_ORDERS_ALL_ANON)) {
		ret = sysfs_add_group(&thpsize->kobj, &anon_ctrl_attr_grp);
		if (!ret)
			ret = sysfs_add_group(&thpsize->kobj, &anon_stats_attr_grp);
	}
	if (!ret && ((1UL << order) & THP_ORDERS_ALL_FILE_DEFAULT)) {
		ret = sysfs_add_group(&thpsize->kobj, &file_ctrl_attr_grp);
		if (!ret)
			ret = sysfs_add_group(&thpsize->kobj, &file_stats_attr_grp);
	}
	if (ret) {
		// The kobject is live by now, so dropping its reference removes the directory and frees
		// the structure through thpsize_release.
		kobject_put(&thpsize->kobj);
		return (struct thpsize *)ERR_PTR(ret);
	}
	return thpsize;
}

static void hugepage_exit_sysfs(struct kobject *hugepage_kobj)
{
	struct thpsize *thpsize, *tmp;

	// The safe form of the loop is needed because the put may free the entry that holds the link
	// to the next one.
	list_for_each_entry_safe(thpsize, tmp, &thpsize_list, node) {
		list_del(&thpsize->node);
		kobject_put(&thpsize->kobj);
	}
	sysfs_remove_group(hugepage_kobj, &khugepaged_attr_group);
	sysfs_remove_group(hugepage_kobj, &hugepage_attr_group);
	kobject_put(hugepage_kobj);
}

static int hugepage_init_sysfs(struct kobject **hugepage_kobj)
{
	int err;

	*hugepage_kobj = kobject_create_and_add("transparent_hugepage", mm_kobj);
	if (unlikely(!*hugepage_kobj)) {
		pr_err("huge_memory: failed to create transparent hugepage kobject\n");
		return -ENOMEM;
	}
	err = sysfs_create_group(*hugepage_kobj, &hugepage_attr_group);
	if (err) {
		pr_err("huge_memory: failed to register transparent hugepage group\n");
		goto delete_obj;
	}
	err = sysfs_create_group(*hugepage_kobj, &khugepaged_attr_group);
	if (err) {
		pr_err("huge_memory: failed to register transparent hugepage group\n");
		goto remove_hp_group;
	}
	for (int order = PMD_ORDER; order >= 1; order--) {
		struct thpsize *thpsize = thpsize_create(order, *hugepage_kobj);

		if (IS_ERR(thpsize)) {
			pr_err("huge_memory: failed to create thpsize for order %d\n", order);
			err = (int)PTR_ERR(thpsize);
			sysfs_remove_group(*hugepage_kobj, &khugepaged_attr_group);
			goto remove_all;
		}
		// Only a complete size is listed, so the cleanup loop in hugepage_exit_sysfs does not meet
		// a failed one, which thpsize_create has already released.
		list_add(&thpsize->node, &thpsize_list);
	}
	return 0;

remove_all:
	hugepage_exit_sysfs(*hugepage_kobj);
	return err;
remove_hp_group:
	sysfs_remove_group(*hugepage_kobj, &hugepage_attr_group);
delete_obj:
	kobject_put(*hugepage_kobj);
	return err;
}

static int __init hugepage_init(void)
{
	struct kobject *hugepage_kobj;
	int err;

	// Without 2 MiB pages in the CPU the whole word is replaced, so no policy bit stays on beside
	// the unsupported mark, and no control file is created.
	if (!boot_cpu_has(X86_FEATURE_PSE)) {
		transparent_hugepage_flags = 1UL << TRANSPARENT_HUGEPAGE_UNSUPPORTED;
		return -EINVAL;
	}
	// By default only the PMD size is enabled, as "inherit". Any valid thp_anon= replaces this
	// default altogether: after thp_anon=64K:always the PMD order is in no mask and thus "never".
	if (!anon_orders_configured)
		huge_anon_orders_inherit = 1UL << PMD_ORDER;
	err = hugepage_init_sysfs(&hugepage_kobj);
	if (err)
		return err;
	err = khugepaged_init();
	if (err)
		goto err_sysfs;

	// Both shrinkers are allocated before either is registered, so that a failure here has only
	// plain allocations to undo.
	huge_zero_page_shrinker = shrinker_alloc(0, "thp-zero");
	if (!huge_zero_page_shrinker)
		goto err_shrinker;
	deferred_split_shrinker =
		shrinker_alloc(SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE | SHRINKER_NONSLAB, "thp-deferred_split");
	if (!deferred_split_shrinker) {
		shrinker_free(huge_zero_page_shrinker);
		goto err_shrinker;
	}
	// The callbacks are filled in before registration, since reclaim may call them from that
	// moment on.
	huge_zero_page_shrinker->count_objects = shrink_huge_zero_page_count;
	huge_zero_page_shrinker->scan_objects = shrink_huge_zero_page_scan;
	shrinker_register(huge_zero_page_shrinker);
	deferred_split_shrinker->count_objects = deferred_split_count;
	deferred_split_shrinker->scan_objects = deferred_split_scan;
	shrinker_register(deferred_split_shrinker);

	/* Small machines keep their memory for small pages; the files may
	 * still turn huge pages on. */
	if (totalram_pages() < (512 << (20 - PAGE_SHIFT))) {
		// With 4 KiB pages the limit is 512 << 8 = 131072 pages, or 512 MiB. All switches go off,
		// those for defrag and the zero folio included, and the collapse thread is not started.
		// The control files and shrinkers stay in place for a later change.
		transparent_hugepage_flags = 0;
		return 0;
	}
	err = start_stop_khugepaged();
	if (err) {
		shrinker_free(huge_zero_page_shrinker);
		shrinker_free(deferred_split_shrinker);
		khugepaged_destroy();
		hugepage_exit_sysfs(hugepage_kobj);
	}
	return err;

err_shrinker:
	khugepaged_destroy();
err_sysfs:
	hugepage_exit_sysfs(hugepage_kobj);
	// The shrinker failures arrive with err still 0 from khugepaged_init, so they are reported as
	// -ENOMEM.
	return err ? err : -ENOMEM;
}
subsys_initcall(hugepage_init);

/* ---- huge entries ---- */

extern "C" {

// Returns with the PMD lock held when the entry is huge, a swap-type entry or a device map, and
// the caller must then unlock it. Otherwise it returns null with the lock released, and the caller
// has to treat the entry as a table or as empty.
spinlock_t *__pmd_trans_huge_lock(pmd_t *pmd, struct vm_area_struct *vma)
{
	spinlock_t *ptl = pmd_lock(vma->vm_mm, pmd);

	// Tested only under the lock: before that, a split or an unmap could still change the entry.
	if (likely(is_swap_pmd(*pmd) || pmd_trans_huge(*pmd) || pmd_devmap(*pmd)))
		return ptl;
	spin_unlock(ptl);
	return nullptr;
}

/* Huge PUDs map device memory only; they change under page_table_lock. */
spinlock_t *__pud_trans_huge_lock(pud_t *pud, struct vm_area_struct *vma)
{
	spinlock_t *ptl = &vma->vm_mm->page_table_lock;

	spin_lock(ptl);
	if (likely(pud_trans_huge(*pud) || pud_devmap(*pud)))
		return ptl;
	spin_unlock(ptl);
	return nullptr;
}

struct folio *pfn_swap_entry_folio(swp_entry_t entry)
{
	struct folio *folio = page_folio(pfn_to_page(swp_offset_pfn(entry)));

	/* A migration entry's folio stays locked until the entry goes. */
	BUG_ON(is_migration_entry(entry) && !folio_test_locked(folio));
	return folio;
}

pmd_t maybe_pmd_mkwrite(pmd_t pmd, struct vm_area_struct *vma)
{
	// In a region without VM_WRITE the entry comes back unchanged, so fault code can call this
	// without checking the region first.
	if (likely(vma->vm_flags & VM_WRITE))
		pmd = pmd_mkwrite(pmd, vma);
	return pmd;
}

// The caller holds the PMD lock, because the new entry is built from the current one and a change
// in between would be lost. Dirty is added for writes only.
void touch_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd, bool write)
{
	pmd_t entry = pmd_mkyoung(*pmd);

	if (write)
		entry = pmd_mkdirty(entry);
	pmdp_set_access_flags(vma, addr & HPAGE_PMD_MASK, pmd, entry, write);
}

void huge_pmd_set_accessed(struct vm_fault *vmf)
{
	bool write = vmf->flags & FAULT_FLAG_WRITE;

	vmf->ptl = pmd_lock(vmf->vma->vm_mm, vmf->pmd);
	// orig_pmd was read without the lock. If the entry has changed since, nothing is done, and the
	// access simply faults again if it still has to.
	if (likely(pmd_same(*vmf->pmd, vmf->orig_pmd)))
		touch_pmd(vmf->vma, vmf->address, vmf->pmd, write);
	spin_unlock(vmf->ptl);
}

// Tells whether an entry may be made writable without taking a write fault. Every reason to want
// that fault is a reason to answer false; the caller must have checked VM_WRITE.
bool can_change_pmd_writable(struct vm_area_struct *vma, unsigned long addr, pmd_t pmd)
{
	struct page *page;

	if (WARN_ON_ONCE(!(vma->vm_flags & VM_WRITE)))
		return false;
	if (pmd_protnone(pmd))
		return false;
	/* A region tracking soft-dirty pages must see the write fault. */
	if (!(vma->vm_flags & VM_SOFTDIRTY) && !(pmd_val(pmd) & _PAGE_SOFT_DIRTY))
		return false;
	// A write-protected userfaultfd range must report the write to its handler.
	if ((vma->vm_flags & VM_UFFD_WP) && (pmd_val(pmd) & _PAGE_UFFD_WP))
		return false;
	// For a shared mapping a clean entry has to fault, so that the first write is noticed; a dirty
	// one has been through that.
	if (vma->vm_flags & VM_SHARED)
		return pmd_dirty(pmd);
	// A private page may be written in place only if it is anonymous and belongs to this address
	// space alone. Otherwise the write has to reach do_huge_pmd_wp_page, or it would show in the
	// other processes sharing the folio.
	page = vm_normal_page_pmd(vma, addr, pmd);
	return page && folio_test_anon(page_folio(page)) && PageAnonExclusive(page);
}

// Returns the shared zero folio, or null if none could be allocated. An address space takes a
// single reference, recorded by MMF_HUGE_ZERO_PAGE, however many entries map the folio. Callers
// must not put the result themselves; mm_put_huge_zero_folio gives the reference back.
struct folio *mm_get_huge_zero_folio(struct mm_struct *mm)
{
	struct folio *zero;
	int count;

	if (test_bit(MMF_HUGE_ZERO_PAGE, &mm->flags))
		return READ_ONCE(huge_zero_folio);
	count = atomic_read(&huge_zero_refcount);
	// Raises the count only from a value above 0. A failed exchange loads the current value into
	// count, so the loop either retries with it or, at 0, leaves to make a new folio.
	while (count) {
		if (atomic_try_cmpxchg(&huge_zero_refcount, &count, count + 1))
			goto got;
	}
	// Allocated outside the lock, as it may sleep. __GFP_MOVABLE is taken out because a folio
	// without a reverse map cannot be migrated: its entries could not be found.
	zero = folio_alloc((GFP_TRANSHUGE | __GFP_ZERO) & ~__GFP_MOVABLE, HPAGE_PMD_ORDER);
	if (!zero) {
		count_vm_event(THP_ZERO_PAGE_ALLOC_FAILED);
		return nullptr;
	}
	/* Never reverse-mapped: nothing may queue it for a split. */
	clear_bit(PG_large_rmappable, &zero->_flags_1);
	spin_lock(&huge_zero_lock);
	// Someone else installed a folio meanwhile: use theirs and free ours. A plain increment is
	// enough, since the count drops to 0 only under this lock and together with the pointer.
	if (huge_zero_folio) {
		atomic_inc(&huge_zero_refcount);
		spin_unlock(&huge_zero_lock);
		folio_put(zero);
	} else {
		WRITE_ONCE(huge_zero_pfn, folio_pfn(zero));
		WRITE_ONCE(huge_zero_folio, zero);
		// One reference for the shrinker and one for this address space. The count is set last,
		// because the loop above takes a reference without the lock as soon as it is nonzero, and
		// then reads the pointer.
		atomic_set(&huge_zero_refcount, 2);
		spin_unlock(&huge_zero_lock);
		count_vm_event(THP_ZERO_PAGE_ALLOC);
	}
got:
	// Two threads of one address space may both get here. The one that finds the bit set returns
	// its extra reference: from 1 the count goes to 3 and back to 2. It cannot reach 0 while the
	// shrinker's reference stands.
	if (test_and_set_bit(MMF_HUGE_ZERO_PAGE, &mm->flags))
		BUG_ON(atomic_dec_and_test(&huge_zero_refcount));
	return READ_ONCE(huge_zero_folio);
}

void mm_put_huge_zero_folio(struct mm_struct *mm)
{
	// The bit is left set, so this may run only once, when the address space has no further use
	// for the folio.
	if (test_bit(MMF_HUGE_ZERO_PAGE, &mm->flags))
		BUG_ON(atomic_dec_and_test(&huge_zero_refcount));
}

unsigned long shrink_huge_zero_page_count(struct shrinker *shrink, struct shrink_control *sc)
{
	// At 1 only the shrinker's own reference is left, so all 512 small pages' worth could be
	// freed.
	return atomic_read(&huge_zero_refcount) == 1 ? HPAGE_PMD_NR : 0;
}

unsigned long shrink_huge_zero_page_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct folio *zero;
	int one = 1;

	spin_lock(&huge_zero_lock);
	// Goes from 1 to 0 in one step, and fails if an address space took a reference after the count
	// was reported. Once it is 0 the lockless path can take none, and a task that wants a folio
	// waits at the lock until the pointer is cleared.
	if (!atomic_try_cmpxchg(&huge_zero_refcount, &one, 0)) {
		spin_unlock(&huge_zero_lock);
		return 0;
	}
	zero = huge_zero_folio;
	WRITE_ONCE(huge_zero_folio, nullptr);
	WRITE_ONCE(huge_zero_pfn, ~0UL);
	spin_unlock(&huge_zero_lock);
	folio_put(zero);
	return HPAGE_PMD_NR;
}

} // extern "C"

/* ---- anonymous huge faults ---- */

static void count_fault_fallback(int order, bool charge)
{
	count_vm_event(THP_FAULT_FALLBACK);
	count_mthp_stat(order, MTHP_STAT_ANON_FAULT_FALLBACK);
	// A failed charge is a kind of fallback and is counted in both statistics.
	if (charge) {
		count_vm_event(THP_FAULT_FALLBACK_CHARGE);
		count_mthp_stat(order, MTHP_STAT_ANON_FAULT_FALLBACK_CHARGE);
	}
}

/* The zero folio's entry: read-only, never counted as anonymous memory. */
static void set_huge_zero_folio(pgtable_t pgtable, struct mm_struct *mm, struct vm_area_struct *vma,
				unsigned long haddr, pmd_t *pmd, struct folio *zero)
{
	pmd_t entry = pmd_mkhuge(pfn_pmd(folio_pfn(zero), vma->vm_page_prot));

	// The caller holds the PMD lock, found the entry empty and hands over the table. The entry is
	// not made writable, so a write ends up in do_huge_pmd_wp_page, which splits it.
	pgtable_trans_huge_deposit(mm, pmd, pgtable);
	set_pmd_at(mm, haddr, pmd, entry);
	mm_inc_nr_ptes(mm);
}

// Maps a fresh huge folio at the fault address. It takes over the caller's reference: each way out
// either leaves the folio mapped or puts it, and the same holds for the page table allocated here.
static vm_fault_t __do_huge_pmd_anonymous_page(struct vm_fault *vmf, struct folio *folio, gfp_t gfp)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long haddr = vmf->address & HPAGE_PMD_MASK;
	pgtable_t pgtable;
	vm_fault_t ret = 0;
	pmd_t entry;

	if (mem_cgroup_charge(folio, mm, gfp)) {
		folio_put(folio);
		count_fault_fallback(HPAGE_PMD_ORDER, true);
		return VM_FAULT_FALLBACK;
	}
	// The table to deposit is allocated before the PMD lock is taken, since the allocation may
	// sleep.
	pgtable = pte_alloc_one(mm);
	if (unlikely(!pgtable)) {
		folio_put(folio);
		return VM_FAULT_OOM;
	}
	/* Zeroed already where every allocation is cleared: clearing 2 MiB
	 * again would double the fault's cost. */
	if (!want_init_on_alloc(gfp))
		folio_zero_user(folio, vmf->address);
	/* The zeroes are visible before the entry that maps them. */
	__folio_mark_uptodate(folio);

	vmf->ptl = pmd_lock(mm, vmf->pmd);
	// Another thread filled the entry first. ret is still 0, so the fault counts as handled and
	// the task retries the access.
	if (unlikely(!pmd_none(*vmf->pmd)))
		goto unlock_release;
	ret = check_stable_address_space(mm);
	if (ret)
		goto unlock_release;
	if (userfaultfd_missing(vma)) {
		// handle_userfault may sleep until user space supplies the page, so the lock, the folio
		// and the table are all given up before the call.
		spin_unlock(vmf->ptl);
		folio_put(folio);
		pte_free(mm, pgtable);
		return handle_userfault(vmf, VM_UFFD_MISSING);
	}
	entry = pmd_mkhuge(pfn_pmd(folio_pfn(folio), vma->vm_page_prot));
	// Made dirty and, where the region allows it, writable at once, even for a read fault, so that
	// the first write does not fault again.
	entry = maybe_pmd_mkwrite(pmd_mkdirty(entry), vma);
	// Reverse map, LRU and deposit come before set_pmd_at, so that the entry becomes visible with
	// everything behind it in place. RMAP_EXCLUSIVE is right for a folio nobody else has seen, and
	// lets later writes reuse it.
	folio_add_new_anon_rmap(folio, vma, haddr, RMAP_EXCLUSIVE);
	folio_add_lru_vma(folio, vma);
	pgtable_trans_huge_deposit(mm, vmf->pmd, pgtable);
	set_pmd_at(mm, haddr, vmf->pmd, entry);
	add_mm_counter(mm, MM_ANONPAGES, HPAGE_PMD_NR);
	mm_inc_nr_ptes(mm);
	deferred_split_folio(folio, false);
	spin_unlock(vmf->ptl);
	count_vm_event(THP_FAULT_ALLOC);
	count_mthp_stat(HPAGE_PMD_ORDER, MTHP_STAT_ANON_FAULT_ALLOC);
	return 0;

unlock_release:
	spin_unlock(vmf->ptl);
	pte_free(mm, pgtable);
	folio_put(folio);
	return ret;
}

extern "C" vm_fault_t do_huge_pmd_anonymous_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long haddr = vmf->address & HPAGE_PMD_MASK;
	struct folio *folio;
	vm_fault_t ret;
	gfp_t gfp;

	// The whole aligned 2 MiB must lie in the region. In one that starts at 0x201000, a fault at
	// 0x250000 gives haddr 0x200000, which is before the start, so small pages are used.
	if (!thp_vma_suitable_order(vma, haddr, PMD_ORDER))
		return VM_FAULT_FALLBACK;
	// The reverse map needs the region's anon_vma. A nonzero result is already a fault code and is
	// passed on.
	ret = __vmf_anon_prepare(vmf);
	if (ret)
		return ret;
	// Done before any allocation, so that the collapse thread learns of the region even if this
	// fault falls back to small pages.
	khugepaged_enter_vma(vma, vma->vm_flags);

	if (!(vmf->flags & FAULT_FLAG_WRITE) &&
	    test_bit(TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG, &transparent_hugepage_flags)) {
		pgtable_t pgtable = pte_alloc_one(mm);
		struct folio *zero;

		if (unlikely(!pgtable))
			return VM_FAULT_OOM;
		// The reference belongs to the address space and not to this entry, so the exits below
		// need not give it back.
		zero = mm_get_huge_zero_folio(mm);
		if (unlikely(!zero)) {
			pte_free(mm, pgtable);
			count_vm_event(THP_FAULT_FALLBACK);
			return VM_FAULT_FALLBACK;
		}
		vmf->ptl = pmd_lock(mm, vmf->pmd);
		ret = 0;
		// From here the table either ends up deposited by set_huge_zero_folio or is freed, and the
		// lock is released on every branch, before handle_userfault in particular.
		if (pmd_none(*vmf->pmd)) {
			ret = check_stable_address_space(mm);
			if (ret) {
				spin_unlock(vmf->ptl);
				pte_free(mm, pgtable);
			} else if (userfaultfd_missing(vma)) {
				spin_unlock(vmf->ptl);
				pte_free(mm, pgtable);
				ret = handle_userfault(vmf, VM_UFFD_MISSING);
			} else {
				set_huge_zero_folio(pgtable, mm, vma, haddr, vmf->pmd, zero);
				spin_unlock(vmf->ptl);
			}
		} else {
			spin_unlock(vmf->ptl);
			pte_free(mm, pgtable);
		}
		return ret;
	}
	gfp = vma_thp_gfp_mask(vma);
	folio = vma_alloc_folio(gfp, HPAGE_PMD_ORDER, vma, haddr);
	if (unlikely(!folio)) {
		count_fault_fallback(HPAGE_PMD_ORDER, false);
		return VM_FAULT_FALLBACK;
	}
	return __do_huge_pmd_anonymous_page(vmf, folio, gfp);
}

extern "C" vm_fault_t do_huge_pmd_wp_page(struct vm_fault *vmf)
{
	// An unshare fault wants a page of its own but no write access.
	const bool unshare = vmf->flags & FAULT_FLAG_UNSHARE;
	struct vm_area_struct *vma = vmf->vma;
	unsigned long haddr = vmf->address & HPAGE_PMD_MASK;
	pmd_t orig_pmd = vmf->orig_pmd;
	struct folio *folio;
	struct page *page;
	pmd_t entry;

	// Only looks up the lock. The zero folio is never reused, so that case goes to the split
	// without locking.
	vmf->ptl = pmd_lockptr(vma->vm_mm, vmf->pmd);
	if (is_huge_zero_pmd(orig_pmd))
		goto fallback;
	spin_lock(vmf->ptl);
	if (unlikely(!pmd_same(*vmf->pmd, orig_pmd))) {
		spin_unlock(vmf->ptl);
		return 0;
	}
	page = pmd_page(orig_pmd);
	folio = page_folio(page);
	if (PageAnonExclusive(page))
		goto reuse;
	// folio_lock may sleep, which is forbidden under the spinlock. So the spinlock is dropped,
	// with a reference keeping the folio alive, and the entry is compared again afterwards because
	// it may have changed meanwhile.
	if (!folio_trylock(folio)) {
		folio_get(folio);
		spin_unlock(vmf->ptl);
		folio_lock(folio);
		spin_lock(vmf->ptl);
		if (unlikely(!pmd_same(*vmf->pmd, orig_pmd))) {
			spin_unlock(vmf->ptl);
			folio_unlock(folio);
			folio_put(folio);
			return 0;
		}
		// Must go before the count test below, which would otherwise take this reference for
		// another user's.
		folio_put(folio);
	}
	// Another thread may have made the page exclusive while this one waited for the folio lock.
	if (PageAnonExclusive(page)) {
		folio_unlock(folio);
		goto reuse;
	}
	// The mapping holds one reference and the swap cache one per page, so a folio in the swap
	// cache may have 1 + 512 = 513. Any more means another user, and the folio cannot be taken
	// over.
	if (folio_ref_count(folio) > 1 + (folio_test_swapcache(folio) ? (int)folio_nr_pages(folio) : 0))
		goto unlock_fallback;
	if (folio_test_swapcache(folio))
		folio_free_swap(folio);
	// Tested again, since the folio may still be in the swap cache. With one reference left this
	// mapping is the only user, so the folio is moved to this region and marked exclusive; later
	// write faults then take the short path above.
	if (folio_ref_count(folio) == 1) {
		folio_move_anon_rmap(folio, vma);
		SetPageAnonExclusive(page);
		folio_unlock(folio);
reuse:
		// Reached with the PMD lock held and the folio lock released. For an unshare fault
		// exclusive ownership is enough, and the entry stays read-only.
		if (unlikely(unshare)) {
			spin_unlock(vmf->ptl);
			return 0;
		}
		entry = pmd_mkyoung(orig_pmd);
		entry = maybe_pmd_mkwrite(pmd_mkdirty(entry), vma);
		pmdp_set_access_flags(vma, haddr, vmf->pmd, entry, 1);
		spin_unlock(vmf->ptl);
		return 0;
	}
unlock_fallback:
	folio_unlock(folio);
	spin_unlock(vmf->ptl);
fallback:
	// Called without the PMD lock. After the split VM_FAULT_FALLBACK lets the caller handle the
	// write on a small page, so 4 KiB are copied instead of 2 MiB.
	__split_huge_pmd(vma, vmf->pmd, vmf->address, false, nullptr);
	return VM_FAULT_FALLBACK;
}

/*
 * A protection-none huge entry: no huge folio is ever moved between
 * nodes, so the entry simply gets the region's protection back and the
 * access is reported on the folio's own node.
 */
extern "C" vm_fault_t do_huge_pmd_numa_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	unsigned long haddr = vmf->address & HPAGE_PMD_MASK;
	pmd_t pmd;
	bool writable;

	vmf->ptl = pmd_lock(vma->vm_mm, vmf->pmd);
	if (unlikely(!pmd_same(vmf->orig_pmd, *vmf->pmd))) {
		spin_unlock(vmf->ptl);
		return 0;
	}
	// With the region's protection restored the entry no longer counts as protection-none, which
	// can_change_pmd_writable would refuse.
	pmd = pmd_modify(vmf->orig_pmd, vma->vm_page_prot);
	writable = pmd_write(pmd);
	// A private writable region's page protection leaves out write access for the sake of
	// copy-on-write. Asking here whether the page is exclusive avoids a second fault right after
	// this one.
	if (!writable && (vma->vm_flags & VM_WRITE) && !(vma->vm_flags & VM_SHARED) &&
	    can_change_pmd_writable(vma, vmf->address, pmd))
		writable = true;
	pmd = pmd_mkyoung(pmd_modify(pmdp_get(vmf->pmd), vma->vm_page_prot));
	if (writable)
		pmd = pmd_mkwrite(pmd, vma);
	set_pmd_at(vma->vm_mm, haddr, vmf->pmd, pmd);
	spin_unlock(vmf->ptl);
	return 0;
}
