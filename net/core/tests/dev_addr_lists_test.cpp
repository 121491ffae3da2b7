// Hardware address lists: counted entries found by bytes and type; global
// and exclusive adds; pushes from an upper list to one or several lower
// lists holding references on both sides until the next sync withdraws
// what the owner deleted; mirroring into a driver that may refuse.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <korvu/errno.h>
#include <korvu/etherdevice.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>

namespace dev_addr_lists_test {

namespace {

constexpr int LEN = 6;
const unsigned char A[LEN] = {0x01, 0, 0x5e, 0, 0, 1};
const unsigned char B[LEN] = {0x01, 0, 0x5e, 0, 0, 2};

struct List {
	struct netdev_hw_addr_list l;
	List() { __hw_addr_init(&l); }
	~List() { __hw_addr_flush(&l); }
	struct netdev_hw_addr *find(const unsigned char *addr, unsigned char type = NETDEV_HW_ADDR_T_MULTICAST)
	{
		struct netdev_hw_addr *ha;
		list_for_each_entry(ha, &l.list, list) if (!memcmp(ha->addr, addr, LEN) && ha->type == type) return ha;
		return nullptr;
	}
	int add(const unsigned char *addr, bool global = false, bool exclusive = false,
		unsigned char type = NETDEV_HW_ADDR_T_MULTICAST)
	{
		return __hw_addr_add_ex(&l, addr, LEN, type, global, false, 0, exclusive);
	}
	int del(const unsigned char *addr, bool global = false, unsigned char type = NETDEV_HW_ADDR_T_MULTICAST)
	{
		return __hw_addr_del_ex(&l, addr, LEN, type, global, false);
	}
};

TEST(HwAddrList, CountsHoldersAndTheSingleGlobalOne)
{
	List list;

	EXPECT_EQ(list.add(A), 0);
	EXPECT_EQ(list.add(A), 0);
	ASSERT_NE(list.find(A), nullptr);
	EXPECT_EQ(list.find(A)->refcount, 2);
	EXPECT_EQ(list.l.count, 1);
	EXPECT_EQ(list.del(A), 0);
	EXPECT_NE(list.find(A), nullptr);
	EXPECT_EQ(list.del(A), 0);
	EXPECT_EQ(list.find(A), nullptr);
	EXPECT_EQ(list.l.count, 0);
	EXPECT_EQ(list.del(A), -ENOENT);

	/* The global holder counts once however often it adds. */
	EXPECT_EQ(list.del(B, true), -ENOENT);
	EXPECT_EQ(list.add(B, true), 0);
	EXPECT_EQ(list.add(B, true), 0);
	EXPECT_EQ(list.find(B)->refcount, 1);
	EXPECT_EQ(list.add(B, false, true), -EEXIST);
	EXPECT_EQ(list.del(B, true), 0);
	EXPECT_EQ(list.find(B), nullptr);

	unsigned char long_addr[MAX_ADDR_LEN + 1] = {};
	EXPECT_EQ(__hw_addr_add_ex(&list.l, long_addr, MAX_ADDR_LEN + 1, NETDEV_HW_ADDR_T_UNICAST, false, false, 0,
				   false),
		  -EINVAL);
}

TEST(HwAddrList, SameBytesOfTwoTypesAreTwoEntries)
{
	List list;

	EXPECT_EQ(list.add(A, false, false, NETDEV_HW_ADDR_T_UNICAST), 0);
	EXPECT_EQ(list.add(A, false, false, NETDEV_HW_ADDR_T_MULTICAST), 0);
	EXPECT_EQ(list.l.count, 2);
	/* Type 0 takes whichever it meets; the other stays. */
	EXPECT_EQ(list.del(A, false, 0), 0);
	EXPECT_EQ(list.l.count, 1);
	EXPECT_EQ(list.del(A, false, 0), 0);
	EXPECT_EQ(list.l.count, 0);
}

TEST(HwAddrList, PushesToSeveralLowerListsAndWithdrawsWhatTheOwnerDeleted)
{
	List upper, low1, low2;

	ASSERT_EQ(upper.add(A), 0);
	EXPECT_EQ(__hw_addr_sync_multiple(&low1.l, &upper.l, LEN), 0);
	EXPECT_EQ(__hw_addr_sync_multiple(&low2.l, &upper.l, LEN), 0);
	struct netdev_hw_addr *ha = upper.find(A);
	ASSERT_NE(ha, nullptr);
	EXPECT_EQ(ha->sync_cnt, 2);
	EXPECT_EQ(ha->refcount, 3);
	EXPECT_EQ(low1.find(A)->synced, 1);

	/* The owner lets go: the pushes keep it until each sync withdraws. */
	EXPECT_EQ(upper.del(A), 0);
	EXPECT_NE(upper.find(A), nullptr);
	EXPECT_EQ(__hw_addr_sync_multiple(&low1.l, &upper.l, LEN), 0);
	EXPECT_EQ(low1.find(A), nullptr);
	EXPECT_NE(upper.find(A), nullptr);
	EXPECT_EQ(__hw_addr_sync_multiple(&low2.l, &upper.l, LEN), 0);
	EXPECT_EQ(low2.find(A), nullptr);
	EXPECT_EQ(upper.find(A), nullptr);
}

TEST(HwAddrList, SinglePushSharesAnAddressTheLowerListHeldAlready)
{
	List upper, lower;

	ASSERT_EQ(lower.add(A), 0);
	ASSERT_EQ(upper.add(A), 0);
	EXPECT_EQ(__hw_addr_sync(&lower.l, &upper.l, LEN), 0);
	EXPECT_EQ(lower.find(A)->refcount, 2);
	EXPECT_EQ(lower.find(A)->synced, 1);
	/* A second sync pushes nothing new. */
	EXPECT_EQ(__hw_addr_sync(&lower.l, &upper.l, LEN), 0);
	EXPECT_EQ(lower.find(A)->refcount, 2);
	__hw_addr_unsync(&lower.l, &upper.l, LEN);
	EXPECT_EQ(lower.find(A)->refcount, 1);
	EXPECT_EQ(upper.find(A)->sync_cnt, 0);
	EXPECT_EQ(upper.find(A)->refcount, 1);
}

/* A driver filter model: what it holds, and one address it refuses. */
std::set<std::string> filter;
const unsigned char *refuse;

int drv_sync(struct net_device *, const unsigned char *addr)
{
	if (refuse && !memcmp(addr, refuse, LEN))
		return -ENOSPC;
	filter.insert(std::string((const char *)addr, LEN));
	return 0;
}

int drv_unsync(struct net_device *, const unsigned char *addr)
{
	filter.erase(std::string((const char *)addr, LEN));
	return 0;
}

TEST(HwAddrList, DriverMirroringFollowsTheList)
{
	List list;

	filter.clear();
	refuse = nullptr;
	ASSERT_EQ(list.add(A), 0);
	ASSERT_EQ(list.add(B), 0);
	EXPECT_EQ(__hw_addr_sync_dev(&list.l, nullptr, drv_sync, drv_unsync), 0);
	EXPECT_EQ(filter.size(), 2u);
	EXPECT_EQ(list.del(A), 0);
	EXPECT_EQ(__hw_addr_sync_dev(&list.l, nullptr, drv_sync, drv_unsync), 0);
	EXPECT_EQ(filter.size(), 1u);
	EXPECT_EQ(list.find(A), nullptr);

	/* A refusal ends the pass and is reported; the entry stays unsynced. */
	refuse = A;
	ASSERT_EQ(list.add(A), 0);
	EXPECT_EQ(__hw_addr_sync_dev(&list.l, nullptr, drv_sync, drv_unsync), -ENOSPC);
	EXPECT_EQ(list.find(A)->sync_cnt, 0);
	refuse = nullptr;
	__hw_addr_unsync_dev(&list.l, nullptr, drv_unsync);
	EXPECT_TRUE(filter.empty());
	EXPECT_EQ(list.find(B)->refcount, 1);
}

TEST(HwAddrFormat, SysfsShowsColonSeparatedLowerCase)
{
	/* sysfs buffers are whole pages. */
	alignas(4096) static char page[4096];
	const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

	EXPECT_EQ(sysfs_format_mac(page, mac, 6), 18);
	EXPECT_STREQ(page, "00:1a:2b:3c:4d:5e\n");
	EXPECT_EQ(sysfs_format_mac(page, mac, 1), 3);
	EXPECT_STREQ(page, "00\n");
	EXPECT_EQ(nvmem_get_mac_address(nullptr, page), -EOPNOTSUPP);
}

} // namespace

} // namespace dev_addr_lists_test
