// Names of the memory-management flag words, and page dumps for reports
// about a page in an impossible state.
//
// Until VMA-flag names: the VMA-flag table is empty (its bits print as a
// hex remainder). The allocation-flag names follow gfp_types.h, composite
// names first so that they win over their parts. Until the full page dump
// (folio and mapping details): the record's fields are shown.
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/gfp_types.h>
#include <korvu/mm.h>
#include <korvu/mmdebug.h>
#include <korvu/page-flags.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#define FLAG_NAME(f) {(unsigned long)(f), #f}

extern "C" {

const struct trace_print_flags pageflag_names[] = {
	{1UL << PG_locked, "locked"},
	{1UL << PG_writeback, "writeback"},
	{1UL << PG_referenced, "referenced"},
	{1UL << PG_uptodate, "uptodate"},
	{1UL << PG_dirty, "dirty"},
	{1UL << PG_lru, "lru"},
	{1UL << PG_head, "head"},
	{1UL << PG_waiters, "waiters"},
	{1UL << PG_active, "active"},
	{1UL << PG_workingset, "workingset"},
	{1UL << PG_owner_priv_1, "owner_priv_1"},
	{1UL << PG_owner_2, "owner_2"},
	{1UL << PG_arch_1, "arch_1"},
	{1UL << PG_reserved, "reserved"},
	{1UL << PG_private, "private"},
	{1UL << PG_private_2, "private_2"},
	{1UL << PG_reclaim, "reclaim"},
	{1UL << PG_swapbacked, "swapbacked"},
	{1UL << PG_unevictable, "unevictable"},
	{1UL << PG_mlocked, "mlocked"},
	{1UL << PG_hwpoison, "hwpoison"},
	{1UL << PG_young, "young"},
	{1UL << PG_idle, "idle"},
	{1UL << PG_arch_2, "arch_2"},
	{0, nullptr},
};

const struct trace_print_flags vmaflag_names[] = {
	{0, nullptr},
};

const struct trace_print_flags gfpflag_names[] = {
	FLAG_NAME(GFP_HIGHUSER_MOVABLE),
	FLAG_NAME(GFP_HIGHUSER),
	FLAG_NAME(GFP_USER),
	FLAG_NAME(GFP_KERNEL_ACCOUNT),
	FLAG_NAME(GFP_KERNEL),
	FLAG_NAME(GFP_NOFS),
	FLAG_NAME(GFP_ATOMIC),
	FLAG_NAME(GFP_NOIO),
	FLAG_NAME(GFP_NOWAIT),
	FLAG_NAME(GFP_DMA),
	FLAG_NAME(__GFP_HIGHMEM),
	FLAG_NAME(GFP_DMA32),
	FLAG_NAME(__GFP_HIGH),
	FLAG_NAME(__GFP_IO),
	FLAG_NAME(__GFP_FS),
	FLAG_NAME(__GFP_NOWARN),
	FLAG_NAME(__GFP_RETRY_MAYFAIL),
	FLAG_NAME(__GFP_NOFAIL),
	FLAG_NAME(__GFP_NORETRY),
	FLAG_NAME(__GFP_COMP),
	FLAG_NAME(__GFP_ZERO),
	FLAG_NAME(__GFP_NOMEMALLOC),
	FLAG_NAME(__GFP_MEMALLOC),
	FLAG_NAME(__GFP_HARDWALL),
	FLAG_NAME(__GFP_THISNODE),
	FLAG_NAME(__GFP_RECLAIMABLE),
	FLAG_NAME(__GFP_MOVABLE),
	FLAG_NAME(__GFP_ACCOUNT),
	FLAG_NAME(__GFP_WRITE),
	FLAG_NAME(__GFP_RECLAIM),
	FLAG_NAME(__GFP_DIRECT_RECLAIM),
	FLAG_NAME(__GFP_KSWAPD_RECLAIM),
	FLAG_NAME(__GFP_ZEROTAGS),
	FLAG_NAME(__GFP_NO_OBJ_EXT),
	{0, nullptr},
};

void dump_page(const struct page *page, const char *reason)
{
	pr_warn("page: refcount:%d mapcount:%d mapping:%px index:%#lx pfn:%#lx\n", page_ref_count(page),
		page->_mapcount, (void *)page->mapping, page->index, page_to_pfn(page));
	pr_warn("flags: %pGp page_type: %#x private: %#lx memcg_data: %#lx\n", &page->flags, page->page_type,
		page->private_, page->memcg_data);
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
}

/* What a page's file mapping is, for page dumps. The mapping may be
 * garbage: every read is one that survives a bad pointer. */
void dump_mapping(const struct address_space *mapping)
{
	const struct address_space_operations *a_ops;
	struct hlist_node *first_alias;
	struct dentry *alias;
	struct dentry dentry;
	struct inode *host;
	unsigned long ino;
	char fname[64] = {};

	if (copy_from_kernel_nofault(&host, &mapping->host, sizeof(host)) ||
	    copy_from_kernel_nofault(&a_ops, &mapping->a_ops, sizeof(a_ops))) {
		pr_warn("invalid mapping:%px\n", mapping);
		return;
	}
	if (!host) {
		pr_warn("aops:%ps\n", a_ops);
		return;
	}
	if (copy_from_kernel_nofault(&first_alias, &host->i_dentry.first, sizeof(first_alias)) ||
	    copy_from_kernel_nofault(&ino, &host->i_ino, sizeof(ino))) {
		pr_warn("aops:%ps invalid inode:%px\n", a_ops, host);
		return;
	}
	if (!first_alias) {
		pr_warn("aops:%ps ino:%lx\n", a_ops, ino);
		return;
	}
	alias = container_of(first_alias, struct dentry, d_u.d_alias);
	if (copy_from_kernel_nofault(&dentry, alias, sizeof(dentry)) || !dentry.d_parent || !dentry.d_name.name) {
		pr_warn("aops:%ps ino:%lx invalid dentry:%px\n", a_ops, ino, alias);
		return;
	}
	/* Byte by byte: the name may end just before an unmapped page. */
	for (size_t i = 0; i < sizeof(fname) - 1; i++) {
		if (copy_from_kernel_nofault(&fname[i], dentry.d_name.name + i, 1)) {
			strscpy(fname, "<invalid>", sizeof(fname));
			break;
		}
		if (!fname[i])
			break;
	}
	pr_warn("aops:%ps ino:%lx dentry name(?):\"%s\"\n", a_ops, ino, fname);
}

} // extern "C"
