// Interface identifiers: hardware-derived ones for every link type that
// has them (and the refusals for those that do not), the tunnel form of
// an IPv4 address, the reserved-identifier rule, and stable identifiers
// against values computed apart from this code (a separate SHA-1
// compression over the same 64-byte block, written down here).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvu/addrconf.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/slab.h>
#include <uapi/korvu/if_arp.h>

namespace addrconf_ifid_test {

namespace {

// Two lower-case digits per byte, matching how the expected values are written. The buffer holds
// the two digits and the terminator.
std::string hex(const u8 *b, int n)
{
	std::string s;
	char t[3];
	for (int i = 0; i < n; i++) {
		snprintf(t, sizeof(t), "%02x", b[i]);
		s += t;
	}
	return s;
}

// Reads digits in pairs and stops when fewer than two remain, so an odd last digit is dropped.
std::vector<u8> bytes(const char *h)
{
	std::vector<u8> v;
	for (; h[0] && h[1]; h += 2)
		v.push_back((u8)std::stoi(std::string(h, 2), nullptr, 16));
	return v;
}

// dev->dev_addr points into this object's own `addr` array, and the destructor frees `dev`. A copy
// would share both, so objects are built in place and not copied.
struct Dev {
	struct net_device *dev;
	u8 addr[MAX_ADDR_LEN] = {};

	// The hardware address must fit in MAX_ADDR_LEN bytes; its length in the string becomes
	// addr_len, which several link types check.
	Dev(unsigned short type, const char *hw, unsigned short dev_id = 0, unsigned int priv = 0)
	{
		dev = (struct net_device *)kzalloc(sizeof(*dev), GFP_KERNEL);
		dev_net_set(dev, &init_net);
		std::vector<u8> b = bytes(hw);
		if (!b.empty()) {
			memcpy(addr, b.data(), b.size());
			// The current and the permanent address get the same bytes, so link types that read
			// either one can share the same kind of row.
			memcpy(dev->perm_addr, b.data(), b.size());
		}
		dev->dev_addr = addr;
		dev->addr_len = b.size();
		dev->type = type;
		dev->dev_id = dev_id;
		dev->priv_flags = priv;
	}
	~Dev() { kfree(dev); }
};

// Six-byte addresses are split in the middle around ff fe, and bit 0x02 of the first byte is
// flipped: 00:11:22:33:44:55 becomes 02 11 22 ff fe 33 44 55, and a leading aa becomes a8.
TEST(AddrconfIfid, HardwareDerived)
{
	struct {
		const char *what;
		unsigned short type;
		// The length must suit the type. From 16 bytes IEEE 1394 uses the first eight, and from 20
		// bytes InfiniBand uses the last eight. InfiniBand sets bit 0x02 instead of flipping it,
		// so a leading 02 stays 02.
		const char *hw;
		// A nonzero value takes the place of ff fe in the middle, 0x1234 giving 12 34, and the
		// first byte is then left unflipped.
		unsigned short dev_id;
		// Matters for the SIT rows: with IFF_ISATAP the IPv4 address is turned into an identifier,
		// and without it the device is refused.
		unsigned int priv;
		const char *want; // nullptr: refused
	} rows[] = {
		{"ether, universal bit flips", ARPHRD_ETHER, "001122334455", 0, 0, "021122fffe334455"},
		{"ether, local bit flips back", ARPHRD_ETHER, "021122334455", 0, 0, "001122fffe334455"},
		{"ether with dev_id keeps the bit", ARPHRD_ETHER, "001122334455", 0x1234, 0, "0011221234334455"},
		{"fddi as ether", ARPHRD_FDDI, "aabbccddeeff", 0, 0, "a8bbccfffeddeeff"},
		{"ether of 8 bytes", ARPHRD_ETHER, "0011223344556677", 0, 0, nullptr},
		{"arcnet", ARPHRD_ARCNET, "5a", 0, 0, "000000000000005a"},
		{"arcnet of 2 bytes", ARPHRD_ARCNET, "5a5b", 0, 0, nullptr},
		{"ieee1394", ARPHRD_IEEE1394, "00112233445566778899aabbccddeeff", 0, 0, "0211223344556677"},
		{"ieee1394 of 8 bytes", ARPHRD_IEEE1394, "0011223344556677", 0, 0, nullptr},
		{"infiniband of 21 bytes", ARPHRD_INFINIBAND, "000000000000000000000000001122334455667788", 0, 0,
		 nullptr},
		{"infiniband", ARPHRD_INFINIBAND, "0000000000000000000000000011223344556677", 0, 0,
		 "0211223344556677"},
		{"infiniband bit already set", ARPHRD_INFINIBAND, "00000000000000000000000002aabbccddeeff00", 0, 0,
		 "02aabbccddeeff00"},
		{"6lowpan short keeps the bit", ARPHRD_6LOWPAN, "001122334455", 0, 0, "001122fffe334455"},
		{"6lowpan long flips", ARPHRD_6LOWPAN, "0011223344556677", 0, 0, "0211223344556677"},
		{"6lowpan of 4 bytes", ARPHRD_6LOWPAN, "00112233", 0, 0, nullptr},
		{"ip6 tunnel from its permanent address", ARPHRD_TUNNEL6, "001122334455", 0, 0, "021122fffe334455"},
		{"ip6gre", ARPHRD_IP6GRE, "021122334455", 0, 0, "001122fffe334455"},
		{"raw ip", ARPHRD_RAWIP, "001122334455", 0, 0, "021122fffe334455"},
		{"isatap sit, private v4", ARPHRD_SIT, "c0a80101", 0, IFF_ISATAP, "00005efec0a80101"},
		{"isatap sit, public v4", ARPHRD_SIT, "c6336401", 0, IFF_ISATAP, "02005efec6336401"},
		{"plain sit", ARPHRD_SIT, "c6336401", 0, 0, nullptr},
		{"isatap sit without v4", ARPHRD_SIT, "00000000", 0, IFF_ISATAP, nullptr},
		{"ipip tunnel", ARPHRD_TUNNEL, "0a000001", 0, 0, "00005efe0a000001"},
		{"gre", ARPHRD_IPGRE, "08080808", 0, 0, "02005efe08080808"},
		{"loopback", ARPHRD_LOOPBACK, "000000000000", 0, 0, nullptr},
		{"none", ARPHRD_NONE, "", 0, 0, nullptr},
	};
	for (const auto &r : rows) {
		Dev d(r.type, r.hw, r.dev_id, r.priv);
		u8 eui[8] = {};
		int err = ipv6_generate_eui64(eui, d.dev);
		// A refused row checks the return value alone and says nothing about the buffer.
		if (!r.want) {
			EXPECT_EQ(err, -1) << r.what;
			continue;
		}
		EXPECT_EQ(err, 0) << r.what;
		EXPECT_EQ(hex(eui, 8), r.want) << r.what;
	}
}

TEST(AddrconfIfid, IsatapUniversalBit)
{
	struct {
		u32 v4;
		bool local;
	} rows[] = {
		{0x0a010203, true},  {0x0b000001, false}, {0x7f000001, true},  {0xa9fe0101, true},
		{0xa9ff0101, false}, {0xac100001, true},  {0xac1fffff, true},  {0xac200000, false},
		{0xc0000201, true},  {0xc0000301, false}, {0xc0586301, true},  {0xc0586401, false},
		{0xc0a8ffff, true},  {0xc0a90000, false}, {0xc6120001, true},  {0xc613ffff, true},
		{0xc6140000, false}, {0xe0000001, true},  {0xefffffff, true},  {0xf0000000, false},
		{0xffffffff, true},  {0xfffffffe, false}, {0x01020304, false},
	};
	for (const auto &r : rows) {
		u8 eui[8] = {};
		// The table is in host order and the function takes network order, hence the htonl.
		ASSERT_EQ(__ipv6_isatap_ifid(eui, htonl(r.v4)), 0);
		// Built by shifting the host-order value, so the expected bytes do not depend on the
		// machine's byte order.
		u8 want[8] = {(u8)(r.local ? 0 : 2), 0, 0x5e, 0xfe, (u8)(r.v4 >> 24), (u8)(r.v4 >> 16),
			      (u8)(r.v4 >> 8), (u8)r.v4};
		EXPECT_EQ(hex(eui, 8), hex(want, 8)) << std::hex << r.v4;
	}
	u8 eui[8] = {};
	EXPECT_EQ(__ipv6_isatap_ifid(eui, 0), -1);
}

// Three groups are reserved: all zeros, 02005efffe followed by any three bytes, and
// fdffffffffffff80 up to fdffffffffffffff. The other rows miss a group narrowly, such as a last
// byte of 7f instead of 80.
TEST(AddrconfIfid, ReservedIdentifiers)
{
	struct {
		const char *iid;
		bool reserved;
	} rows[] = {
		{"0000000000000000", true},  {"0000000000000001", false}, {"02005efffe000000", true},
		{"02005efffeffffff", true},  {"02005efffd000000", false}, {"02005efefe000000", false},
		{"fdffffffffffff80", true},  {"fdffffffffffffff", true},  {"fdffffffffffff7f", false},
		{"fdfffffffffeff80", false}, {"fcffffffffffff80", false}, {"0200000000000000", false},
	};
	for (const auto &r : rows) {
		struct in6_addr a = {};
		// A nonzero prefix keeps the all-zero identifier from being tested as the unspecified
		// address; the answer must come from the low eight bytes.
		a.s6_addr[0] = 0x20;
		std::vector<u8> b = bytes(r.iid);
		memcpy(a.s6_addr + 8, b.data(), 8);
		EXPECT_EQ(ipv6_iid_reserved(&a), r.reserved) << r.iid;
	}
}

// The base is built first, so `dev` is ready when idev->dev is set. On destruction idev is freed
// first and the device after it.
struct StableDev : Dev {
	struct inet6_dev *idev;

	StableDev(unsigned short type, const char *hw) : Dev(type, hw)
	{
		idev = (struct inet6_dev *)kzalloc(sizeof(*idev), GFP_KERNEL);
		idev->dev = dev;
	}
	~StableDev() { kfree(idev); }
	// Expects 32 hex digits, as 16 bytes are copied whatever the string's length. Until this is
	// called the zeroed flag marks the device as having no secret of its own.
	void secret(const char *s)
	{
		std::vector<u8> b = bytes(s);
		memcpy(idev->cnf.stable_secret.secret.s6_addr, b.data(), 16);
		idev->cnf.stable_secret.initialized = true;
	}
};

struct in6_addr prefix(const char *p)
{
	struct in6_addr a;
	memset(&a, 0x77, sizeof(a)); // the low half must be replaced, not merged
	std::vector<u8> b = bytes(p);
	// Fills just the upper eight bytes, so the string needs at least 16 digits.
	memcpy(a.s6_addr, b.data(), 8);
	return a;
}

TEST(AddrconfIfid, StableKnownAnswers)
{
	// Rows differ from one another in one input at a time: the first two in dad_count, the first
	// and third in prefix, the third and fourth in secret, the first and fifth in the last
	// hardware byte. An input left out of the hash would make such a pair agree.
	struct {
		const char *secret, *prefix, *hw;
		u8 dad_count;
		const char *want;
	} rows[] = {
		{"009e604a6e419cd6a010ed980eea3d8a", "fe80000000000000", "001122334455", 0, "d64b9355647aca77"},
		{"009e604a6e419cd6a010ed980eea3d8a", "fe80000000000000", "001122334455", 1, "06bbada31af0b113"},
		{"009e604a6e419cd6a010ed980eea3d8a", "20010db800010000", "001122334455", 0, "2dbb1747bc5cd80d"},
		{"a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5", "20010db800010000", "001122334455", 0, "b6419e66cfe2857a"},
		{"009e604a6e419cd6a010ed980eea3d8a", "fe80000000000000", "001122334456", 0, "793620dd61bb16ae"},
		{"009e604a6e419cd6a010ed980eea3d8a", "20010db800010000", "404142434445464748494a4b4c4d4e4f50515253", 2,
		 "e4abf9a54e6fc76d"},
	};
	for (const auto &r : rows) {
		// The type stays Ethernet even for the 20-byte address, which the hardware-derived path
		// would refuse; here the bytes are simply hashed.
		StableDev d(ARPHRD_ETHER, r.hw);
		d.secret(r.secret);
		struct in6_addr a = prefix(r.prefix);
		ASSERT_EQ(ipv6_generate_stable_address(&a, r.dad_count, d.idev), 0) << r.want;
		// The prefix half has to come back untouched, since the identifier replaces only the lower
		// half.
		EXPECT_EQ(hex(a.s6_addr, 8), r.prefix);
		EXPECT_EQ(hex(a.s6_addr + 8, 8), r.want);
		// The same inputs give the same identifier again.
		struct in6_addr again = prefix(r.prefix);
		ASSERT_EQ(ipv6_generate_stable_address(&again, r.dad_count, d.idev), 0);
		EXPECT_EQ(memcmp(&a, &again, sizeof(a)), 0);
	}
}

TEST(AddrconfIfid, StableSecretSources)
{
	struct ipv6_devconf dflt = {};
	// `dflt` lives on this stack frame while init_net outlives the test, so the old pointer is
	// kept to be put back at the end.
	struct ipv6_devconf *saved = init_net.ipv6.devconf_dflt;
	init_net.ipv6.devconf_dflt = &dflt;

	StableDev d(ARPHRD_ETHER, "001122334455");
	struct in6_addr a = prefix("fe80000000000000");
	// Includes the 0x77 filler in the low half, so a partly written identifier would show up in
	// the comparison.
	struct in6_addr before = a;
	EXPECT_EQ(ipv6_generate_stable_address(&a, 0, d.idev), -1) << "no secret anywhere";
	EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0) << "a failure leaves the address alone";

	// The namespace's default secret serves a device without its own.
	memcpy(dflt.stable_secret.secret.s6_addr, bytes("a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5").data(), 16);
	dflt.stable_secret.initialized = true;
	a = prefix("20010db800010000");
	ASSERT_EQ(ipv6_generate_stable_address(&a, 0, d.idev), 0);
	// The same inputs as the fourth row of StableKnownAnswers, so the answer shows that the
	// default secret was the one hashed.
	EXPECT_EQ(hex(a.s6_addr + 8, 8), "b6419e66cfe2857a");

	// The device's own secret wins over the default.
	d.secret("009e604a6e419cd6a010ed980eea3d8a");
	a = prefix("20010db800010000");
	ASSERT_EQ(ipv6_generate_stable_address(&a, 0, d.idev), 0);
	// Now equal to the third row of StableKnownAnswers. The default is still initialized, so this
	// proves precedence and not just a fallback.
	EXPECT_EQ(hex(a.s6_addr + 8, 8), "2dbb1747bc5cd80d");

	init_net.ipv6.devconf_dflt = saved;
}

} // namespace

} // namespace addrconf_ifid_test
