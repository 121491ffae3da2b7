// Fast open: a server cookie is good only under a key the listener (or
// its namespace) holds, for the IPv4 pair it was made for and at its full
// length, and a rotated-out primary stays good as the backup; keys come
// back in the order primary, backup; the client sends data in its SYN
// only with a cookie or in cookieless mode, else asks for one; the
// black-hole pause doubles with each detection up to 64 times, ends on
// time, and is never taken with a zero time-out.
#include <gtest/gtest.h>

#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>
#include <korvu/unaligned.h>

namespace tcp_fastopen_test {

namespace {

const __be32 CLIENT = htonl(0xC0000207), SERVER = htonl(0xC6336401);

/* Three distinct 16-byte keys. */
u8 key_a[16], key_b[16], key_c[16];

// A zeroed socket on the heap, tied to init_net. Counters, settings, namespace keys and the
// black-hole state are thus shared by all fixtures, while a key set of its own and the connect
// request belong to each.
struct sock_fixture {
	struct tcp_sock *tp = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
	sock_fixture()
	{
		sk()->sk_net = &init_net;
		sk()->sk_family = AF_INET;
		sk()->sk_allocation = GFP_KERNEL;
	}
	~sock_fixture()
	{
		// Keys and request go while the socket still exists; its memory follows after a grace
		// period, so that RCU readers are done with it. kfree accepts null, so a socket that made
		// no request needs no check.
		tcp_fastopen_destroy_cipher(sk());
		kfree(tp->fastopen_req);
		synchronize_rcu();
		kfree(tp);
	}
	struct sock *sk() { return (struct sock *)tp; }
};

// Sums the per-CPU parts. Other tests move the same counters, so the cases compare differences.
unsigned long mib(int field) { return snmp_fold_field(init_net.mib.net_statistics, field); }

/* The cookie a server holding ctx gives the client for this pair. */
struct tcp_fastopen_cookie cookie_under(const u8 *key, __be32 saddr, __be32 daddr)
{
	struct tcp_fastopen_context ctx = {};
	// The context holds the key as two 64-bit words. Reading them as little-endian gives the same
	// words, and so the same cookie, on any byte order.
	ctx.key[0].key[0] = get_unaligned_le64(key);
	ctx.key[0].key[1] = get_unaligned_le64(key + 8);
	ctx.num = 1;
	struct tcp_fastopen_cookie foc = {};
	EXPECT_TRUE(tcp_fastopen_cookie_gen_v4(&ctx, 0, saddr, daddr, &foc));
	return foc;
}

} // namespace

// All cases work on the global init_net. SetUp saves the settings and the clock, TearDown puts
// them back and drops the namespace keys, so a case starts without any key unless it installs one.
class FastOpen : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Allocated only when absent, so counters set up by another suite in the same process are
		// kept.
		if (!init_net.mib.net_statistics)
			init_net.mib.net_statistics = alloc_percpu(struct korvu_mib);
		// A FIN in a SYN's data changes the child's state, which counts.
		if (!init_net.mib.tcp_statistics)
			init_net.mib.tcp_statistics = alloc_percpu(struct tcp_mib);
		// Static, so that skb_init runs once even if the suite is set up again in the same
		// process.
		static bool skb_ready;
		if (!skb_ready) {
			skb_init();
			skb_ready = true;
		}
		for (int i = 0; i < 16; i++) {
			key_a[i] = (u8)(0x10 + i);
			key_b[i] = (u8)(0xa0 + i);
			key_c[i] = (u8)(0x55 ^ (i * 7));
		}
	}
	unsigned int saved_timeout = 0;
	int saved_mode = 0;
	u64 saved_jiffies = 0;
	void SetUp() override
	{
		saved_timeout = init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout;
		saved_mode = init_net.ipv4.sysctl_tcp_fastopen;
		saved_jiffies = jiffies_64;
		// A count of zero means that no pause is in force.
		atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
	}
	void TearDown() override
	{
		tcp_fastopen_ctx_destroy(&init_net);
		synchronize_rcu();
		init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = saved_timeout;
		init_net.ipv4.sysctl_tcp_fastopen = saved_mode;
		atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
		jiffies_64 = saved_jiffies;
	}
};

// The check returns 0 for no match, 1 for the primary key and 2 for the backup. Its last argument
// receives the cookie to offer, whatever the verdict.
TEST_F(FastOpen, CookieChecksAcrossKeysRotationLengthAndAddresses)
{
	sock_fixture listener;
	struct sock *sk = listener.sk();
	const struct tcp_fastopen_cookie good_a = cookie_under(key_a, CLIENT, SERVER);
	const struct tcp_fastopen_cookie good_b = cookie_under(key_b, CLIENT, SERVER);

	struct tcp_fastopen_cookie valid = {};
	/* No key anywhere: nothing is valid and no cookie can be offered. */
	valid.len = -1;
	EXPECT_EQ(tcp_fastopen_cookie_gen_check_v4(sk, CLIENT, SERVER, &good_a, &valid), 0);
	EXPECT_EQ(valid.len, -1);

	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, nullptr, key_a, nullptr), 0);

	// Changes the length alone and leaves the value bytes as they were, so a rejection of such a
	// row is due to its length.
	auto truncated = [](struct tcp_fastopen_cookie c, s8 len) {
		c.len = len;
		return c;
	};
	// The changed bit is in the last of the eight bytes, so a comparison that stopped short would
	// let this row pass.
	struct tcp_fastopen_cookie flipped = good_a;
	((u8 *)flipped.val)[7] ^= 1;
	const struct {
		const char *what;
		struct tcp_fastopen_cookie presented;
		__be32 saddr, daddr;
		int want;
	} rows[] = {
		{"valid under the primary key", good_a, CLIENT, SERVER, 1},
		{"made under another key", good_b, CLIENT, SERVER, 0},
		{"one bit changed", flipped, CLIENT, SERVER, 0},
		{"another client", good_a, htonl(0xC0000208), SERVER, 0},
		{"another server address", good_a, CLIENT, htonl(0xC6336402), 0},
		{"addresses swapped", good_a, SERVER, CLIENT, 0},
		{"four bytes of it", truncated(good_a, 4), CLIENT, SERVER, 0},
		{"sixteen bytes", truncated(good_a, 16), CLIENT, SERVER, 0},
		{"odd length", truncated(good_a, 7), CLIENT, SERVER, 0},
		{"a cookie request", truncated(good_a, 0), CLIENT, SERVER, 0},
		{"no option", truncated(good_a, -1), CLIENT, SERVER, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		struct tcp_fastopen_cookie v = {};
		EXPECT_EQ(tcp_fastopen_cookie_gen_check_v4(sk, r.saddr, r.daddr, &r.presented, &v), r.want);
		/* The cookie to offer is always the primary's for the pair. */
		struct tcp_fastopen_cookie expect = cookie_under(key_a, r.saddr, r.daddr);
		// This holds for the rows without a match too, even for a bare request or a missing
		// option: whether to send the cookie is decided by the caller.
		EXPECT_EQ(v.len, TCP_FASTOPEN_COOKIE_SIZE);
		EXPECT_EQ(memcmp(v.val, expect.val, TCP_FASTOPEN_COOKIE_SIZE), 0);
	}

	/* Rotation: b becomes primary, a stays as backup. */
	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, nullptr, key_b, key_a), 0);
	// The same cookies now change rank: b gives 1 and a, good a moment ago as primary, gives 2.
	EXPECT_EQ(tcp_fastopen_cookie_gen_check_v4(sk, CLIENT, SERVER, &good_b, &valid), 1);
	EXPECT_EQ(tcp_fastopen_cookie_gen_check_v4(sk, CLIENT, SERVER, &good_a, &valid), 2);
	/* A backup-key cookie is answered with the primary's. */
	EXPECT_EQ(memcmp(valid.val, good_b.val, TCP_FASTOPEN_COOKIE_SIZE), 0);

	/* The next rotation drops a. */
	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, nullptr, key_c, key_b), 0);
	// The keys are now c and b. The cookie of a matches neither, while b has moved to second
	// place.
	EXPECT_EQ(tcp_fastopen_cookie_gen_check_v4(sk, CLIENT, SERVER, &good_a, &valid), 0);
	EXPECT_EQ(tcp_fastopen_cookie_gen_check_v4(sk, CLIENT, SERVER, &good_b, &valid), 2);

	/* A listener's own key set wins over the namespace's. */
	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, sk, key_a, nullptr), 0);
	EXPECT_EQ(tcp_fastopen_cookie_gen_check_v4(sk, CLIENT, SERVER, &good_a, &valid), 1);
	// Key b is still the namespace's backup, but it is not looked at as long as the listener has a
	// set of its own.
	EXPECT_EQ(tcp_fastopen_cookie_gen_check_v4(sk, CLIENT, SERVER, &good_b, &valid), 0);
	tcp_fastopen_destroy_cipher(sk);
	// With its own set gone the listener falls back to the namespace, where b is again the second
	// key.
	EXPECT_EQ(tcp_fastopen_cookie_gen_check_v4(sk, CLIENT, SERVER, &good_b, &valid), 2);
}

// The return value is the number of keys written to out, 0 when there are none.
TEST_F(FastOpen, KeysComeBackPrimaryFirst)
{
	sock_fixture listener;
	// Room for two keys of 16 bytes, each taking two words; the backup therefore starts at out +
	// 2.
	u64 out[4] = {};

	EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, out), 0);
	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, nullptr, key_a, key_b), 0);
	ASSERT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, out), 2);
	EXPECT_EQ(memcmp(out, key_a, 16), 0);
	EXPECT_EQ(memcmp(out + 2, key_b, 16), 0);

	/* A listener without keys of its own shows the namespace's; with
	 * them, its own. */
	memset(out, 0, sizeof(out));
	EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, inet_csk(listener.sk()), out), 2);
	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, listener.sk(), key_c, nullptr), 0);
	// Cleared so that the comparison below cannot succeed on bytes left by the previous call.
	memset(out, 0, sizeof(out));
	EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, inet_csk(listener.sk()), out), 1);
	EXPECT_EQ(memcmp(out, key_c, 16), 0);

	/* The first use makes one random key; a second leaves it. */
	tcp_fastopen_ctx_destroy(&init_net);
	EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, out), 0);
	tcp_fastopen_init_key_once(&init_net);
	ASSERT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, out), 1);
	// Kept aside because the next call to tcp_fastopen_get_cipher overwrites out; a second
	// initialization that made a new key would show as a difference.
	u64 first[2] = {out[0], out[1]};
	EXPECT_NE(first[0] | first[1], 0U);
	tcp_fastopen_init_key_once(&init_net);
	ASSERT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, out), 1);
	EXPECT_EQ(out[0], first[0]);
	EXPECT_EQ(out[1], first[1]);
}

// The pause is the time-out shifted left by the number of detections less one, with the shift held
// at 6. For 3 detections that is 4 times the base, for 7 it is 64 times, and for 9 still 64.
TEST_F(FastOpen, BlackHolePauseDoublesAndEnds)
{
	/* The default time-out 0 never pauses, however many detections. */
	init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 0;
	sock_fixture c;
	for (int i = 0; i < 3; i++)
		tcp_fastopen_active_disable(c.sk());
	EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 0);
	EXPECT_FALSE(tcp_fastopen_active_should_disable(c.sk()));

	init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 3600;
	// Ticks in 64 bits, to be added to jiffies_64.
	const u64 base = 3600ULL * HZ;
	const struct {
		int detections;
		u64 pause;
	} rows[] = {
		{1, base}, {2, 2 * base}, {3, 4 * base}, {6, 32 * base}, {7, 64 * base}, {9, 64 * base},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.detections);
		// Back to zero for each row, else the detections of earlier rows would lengthen this one's
		// pause.
		atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
		// The clock stands still while the detections are made, so the pause of each row is
		// measured from exactly this tick.
		jiffies_64 = 5000000;
		unsigned long before = mib(KORVU_MIB_TCPFASTOPENBLACKHOLE);
		for (int i = 0; i < r.detections; i++)
			tcp_fastopen_active_disable(c.sk());
		EXPECT_EQ(mib(KORVU_MIB_TCPFASTOPENBLACKHOLE), before + (unsigned long)r.detections);
		// The limit applies to the length of the pause, not to the count: nine detections read
		// back as 9.
		EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), r.detections);

		// A fresh socket, so that syn_fastopen_ch starts at 0 and its change can be put down to
		// the calls below.
		sock_fixture s;
		// One tick before the end the pause still holds; at the end itself it is over. The two
		// checks pin the boundary.
		jiffies_64 = 5000000 + r.pause - 1;
		EXPECT_TRUE(tcp_fastopen_active_should_disable(s.sk()));
		EXPECT_EQ(s.tp->syn_fastopen_ch, 0);
		jiffies_64 = 5000000 + r.pause;
		EXPECT_FALSE(tcp_fastopen_active_should_disable(s.sk()));
		/* The first connection after the pause checks fast open. */
		EXPECT_EQ(s.tp->syn_fastopen_ch, 1);
	}
}

// A deferred connect waits for the first data, which then travels in the SYN. When it is not
// deferred the SYN goes out at once, and the request made here tells what it carries: length 0
// asks for a cookie, -1 does not.
TEST_F(FastOpen, ClientSendsDataOnlyWithACookieOrWithoutNeed)
{
	init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 3600;
	const struct {
		const char *what;
		int mode;
		bool no_cookie_opt, paused;
		bool defer, fail_unavailable;
		s8 req_cookie_len; // -2: no request made
	} rows[] = {
		{"no cookie cached: ask for one", TFO_CLIENT_ENABLE, false, false, false, true, 0},
		{"cookieless by the namespace", TFO_CLIENT_ENABLE | TFO_CLIENT_NO_COOKIE, false, false, true, false, -2},
		{"cookieless by the socket", TFO_CLIENT_ENABLE, true, false, true, false, -2},
		{"paused after a black hole", TFO_CLIENT_ENABLE | TFO_CLIENT_NO_COOKIE, false, true, false, false, -1},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		init_net.ipv4.sysctl_tcp_fastopen = r.mode;
		atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
		if (r.paused) {
			jiffies_64 = 7000000;
			// The black hole is reported by another socket, which is gone before the tested one is
			// made: the pause belongs to the namespace. The row is also cookieless, so it shows
			// that the pause comes first.
			sock_fixture x;
			tcp_fastopen_active_disable(x.sk());
		}
		sock_fixture c;
		c.tp->fastopen_connect = 1;
		c.tp->fastopen_no_cookie = r.no_cookie_opt;
		int err = 0;
		// The return value and the socket's DEFER_CONNECT flag have to agree, as later calls see
		// only the flag.
		EXPECT_EQ(tcp_fastopen_defer_connect(c.sk(), &err), r.defer);
		EXPECT_EQ(err, 0);
		EXPECT_EQ(inet_test_bit(INET_FLAGS_DEFER_CONNECT, c.sk()), r.defer);
		EXPECT_EQ(c.tp->fastopen_client_fail == TFO_COOKIE_UNAVAILABLE, r.fail_unavailable);
		auto *req = (struct tcp_fastopen_request *)c.tp->fastopen_req;
		if (r.req_cookie_len == -2) {
			EXPECT_EQ(req, nullptr);
		} else {
			ASSERT_NE(req, nullptr);
			EXPECT_EQ(req->cookie.len, r.req_cookie_len);
			/* A second connect keeps the request it has. */
			EXPECT_FALSE(tcp_fastopen_defer_connect(c.sk(), &err));
			// The same pointer, not merely an equal request: a replacement would leak the first
			// one.
			EXPECT_EQ(c.tp->fastopen_req, req);
		}
	}

	/* Without the fast-open connect option nothing happens. */
	sock_fixture plain;
	int err = 0;
	EXPECT_FALSE(tcp_fastopen_defer_connect(plain.sk(), &err));
	EXPECT_EQ(plain.tp->fastopen_req, nullptr);
}

// Detection needs one of the three fast-open marks on the socket, and either exactly two
// retransmits or fewer than two on a connection that has expired. Three retransmits with expiry do
// not count, since the second would have been reported already.
TEST_F(FastOpen, RetransmittedFastOpenSynsDetectABlackHole)
{
	init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 60;
	const struct {
		bool syn_fastopen, syn_data, syn_data_acked;
		u8 retransmits;
		bool expired, detected;
	} rows[] = {
		{true, false, false, 2, false, true},  {true, false, false, 1, false, false},
		{true, false, false, 1, true, true},   {true, false, false, 0, true, true},
		{true, false, false, 3, true, false},  {false, true, false, 2, false, true},
		{false, false, true, 2, false, true},  {false, false, false, 2, true, false},
	};
	// The rows have no label, so their index names them in a failure.
	int i = 0;
	for (const auto &r : rows) {
		SCOPED_TRACE(i++);
		atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
		sock_fixture c;
		c.tp->syn_fastopen = r.syn_fastopen;
		c.tp->syn_data = r.syn_data;
		c.tp->syn_data_acked = r.syn_data_acked;
		inet_csk(c.sk())->icsk_retransmits = r.retransmits;
		unsigned long fails = mib(KORVU_MIB_TCPFASTOPENACTIVEFAIL);
		EXPECT_EQ(tcp_fastopen_active_detect_blackhole(c.sk(), r.expired), r.detected);
		EXPECT_EQ(mib(KORVU_MIB_TCPFASTOPENACTIVEFAIL), fails + (r.detected ? 1 : 0));
		// Detection also starts the pause, so the count rises together with the failure counter.
		EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), r.detected ? 1 : 0);
	}
}

// A lone FIN ahead of missing data suggests that the data was dropped on the path. Data arriving
// on a socket that checks fast open after a pause shows the opposite and resets the count, from 4
// to 0 in the table; without the check it stays 4.
TEST_F(FastOpen, ALoneFinOutOfOrderIsABlackHoleAndDataEndsThePause)
{
	init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 60;
	// The buffers carry no bytes: the flags and the place in the tree are what these rows vary.
	auto ofo_skb = [](u8 flags) {
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		EXPECT_NE(skb, nullptr);
		TCP_SKB_CB(skb)->tcp_flags = flags;
		return skb;
	};
	const struct {
		const char *what;
		bool syn_fastopen;
		u32 data_segs_in;
		int ofo_fin, ofo_other;
		bool checking;
		int times_before, times_after;
	} rows[] = {
		{"lone FIN, no data", true, 0, 1, 0, false, 0, 1},
		{"FIN behind other data", true, 0, 1, 1, false, 0, 0},
		{"lone non-FIN", true, 0, 0, 1, false, 0, 0},
		{"empty queue", true, 0, 0, 0, false, 0, 0},
		{"no fast open", false, 0, 1, 0, false, 0, 0},
		{"data while checking", true, 3, 0, 0, true, 4, 0},
		{"data without checking", true, 3, 0, 0, false, 4, 4},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		atomic_set(&init_net.ipv4.tfo_active_disable_times, r.times_before);
		sock_fixture c;
		c.tp->syn_fastopen = r.syn_fastopen;
		c.tp->data_segs_in = r.data_segs_in;
		c.tp->syn_fastopen_ch = r.checking;
		/* Out-of-order buffers in sequence order: others, then the FIN. */
		struct sk_buff *queued[2] = {};
		int n = 0;
		for (int k = 0; k < r.ofo_other; k++)
			queued[n++] = ofo_skb(TCPHDR_ACK);
		for (int k = 0; k < r.ofo_fin; k++)
			queued[n++] = ofo_skb(TCPHDR_FIN | TCPHDR_ACK);
		// Each buffer is the last in sequence, so it hangs to the right of the one before. That
		// slot is free because the last node of an ordered tree has no right child, even after
		// rebalancing.
		struct rb_node **link = &c.tp->out_of_order_queue.rb_node, *parent = nullptr;
		for (int k = 0; k < n; k++) {
			rb_link_node(&queued[k]->rbnode, parent, link);
			rb_insert_color(&queued[k]->rbnode, &c.tp->out_of_order_queue);
			parent = &queued[k]->rbnode;
			link = &parent->rb_right;
		}
		tcp_fastopen_active_disable_ofo_check(c.sk());
		EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), r.times_after);
		// The fixture does not empty this tree, so the buffers are unlinked and freed here, before
		// the socket goes.
		for (int k = 0; k < n; k++) {
			rb_erase(&queued[k]->rbnode, &c.tp->out_of_order_queue);
			kfree_skb(queued[k]);
		}
	}
}

} // namespace tcp_fastopen_test

namespace tcp_fastopen_test {

namespace {

struct proto child_prot = {};

// A FIN in the SYN's data changes the state of the child and calls this hook, which must therefore
// not be null.
void no_state_change(struct sock *) {}

/* A fast-open child waiting at rcv_nxt 1001 for its SYN's data. */
struct child_fixture : sock_fixture {
	// Runs after the base has allocated the socket and adds what queueing data needs: a receive
	// queue, an empty out-of-order tree and a protocol table.
	child_fixture()
	{
		sk()->sk_prot = &child_prot;
		sk()->sk_state = TCP_SYN_RECV;
		sk()->sk_state_change = no_state_change;
		skb_queue_head_init(&sk()->sk_receive_queue);
		tp->out_of_order_queue = RB_ROOT;
		tp->rcv_nxt = 1001;
		// A starting value unlike 1, so the case can tell a count set anew by queued data from one
		// left alone.
		tp->segs_in = 7;
	}
	// Runs before the base destructor, so the buffers give back their memory charge while the
	// socket still exists.
	~child_fixture() { skb_queue_purge(&sk()->sk_receive_queue); }
};

/* A SYN with sequence 1000 and len bytes of data. */
struct sk_buff *syn_with(unsigned int len, u8 extra_flags)
{
	// 32 bytes of headroom, 20 of TCP header and the data fit into 64 + len.
	struct sk_buff *skb = alloc_skb(64 + len, GFP_KERNEL);
	EXPECT_NE(skb, nullptr);
	skb_reserve(skb, 32);
	skb_reset_transport_header(skb);
	auto *th = (struct tcphdr *)skb_put_zero(skb, sizeof(struct tcphdr));
	th->doff = 5;
	th->syn = 1;
	memset(skb_put(skb, len), 'd', len);
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	memset(cb, 0, sizeof(*cb));
	cb->seq = 1000;
	// SYN and FIN take one sequence number each: 10 bytes with a FIN end at 1000 + 1 + 10 + 1 =
	// 1012.
	cb->end_seq = 1000 + 1 + len + ((extra_flags & TCPHDR_FIN) ? 1 : 0);
	cb->tcp_flags = TCPHDR_SYN | extra_flags;
	return skb;
}

} // namespace

TEST_F(FastOpen, TheSynsDataIsQueuedOnTheChild)
{
	const struct {
		const char *what;
		unsigned int len;
		u8 flags;
		bool queued;
		u32 rcv_nxt;
	} rows[] = {
		{"a SYN without data", 0, 0, false, 1001},
		{"a SYN with 100 bytes", 100, 0, true, 1101},
		{"a SYN with data and FIN", 10, TCPHDR_FIN, true, 1012},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		child_fixture c;
		struct sk_buff *syn = syn_with(r.len, r.flags);
		tcp_fastopen_add_skb(c.sk(), syn);
		EXPECT_EQ(skb_queue_len(&c.sk()->sk_receive_queue), r.queued ? 1U : 0U);
		EXPECT_EQ(c.tp->rcv_nxt, r.rcv_nxt);
		if (r.queued) {
			struct sk_buff *data = skb_peek(&c.sk()->sk_receive_queue);
			ASSERT_NE(data, nullptr);
			/* A clone: the SYN itself stays the caller's. */
			EXPECT_NE(data, syn);
			EXPECT_EQ(data->len, r.len);
			// The first byte is data, not header: the TCP header has been taken off the queued
			// buffer.
			EXPECT_EQ(data->data[0], 'd');
			// The sequence moves past the SYN, in step with the flag cleared from the queued
			// buffer; otherwise a reader would count the SYN as a byte of data.
			EXPECT_EQ(TCP_SKB_CB(data)->seq, 1001U);
			EXPECT_FALSE(TCP_SKB_CB(data)->tcp_flags & TCPHDR_SYN);
			EXPECT_EQ(data->sk, c.sk());
			// The whole buffer is charged to the receiver, overhead included, not just the data
			// bytes.
			EXPECT_EQ(atomic_read(&c.sk()->sk_rmem_alloc), (int)data->truesize);
			// Memory must have been reserved before the charge; a negative value would mean that
			// more was used than reserved.
			EXPECT_GE(c.sk()->sk_forward_alloc, 0);
			EXPECT_EQ(c.tp->syn_data_acked, 1);
			EXPECT_EQ(c.tp->bytes_received, r.len);
			EXPECT_EQ(c.tp->segs_in, 1U);
			EXPECT_EQ(c.tp->data_segs_in, r.len ? 1U : 0U);
		} else {
			EXPECT_EQ(c.tp->syn_data_acked, 0);
			EXPECT_EQ(c.tp->segs_in, 7U);
		}
		// The FIN is acted on at once: the receive side is shut although its data is still waiting
		// to be read.
		EXPECT_EQ((c.sk()->sk_shutdown & RCV_SHUTDOWN) != 0, (r.flags & TCPHDR_FIN) != 0);
		// Needed for each row, as the function leaves the SYN with its caller whether or not data
		// was queued.
		kfree_skb(syn);
	}
}

} // namespace tcp_fastopen_test
