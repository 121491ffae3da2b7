// Page dumps for reports about a page in an impossible state.
//
// Provisional: the full dump (folio and mapping details, flag names) comes
// with the memory reports; until then the record's raw fields are shown.
#include <korvu/mm.h>
#include <korvu/printk.h>

extern "C" {

void dump_page(const struct page *page, const char *reason)
{
	pr_warn("page: refcount:%d mapcount:%d mapping:%px index:%#lx pfn:%#lx\n", page_ref_count(page),
		page->_mapcount, (void *)page->mapping, page->index, page_to_pfn(page));
	pr_warn("flags: %#lx page_type: %#x private: %#lx memcg_data: %#lx\n", page->flags, page->page_type,
		page->private_, page->memcg_data);
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
}

} // extern "C"
