// In-kernel tests of the per-namespace IPv4 settings table: a child
// namespace's copy reaches only its own values (and its own bounds), the
// global congestion-control lists are read-only there, and a write
// through the copy changes the child alone.
#include <korvu/inet_timewait_sock.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

#include "lo_net.h"

namespace sysctl_net_ipv4_ktest {

namespace {

// Half-open range check over the bytes of one struct net: net + 1 is one past its end. A null p is
// below the object and so counts as outside, which lets unset bounds pass the checks below.
bool inside(const void *p, const struct net *net)
{
	return (const char *)p >= (const char *)net && (const char *)p < (const char *)(net + 1);
}

// Linear search by exact name; the first match wins, and null means the table has no such entry.
const struct ctl_table *entry(const struct ctl_table_header *h, const char *name)
{
	for (int i = 0; i < h->ctl_table_size; i++)
		if (!strcmp(h->ctl_table[i].procname, name))
			return &h->ctl_table[i];
	return nullptr;
}

} // namespace

KTEST(ipv4_sysctl, child_table_reaches_only_its_own_namespace)
{
	ktest_lo_net f(t);
	KTEST_ASSERT(t, f.net != nullptr);
	const struct ctl_table_header *own = f.net->ipv4.ipv4_hdr, *init = init_net.ipv4.ipv4_hdr;
	KTEST_ASSERT(t, own != nullptr && init != nullptr);
	// An exact count, so adding or removing a table entry means changing this number too.
	KTEST_EXPECT_EQ(t, own->ctl_table_size, 121);
	KTEST_EXPECT(t, own->ctl_table_arg != init->ctl_table_arg);

	// The first entry that breaks the rule is named on failure.
	const void *tw = &f.net->ipv4.tcp_death_row->sysctl_max_tw_buckets;
	const char *outside = nullptr, *writable_list = nullptr, *foreign_bound = nullptr;
	for (int i = 0; i < own->ctl_table_size; i++) {
		const struct ctl_table *e = &own->ctl_table[i];
		// Entries without data are skipped here. The time-wait limit is exempt because it is
		// reached through the tcp_death_row pointer, not stored in struct net itself.
		if (e->data && !inside(e->data, f.net) && e->data != tw && !outside)
			outside = e->procname;
		// 0222 covers the write bit of owner, group and others: mode 0644 leaves 0200 and is
		// caught, 0444 leaves 0 and passes.
		if (!e->data && (e->mode & 0222) && !writable_list)
			writable_list = e->procname;
		// Only bounds inside init_net are refused; a bound may still point at a constant shared by
		// all namespaces.
		if ((inside(e->extra1, &init_net) || inside(e->extra2, &init_net)) && !foreign_bound)
			foreign_bound = e->procname;
	}
	KTEST_EXPECT_EQ(t, outside, (const char *)nullptr);
	KTEST_EXPECT_EQ(t, writable_list, (const char *)nullptr);
	KTEST_EXPECT_EQ(t, foreign_bound, (const char *)nullptr);
	const struct ctl_table *reordering = entry(own, "tcp_reordering");
	KTEST_ASSERT(t, reordering != nullptr);
	// Compares addresses, not values, since both namespaces can hold the same ceiling and a wrong
	// pointer would then go unnoticed.
	KTEST_EXPECT(t, reordering->extra2 == &f.net->ipv4.sysctl_tcp_max_reordering);
	const struct ctl_table *allowed = entry(init, "tcp_allowed_congestion_control");
	KTEST_ASSERT(t, allowed != nullptr);
	KTEST_EXPECT_EQ(t, allowed->mode, 0644);
	KTEST_EXPECT_EQ(t, entry(own, "tcp_allowed_congestion_control")->mode, 0444);
}

KTEST(ipv4_sysctl, write_through_the_copy_changes_the_child_only)
{
	ktest_lo_net f(t);
	KTEST_ASSERT(t, f.net != nullptr);
	const int init_low = init_net.ipv4.ip_local_ports.range[0];
	const struct ctl_table *range = entry(f.net->ipv4.ipv4_hdr, "ip_local_port_range");
	KTEST_ASSERT(t, range != nullptr);

	char text[] = "2001 3000";
	size_t len = strlen(text);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, range->proc_handler(range, 1, text, &len, &pos), 0);
	KTEST_EXPECT_EQ(t, f.net->ipv4.ip_local_ports.range[0], 2001);
	KTEST_EXPECT_EQ(t, f.net->ipv4.ip_local_ports.range[1], 3000);
	KTEST_EXPECT_EQ(t, init_net.ipv4.ip_local_ports.range[0], init_low);

	// The first unprivileged port is checked against the child's range.
	const struct ctl_table *prot = entry(f.net->ipv4.ipv4_hdr, "ip_unprivileged_port_start");
	KTEST_ASSERT(t, prot != nullptr);
	char port[] = "2500";
	// The handler takes length and position by pointer, so both are set afresh before each call.
	len = strlen(port);
	pos = 0;
	// 2500 falls inside the child's 2001 to 3000 range and is refused; 2001, equal to its low end,
	// is accepted below.
	KTEST_EXPECT_EQ(t, prot->proc_handler(prot, 1, port, &len, &pos), -EINVAL);
	char low[] = "2001";
	len = strlen(low);
	pos = 0;
	KTEST_EXPECT_EQ(t, prot->proc_handler(prot, 1, low, &len, &pos), 0);
	KTEST_EXPECT_EQ(t, f.net->ipv4.sysctl_ip_prot_sock, 2001);
	KTEST_EXPECT_EQ(t, init_net.ipv4.sysctl_ip_prot_sock, 1024);
}

} // namespace sysctl_net_ipv4_ktest
