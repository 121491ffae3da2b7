// The netlink side of uevents.
//
// An event goes out as one datagram ("ACTION@DEVPATH", a NUL, then the
// keys, each NUL-terminated) to group 1 of the kernel-object-event
// netlink socket. Listeners need no privilege.
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/string.h>

namespace {

/* Until per-namespace uevent sockets: one socket, in the initial namespace. */
struct sock *uevent_sock;

int __init uevent_net_init(void)
{
	struct netlink_kernel_cfg cfg = {
		.groups = 1,
		.flags = NL_CFG_F_NONROOT_RECV,
	};
	uevent_sock = netlink_kernel_create(&init_net, NETLINK_KOBJECT_UEVENT, &cfg);
	if (!uevent_sock) {
		pr_err("kobject_uevent: unable to create netlink socket!\n");
		return -ENODEV;
	}
	return 0;
}

} // namespace

extern "C" int kobject_uevent_net_broadcast(struct kobject *, struct kobj_uevent_env *env,
					    const char *action_string, const char *devpath)
{
	struct sock *sk = READ_ONCE(uevent_sock);
	if (!sk || !netlink_has_listeners(sk, 1))
		return 0;
	size_t alen = strlen(action_string), dlen = strlen(devpath);
	size_t len = alen + 1 + dlen + 1;
	struct sk_buff *skb = alloc_skb(len + env->buflen, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	auto *scratch = (char *)skb_put(skb, len);
	memcpy(scratch, action_string, alen);
	scratch[alen] = '@';
	memcpy(scratch + alen + 1, devpath, dlen + 1);
	if (env->buflen)
		skb_put_data(skb, env->buf, env->buflen);
	NETLINK_CB(skb) = {};
	NETLINK_CB(skb).dst_group = 1;
	int ret = netlink_broadcast(sk, skb, 0, 1, GFP_KERNEL);
	/* Nobody listening, or a listener that could not keep up, is no
	 * failure of the event. */
	if (ret == -ENOBUFS || ret == -ESRCH)
		ret = 0;
	return ret;
}

postcore_initcall(uevent_net_init);
