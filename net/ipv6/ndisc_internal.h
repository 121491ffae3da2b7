/* What the neighbour-discovery files share among themselves. */
#pragma once

#include <korvu/addrconf.h>
#include <korvu/ipv6.h>
#include <korvu/ndisc.h>
#include <korvu/string.h>
#include <uapi/korvu/in6.h>

/* ff02::1 and ff02::2. */
inline constexpr struct in6_addr ndisc_all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
inline constexpr struct in6_addr ndisc_all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

/* The solicited-node group of addr: ff02::1:ffXX:XXXX. */
static inline void ndisc_solicited_node(const struct in6_addr *addr, struct in6_addr *group)
{
	memset(group, 0, sizeof(*group));
	group->s6_addr[0] = 0xff;
	group->s6_addr[1] = 0x02;
	group->s6_addr[11] = 0x01;
	group->s6_addr[12] = 0xff;
	memcpy(&group->s6_addr[13], &addr->s6_addr[13], 3);
}

static inline bool ndisc_is_solicited_node(const struct in6_addr *addr)
{
	static const u8 prefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};

	return !memcmp(addr->s6_addr, prefix, sizeof(prefix));
}

/* Whether user space hears of an advertisement's option of this kind. */
static inline bool ndisc_option_is_useropt(const struct nd_opt_hdr *opt)
{
	switch (opt->nd_opt_type) {
	case ND_OPT_PREFIX_INFO:
	case ND_OPT_RDNSS:
	case ND_OPT_DNSSL:
	case ND_OPT_6CO:
	case ND_OPT_CAPTIVE_PORTAL:
	case ND_OPT_PREF64:
		return true;
	default:
		return false;
	}
}

/* Drops the reference an address lookup took. */
static inline void ndisc_ifa_put(struct inet6_ifaddr *ifp)
{
	if (refcount_dec_and_test(&ifp->refcnt))
		inet6_ifa_finish_destroy(ifp);
}
