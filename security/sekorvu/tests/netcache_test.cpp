// The network label caches on the host: a port's or node's label is
// answered from the cache after the first lookup, even when the policy
// that gave it has since changed, until the cache is emptied; a bucket
// keeps its sixteen newest records.
#include <gtest/gtest.h>

#include <string>

#include <korvu/byteorder.h>
#include <korvu/in.h>

#include "../include/avc.h"
#include "../include/netcache.h"
#include "../include/objsec.h"
#include "server_fixture.h"
#include "te_policy.h"

namespace {

/* Ports 1, 257, 513, ... share a bucket; each policy labels them all with
 * its own type, and 10.0.0.1 with it too. */
te::Policy net_policy(const std::string &type)
{
	std::string text = "class process { transition dyntransition }\nclass file { read }\n"
			   "type a_t;\ntype b_t;\nuser u roles object_r;\n"
			   "allow a_t a_t:file read;\nsid unlabeled u:object_r:a_t;\n";
	for (int i = 0; i < 17; i++)
		text += "portcon tcp " + std::to_string(1 + 256 * i) + " u:object_r:" + type + ";\n";
	text += "nodecon 10.0.0.1 255.255.255.255 u:object_r:" + type + ";\n";
	te::Policy p;
	std::string error;
	EXPECT_TRUE(te::compile(text, &p, &error)) << error;
	return p;
}

u32 port_sid(u16 port)
{
	u32 sid = 0;
	EXPECT_EQ(sek_netport_sid(IPPROTO_TCP, port, &sid), 0) << port;
	return sid;
}

u32 node_sid(u32 host_order)
{
	__be32 addr = htonl(host_order);
	u32 sid = 0;
	EXPECT_EQ(sek_netnode_sid(&addr, AF_INET, &sid), 0);
	return sid;
}

struct NetCache : ::testing::Test {
	Server server;
	void SetUp() override
	{
		/* The caches come up only for a running module. */
		sekorvu_started = true;
		sek_netnode_init();
		sek_netport_init();
		sek_netnode_flush();
		sek_netport_flush();
	}
	void TearDown() override
	{
		sek_netnode_flush();
		sek_netport_flush();
		sekorvu_started = false;
	}
};

TEST_F(NetCache, LabelsStayCachedUntilFlushed)
{
	ASSERT_EQ(server.load(net_policy("a_t")), 0);
	const u32 a = Server::sid("u:object_r:a_t");
	EXPECT_EQ(port_sid(1), a);
	EXPECT_EQ(node_sid(0x0a000001), a);

	/* The reload's own flush is not registered here: the cache answers
	 * with the old label until emptied. */
	ASSERT_EQ(server.load(net_policy("b_t")), 0);
	const u32 b = Server::sid("u:object_r:b_t");
	ASSERT_NE(a, b);
	EXPECT_EQ(port_sid(1), a);
	EXPECT_EQ(node_sid(0x0a000001), a);
	/* An address never looked up asks the new policy. */
	EXPECT_EQ(port_sid(257), b);

	EXPECT_EQ(sekorvu_netcache_avc_callback(AVC_CALLBACK_RESET), 0);
	EXPECT_EQ(port_sid(1), b);
	EXPECT_EQ(node_sid(0x0a000001), b);
}

TEST_F(NetCache, ABucketKeepsItsSixteenNewest)
{
	ASSERT_EQ(server.load(net_policy("a_t")), 0);
	const u32 a = Server::sid("u:object_r:a_t");
	for (int i = 0; i < 17; i++)
		EXPECT_EQ(port_sid(1 + 256 * i), a);
	ASSERT_EQ(server.load(net_policy("b_t")), 0);
	const u32 b = Server::sid("u:object_r:b_t");
	/* The first port left the bucket; the other sixteen are still there. */
	for (int i = 1; i < 17; i++)
		EXPECT_EQ(port_sid(1 + 256 * i), a) << 1 + 256 * i;
	/* Asked again, it comes back in and pushes out the next oldest. */
	EXPECT_EQ(port_sid(1), b);
	EXPECT_EQ(port_sid(257), b);
	/* Other events leave the caches alone. */
	EXPECT_EQ(sekorvu_netcache_avc_callback(AVC_CALLBACK_RESET << 1), 0);
	EXPECT_EQ(port_sid(769), a);
}

} // namespace
