// In-kernel tests of the neighbour messages on the IPv6 table: what an
// entry's message carries in each state and with each optional field, a
// proxy entry's message, a fill that does not fit leaving nothing behind,
// and the table message's name, configuration and default set.
#include <korvu/arp.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/ndisc.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/socket.h>
#include <uapi/korvu/rtnetlink.h>

namespace neighbour_ktest {

namespace {

constexpr u8 MAC[6] = {2, 0, 0, 0, 0x77, 0x77};

void key(u8 out[16], u8 low)
{
	memset(out, 0, 16);
	out[0] = 0xfe;
	out[1] = 0x80;
	out[15] = low;
}

struct Parsed {
	struct ndmsg ndm;
	struct nlattr *tb[NDA_MAX + 1];
};

// Parses the one message in skb.
bool parse(struct sk_buff *skb, Parsed *p)
{
	auto *nlh = (struct nlmsghdr *)skb->data;

	if (skb->len < NLMSG_LENGTH(sizeof(struct ndmsg)) || nlh->nlmsg_len != skb->len)
		return false;
	memcpy(&p->ndm, nlmsg_data(nlh), sizeof(p->ndm));
	return __nla_parse(p->tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(struct ndmsg)),
			   nlmsg_attrlen(nlh, sizeof(struct ndmsg)), nullptr, NL_VALIDATE_LIBERAL, nullptr) == 0;
}

} // namespace

KTEST(rtnetlink, neighbour_message_follows_the_entry)
{
	struct net_device *lo = init_net.loopback_dev;
	u8 k[16];
	Parsed p;

	key(k, 0x71);
	rtnl_lock();
	struct neighbour *n = neigh_create(&nd_tbl, k, lo);
	KTEST_ASSERT(t, !IS_ERR(n));
	KTEST_ASSERT_EQ(t, neigh_update(n, MAC, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, 0), 0);

	struct {
		const char *what;
		u8 protocol;
		u32 flags;
		u8 state;
		bool lladdr;
	} cases[] = {
		{"permanent, nothing optional", 0, 0, NUD_PERMANENT, true},
		{"with a protocol and the managed flag", 3, NTF_MANAGED | NTF_ROUTER, NUD_PERMANENT, true},
		{"failed: no address", 0, 0, NUD_FAILED, false},
	};
	for (const auto &c : cases) {
		if (c.state != n->nud_state)
			neigh_update(n, nullptr, c.state, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, 0);
		n->protocol = c.protocol;
		n->flags = c.flags;
		struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, neigh_fill_info(skb, n, 42, 7, RTM_NEWNEIGH, NLM_F_MULTI), 0);
		KTEST_ASSERT(t, parse(skb, &p));
		auto *nlh = (struct nlmsghdr *)skb->data;
		KTEST_EXPECT_EQ(t, nlh->nlmsg_pid, 42u);
		KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 7u);
		KTEST_EXPECT_EQ(t, nlh->nlmsg_flags, (u16)NLM_F_MULTI);
		KTEST_EXPECT_EQ(t, p.ndm.ndm_family, (u8)AF_INET6);
		KTEST_EXPECT_EQ(t, p.ndm.ndm_ifindex, lo->ifindex);
		KTEST_EXPECT_EQ(t, p.ndm.ndm_state, (u16)c.state);
		KTEST_EXPECT_EQ(t, p.ndm.ndm_flags, (u8)(c.flags & 0xff));
		KTEST_ASSERT(t, p.tb[NDA_DST] != nullptr);
		KTEST_EXPECT_EQ(t, nla_len(p.tb[NDA_DST]), 16);
		KTEST_EXPECT(t, !memcmp(nla_data(p.tb[NDA_DST]), k, 16));
		KTEST_EXPECT_EQ(t, p.tb[NDA_LLADDR] != nullptr, c.lladdr);
		if (p.tb[NDA_LLADDR])
			KTEST_EXPECT(t, nla_len(p.tb[NDA_LLADDR]) == 6 && !memcmp(nla_data(p.tb[NDA_LLADDR]), MAC, 6));
		KTEST_EXPECT_EQ(t, p.tb[NDA_PROTOCOL] != nullptr, c.protocol != 0);
		if (p.tb[NDA_PROTOCOL])
			KTEST_EXPECT_EQ(t, nla_get_u8(p.tb[NDA_PROTOCOL]), c.protocol);
		KTEST_EXPECT_EQ(t, p.tb[NDA_FLAGS_EXT] != nullptr, (c.flags >> NTF_EXT_SHIFT) != 0);
		if (p.tb[NDA_FLAGS_EXT])
			KTEST_EXPECT_EQ(t, nla_get_u32(p.tb[NDA_FLAGS_EXT]), (u32)NTF_EXT_MANAGED);
		KTEST_ASSERT(t, p.tb[NDA_CACHEINFO] != nullptr);
		auto *ci = (struct nda_cacheinfo *)nla_data(p.tb[NDA_CACHEINFO]);
		// The table's reference and the case's: the count leaves one out.
		KTEST_EXPECT_EQ(t, ci->ndm_refcnt, 1u);
		KTEST_EXPECT(t, p.tb[NDA_PROBES] != nullptr);
		kfree_skb(skb);
	}

	// A fill that does not fit leaves the buffer as it was: 60 bytes hold
	// the headers and the address, not the cache information.
	struct sk_buff *small = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, small != nullptr);
	skb_reserve(small, skb_tailroom(small) - 60);
	KTEST_EXPECT_EQ(t, neigh_fill_info(small, n, 0, 0, RTM_NEWNEIGH, 0), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, small->len, 0u);
	kfree_skb(small);

	n->flags = 0;
	neigh_release(n);
	neigh_ifdown(&nd_tbl, lo);
	rtnl_unlock();
}

KTEST(rtnetlink, proxy_and_table_messages)
{
	u8 k[16];
	Parsed p;

	key(k, 0x72);
	// A device-less proxy entry is an IPv4 one: IPv6's must join a group
	// on a device.
	rtnl_lock();
	KTEST_EXPECT(t, pneigh_lookup(&nd_tbl, &init_net, k, nullptr, 1) == nullptr);
	struct pneigh_entry *pn = pneigh_lookup(&arp_tbl, &init_net, k, nullptr, 1);
	struct sk_buff *skb = pn ? nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL) : nullptr;
	if (pn)
		pn->flags = NTF_ROUTER;
	const bool filled = skb && pneigh_fill_info(skb, pn, 0, 0, RTM_NEWNEIGH, 0, &arp_tbl) == 0;
	rtnl_unlock();
	KTEST_ASSERT(t, pn != nullptr);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT(t, filled);
	KTEST_ASSERT(t, parse(skb, &p));
	KTEST_EXPECT_EQ(t, p.ndm.ndm_flags, (u8)(NTF_ROUTER | NTF_PROXY));
	KTEST_EXPECT_EQ(t, p.ndm.ndm_type, (u8)RTN_UNICAST);
	KTEST_EXPECT_EQ(t, p.ndm.ndm_ifindex, 0);
	KTEST_EXPECT_EQ(t, p.ndm.ndm_state, (u16)NUD_NONE);
	KTEST_EXPECT(t, p.tb[NDA_DST] && nla_len(p.tb[NDA_DST]) == 4 && !memcmp(nla_data(p.tb[NDA_DST]), k, 4));
	KTEST_EXPECT(t, p.tb[NDA_PROTOCOL] == nullptr);
	KTEST_EXPECT(t, p.tb[NDA_CACHEINFO] == nullptr);
	kfree_skb(skb);
	rtnl_lock();
	const int deleted = pneigh_delete(&arp_tbl, &init_net, k, nullptr);
	KTEST_EXPECT_EQ(t, deleted, 0);

	// The table message: its name with the terminator, the default set's
	// nest without a device index, the key length in the configuration.
	skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_ASSERT_EQ(t, neightbl_fill_info(skb, &nd_tbl, 0, 0, RTM_NEWNEIGHTBL, NLM_F_MULTI), 0);
	auto *nlh = (struct nlmsghdr *)skb->data;
	struct nlattr *tb[NDTA_MAX + 1];
	KTEST_ASSERT_EQ(t, __nla_parse(tb, NDTA_MAX, nlmsg_attrdata(nlh, sizeof(struct ndtmsg)),
				       nlmsg_attrlen(nlh, sizeof(struct ndtmsg)), nullptr, NL_VALIDATE_LIBERAL, nullptr),
			0);
	KTEST_ASSERT(t, tb[NDTA_NAME] != nullptr);
	KTEST_EXPECT_EQ(t, nla_len(tb[NDTA_NAME]), 12);
	KTEST_EXPECT_STREQ(t, (const char *)nla_data(tb[NDTA_NAME]), "ndisc_cache");
	KTEST_ASSERT(t, tb[NDTA_CONFIG] != nullptr && tb[NDTA_PARMS] != nullptr && tb[NDTA_STATS] != nullptr);
	auto *cfg = (struct ndt_config *)nla_data(tb[NDTA_CONFIG]);
	KTEST_EXPECT_EQ(t, cfg->ndtc_key_len, (u16)16);
	KTEST_EXPECT_EQ(t, nla_len(tb[NDTA_STATS]), (int)sizeof(struct ndt_stats));
	struct nlattr *tbp[NDTPA_MAX + 1];
	KTEST_ASSERT_EQ(t, nla_parse_nested_deprecated(tbp, NDTPA_MAX, tb[NDTA_PARMS], nullptr, nullptr), 0);
	KTEST_EXPECT(t, tbp[NDTPA_IFINDEX] == nullptr);
	KTEST_ASSERT(t, tbp[NDTPA_QUEUE_LENBYTES] && tbp[NDTPA_QUEUE_LEN] && tbp[NDTPA_RETRANS_TIME]);
	KTEST_EXPECT_EQ(t, nla_get_u32(tbp[NDTPA_QUEUE_LEN]), nla_get_u32(tbp[NDTPA_QUEUE_LENBYTES]) / 2090);
	KTEST_EXPECT_EQ(t, nla_get_u64(tbp[NDTPA_RETRANS_TIME]),
			(u64)NEIGH_VAR(&nd_tbl.parms, RETRANS_TIME) * (1000 / HZ));
	kfree_skb(skb);
	rtnl_unlock();
}

} // namespace neighbour_ktest
