/* Until IGMP: no device joins a group, so no multicast packet is this
 * host's. */
#include <korvu/igmp.h>

extern "C" int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto)
{
	(void)in_dev;
	(void)mc_addr;
	(void)src_addr;
	(void)proto;
	return 0;
}
