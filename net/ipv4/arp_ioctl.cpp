/* The ARP table as administrators reach it: the SIOC*ARP ioctls of any
 * IPv4 socket (read, set and delete an entry, publish proxy entries, turn
 * proxy ARP on or off) and the text of /proc/net/arp. */
#include <korvu/arp.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/kernel.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/proc_fs.h>
#include <korvu/route.h>
#include <korvu/rtnetlink.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/sockios.h>

static_assert(sizeof(struct arpreq) == 68);

static __be32 arpreq_ip(const struct arpreq *r) { return ((const struct sockaddr_in *)&r->arp_pa)->sin_addr.s_addr; }

static __be32 *arpreq_mask(struct arpreq *r) { return &((struct sockaddr_in *)&r->arp_netmask)->sin_addr.s_addr; }

static int arp_state_to_flags(const struct neighbour *neigh)
{
	if (neigh->nud_state & NUD_PERMANENT)
		return ARP_F_PERMANENT | ARP_F_COMPLETE;
	if (neigh->nud_state & NUD_VALID)
		return ARP_F_COMPLETE;
	return 0;
}

extern "C" {

struct net_device *arp_req_dev_by_name(struct net *net, struct arpreq *r, bool getarp)
{
	struct net_device *dev = getarp ? dev_get_by_name_rcu(net, r->arp_dev) : __dev_get_by_name(net, r->arp_dev);

	if (!dev)
		return (struct net_device *)ERR_PTR(-ENODEV);
	/* No type given: the device's. */
	if (!r->arp_ha.sa_family)
		r->arp_ha.sa_family = dev->type;
	if ((r->arp_flags & ARP_F_COMPLETE) && r->arp_ha.sa_family != dev->type)
		return (struct net_device *)ERR_PTR(-EINVAL);
	return dev;
}

struct net_device *arp_req_dev(struct net *net, struct arpreq *r)
{
	struct net_device *dev;
	struct flowi4 fl4 = {};
	struct rtable *rt;

	if (r->arp_dev[0])
		return arp_req_dev_by_name(net, r, false);
	if (r->arp_flags & ARP_F_PUBLISH)
		return nullptr;

	fl4.daddr = arpreq_ip(r);
	fl4.flowi4_scope = RT_SCOPE_LINK;
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return (struct net_device *)rt;
	dev = rt->dst.dev;
	ip_rt_put(rt);
	if (!dev)
		return (struct net_device *)ERR_PTR(-EINVAL);
	return dev;
}

} // extern "C"

/* Proxy ARP for the whole namespace (no device) or one device. Caller
 * holds RTNL. */
static int arp_req_set_proxy(struct net *net, struct net_device *dev, int on)
{
	struct in_device *in_dev;

	if (!dev) {
		IPV4_DEVCONF_ALL(net, PROXY_ARP) = on;
		return 0;
	}
	in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return -ENXIO;
	IN_DEV_CONF_GET(in_dev, PROXY_ARP) = on;
	set_bit(IPV4_DEVCONF_PROXY_ARP - 1, in_dev->cnf.state);
	return 0;
}

static int arp_req_set_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
	__be32 mask = *arpreq_mask(r);

	if (!dev && (r->arp_flags & ARP_F_COMPLETE)) {
		rcu_read_lock();
		dev = dev_getbyhwaddr_rcu(net, r->arp_ha.sa_family, r->arp_ha.sa_data);
		rcu_read_unlock();
		if (!dev)
			return -ENODEV;
	}
	if (mask) {
		__be32 ip = arpreq_ip(r);

		return pneigh_lookup(&arp_tbl, net, &ip, dev, 1) ? 0 : -ENOBUFS;
	}
	return arp_req_set_proxy(net, dev, 1);
}

static int arp_req_set(struct net *net, struct arpreq *r)
{
	struct net_device *dev = arp_req_dev(net, r);
	struct neighbour *neigh;
	unsigned int state = NUD_STALE;
	__be32 ip = arpreq_ip(r);
	int err;

	if (IS_ERR(dev))
		return PTR_ERR(dev);
	if (r->arp_flags & ARP_F_PUBLISH)
		return arp_req_set_public(net, r, dev);
	if (r->arp_ha.sa_family != dev->type)
		return -EINVAL;

	neigh = neigh_lookup(&arp_tbl, &ip, dev);
	if (!neigh)
		neigh = neigh_create(&arp_tbl, &ip, dev);
	if (IS_ERR(neigh))
		return PTR_ERR(neigh);
	if (r->arp_flags & ARP_F_PERMANENT) {
		r->arp_flags |= ARP_F_COMPLETE;
		state = NUD_PERMANENT;
	}
	err = neigh_update(neigh, (r->arp_flags & ARP_F_COMPLETE) ? (const u8 *)r->arp_ha.sa_data : nullptr, (u8)state,
			   NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
	neigh_release(neigh);
	return err;
}

/* Caller holds the RCU read lock. */
static int arp_req_get(struct net *net, struct arpreq *r)
{
	__be32 ip = arpreq_ip(r);
	struct neighbour *neigh;
	struct net_device *dev;

	if (!r->arp_dev[0])
		return -ENODEV;
	dev = arp_req_dev_by_name(net, r, true);
	if (IS_ERR(dev))
		return PTR_ERR(dev);
	neigh = neigh_lookup(&arp_tbl, &ip, dev);
	if (!neigh)
		return -ENXIO;
	if (READ_ONCE(neigh->nud_state) == NUD_NOARP) {
		neigh_release(neigh);
		return -ENXIO;
	}
	read_lock_bh(&neigh->lock);
	memcpy(r->arp_ha.sa_data, neigh->ha, min((unsigned int)dev->addr_len, (unsigned int)sizeof(r->arp_ha.sa_data)));
	r->arp_flags = arp_state_to_flags(neigh);
	read_unlock_bh(&neigh->lock);
	neigh_release(neigh);
	r->arp_ha.sa_family = dev->type;
	netdev_copy_name(dev, r->arp_dev);
	return 0;
}

static int arp_req_delete(struct net *net, struct arpreq *r)
{
	struct net_device *dev = arp_req_dev(net, r);
	__be32 ip = arpreq_ip(r);

	if (IS_ERR(dev))
		return PTR_ERR(dev);
	if (r->arp_flags & ARP_F_PUBLISH) {
		if (*arpreq_mask(r))
			return pneigh_delete(&arp_tbl, net, &ip, dev);
		return arp_req_set_proxy(net, dev, 0);
	}
	return arp_invalidate(dev, ip, true);
}

extern "C" int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct arpreq r;
	__be32 *netmask;
	int err;

	switch (cmd) {
	case SIOCDARP:
	case SIOCSARP:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		[[fallthrough]];
	case SIOCGARP:
		if (copy_from_user(&r, arg, sizeof(r)))
			return -EFAULT;
		break;
	default:
		return -EINVAL;
	}

	if (r.arp_pa.sa_family != AF_INET)
		return -EPFNOSUPPORT;
	if (!(r.arp_flags & ARP_F_PUBLISH) && (r.arp_flags & (ARP_F_NETMASK | ARP_F_DONT_PUBLISH)))
		return -EINVAL;
	netmask = arpreq_mask(&r);
	if (!(r.arp_flags & ARP_F_NETMASK))
		*netmask = htonl(0xFFFFFFFFUL);
	else if (*netmask && *netmask != htonl(0xFFFFFFFFUL))
		return -EINVAL;

	switch (cmd) {
	case SIOCDARP:
		rtnl_lock();
		err = arp_req_delete(net, &r);
		rtnl_unlock();
		break;
	case SIOCSARP:
		rtnl_lock();
		err = arp_req_set(net, &r);
		rtnl_unlock();
		break;
	default:
		rcu_read_lock();
		err = arp_req_get(net, &r);
		rcu_read_unlock();
		if (!err && copy_to_user(arg, &r, sizeof(r)))
			err = -EFAULT;
		break;
	}
	return err;
}

/* ---- /proc/net/arp ---- */

/* Room for 9 bytes of hardware address as hex pairs. */
#define HBUFFERLEN 30

static void arp_format_neigh_entry(struct seq_file *seq, struct neighbour *n)
{
	struct net_device *dev = n->dev;
	char hbuffer[HBUFFERLEN];
	char tbuf[16];
	int k = 0;

	read_lock(&n->lock);
	for (int j = 0; k < HBUFFERLEN - 3 && j < dev->addr_len; j++) {
		hbuffer[k++] = hex_asc_hi(n->ha[j]);
		hbuffer[k++] = hex_asc_lo(n->ha[j]);
		hbuffer[k++] = ':';
	}
	if (k != 0)
		--k;
	hbuffer[k] = 0;
	snprintf(tbuf, sizeof(tbuf), "%pI4", n->primary_key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", tbuf, dev->type, arp_state_to_flags(n), hbuffer,
		   dev->name);
	read_unlock(&n->lock);
}

static void arp_format_pneigh_entry(struct seq_file *seq, struct pneigh_entry *n)
{
	struct net_device *dev = n->dev;
	char tbuf[16];

	snprintf(tbuf, sizeof(tbuf), "%pI4", n->key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, dev ? dev->type : 0,
		   ARP_F_PUBLISH | ARP_F_PERMANENT, "00:00:00:00:00:00", dev ? dev->name : "*");
}

static int arp_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
	} else {
		struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;

		if (state->flags & NEIGH_SEQ_IS_PNEIGH)
			arp_format_pneigh_entry(seq, (struct pneigh_entry *)v);
		else
			arp_format_neigh_entry(seq, (struct neighbour *)v);
	}
	return 0;
}

extern "C" void *arp_seq_start(struct seq_file *seq, loff_t *pos)
{
	/* Multicast, broadcast and loopback entries need no resolving. */
	return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

static const struct seq_operations arp_seq_ops = {
	.start = arp_seq_start,
	.stop = neigh_seq_stop,
	.next = neigh_seq_next,
	.show = arp_seq_show,
};

extern "C" {

int arp_net_init(struct net *net)
{
	if (!proc_create_net("arp", 0444, net->proc_net, &arp_seq_ops, sizeof(struct neigh_seq_state)))
		return -ENOMEM;
	return 0;
}

void arp_net_exit(struct net *net) { remove_proc_entry("arp", net->proc_net); }

} // extern "C"
