// In-kernel test of the receive path's group check: a packet to a group
// the device joined reaches the transport, one to another group does not,
// and neither does one from a source the group's filter keeps out.
#include "ip6_input_test_env.h"

#include <korvu/addrconf.h>
#include <korvu/rtnetlink.h>
#include <uapi/korvu/in.h>

namespace mcast_input_ktest {

using namespace ip6_input_test_env;

KTEST(ipv6_mcast, the_receive_path_admits_joined_groups_through_their_filter)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	// MLDv1 keeps filter changes off the wire: no work outlives the test.
	e.idev->cnf.force_mld_version = 1;
	// Groups address configuration leaves alone: every device is in ff02::1.
	const struct in6_addr group = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34});
	const struct in6_addr other_group = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x35});
	const struct in6_addr kept_out = doc(9);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, ipv6_dev_mc_inc(e.dev, &group), 0);
	// One more listener of the group, in EXCLUDE mode, keeping one source out.
	KTEST_EXPECT_EQ(t, ipv6_dev_mc_inc(e.dev, &group), 0);
	mutex_lock(&e.idev->mc_lock);
	KTEST_EXPECT_EQ(t, ip6_mc_add_src(e.idev, &group, MCAST_EXCLUDE, 1, &kept_out, 1), 0);
	mutex_unlock(&e.idev->mc_lock);
	rtnl_unlock();

	struct {
		const char *what;
		struct in6_addr saddr, daddr;
		int calls;
	} cases[] = {
		{"joined group", doc(1), group, 1},
		{"group not joined", doc(1), other_group, 0},
		// Still let in: the other EXCLUDE listener names no source.
		{"source one listener excludes", kept_out, group, 1},
	};
	for (const auto &c : cases) {
		handler_seen = {};
		handler_seen.ret = 0;
		receive(e.dev, build(e.dev, {.saddr = c.saddr, .daddr = c.daddr, .pkt_type = PACKET_MULTICAST}),
			&e.local);
		pr_info("mcast input test: %s\n", c.what);
		KTEST_EXPECT_EQ(t, handler_seen.calls, c.calls);
	}

	// With both listeners excluding it, the source is kept out.
	rtnl_lock();
	mutex_lock(&e.idev->mc_lock);
	KTEST_EXPECT_EQ(t, ip6_mc_del_src(e.idev, &group, MCAST_EXCLUDE, 0, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, ip6_mc_add_src(e.idev, &group, MCAST_EXCLUDE, 1, &kept_out, 0), 0);
	mutex_unlock(&e.idev->mc_lock);
	rtnl_unlock();
	handler_seen = {};
	receive(e.dev, build(e.dev, {.saddr = kept_out, .daddr = group, .pkt_type = PACKET_MULTICAST}), &e.local);
	KTEST_EXPECT_EQ(t, handler_seen.calls, 0);

	rtnl_lock();
	KTEST_EXPECT_EQ(t, ipv6_dev_mc_dec(e.dev, &group), 0);
	KTEST_EXPECT_EQ(t, ipv6_dev_mc_dec(e.dev, &group), 0);
	rtnl_unlock();
	KTEST_EXPECT(t, !ipv6_chk_mcast_addr(e.dev, &group, nullptr));
}

} // namespace mcast_input_ktest
