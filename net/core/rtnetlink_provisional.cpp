/* Until routing-netlink link messages: no link message is built or sent,
 * so user space hears nothing of devices coming and going. */
#include <korvu/rtnetlink.h>

extern "C" {

void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags, u32 portid,
		  const struct nlmsghdr *nlh)
{
}

struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event,
				       gfp_t flags, int *new_nsid, int new_ifindex, u32 portid,
				       const struct nlmsghdr *nlh)
{
	return nullptr;
}

void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags, u32 portid,
		       const struct nlmsghdr *nlh)
{
}

} // extern "C"
