// In-kernel tests of leased flow labels through the flow-label manager
// option on IPv6 datagram sockets of a fresh namespace: a drawn label, the
// refusals of malformed requests, the share modes between sockets,
// processes and users, lifetimes (raised, capped for the unprivileged,
// never shortened), a label lingering after its last holder and collected
// after that, the per-socket limit, the merging of a label's headers with
// a send's, and the label a connected sender must hold.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/jump_label.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <uapi/korvu/in6.h>

#include "datagram_sock.h"

namespace ip6_flowlabel_ktest {

using namespace ip6_dgram_sock;

namespace {

struct in6_flowlabel_req request(u8 action, u32 label, u8 share, u16 flags, u16 linger = 0, u16 expires = 0)
{
	struct in6_flowlabel_req freq = {};
	freq.flr_dst = addr6(0x2001, 5);
	freq.flr_label = htonl(label);
	freq.flr_action = action;
	freq.flr_share = share;
	freq.flr_flags = flags;
	freq.flr_linger = linger;
	freq.flr_expires = expires;
	return freq;
}

int mgr(struct sock *sk, struct in6_flowlabel_req *freq, int len = sizeof(struct in6_flowlabel_req))
{
	return ipv6_flowlabel_opt(sk, KERNEL_SOCKPTR(freq), len);
}

int get(struct sock *sk, u32 label, u8 share, u16 flags = IPV6_FL_F_CREATE, u16 linger = 0, u16 expires = 0)
{
	struct in6_flowlabel_req freq = request(IPV6_FL_A_GET, label, share, flags, linger, expires);
	return mgr(sk, &freq);
}

int put(struct sock *sk, u32 label)
{
	struct in6_flowlabel_req freq = request(IPV6_FL_A_PUT, label, 0, 0);
	return mgr(sk, &freq);
}

int renew(struct sock *sk, u32 label, u16 linger, u16 expires, u8 share = 0)
{
	struct in6_flowlabel_req freq = request(IPV6_FL_A_RENEW, label, share, 0, linger, expires);
	return mgr(sk, &freq);
}

// The namespace's record with a user taken for the look, which it gives
// back; its user count is read before.
struct record {
	bool found;
	int users;
	unsigned long linger, expires;
	u8 share;
};

record look(struct net *net, u32 label)
{
	record r = {};
	struct ip6_flowlabel *fl = fl_lookup(net, htonl(label));
	if (!fl)
		return r;
	r.found = true;
	r.users = atomic_read(&fl->users) - 1;
	r.linger = fl->linger;
	r.expires = fl->expires;
	r.share = fl->share;
	fl_release(fl);
	return r;
}

// Credentials of the test with one change, for the life of the object.
struct as_other {
	struct cred *cred = nullptr;
	const struct cred *old = nullptr;
	explicit as_other(bool drop_net_admin, int euid = -1)
	{
		cred = prepare_creds();
		if (!cred)
			return;
		if (drop_net_admin)
			cap_lower(cred->cap_effective, CAP_NET_ADMIN);
		if (euid >= 0)
			cred->euid = make_kuid(&init_user_ns, euid);
		old = override_creds(cred);
	}
	~as_other()
	{
		if (cred) {
			revert_creds(old);
			put_cred(cred);
		}
	}
};

} // namespace

// A get with label 0 and the create flag draws a non-zero label, writes
// it back into the request and leaves the socket holding it; the query
// reports it once it is the socket's label.
KTEST(ip6_flowlabel, a_drawn_label_is_returned_and_held)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	struct in6_flowlabel_req freq = request(IPV6_FL_A_GET, 0, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE, 20, 30);
	KTEST_ASSERT_EQ(t, mgr(d.sk, &freq), 0);
	const u32 label = ntohl(freq.flr_label);
	KTEST_EXPECT_NE(t, label, 0u);
	KTEST_EXPECT_EQ(t, label & ~0xfffffu, 0u);
	KTEST_EXPECT(t, d.np()->ipv6_fl_list != nullptr);
	KTEST_EXPECT(t, d.net->ipv6.flowlabel_has_excl);

	struct in6_flowlabel_req q = {};
	KTEST_EXPECT_EQ(t, ipv6_flowlabel_opt_get(d.sk, &q, 0), -ENOENT);
	d.np()->flow_label = freq.flr_label;
	KTEST_ASSERT_EQ(t, ipv6_flowlabel_opt_get(d.sk, &q, 0), 0);
	KTEST_EXPECT_EQ(t, q.flr_label, freq.flr_label);
	KTEST_EXPECT(t, eq(q.flr_dst, addr6(0x2001, 5)));
	KTEST_EXPECT_EQ(t, q.flr_share, IPV6_FL_S_EXCL);
	KTEST_EXPECT_EQ(t, q.flr_linger, 20);
	KTEST_EXPECT(t, q.flr_expires >= 29 && q.flr_expires <= 30);

	// The remote flag reports the label last received instead.
	d.np()->rcv_flowinfo = htonl(0x0fe12345);
	KTEST_ASSERT_EQ(t, ipv6_flowlabel_opt_get(d.sk, &q, IPV6_FL_F_REMOTE), 0);
	KTEST_EXPECT_EQ(t, q.flr_label, htonl(0x12345));

	// Giving the socket's own label back clears it from flow_label.
	KTEST_EXPECT_EQ(t, put(d.sk, label), 0);
	KTEST_EXPECT_EQ(t, d.np()->flow_label, 0u);
	KTEST_EXPECT(t, d.np()->ipv6_fl_list == nullptr);
}

// Requests refused before anything is leased.
KTEST(ip6_flowlabel, malformed_requests_are_refused)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	struct case_ {
		struct in6_flowlabel_req freq;
		int len;
		u8 state_ranges;
		int err;
	};
	struct in6_flowlabel_req any_dst = request(IPV6_FL_A_GET, 0x100, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
	any_dst.flr_dst = in6addr_any;
	struct in6_flowlabel_req mapped_dst = any_dst;
	mapped_dst.flr_dst = mapped(htonl(0x7f000001));
	const case_ cases[] = {
		{request(IPV6_FL_A_GET, 0x100, IPV6_FL_S_ANY, IPV6_FL_F_CREATE), 31, 0, -EINVAL},
		{request(3, 0x100, IPV6_FL_S_ANY, IPV6_FL_F_CREATE), 32, 0, -EINVAL},
		{request(IPV6_FL_A_GET, 0x100000, IPV6_FL_S_ANY, IPV6_FL_F_CREATE), 32, 0, -EINVAL},
		{request(IPV6_FL_A_GET, 0x80000, IPV6_FL_S_ANY, IPV6_FL_F_CREATE), 32, 1, -ERANGE},
		{request(IPV6_FL_A_GET, 0x100, IPV6_FL_S_ANY, 0), 32, 0, -ENOENT},
		{any_dst, 32, 0, -EINVAL},
		{mapped_dst, 32, 0, -EINVAL},
		{request(IPV6_FL_A_GET, 0x100, IPV6_FL_S_NONE, IPV6_FL_F_CREATE), 32, 0, -EINVAL},
		{request(IPV6_FL_A_GET, 0x100, 4, IPV6_FL_F_CREATE), 32, 0, -EINVAL},
		{request(IPV6_FL_A_PUT, 0x100, 0, 0), 32, 0, -ESRCH},
		{request(IPV6_FL_A_RENEW, 0x100, IPV6_FL_S_ANY, 0), 32, 0, -ESRCH},
		// Reflecting labels is TCP's.
		{request(IPV6_FL_A_PUT, 0, 0, IPV6_FL_F_REFLECT), 32, 0, -ENOPROTOOPT},
	};
	for (int i = 0; i < (int)ARRAY_SIZE(cases); i++) {
		struct in6_flowlabel_req freq = cases[i].freq;
		d.net->ipv6.sysctl.flowlabel_state_ranges = cases[i].state_ranges;
		KTEST_EXPECT_EQ(t, row(i, mgr(d.sk, &freq, cases[i].len)), row(i, cases[i].err));
		KTEST_EXPECT(t, d.np()->ipv6_fl_list == nullptr);
	}
	KTEST_EXPECT(t, !look(d.net, 0x100).found);

	// A reflect get is refused while labels must stay consistent, and is
	// TCP's otherwise.
	struct in6_flowlabel_req reflect = request(IPV6_FL_A_GET, 0, 0, IPV6_FL_F_REFLECT);
	d.net->ipv6.sysctl.flowlabel_consistency = 1;
	KTEST_EXPECT_EQ(t, mgr(d.sk, &reflect), -EPERM);
	d.net->ipv6.sysctl.flowlabel_consistency = 0;
	KTEST_EXPECT_EQ(t, mgr(d.sk, &reflect), -ENOPROTOOPT);
}

// Who may share a label another socket holds, by its share mode.
KTEST(ip6_flowlabel, share_modes_decide_who_may_join)
{
	dgram a(t), b(t);
	KTEST_ASSERT(t, a.ok && b.ok);
	// Both sockets in one namespace.
	sock_net_set(b.sk, a.net);

	KTEST_ASSERT_EQ(t, get(a.sk, 0x201, IPV6_FL_S_EXCL), 0);
	KTEST_EXPECT_EQ(t, get(b.sk, 0x201, IPV6_FL_S_EXCL), -EPERM);

	KTEST_ASSERT_EQ(t, get(a.sk, 0x202, IPV6_FL_S_ANY), 0);
	KTEST_EXPECT_EQ(t, get(b.sk, 0x202, IPV6_FL_S_PROCESS), -EPERM);
	KTEST_EXPECT_EQ(t, get(b.sk, 0x202, IPV6_FL_S_ANY, IPV6_FL_F_CREATE | IPV6_FL_F_EXCL), -EEXIST);
	KTEST_EXPECT_EQ(t, get(b.sk, 0x202, IPV6_FL_S_ANY, 0), 0);
	KTEST_EXPECT_EQ(t, look(a.net, 0x202).users, 2);

	// Process mode: this process shares, another does not.
	KTEST_ASSERT_EQ(t, get(a.sk, 0x203, IPV6_FL_S_PROCESS), 0);
	struct ip6_flowlabel *fl = fl_lookup(a.net, htonl(0x203));
	KTEST_ASSERT(t, fl != nullptr);
	struct pid *mine = fl->owner.pid;
	struct pid *other = find_get_pid(2);
	KTEST_ASSERT(t, other != nullptr && other != mine);
	fl->owner.pid = other;
	KTEST_EXPECT_EQ(t, get(b.sk, 0x203, IPV6_FL_S_PROCESS, 0), -EPERM);
	fl->owner.pid = mine;
	put_pid(other);
	KTEST_EXPECT_EQ(t, get(b.sk, 0x203, IPV6_FL_S_PROCESS, 0), 0);
	fl_release(fl);

	// User mode: the same effective user shares, another does not.
	KTEST_ASSERT_EQ(t, get(a.sk, 0x204, IPV6_FL_S_USER), 0);
	{
		as_other u(false, 1000);
		KTEST_EXPECT_EQ(t, get(b.sk, 0x204, IPV6_FL_S_USER, 0), -EPERM);
	}
	KTEST_EXPECT_EQ(t, get(b.sk, 0x204, IPV6_FL_S_USER, 0), 0);
	KTEST_EXPECT_EQ(t, look(a.net, 0x204).users, 2);

	// Asking again for a label the socket holds, with the exclusive flag.
	KTEST_EXPECT_EQ(t, get(a.sk, 0x204, IPV6_FL_S_USER, IPV6_FL_F_CREATE | IPV6_FL_F_EXCL), -EEXIST);
	sock_net_set(b.sk, b.net);
	fl6_free_socklist(b.sk);
}

// Lifetimes: below 6 s counts as 6 s, above 150 s needs the administrator,
// renewals never shorten, and the administrator may renew a label no
// socket of theirs holds.
KTEST(ip6_flowlabel, lifetimes_are_raised_capped_and_never_shortened)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	KTEST_ASSERT_EQ(t, get(d.sk, 0x301, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 3, 0), 0);
	record r = look(d.net, 0x301);
	KTEST_EXPECT_EQ(t, r.linger, 6ul * HZ);
	KTEST_EXPECT(t, r.expires - jiffies <= 6ul * HZ);

	{
		as_other unpriv(true);
		KTEST_EXPECT_EQ(t, get(d.sk, 0x302, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 151, 0), -EPERM);
		KTEST_EXPECT_EQ(t, get(d.sk, 0x302, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 0, 200), -EPERM);
		KTEST_EXPECT_EQ(t, renew(d.sk, 0x301, 200, 0), -EPERM);
		KTEST_EXPECT_EQ(t, get(d.sk, 0x302, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 150, 150), 0);
	}
	r = look(d.net, 0x302);
	KTEST_EXPECT_EQ(t, r.linger, 150ul * HZ);
	KTEST_EXPECT_EQ(t, get(d.sk, 0x303, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 200, 0), 0);
	KTEST_EXPECT_EQ(t, look(d.net, 0x303).linger, 200ul * HZ);

	// Renewing shorter keeps both times.
	const unsigned long expires = look(d.net, 0x302).expires;
	KTEST_EXPECT_EQ(t, renew(d.sk, 0x302, 10, 10), 0);
	r = look(d.net, 0x302);
	KTEST_EXPECT_EQ(t, r.linger, 150ul * HZ);
	KTEST_EXPECT(t, !time_before(r.expires, expires));
	// Longer moves the expiry out, and it is at least the linger.
	KTEST_EXPECT_EQ(t, renew(d.sk, 0x301, 100, 0), 0);
	r = look(d.net, 0x301);
	KTEST_EXPECT_EQ(t, r.linger, 100ul * HZ);
	KTEST_EXPECT(t, r.expires - jiffies > 90ul * HZ);

	// The administrator renews a label of the namespace held elsewhere
	// when asking with share mode 0; the unprivileged may not.
	dgram other(t);
	KTEST_ASSERT(t, other.ok);
	sock_net_set(other.sk, d.net);
	{
		as_other unpriv(true);
		KTEST_EXPECT_EQ(t, renew(other.sk, 0x303, 60, 60, IPV6_FL_S_NONE), -ESRCH);
	}
	KTEST_EXPECT_EQ(t, renew(other.sk, 0x303, 60, 60, IPV6_FL_S_ANY), -ESRCH);
	KTEST_EXPECT_EQ(t, renew(other.sk, 0x303, 60, 60, IPV6_FL_S_NONE), 0);
	sock_net_set(other.sk, other.net);
}

// A label whose last holder left lingers: lookups no longer find it, but
// its number stays taken (a get on other terms is refused) until the
// collector removes it after its expiry.
KTEST(ip6_flowlabel, released_labels_linger_until_collected)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	KTEST_ASSERT_EQ(t, get(d.sk, 0x401, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 6, 6), 0);
	struct ip6_flowlabel *fl = fl_lookup(d.net, htonl(0x401));
	KTEST_ASSERT(t, fl != nullptr);
	fl_release(fl);

	KTEST_ASSERT_EQ(t, put(d.sk, 0x401), 0);
	KTEST_EXPECT_EQ(t, put(d.sk, 0x401), -ESRCH);
	KTEST_EXPECT(t, !look(d.net, 0x401).found);
	KTEST_EXPECT(t, !time_before(fl->expires, fl->lastuse + fl->linger));
	KTEST_EXPECT_EQ(t, get(d.sk, 0x401, IPV6_FL_S_EXCL), -EPERM);

	// Past its time, the collector frees the record and the number.
	fl->lastuse -= 20 * HZ;
	fl->expires -= 20 * HZ;
	ip6_fl_gc(nullptr);
	KTEST_EXPECT_EQ(t, get(d.sk, 0x401, IPV6_FL_S_EXCL), 0);
	KTEST_EXPECT_EQ(t, look(d.net, 0x401).share, IPV6_FL_S_EXCL);
}

// An exclusive label freed by the collector, under the table's lock, gives
// its user of the send path's key back a second later from a work item:
// the key's sites cannot be rewritten where the record is freed.
KTEST(ip6_flowlabel, an_exclusive_label_gives_the_key_back_later)
{
	// The namespaces of earlier cases take their labels with them when
	// they go, and give the key back a second after: wait for both, so
	// that this label is the key's only user.
	net_ns_barrier();
	for (int i = 0; i < 100 && static_key_count(&ipv6_flowlabel_exclusive.key); i++)
		schedule_timeout_uninterruptible(HZ / 10);
	KTEST_ASSERT_EQ(t, static_key_count(&ipv6_flowlabel_exclusive.key), 0);
	const int before = 0;

	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	KTEST_ASSERT_EQ(t, get(d.sk, 0x402, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE, 6, 6), 0);
	KTEST_EXPECT_EQ(t, static_key_count(&ipv6_flowlabel_exclusive.key), before + 1);
	struct ip6_flowlabel *fl = fl_lookup(d.net, htonl(0x402));
	KTEST_ASSERT(t, fl != nullptr);
	fl_release(fl);
	KTEST_ASSERT_EQ(t, put(d.sk, 0x402), 0);

	fl->lastuse -= 20 * HZ;
	fl->expires -= 20 * HZ;
	ip6_fl_gc(nullptr);
	KTEST_EXPECT(t, !look(d.net, 0x402).found);
	// Still counted while the work waits; gone once it ran.
	KTEST_EXPECT_EQ(t, static_key_count(&ipv6_flowlabel_exclusive.key), before + 1);
	for (int i = 0; i < 100 && static_key_count(&ipv6_flowlabel_exclusive.key) != before; i++)
		schedule_timeout_uninterruptible(HZ / 10);
	KTEST_EXPECT_EQ(t, static_key_count(&ipv6_flowlabel_exclusive.key), before);
}

// Once the table holds a socket's worth of labels, an unprivileged socket
// holding 32 may take no more; the administrator may.
KTEST(ip6_flowlabel, an_unprivileged_socket_holds_at_most_32)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	{
		as_other unpriv(true);
		for (u32 i = 0; i < 32; i++)
			KTEST_ASSERT_EQ(t, get(d.sk, 0x500 + i, IPV6_FL_S_ANY), 0);
		KTEST_EXPECT_EQ(t, get(d.sk, 0x520, IPV6_FL_S_ANY), -ENOBUFS);
		// Another socket is not held to this one's count.
		dgram e(t);
		KTEST_ASSERT(t, e.ok);
		KTEST_EXPECT_EQ(t, get(e.sk, 0x600, IPV6_FL_S_ANY), 0);
	}
	KTEST_EXPECT_EQ(t, get(d.sk, 0x520, IPV6_FL_S_ANY), 0);
}

// A label's own headers go with a send's fragmentable ones; either alone
// is used as it is.
KTEST(ip6_flowlabel, merged_options_combine_label_and_send_headers)
{
	u8 hop[8] = {}, dst0[8] = {}, dst1[16] = {};
	struct ipv6_txoptions label_opt = {}, send_opt = {}, send_nf = {}, space = {};
	label_opt.hopopt = (struct ipv6_opt_hdr *)hop;
	label_opt.dst0opt = (struct ipv6_opt_hdr *)dst0;
	label_opt.opt_nflen = 16;
	send_opt.dst1opt = (struct ipv6_opt_hdr *)dst1;
	send_opt.opt_flen = 16;
	send_opt.tot_len = 100;
	send_nf.hopopt = (struct ipv6_opt_hdr *)hop;
	send_nf.opt_nflen = 8;

	struct ip6_flowlabel with = {}, without = {};
	with.opt = &label_opt;

	KTEST_EXPECT(t, fl6_merge_options(&space, &with, nullptr) == &label_opt);
	KTEST_EXPECT(t, fl6_merge_options(&space, &with, &send_nf) == &label_opt);
	KTEST_EXPECT(t, fl6_merge_options(&space, &without, &send_nf) == nullptr);
	KTEST_EXPECT(t, fl6_merge_options(&space, &without, &send_opt) == &send_opt);

	struct ipv6_txoptions *m = fl6_merge_options(&space, &with, &send_opt);
	KTEST_ASSERT(t, m == &space);
	KTEST_EXPECT(t, m->hopopt == label_opt.hopopt);
	KTEST_EXPECT(t, m->dst0opt == label_opt.dst0opt);
	KTEST_EXPECT(t, m->srcrt == nullptr);
	KTEST_EXPECT_EQ(t, m->opt_nflen, 16);
	KTEST_EXPECT(t, m->dst1opt == send_opt.dst1opt);
	KTEST_EXPECT_EQ(t, m->opt_flen, 16);
	KTEST_EXPECT_EQ(t, m->tot_len, 100);
}

// Once restricted labels exist in the namespace, a socket that sends its
// flow label must hold it to connect; with it, the connected route's flow
// carries it.
KTEST(ip6_flowlabel, a_connected_sender_must_hold_its_label)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	inet_set_bit(INET_FLAGS_SNDFLOW, d.sk);
	KTEST_ASSERT_EQ(t, get(d.sk, 0x701, IPV6_FL_S_EXCL), 0);
	KTEST_EXPECT_EQ(t, d.connect(sin6(in6addr_loopback, 7, 0, 0x702)), -EINVAL);
	KTEST_EXPECT_EQ(t, d.sk->sk_state, TCP_CLOSE);
	KTEST_EXPECT_EQ(t, d.np()->flow_label, 0u);
	KTEST_EXPECT_EQ(t, d.connect(sin6(in6addr_loopback, 7, 0, 0x00b00701)), 0);
	KTEST_EXPECT_EQ(t, d.np()->flow_label, htonl(0x00b00701));
	KTEST_EXPECT_EQ(t, d.sk->sk_state, TCP_ESTABLISHED);
	// The holder's look-up took and gave back a user.
	KTEST_EXPECT_EQ(t, look(d.net, 0x701).users, 1);
}

namespace {

// A get request followed by one control message carrying an extension
// header of the given option type.
struct req_with_header {
	struct in6_flowlabel_req freq;
	alignas(8) u8 control[CMSG_SPACE(24)];
};
static_assert(sizeof(struct in6_flowlabel_req) == CMSG_ALIGN(sizeof(struct in6_flowlabel_req)));

req_with_header with_header(u32 label, int type, const u8 *hdr, int len)
{
	req_with_header r = {};
	r.freq = request(IPV6_FL_A_GET, label, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE);
	auto *c = (struct cmsghdr *)r.control;
	c->cmsg_level = IPPROTO_IPV6;
	c->cmsg_type = type;
	c->cmsg_len = CMSG_LEN(len);
	memcpy(CMSG_DATA(c), hdr, len);
	return r;
}

} // namespace

// Headers behind a request go with the label: every fragment's headers
// are kept and steer the connected route to the first hop; headers after
// a fragment header are refused.
KTEST(ip6_flowlabel, headers_ride_with_the_label)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	// A home-address routing header through 2001:db8::1, and
	// destination options of 8 bytes (one PadN).
	u8 rthdr[24] = {0, 2, 2, 1};
	const struct in6_addr hop = addr6(0x2001, 1);
	memcpy(rthdr + 8, &hop, 16);
	const u8 dstopt[8] = {0, 0, 1, 4, 0, 0, 0, 0};

	req_with_header frag = with_header(0x801, IPV6_DSTOPTS, dstopt, sizeof(dstopt));
	KTEST_EXPECT_EQ(t, ipv6_flowlabel_opt(d.sk, KERNEL_SOCKPTR(&frag), sizeof(frag)), -EINVAL);
	KTEST_EXPECT(t, !look(d.net, 0x801).found);

	req_with_header routed = with_header(0x802, IPV6_RTHDR, rthdr, sizeof(rthdr));
	KTEST_ASSERT_EQ(t, ipv6_flowlabel_opt(d.sk, KERNEL_SOCKPTR(&routed), sizeof(routed)), 0);
	struct ip6_flowlabel *fl = fl_lookup(d.net, htonl(0x802));
	KTEST_ASSERT(t, fl != nullptr);
	KTEST_EXPECT(t, fl->opt != nullptr && fl->opt->srcrt != nullptr);
	KTEST_EXPECT_EQ(t, fl->opt ? fl->opt->opt_nflen : 0, 24);
	fl_release(fl);

	// ::1 is reachable, the first hop is not.
	KTEST_EXPECT_EQ(t, d.connect(sin6(in6addr_loopback, 7, 0, 0x802)), 0);
	inet_set_bit(INET_FLAGS_SNDFLOW, d.sk);
	KTEST_EXPECT_EQ(t, d.connect(sin6(in6addr_loopback, 7, 0, 0x802)), -ENETUNREACH);
}

} // namespace ip6_flowlabel_ktest
