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
 *   request to set one is refused. */
#include <korvu/capability.h>
#include <korvu/compiler.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/user_namespace.h>

#include "shmem_data.h"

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

} // extern "C"
