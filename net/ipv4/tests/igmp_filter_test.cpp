// The merged source filter of a device's group record against a model of
// its users: random joins, leaves and source changes of include- and
// exclude-mode users, each step checked for the group's mode and user
// counts, every source's counters, the list of source records and the
// delivery answer for every source. Under IGMPv2 (forced on the device)
// so that no timer or report takes part.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <korvu/errno.h>
#include <korvu/igmp.h>
#include <korvu/inetdevice.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>

namespace igmp_filter_test {

namespace {

constexpr __be32 GROUP = htonl(0xe0010203);
constexpr int UNIVERSE = 6;

__be32 src(int i) { return htonl(0x0a000001 + i); }

struct User {
	int mode;
	std::set<int> sources;
};

struct Fixture {
	struct net_device *dev;
	struct in_device *in_dev;
	struct ipv4_devconf all {};

	Fixture()
	{
		dev = (struct net_device *)kzalloc(sizeof(*dev), GFP_KERNEL);
		in_dev = (struct in_device *)kzalloc(sizeof(*in_dev), GFP_KERNEL);
		dev_net_set(dev, &init_net);
		if (!init_net.ipv4.devconf_all)
			init_net.ipv4.devconf_all = &all;
		in_dev->dev = dev;
		refcount_set(&in_dev->refcnt, 1);
		spin_lock_init(&in_dev->mc_tomb_lock);
		in_dev->mr_qrv = 2;
		IN_DEV_CONF_GET(in_dev, FORCE_IGMP_VERSION) = 2;
	}
	~Fixture()
	{
		if (init_net.ipv4.devconf_all == &all)
			init_net.ipv4.devconf_all = nullptr;
		kfree(in_dev);
		kfree(dev);
	}
	struct ip_mc_list *group() { return rtnl_dereference(in_dev->mc_list); }
};

std::vector<__be32> addrs(const std::set<int> &s)
{
	std::vector<__be32> v;
	for (int i : s)
		v.push_back(src(i));
	return v;
}

/* What the users' filters add up to for source i: accepted or not. */
bool model_accepts(const std::vector<User> &users, int i)
{
	int excl = 0, excl_listing = 0, incl_listing = 0;
	for (const User &u : users) {
		bool listed = u.sources.count(i) != 0;
		if (u.mode == MCAST_EXCLUDE) {
			excl++;
			excl_listing += listed;
		} else {
			incl_listing += listed;
		}
	}
	if (excl)
		return !(excl_listing == excl && incl_listing == 0);
	return incl_listing > 0;
}

void check(Fixture &f, const std::vector<User> &users, int step)
{
	struct ip_mc_list *im = f.group();
	ASSERT_NE(im, nullptr);
	unsigned long count[2] = {0, 0};
	for (const User &u : users)
		count[u.mode]++;
	EXPECT_EQ(im->sfcount[MCAST_EXCLUDE], count[MCAST_EXCLUDE]) << "step " << step;
	EXPECT_EQ(im->sfcount[MCAST_INCLUDE], count[MCAST_INCLUDE]) << "step " << step;
	EXPECT_EQ(im->sfmode, count[MCAST_EXCLUDE] ? (unsigned)MCAST_EXCLUDE : (unsigned)MCAST_INCLUDE)
		<< "step " << step;
	std::set<__be32> listed;
	for (struct ip_sf_list *psf = im->sources; psf; psf = psf->sf_next) {
		EXPECT_TRUE(listed.insert(psf->sf_inaddr).second) << "duplicate source record, step " << step;
		EXPECT_TRUE(psf->sf_count[0] || psf->sf_count[1]) << "empty source record kept, step " << step;
	}
	for (int i = 0; i < UNIVERSE; i++) {
		unsigned long per[2] = {0, 0};
		for (const User &u : users)
			per[u.mode] += u.sources.count(i);
		struct ip_sf_list *psf = im->sources;
		while (psf && psf->sf_inaddr != src(i))
			psf = psf->sf_next;
		EXPECT_EQ(psf ? psf->sf_count[MCAST_EXCLUDE] : 0, per[MCAST_EXCLUDE]) << "step " << step << " src " << i;
		EXPECT_EQ(psf ? psf->sf_count[MCAST_INCLUDE] : 0, per[MCAST_INCLUDE]) << "step " << step << " src " << i;
		rcu_read_lock();
		int got = ip_check_mc_rcu(f.in_dev, GROUP, src(i), IPPROTO_UDP);
		rcu_read_unlock();
		EXPECT_EQ(got, model_accepts(users, i) ? 1 : 0) << "step " << step << " src " << i;
	}
	rcu_read_lock();
	EXPECT_EQ(ip_check_mc_rcu(f.in_dev, GROUP, src(1), IPPROTO_IGMP), 1) << "IGMP always passes";
	EXPECT_EQ(ip_check_mc_rcu(f.in_dev, GROUP, 0, IPPROTO_UDP), 1) << "any source passes";
	rcu_read_unlock();
}

} // namespace

TEST(IgmpSourceFilter, MergedFilterFollowsTheUsers)
{
	Fixture f;
	std::mt19937 rng(74);
	rtnl_lock();
	// The record comes with one include-mode user that lists nothing.
	____ip_mc_inc_group(f.in_dev, GROUP, MCAST_INCLUDE, GFP_KERNEL);
	std::vector<User> users = {{MCAST_INCLUDE, {}}};
	__be32 group = GROUP;
	check(f, users, 0);

	for (int step = 1; step <= 600 && !testing::Test::HasFailure(); step++) {
		int op = (int)(rng() % 4);
		if (op == 0) { // a whole user joins with a list
			User u{(int)(rng() % 2), {}};
			for (int i = 0; i < UNIVERSE; i++)
				if (rng() % 3 == 0)
					u.sources.insert(i);
			std::vector<__be32> v = addrs(u.sources);
			ASSERT_EQ(ip_mc_add_src(f.in_dev, &group, u.mode, (int)v.size(), v.data(), 0), 0);
			users.push_back(u);
		} else if (op == 1 && users.size() > 1) { // a user other than the first leaves
			size_t k = 1 + rng() % (users.size() - 1);
			std::vector<__be32> v = addrs(users[k].sources);
			ASSERT_EQ(ip_mc_del_src(f.in_dev, &group, users[k].mode, (int)v.size(), v.data(), 0), 0);
			users.erase(users.begin() + (long)k);
		} else if (op == 2) { // a user adds one source it lacks
			size_t k = rng() % users.size();
			int i = (int)(rng() % UNIVERSE);
			if (users[k].sources.count(i))
				continue;
			__be32 a = src(i);
			ASSERT_EQ(ip_mc_add_src(f.in_dev, &group, users[k].mode, 1, &a, 1), 0);
			users[k].sources.insert(i);
		} else if (op == 3) { // a user drops one of its sources
			size_t k = rng() % users.size();
			if (users[k].sources.empty())
				continue;
			auto it = users[k].sources.begin();
			std::advance(it, (long)(rng() % users[k].sources.size()));
			__be32 a = src(*it);
			ASSERT_EQ(ip_mc_del_src(f.in_dev, &group, users[k].mode, 1, &a, 1), 0);
			users[k].sources.erase(it);
		}
		check(f, users, step);
	}
	ip_mc_destroy_dev(f.in_dev);
	rtnl_unlock();
}

TEST(IgmpSourceFilter, RefusedChangesLeaveTheCountsAlone)
{
	Fixture f;
	rtnl_lock();
	__be32 group = GROUP, other = htonl(0xe0010204);
	____ip_mc_inc_group(f.in_dev, GROUP, MCAST_EXCLUDE, GFP_KERNEL);
	__be32 s1 = src(1), s2 = src(2);
	ASSERT_EQ(ip_mc_add_src(f.in_dev, &group, MCAST_EXCLUDE, 1, &s1, 1), 0);
	std::vector<User> users = {{MCAST_EXCLUDE, {1}}};

	struct {
		const char *what;
		int add, mode, delta;
		__be32 *group, *source;
		int want;
	} cases[] = {
		{"source the user never added", 0, MCAST_EXCLUDE, 1, &group, &s2, -ESRCH},
		{"source of the other mode", 0, MCAST_INCLUDE, 1, &group, &s1, -ESRCH},
		{"whole user of a mode without users", 0, MCAST_INCLUDE, 0, &group, nullptr, -EINVAL},
		{"group not joined, add", 1, MCAST_EXCLUDE, 1, &other, &s1, -ESRCH},
		{"group not joined, delete", 0, MCAST_EXCLUDE, 1, &other, &s1, -ESRCH},
	};
	for (auto &c : cases) {
		int n = c.source ? 1 : 0;
		int got = c.add ? ip_mc_add_src(f.in_dev, c.group, c.mode, n, c.source, c.delta)
				: ip_mc_del_src(f.in_dev, c.group, c.mode, n, c.source, c.delta);
		EXPECT_EQ(got, c.want) << c.what;
		check(f, users, 0);
	}
	EXPECT_EQ(ip_mc_add_src(nullptr, &group, MCAST_EXCLUDE, 0, nullptr, 0), -ENODEV);
	ip_mc_destroy_dev(f.in_dev);
	rtnl_unlock();
}

TEST(IgmpSourceFilter, HashedLookupsAnswerAsTheList)
{
	Fixture f;
	rtnl_lock();
	// Three groups live on the list alone; the fourth brings the hash.
	for (u32 g = 0; g < 6; g++) {
		____ip_mc_inc_group(f.in_dev, htonl(0xe0000100 + g), g % 2 ? MCAST_INCLUDE : MCAST_EXCLUDE, GFP_KERNEL);
		EXPECT_EQ(rtnl_dereference(f.in_dev->mc_hash) != nullptr, g >= 3) << "after group " << g;
		rcu_read_lock();
		for (u32 h = 0; h < 8; h++)
			EXPECT_EQ(ip_check_mc_rcu(f.in_dev, htonl(0xe0000100 + h), src(0), IPPROTO_UDP),
				  h <= g && h % 2 == 0 ? 1 : 0)
				<< "group " << h << " after " << g;
		rcu_read_unlock();
	}
	// A second join counts a user; a leave keeps the record until the last.
	____ip_mc_inc_group(f.in_dev, htonl(0xe0000100), MCAST_EXCLUDE, GFP_KERNEL);
	EXPECT_EQ(f.in_dev->mc_count, 6);
	ip_mc_dec_group(f.in_dev, htonl(0xe0000100));
	rcu_read_lock();
	EXPECT_EQ(ip_check_mc_rcu(f.in_dev, htonl(0xe0000100), src(0), IPPROTO_UDP), 1);
	rcu_read_unlock();
	ip_mc_dec_group(f.in_dev, htonl(0xe0000100));
	rcu_read_lock();
	EXPECT_EQ(ip_check_mc_rcu(f.in_dev, htonl(0xe0000100), src(0), IPPROTO_UDP), 0);
	rcu_read_unlock();
	EXPECT_EQ(f.in_dev->mc_count, 5);
	ip_mc_dec_group(f.in_dev, htonl(0xe0000177)); // not joined: nothing happens
	EXPECT_EQ(f.in_dev->mc_count, 5);
	ip_mc_destroy_dev(f.in_dev);
	EXPECT_EQ(f.in_dev->mc_count, 0);
	kfree(rtnl_dereference(f.in_dev->mc_hash));
	rtnl_unlock();
}

} // namespace igmp_filter_test
