/* Interface identifiers: from the hardware address, from a tunnel's IPv4
 * address, or stable ones hashed from a secret and the prefix; and the
 * device's link-local address formed from them. */
#include <crypto/sha1.h>
#include <korvu/addrconf.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/random.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/if_link.h>

namespace {

/* 48-bit MAC to identifier: FF FE in the middle unless dev_id fills it,
 * in which case the universal/local bit is left as the MAC has it. */
int eui64_from_mac48(u8 *eui, const struct net_device *dev)
{
	// Checked before any write, so a failed call leaves eui as the caller had it.
	if (dev->addr_len != 6)
		return -1;
	memcpy(eui, dev->dev_addr, 3);
	memcpy(eui + 5, dev->dev_addr + 3, 3);
	// MAC 00:11:22:33:44:55 gives 02 11 22 ff fe 33 44 55 when dev_id is 0, and 00 11 22 01 02 33
	// 44 55 when dev_id is 0x0102.
	if (dev->dev_id) {
		eui[3] = (dev->dev_id >> 8) & 0xff;
		eui[4] = dev->dev_id & 0xff;
	} else {
		eui[3] = 0xff;
		eui[4] = 0xfe;
		eui[0] ^= 2;
	}
	return 0;
}

// A 6-byte address gets FF FE in the middle and keeps its first byte as it is; an 8-byte one
// already has full length and only has its universal/local bit flipped. Other lengths fail.
int eui64_from_6lowpan(u8 *eui, const struct net_device *dev)
{
	switch (dev->addr_len) {
	case 6:
		memcpy(eui, dev->dev_addr, 3);
		eui[3] = 0xff;
		eui[4] = 0xfe;
		memcpy(eui + 5, dev->dev_addr + 3, 3);
		return 0;
	case 8:
		memcpy(eui, dev->dev_addr, 8);
		eui[0] ^= 2;
		return 0;
	}
	return -1;
}

/* IPv6-in-IPv6 and raw IP devices have no MAC; their permanent address
 * stands in for one. */
int eui64_from_perm_addr(u8 *eui, const struct net_device *dev)
{
	// Takes six bytes whatever addr_len says and cannot fail.
	memcpy(eui, dev->perm_addr, 3);
	eui[3] = 0xff;
	eui[4] = 0xfe;
	memcpy(eui + 5, dev->perm_addr + 3, 3);
	eui[0] ^= 2;
	return 0;
}

// The tunnel's IPv4 address is the first four bytes of dev_addr, in network order; a tunnel with
// address 0 gets no identifier.
int eui64_from_tunnel_v4(u8 *eui, const struct net_device *dev)
{
	__be32 v4;
	memcpy(&v4, dev->dev_addr, sizeof(v4));
	return __ipv6_isatap_ifid(eui, v4);
}

/* Addresses that are not globally unique keep the universal bit clear. */
bool isatap_local(u32 a)
{
	static const struct {
		u32 net, mask;
	} local[] = {
		{0x0a000000, 0xff000000}, {0x7f000000, 0xff000000}, {0xa9fe0000, 0xffff0000},
		{0xac100000, 0xfff00000}, {0xc0000200, 0xffffff00}, {0xc0586300, 0xffffff00},
		{0xc0a80000, 0xffff0000}, {0xc6120000, 0xfffe0000}, {0xe0000000, 0xf0000000},
		{0xffffffff, 0xffffffff},
	};
	for (const auto &l : local)
		if ((a & l.mask) == l.net)
			return true;
	return false;
}

/* One compression's state for every caller: the hash never leaves this
 * file, so sharing it saves a 400-byte stack frame per call. */
DEFINE_SPINLOCK(stable_lock);
struct {
	u32 digest[SHA1_DIGEST_WORDS];
	union {
		char block[SHA1_BLOCK_SIZE];
		// The hash input takes 16 + 8 + 32 + 1 = 57 of the 64 bytes and the rest stay zero. Order
		// and widths decide the resulting addresses, so moving or resizing a field would renumber
		// hosts that use stable addresses.
		struct {
			struct in6_addr secret;
			u8 prefix[8];
			u8 hwaddr[MAX_ADDR_LEN];
			u8 dad_count;
		} __packed;
	} data;
	u32 workspace[SHA1_WORKSPACE_WORDS];
} stable;
static_assert(sizeof(stable.data) == SHA1_BLOCK_SIZE);
static_assert(MAX_ADDR_LEN == 32);

} // namespace

extern "C" {

int __ipv6_isatap_ifid(u8 *eui, __be32 addr)
{
	if (!addr)
		return -1;
	u32 a = ntohl(addr);
	eui[0] = isatap_local(a) ? 0x00 : 0x02;
	eui[1] = 0x00;
	eui[2] = 0x5e;
	eui[3] = 0xfe;
	memcpy(eui + 4, &addr, 4);
	return 0;
}

// Returns 0 with all 8 bytes of eui set, or -1 with eui untouched; addrconf_addr_gen relies on the
// latter when it falls back to a prefix route.
int ipv6_generate_eui64(u8 *eui, struct net_device *dev)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
		return eui64_from_mac48(eui, dev);
	case ARPHRD_ARCNET:
		if (dev->addr_len != 1)
			return -1;
		memset(eui, 0, 7);
		eui[7] = dev->dev_addr[0];
		return 0;
	case ARPHRD_IEEE1394:
		if (dev->addr_len != 16)
			return -1;
		memcpy(eui, dev->dev_addr, 8);
		eui[0] ^= 2;
		return 0;
	case ARPHRD_INFINIBAND:
		if (dev->addr_len != 20)
			return -1;
		memcpy(eui, dev->dev_addr + 12, 8);
		// The bit is set here, not flipped, so it ends up on whatever the hardware address holds.
		eui[0] |= 2;
		return 0;
	case ARPHRD_SIT:
		if (!(dev->priv_flags & IFF_ISATAP))
			return -1;
		return eui64_from_tunnel_v4(eui, dev);
	case ARPHRD_TUNNEL:
	case ARPHRD_IPGRE:
		return eui64_from_tunnel_v4(eui, dev);
	case ARPHRD_6LOWPAN:
		return eui64_from_6lowpan(eui, dev);
	case ARPHRD_TUNNEL6:
	case ARPHRD_IP6GRE:
	case ARPHRD_RAWIP:
		return eui64_from_perm_addr(eui, dev);
	}
	return -1;
}

// Reads the prefix from the first 8 bytes of address and writes address only on success. With
// idgen_retries at 3 and dad_count starting at 0, counts 0 to 3 are tried before it gives up.
int ipv6_generate_stable_address(struct in6_addr *address, u8 dad_count, const struct inet6_dev *idev)
{
	const struct net_device *dev = idev->dev;
	struct net *net = dev_net(dev);
	const struct in6_addr *secret;
	if (idev->cnf.stable_secret.initialized)
		secret = &idev->cnf.stable_secret.secret;
	else if (net->ipv6.devconf_dflt && net->ipv6.devconf_dflt->stable_secret.initialized)
		secret = &net->ipv6.devconf_dflt->stable_secret.secret;
	else
		return -1;

	struct in6_addr temp;
	for (;;) {
		spin_lock_bh(&stable_lock);
		sha1_init(stable.digest);
		// Without clearing, a shorter hardware address would be hashed together with the tail of
		// the previous caller's.
		memset(&stable.data, 0, sizeof(stable.data));
		memset(stable.workspace, 0, sizeof(stable.workspace));
		stable.data.secret = *secret;
		memcpy(stable.data.prefix, address->s6_addr, 8);
		memcpy(stable.data.hwaddr, dev->perm_addr, dev->addr_len);
		stable.data.dad_count = dad_count;
		sha1_transform(stable.digest, stable.data.block, stable.workspace);
		// The result moves to the stack under the lock, so the reserved check below can run after
		// the shared state is released.
		temp = *address;
		memcpy(temp.s6_addr + 8, &stable.digest[0], 4);
		memcpy(temp.s6_addr + 12, &stable.digest[1], 4);
		spin_unlock_bh(&stable_lock);

		if (!ipv6_iid_reserved(&temp))
			break;
		dad_count++;
		if (dad_count > net->ipv6.sysctl.idgen_retries)
			return -1;
	}
	*address = temp;
	return 0;
}

void addrconf_addr_gen(struct inet6_dev *idev, bool prefix_route)
{
	struct net_device *dev = idev->dev;
	if (netif_is_l3_master(dev) || (dev->priv_flags & IFF_NO_ADDRCONF))
		return;

	struct in6_addr addr = {};
	addr.s6_addr32[0] = htonl(0xfe800000);

	switch (idev->cnf.addr_gen_mode) {
	case IN6_ADDR_GEN_MODE_RANDOM:
		// The secret is drawn once and kept in the device's record, so later calls form the same
		// address again.
		if (!idev->cnf.stable_secret.initialized) {
			get_random_bytes(&idev->cnf.stable_secret.secret, sizeof(idev->cnf.stable_secret.secret));
			idev->cnf.stable_secret.initialized = true;
		}
		[[fallthrough]];
	case IN6_ADDR_GEN_MODE_STABLE_PRIVACY:
		// On failure addr is still fe80:: with a zero lower half, which is just what the /64 route
		// needs.
		if (!ipv6_generate_stable_address(&addr, 0, idev))
			addrconf_add_linklocal(idev, &addr, IFA_F_STABLE_PRIVACY);
		else if (prefix_route)
			addrconf_prefix_route(&addr, 64, 0, dev, 0, 0, GFP_KERNEL);
		break;
	case IN6_ADDR_GEN_MODE_EUI64:
		if (!ipv6_generate_eui64(addr.s6_addr + 8, dev))
			addrconf_add_linklocal(idev, &addr, 0);
		else if (prefix_route)
			addrconf_prefix_route(&addr, 64, 0, dev, 0, 0, GFP_KERNEL);
		break;
	default:
		break;
	}
}

} // extern "C"
