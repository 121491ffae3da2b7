// The lowest address a user mapping may have. Pages at and just above 0
// would be reached by a kernel NULL-pointer dereference, so the mapping
// code never picks an address below mmap_min_addr, and the capability
// module asks CAP_SYS_RAWIO of a mapping below dac_mmap_min_addr, the
// value the administrator set. The enforced bound never falls below the
// floor built in for the security modules.
#include <korvu/capability.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/security.h>
#include <korvu/sysctl.h>

#define HVK_MMAP_MIN_ADDR_FLOOR 65536UL

static void update_mmap_min_addr(void)
{
	mmap_min_addr = dac_mmap_min_addr > HVK_MMAP_MIN_ADDR_FLOOR ? dac_mmap_min_addr : HVK_MMAP_MIN_ADDR_FLOOR;
}

extern "C" int mmap_min_addr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				     loff_t *ppos)
{
	if (write && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	/* Also after a read or a refused value: the two never disagree. */
	update_mmap_min_addr();
	return ret;
}

extern "C" int __init init_mmap_min_addr(void)
{
	update_mmap_min_addr();
	return 0;
}
pure_initcall(init_mmap_min_addr);
