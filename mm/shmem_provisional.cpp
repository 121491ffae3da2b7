/* Stand-ins for services tmpfs's data side calls before their own code
 * exists. Each is a weak definition the real one replaces:
 *
 * - The security hook on memory commit (the security-module framework
 *   replaces): the capability module is the only module, so the decision
 *   is the overcommit rules with the administrator's reserve waived for a
 *   task that holds CAP_SYS_ADMIN.
 * - Per-range memory policies of shared-memory files (the memory-policy
 *   code's shared policy tree replaces): none can be recorded, so a
 *   lookup finds none and the task's policy places every page, and a
 *   request to set one is refused.
 * - Seeking data and holes in a page cache (the page cache's own seek
 *   code replaces): a page-by-page walk of the mapping's entries, where a
 *   folio that is up to date (or a value entry: data elsewhere) is data
 *   and anything else is a hole. */
#include <korvu/capability.h>
#include <korvu/compiler.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/pagevec.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/user_namespace.h>

#include "shmem_data.h"
#include <uapi/korvu/fs.h>

extern "C" {

__weak int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	int cap_sys_admin = cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0;

	return __vm_enough_memory(mm, pages, cap_sys_admin);
}

__weak struct mempolicy *mpol_shared_policy_lookup(struct shared_policy *sp, pgoff_t idx) { return nullptr; }

__weak int mpol_set_shared_policy(struct shared_policy *sp, struct vm_area_struct *vma, struct mempolicy *mpol)
{
	return -EOPNOTSUPP;
}

__weak loff_t mapping_seek_hole_data(struct address_space *mapping, loff_t start, loff_t end, int whence)
{
	bool want_data = whence == SEEK_DATA;
	pgoff_t index = (pgoff_t)(start >> PAGE_SHIFT);

	if (start >= end)
		return -ENXIO;
	while (((loff_t)index << PAGE_SHIFT) < end) {
		void *entry = filemap_get_entry(mapping, index);
		bool data = false;

		if (xa_is_value(entry)) {
			data = true;
		} else if (entry) {
			data = folio_test_uptodate((struct folio *)entry);
			folio_put((struct folio *)entry);
		}
		if (data == want_data) {
			loff_t pos = (loff_t)index << PAGE_SHIFT;

			return pos > start ? pos : start;
		}
		index++;
		cond_resched();
	}
	/* Every file ends in a hole at its size. */
	return want_data ? -ENXIO : end;
}

} // extern "C"
