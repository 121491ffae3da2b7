// Labelled networking's domain mapping table: the unlabelled defaults of
// both families, which entries the table accepts, names found for the
// right families, address mappings merged or refused whole, removal by
// name and by network, a listing walk resumed where it stopped, and the
// map-add and map-delete audit records; static labels of unlabelled
// packets with the accept flag, and their records.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <korvu/audit.h>
#include <korvu/byteorder.h>
#include <korvu/skbuff.h>
#include <korvu/cipso_ipv4.h>
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/net_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>
#include <korvu/zaridave_domainhash.h>
#include <korvu/zaridave_unlabeled.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/socket.h>

#include "../../../kernel/audit_internal.h"

namespace zaridave_domainhash_test {

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

/* A DOI the mappings may name; never registered, and held so that the
 * table's releases never free it. */
struct cipso_v4_doi *test_doi()
{
	static struct cipso_v4_doi doi;
	doi.doi = 3;
	doi.type = CIPSO_V4_MAP_PASS;
	refcount_set(&doi.refcount, 1000);
	return &doi;
}

class ZaridaveDomhash : public ::testing::Test {
protected:
	/* One table with its defaults for every suite of the program. */
	static void SetUpTestSuite()
	{
		static bool ready;
		if (ready)
			return;
		ASSERT_EQ(netlbl_domhsh_init(NETLBL_DOMHSH_BITSIZE), 0);
		ASSERT_EQ(netlbl_unlabel_defconf(), 0);
		ready = true;
	}
	static void TearDownTestSuite() { rcu_barrier(); }

	struct netlbl_audit audit = {};

	static struct netlbl_dom_map *entry(const char *domain, u16 family, u32 type)
	{
		auto *e = (struct netlbl_dom_map *)kzalloc(sizeof(struct netlbl_dom_map), GFP_KERNEL);
		e->domain = domain ? kstrdup(domain, GFP_KERNEL) : nullptr;
		e->family = family;
		e->def.type = type;
		if (type == NLBL_PROTO_CIPSOV4)
			e->def.cipso = test_doi();
		return e;
	}

	/* An IPv4 address mapping of one network of the given type. */
	static struct netlbl_dom_map *net4(const char *domain, __be32 addr, __be32 mask, u32 type)
	{
		struct netlbl_dom_map *e = entry(domain, AF_INET, NLBL_PROTO_ADDRSELECT);
		auto *sel = (struct netlbl_domaddr_map *)kzalloc(sizeof(struct netlbl_domaddr_map), GFP_KERNEL);
		INIT_LIST_HEAD(&sel->list4);
		INIT_LIST_HEAD(&sel->list6);
		e->def.addrsel = sel;
		add_net4(e, addr, mask, type);
		return e;
	}

	static void add_net4(struct netlbl_dom_map *e, __be32 addr, __be32 mask, u32 type)
	{
		auto *m = (struct netlbl_domaddr4_map *)kzalloc(sizeof(struct netlbl_domaddr4_map), GFP_KERNEL);
		m->list.addr = addr & mask;
		m->list.mask = mask;
		m->list.valid = 1;
		m->def.type = type;
		if (type == NLBL_PROTO_CIPSOV4)
			m->def.cipso = test_doi();
		EXPECT_EQ(netlbl_af4list_add(&m->list, &e->def.addrsel->list4), 0);
	}

	/* Adds, freeing a refused entry as its owner must. */
	int add(struct netlbl_dom_map *e)
	{
		int ret = netlbl_domhsh_add(e, &audit);
		if (ret)
			netlbl_domhsh_free_unlinked(e);
		return ret;
	}

	/* The protocol serving an address, or -1 for none. */
	static long type_at(const char *domain, __be32 addr)
	{
		rcu_read_lock();
		struct netlbl_dommap_def *def = netlbl_domhsh_getentry_af4(domain, addr);
		long t = def ? (long)def->type : -1;
		rcu_read_unlock();
		return t;
	}
};

TEST_F(ZaridaveDomhash, DefaultsServeEveryName)
{
	rcu_read_lock();
	for (u16 family : {AF_INET, AF_INET6}) {
		struct netlbl_dom_map *d = netlbl_domhsh_getentry("zd_any_t", family);
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(d->domain, nullptr);
		EXPECT_EQ(d->family, family);
		EXPECT_EQ(d->def.type, (u32)NLBL_PROTO_UNLABELED);
		EXPECT_EQ(netlbl_domhsh_getentry(nullptr, family), d);
	}
	EXPECT_EQ(netlbl_domhsh_getentry("zd_any_t", 0), nullptr);
	rcu_read_unlock();
	EXPECT_EQ(zaridave_unlabel_acceptflg, 1);
}

TEST_F(ZaridaveDomhash, AcceptedEntries)
{
	struct Case {
		const char *domain;
		u16 family;
		u32 type;
		bool with_doi;
		int want;
	} cases[] = {
		{"zd_v_cipso6", AF_INET6, NLBL_PROTO_CIPSOV4, true, -EINVAL},
		{"zd_v_calipso4", AF_INET, NLBL_PROTO_CALIPSO, false, -EINVAL},
		{"zd_v_nodoi", AF_INET, NLBL_PROTO_CIPSOV4, false, -EINVAL},
		{"zd_v_both_cipso", 0, NLBL_PROTO_CIPSOV4, true, -EINVAL},
		{"zd_v_type4", AF_INET, 4, false, -EINVAL},
		{"zd_v_family1", 1, NLBL_PROTO_UNLABELED, false, -EINVAL},
		{"zd_v_unlbl_doi", AF_INET, NLBL_PROTO_UNLABELED, true, -EINVAL},
		{"zd_v_ok", AF_INET, NLBL_PROTO_CIPSOV4, true, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.domain);
		struct netlbl_dom_map *e = entry(c.domain, c.family, c.type);
		e->def.cipso = c.with_doi ? test_doi() : nullptr;
		EXPECT_EQ(add(e), c.want);
	}
	EXPECT_EQ(netlbl_domhsh_add(nullptr, &audit), -EINVAL);
	// A second plain mapping of a name and family.
	EXPECT_EQ(add(entry("zd_v_ok", AF_INET, NLBL_PROTO_UNLABELED)), -EINVAL);
	EXPECT_EQ(netlbl_domhsh_remove("zd_v_ok", AF_INET, &audit), 0);
}

TEST_F(ZaridaveDomhash, NamesAndFamilies)
{
	ASSERT_EQ(add(entry("zd_both_t", 0, NLBL_PROTO_UNLABELED)), 0);
	ASSERT_EQ(add(entry("zd_four_t", AF_INET, NLBL_PROTO_CIPSOV4)), 0);
	rcu_read_lock();
	for (u16 family : {AF_INET, AF_INET6}) {
		struct netlbl_dom_map *d = netlbl_domhsh_getentry("zd_both_t", family);
		ASSERT_NE(d, nullptr);
		EXPECT_STREQ(d->domain, "zd_both_t");
	}
	EXPECT_STREQ(netlbl_domhsh_getentry("zd_four_t", AF_INET)->domain, "zd_four_t");
	// Not mapped for IPv6: the default serves.
	EXPECT_EQ(netlbl_domhsh_getentry("zd_four_t", AF_INET6)->domain, nullptr);
	rcu_read_unlock();

	// Removal results by family, as the callers see them.
	EXPECT_EQ(netlbl_domhsh_remove("zd_absent_t", 0, &audit), -ENOENT);
	EXPECT_EQ(netlbl_domhsh_remove("zd_absent_t", AF_INET, &audit), -ENOENT);
	EXPECT_EQ(netlbl_domhsh_remove("zd_absent_t", AF_INET6, &audit), -EINVAL);
	EXPECT_EQ(netlbl_domhsh_remove("zd_four_t", 0, &audit), 0);
	EXPECT_EQ(netlbl_domhsh_remove("zd_both_t", AF_INET, &audit), 0);
	EXPECT_EQ(netlbl_domhsh_remove("zd_both_t", 0, &audit), -ENOENT);
}

TEST_F(ZaridaveDomhash, AddressMappingsMergeOrRefuseWhole)
{
	ASSERT_EQ(add(net4("zd_sel_t", ip(10, 0, 0, 0), ip(255, 0, 0, 0), NLBL_PROTO_UNLABELED)), 0);
	// One network already there: none of the entry's networks is added.
	struct netlbl_dom_map *dup = net4("zd_sel_t", ip(192, 168, 0, 0), ip(255, 255, 0, 0), NLBL_PROTO_CIPSOV4);
	add_net4(dup, ip(10, 0, 0, 0), ip(255, 0, 0, 0), NLBL_PROTO_UNLABELED);
	EXPECT_EQ(add(dup), -EEXIST);
	EXPECT_EQ(type_at("zd_sel_t", ip(192, 168, 1, 1)), -1);

	ASSERT_EQ(add(net4("zd_sel_t", ip(192, 168, 0, 0), ip(255, 255, 0, 0), NLBL_PROTO_CIPSOV4)), 0);
	ASSERT_EQ(add(net4("zd_sel_t", ip(192, 168, 7, 0), ip(255, 255, 255, 0), NLBL_PROTO_UNLABELED)), 0);
	EXPECT_EQ(type_at("zd_sel_t", ip(192, 168, 1, 1)), NLBL_PROTO_CIPSOV4);
	EXPECT_EQ(type_at("zd_sel_t", ip(192, 168, 7, 1)), NLBL_PROTO_UNLABELED);
	EXPECT_EQ(type_at("zd_sel_t", ip(10, 1, 1, 1)), NLBL_PROTO_UNLABELED);
	EXPECT_EQ(type_at("zd_sel_t", ip(11, 0, 0, 1)), -1);
	// A plain mapping cannot join an address mapping.
	EXPECT_EQ(add(entry("zd_sel_t", AF_INET, NLBL_PROTO_UNLABELED)), -EINVAL);

	struct in_addr a = {ip(10, 0, 0, 0)}, m = {ip(255, 0, 0, 0)}, wrong = {ip(255, 255, 0, 0)};
	EXPECT_EQ(netlbl_domhsh_remove_af4("zd_sel_t", &a, &wrong, &audit), -ENOENT);
	EXPECT_EQ(netlbl_domhsh_remove_af4("zd_sel_t", &a, &m, &audit), 0);
	EXPECT_EQ(type_at("zd_sel_t", ip(10, 1, 1, 1)), -1);
	a.s_addr = ip(192, 168, 7, 0);
	m.s_addr = ip(255, 255, 255, 0);
	EXPECT_EQ(netlbl_domhsh_remove_af4("zd_sel_t", &a, &m, &audit), 0);
	a.s_addr = ip(192, 168, 0, 0);
	m.s_addr = ip(255, 255, 0, 0);
	EXPECT_EQ(netlbl_domhsh_remove_af4("zd_sel_t", &a, &m, &audit), 0);
	// The last network took the mapping: the default answers.
	EXPECT_EQ(type_at("zd_sel_t", ip(192, 168, 1, 1)), NLBL_PROTO_UNLABELED);
	rcu_read_lock();
	EXPECT_EQ(netlbl_domhsh_getentry("zd_sel_t", AF_INET)->domain, nullptr);
	rcu_read_unlock();
	EXPECT_EQ(netlbl_domhsh_remove_af4("zd_sel_t", &a, &m, &audit), -ENOENT);
}

/* The bucket of a name, computed apart from the table: the name's bytes
 * folded in with a 4-bit left rotation. */
u32 bucket_of(const std::string &name)
{
	u32 v = 0;
	for (unsigned char c : name)
		v = ((v << 4) | (v >> 28)) ^ c;
	return v & ((1U << NETLBL_DOMHSH_BITSIZE) - 1);
}

struct walk_log {
	std::vector<std::string> seen;
	std::string stop_at;
};

int record(struct netlbl_dom_map *e, void *arg)
{
	auto *log = (walk_log *)arg;
	if (log->stop_at == e->domain) {
		log->stop_at.clear();
		return -EMSGSIZE;
	}
	log->seen.push_back(e->domain);
	return 0;
}

TEST_F(ZaridaveDomhash, WalkResumesAtTheFailedMapping)
{
	std::vector<std::string> b5, later;
	for (int i = 0; b5.size() < 4 || later.size() < 3; i++) {
		std::string n = "zd_w" + std::to_string(i);
		u32 b = bucket_of(n);
		if (b == 5 && b5.size() < 4)
			b5.push_back(n);
		else if (b > 5 && later.size() < 3)
			later.push_back(n);
		else
			continue;
		ASSERT_EQ(add(entry(n.c_str(), AF_INET, NLBL_PROTO_UNLABELED)), 0);
	}
	walk_log log;
	log.stop_at = b5[2];
	u32 bkt = 5, chain = 0;
	EXPECT_EQ(netlbl_domhsh_walk(&bkt, &chain, record, &log), -EMSGSIZE);
	EXPECT_EQ(bkt, 5u);
	EXPECT_EQ(chain, 2u);
	EXPECT_EQ(log.seen, (std::vector<std::string>{b5[0], b5[1]}));

	log.seen.clear();
	EXPECT_EQ(netlbl_domhsh_walk(&bkt, &chain, record, &log), 0);
	EXPECT_EQ(bkt, 1u << NETLBL_DOMHSH_BITSIZE);
	EXPECT_EQ(chain, 0u);
	ASSERT_GE(log.seen.size(), 2u);
	EXPECT_EQ(log.seen[0], b5[2]);
	EXPECT_EQ(log.seen[1], b5[3]);
	std::set<std::string> rest(log.seen.begin() + 2, log.seen.end());
	for (const std::string &n : later)
		EXPECT_EQ(rest.count(n), 1u) << n;
	// Nothing left to visit: -ENOENT.
	EXPECT_EQ(netlbl_domhsh_walk(&bkt, &chain, record, &log), -ENOENT);

	for (const std::string &n : b5)
		EXPECT_EQ(netlbl_domhsh_remove(n.c_str(), 0, &audit), 0);
	for (const std::string &n : later)
		EXPECT_EQ(netlbl_domhsh_remove(n.c_str(), 0, &audit), 0);
}

TEST_F(ZaridaveDomhash, DefaultsRemovedAndAddedBack)
{
	EXPECT_EQ(netlbl_domhsh_remove_default(0, &audit), 0);
	rcu_read_lock();
	EXPECT_EQ(netlbl_domhsh_getentry(nullptr, AF_INET), nullptr);
	EXPECT_EQ(netlbl_domhsh_getentry("zd_any_t", AF_INET6), nullptr);
	rcu_read_unlock();
	EXPECT_EQ(netlbl_domhsh_remove_default(0, &audit), -ENOENT);
	ASSERT_EQ(add(entry(nullptr, 0, NLBL_PROTO_UNLABELED)), 0);
	// Both halves are back: a second default for either family is refused.
	EXPECT_EQ(add(entry(nullptr, AF_INET6, NLBL_PROTO_UNLABELED)), -EINVAL);
	rcu_read_lock();
	EXPECT_NE(netlbl_domhsh_getentry(nullptr, AF_INET), nullptr);
	EXPECT_NE(netlbl_domhsh_getentry(nullptr, AF_INET6), nullptr);
	rcu_read_unlock();
}

/* Auditing on for one test; the records it ends are read back from the
 * queue with the text after the requester's session. */
class ZaridaveDomhashAudit : public ZaridaveDomhash {
protected:
	void SetUp() override
	{
		static bool ready;
		if (!ready) {
			skb_init();
			audit_buffer_cache_init();
			ready = true;
		}
		if (!audit_queue.next)
			skb_queue_head_init(&audit_queue);
		drain();
		saved_initialized = audit_initialized;
		saved_enabled = audit_enabled;
		audit_initialized = 1;
		audit_enabled = 1;
	}
	void TearDown() override
	{
		audit_initialized = saved_initialized;
		audit_enabled = saved_enabled;
		drain();
	}
	static void drain()
	{
		while (struct sk_buff *old = skb_dequeue(&audit_queue))
			kfree_skb(old);
	}
	/* Each queued record: its type and fields after "ses=N". */
	static std::vector<std::string> records()
	{
		std::vector<std::string> out;
		while (struct sk_buff *skb = skb_dequeue(&audit_queue)) {
			auto *nlh = (struct nlmsghdr *)skb->data;
			std::string t(reinterpret_cast<const char *>(skb->data) + NLMSG_HDRLEN, skb->len - NLMSG_HDRLEN);
			t = t.c_str();
			size_t ses = t.find(" ses=");
			size_t end = ses == std::string::npos ? ses : t.find(' ', ses + 1);
			out.push_back(std::to_string(nlh->nlmsg_type) + (end == std::string::npos ? " " + t : t.substr(end)));
			kfree_skb(skb);
		}
		return out;
	}
	int saved_initialized = 0;
	u32 saved_enabled = 0;
};

TEST_F(ZaridaveDomhashAudit, MapRecords)
{
	EXPECT_EQ(netlbl_domhsh_remove_default(0, &audit), 0);
	EXPECT_EQ(records(), (std::vector<std::string>{"1410 nlbl_domain=(default) res=1",
						       "1410 nlbl_domain=(default) res=1"}));
	// The two defaults come from one entry and one record.
	ASSERT_EQ(add(entry(nullptr, 0, NLBL_PROTO_UNLABELED)), 0);
	EXPECT_EQ(records(), (std::vector<std::string>{"1409 nlbl_domain=(default) nlbl_protocol=unlbl res=1"}));

	ASSERT_EQ(add(net4("zd_audit_t", ip(10, 0, 0, 0), ip(255, 0, 0, 0), NLBL_PROTO_CIPSOV4)), 0);
	ASSERT_EQ(add(net4("zd_audit_t", ip(10, 1, 2, 3), ip(255, 255, 255, 255), NLBL_PROTO_UNLABELED)), 0);
	EXPECT_EQ(records(),
		  (std::vector<std::string>{
			  "1409 nlbl_domain=zd_audit_t dst=10.0.0.0 dst_prefixlen=8 nlbl_protocol=cipsov4 cipso_doi=3 res=1",
			  "1409 nlbl_domain=zd_audit_t dst=10.1.2.3 nlbl_protocol=unlbl res=1"}));
	// Removing the networks one by one: one record, for the mapping.
	struct in_addr a = {ip(10, 0, 0, 0)}, m = {ip(255, 0, 0, 0)};
	EXPECT_EQ(netlbl_domhsh_remove_af4("zd_audit_t", &a, &m, &audit), 0);
	a.s_addr = ip(10, 1, 2, 3);
	m.s_addr = ip(255, 255, 255, 255);
	EXPECT_EQ(netlbl_domhsh_remove_af4("zd_audit_t", &a, &m, &audit), 0);
	EXPECT_EQ(records(), (std::vector<std::string>{"1410 nlbl_domain=zd_audit_t res=1"}));
}

/* A received IPv4 packet from src on no interface with an entry. */
struct sk_buff *from(__be32 src)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->saddr = src;
	iph->daddr = ip(127, 0, 0, 1);
	skb->skb_iif = 77;
	return skb;
}

/* The secid a packet from src gets: -1 unlabelled, -2 refused. */
long secid_from(__be32 src)
{
	struct sk_buff *skb = from(src);
	struct netlbl_hvk_secattr s;
	netlbl_secattr_init(&s);
	long r = netlbl_unlabel_getattr(skb, AF_INET, &s) ? -2L : (s.flags & NLBL_SECATTR_F_SECID) ? (long)s.attr.secid : -1L;
	EXPECT_TRUE(r == -2 || s.type == NLBL_PROTO_UNLABELED);
	netlbl_secattr_destroy(&s);
	kfree_skb(skb);
	return r;
}

TEST_F(ZaridaveDomhashAudit, StaticLabelsAndTheirRecords)
{
	static bool table;
	if (!table) {
		ASSERT_EQ(netlbl_unlabel_init(NETLBL_UNLHSH_BITSIZE), 0);
		table = true;
	}
	struct in_addr net = {ip(10, 1, 2, 3)}, mask = {ip(255, 0, 0, 0)};
	const int count = atomic_read(&zaridave_mgmt_protocount);
	EXPECT_EQ(netlbl_unlhsh_add(&init_net, nullptr, &net, &mask, 8, 5, &audit), -EINVAL);
	EXPECT_EQ(records(), std::vector<std::string>{});
	EXPECT_EQ(secid_from(ip(10, 9, 9, 9)), -1);
	ASSERT_EQ(netlbl_unlhsh_add(&init_net, nullptr, &net, &mask, 4, 5, &audit), 0);
	EXPECT_EQ(netlbl_unlhsh_add(&init_net, nullptr, &net, &mask, 4, 6, &audit), -EEXIST);
	EXPECT_EQ(atomic_read(&zaridave_mgmt_protocount), count + 1);
	// The address as given, not masked; the second add failed.
	EXPECT_EQ(records(), (std::vector<std::string>{"1416 src=10.1.2.3 src_prefixlen=8 res=1",
						       "1416 src=10.1.2.3 src_prefixlen=8 res=0"}));
	EXPECT_EQ(secid_from(ip(10, 9, 9, 9)), 5);
	EXPECT_EQ(secid_from(ip(11, 0, 0, 1)), -1);

	netlbl_unlabel_acceptflg_set(0, &audit);
	EXPECT_EQ(secid_from(ip(11, 0, 0, 1)), -2);
	EXPECT_EQ(secid_from(ip(10, 9, 9, 9)), 5);
	netlbl_unlabel_acceptflg_set(1, &audit);
	EXPECT_EQ(records(), (std::vector<std::string>{"1406 unlbl_accept=0 old=1", "1406 unlbl_accept=1 old=0"}));

	struct in_addr exact = {ip(10, 0, 0, 0)};
	EXPECT_EQ(netlbl_unlhsh_remove(&init_net, nullptr, &net, &mask, 4, &audit), -ENOENT);
	EXPECT_EQ(netlbl_unlhsh_remove(&init_net, nullptr, &exact, &mask, 4, &audit), 0);
	EXPECT_EQ(records(), (std::vector<std::string>{"1417 src=10.1.2.3 src_prefixlen=8 res=0",
						       "1417 src=10.0.0.0 src_prefixlen=8 res=1"}));
	EXPECT_EQ(atomic_read(&zaridave_mgmt_protocount), count);
	EXPECT_EQ(secid_from(ip(10, 9, 9, 9)), -1);
	// The default entry went with its last label.
	EXPECT_EQ(netlbl_unlhsh_remove(&init_net, nullptr, &exact, &mask, 4, &audit), -ENOENT);
	rcu_barrier();
}

} // namespace

} // namespace zaridave_domainhash_test
