// In-kernel tests of transmit time stamps, zero-copy notifications and
// the socket error queue: a packet sent through a loopback device reports
// its scheduling and send times on its socket's error queue, read back as
// a reader gets them; consecutive sends share one notification and
// touching ranges merge; aborted sends report nothing; limits on bytes and
// locked memory; the reader's error bookkeeping and the purge; copying
// user pages away keeps every byte.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/delay.h>
#include <korvu/errqueue.h>
#include <korvu/gfp.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/numa.h>
#include <korvu/printk.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/user.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/socket.h>

namespace skbuff_errqueue_ktest {

namespace {

constexpr u16 FRAME_TYPE = 0x88bc;
/* Where the extended error is reported: any level and type do. */
constexpr int EE_LEVEL = 0, EE_TYPE = 11;

int error_reports;
void count_error_report(struct sock *sk) { error_reports++; }

struct socket *kernel_socket(int type)
{
	struct socket *sock;

	if (sock_create_kern(&init_net, AF_UNIX, type, 0, &sock))
		return nullptr;
	sock->sk->sk_error_report = count_error_report;
	return sock;
}

/* One error-queue read as a reader makes it: the data length and the
 * control messages it got. */
struct report {
	int ret;
	bool has_ee, has_stamp;
	struct sock_extended_err ee;
	long stamp_sec;
};

struct report read_report(struct sock *sk)
{
	struct report r = {};
	char data[256];
	union {
		char bytes[256];
		long align;
	} control;
	struct kvec kv = {data, sizeof(data)};
	struct msghdr msg = {};

	iov_iter_kvec(&msg.msg_iter, ITER_DEST, &kv, 1, sizeof(data));
	msg.msg_control = control.bytes;
	msg.msg_controllen = sizeof(control.bytes);
	msg.msg_control_is_user = false;
	r.ret = sock_recv_errqueue(sk, &msg, sizeof(data), EE_LEVEL, EE_TYPE);

	size_t used = sizeof(control.bytes) - msg.msg_controllen;
	for (size_t off = 0; off + sizeof(struct cmsghdr) <= used;) {
		auto *cm = (struct cmsghdr *)(control.bytes + off);
		if (cm->cmsg_len < sizeof(struct cmsghdr))
			break;
		if (cm->cmsg_level == EE_LEVEL && cm->cmsg_type == EE_TYPE) {
			r.has_ee = true;
			memcpy(&r.ee, CMSG_DATA(cm), sizeof(r.ee));
		} else if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPING) {
			struct scm_timestamping tss;
			memcpy(&tss, CMSG_DATA(cm), sizeof(tss));
			r.has_stamp = true;
			r.stamp_sec = tss.ts[0].tv_sec;
		}
		off += CMSG_ALIGN(cm->cmsg_len);
	}
	return r;
}

/* Until device open: the test starts the device by hand. */
void start(struct net_device *dev)
{
	dev->flags |= IFF_UP;
	set_bit(__LINK_STATE_START, &dev->state);
}

struct sk_buff *frame(struct net_device *dev, struct sock *sk, unsigned int payload, u32 key)
{
	struct sk_buff *skb = __alloc_skb(ETH_HLEN + payload, GFP_KERNEL, 0, NUMA_NO_NODE);

	if (!skb)
		return nullptr;
	auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
	memset(eth, 0, 2 * ETH_ALEN);
	eth->h_proto = htons(FRAME_TYPE);
	memset(skb_put(skb, payload), 0xab, payload);
	skb->dev = dev;
	skb_set_owner_w(skb, sk);
	/* What a sender does for a socket that asked for stamps. */
	__sock_tx_timestamp(READ_ONCE(sk->sk_tsflags), &skb_shinfo(skb)->tx_flags);
	skb_shinfo(skb)->tskey = key;
	return skb;
}

bool wait_queued(struct sock *sk, unsigned int n)
{
	for (int waited = 0; waited < 30000; waited += 10) {
		if (skb_queue_len(&sk->sk_error_queue) >= n)
			return true;
		msleep(10);
	}
	return false;
}

/* A finished notification's range as queued. */
struct range {
	u32 lo, hi;
	u8 code;
};

bool next_range(struct sock *sk, struct range *r)
{
	struct sk_buff *skb = sock_dequeue_err_skb(sk);

	if (!skb)
		return false;
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	bool zc = serr->ee.ee_origin == SO_EE_ORIGIN_ZEROCOPY && serr->ee.ee_errno == 0;
	*r = {serr->ee.ee_info, serr->ee.ee_data, serr->ee.ee_code};
	kfree_skb(skb);
	return zc;
}

struct ubuf_info *zc_send(struct sock *sk, size_t size, struct ubuf_info *uarg)
{
	lock_sock(sk);
	struct ubuf_info *got = msg_zerocopy_realloc(sk, size, uarg);
	release_sock(sk);
	return got;
}

} // namespace

/* Through a loopback device: the scheduling stamp when the packet is
 * queued for the device, the send stamp when the device transmits, each
 * with the send's key. Data come back with a report when the setting
 * allows it; a socket without raw network access and the setting off
 * gets no report with data but still the time alone. */
KTEST(errqueue, loopback_reports_stamps)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct net_device *lo = net->loopback_dev;
	start(lo);
	int saved_allow = sysctl_tstamp_allow_data;

	struct case_t {
		bool tsonly;
		int allow_data;
		int reports;
		int data_len;
	} cases[] = {
		{true, 1, 2, 0},
		{false, 1, 2, ETH_HLEN + 100},
		{false, 0, 0, 0},
		{true, 0, 2, 0},
	};
	for (const auto &c : cases) {
		struct socket *sock = kernel_socket(SOCK_DGRAM);
		KTEST_ASSERT(t, sock != nullptr);
		struct sock *sk = sock->sk;
		int flags = SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
			    SOF_TIMESTAMPING_OPT_ID | (c.tsonly ? SOF_TIMESTAMPING_OPT_TSONLY : 0);
		KTEST_ASSERT_EQ(t, sock_setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPING_OLD, KERNEL_SOCKPTR(&flags),
						   sizeof(flags)),
				0);
		sysctl_tstamp_allow_data = c.allow_data;
		error_reports = 0;

		struct sk_buff *skb = frame(lo, sk, 100, 7);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
		if (c.reports)
			KTEST_EXPECT(t, wait_queued(sk, (unsigned int)c.reports));
		KTEST_EXPECT_EQ(t, skb_queue_len(&sk->sk_error_queue), (unsigned int)c.reports);
		KTEST_EXPECT_EQ(t, error_reports, c.reports);

		const u32 kinds[] = {SCM_TSTAMP_SCHED, SCM_TSTAMP_SND};
		int failures0 = t->failures;
		for (int i = 0; i < c.reports; i++) {
			struct report r = read_report(sk);
			KTEST_EXPECT_EQ(t, r.ret, c.data_len);
			KTEST_EXPECT(t, r.has_ee);
			KTEST_EXPECT(t, r.has_stamp);
			KTEST_EXPECT(t, r.stamp_sec > 0);
			KTEST_EXPECT_EQ(t, r.ee.ee_errno, (u32)ENOMSG);
			KTEST_EXPECT_EQ(t, r.ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
			KTEST_EXPECT_EQ(t, r.ee.ee_info, kinds[i]);
			KTEST_EXPECT_EQ(t, r.ee.ee_data, 7u);
		}
		KTEST_EXPECT_EQ(t, read_report(sk).ret, -EAGAIN);
		if (t->failures != failures0)
			pr_err("stamp case: tsonly %d allow_data %d\n", c.tsonly, c.allow_data);
		/* Reports charge the socket's receive memory until read. */
		KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);
		sock_release(sock);
	}
	sysctl_tstamp_allow_data = saved_allow;
	put_net(net);
}

/* Three sends on a stream with no completion between share one record
 * of three numbers; touching ranges merge into the queued entry, a gap
 * keeps them apart; a range where some holder had to copy says so. */
KTEST(errqueue, zerocopy_ranges_merge)
{
	struct socket *sock = kernel_socket(SOCK_STREAM);
	KTEST_ASSERT(t, sock != nullptr);
	struct sock *sk = sock->sk;
	struct range r;

	struct ubuf_info *a = zc_send(sk, 100, nullptr);
	KTEST_ASSERT(t, a != nullptr);
	KTEST_EXPECT(t, zc_send(sk, 100, a) == a);
	KTEST_EXPECT(t, zc_send(sk, 100, a) == a);
	KTEST_EXPECT_EQ(t, uarg_to_msgzc(a)->len, 3);
	KTEST_EXPECT_EQ(t, uarg_to_msgzc(a)->bytelen, 300u);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_zckey), 3);
	/* One reference per stream packet. */
	for (int i = 0; i < 3; i++)
		net_zcopy_put(a);
	KTEST_EXPECT_EQ(t, skb_queue_len(&sk->sk_error_queue), 1u);
	KTEST_ASSERT(t, next_range(sk, &r));
	KTEST_EXPECT_EQ(t, r.lo, 0u);
	KTEST_EXPECT_EQ(t, r.hi, 2u);
	KTEST_EXPECT_EQ(t, r.code, 0);

	/* 3, then 4, in order: one entry 3..4. Then 5 is held while 6
	 * completes, and copied pages mark 5. */
	struct ubuf_info *b = zc_send(sk, 10, nullptr);
	struct ubuf_info *c = zc_send(sk, 10, nullptr);
	struct ubuf_info *d = zc_send(sk, 10, nullptr);
	struct ubuf_info *e = zc_send(sk, 10, nullptr);
	KTEST_ASSERT(t, b && c && d && e);
	KTEST_EXPECT(t, c != b); /* not extended: a new record each */
	net_zcopy_put(b);
	net_zcopy_put(c);
	net_zcopy_put(e);
	msg_zerocopy_complete(nullptr, d, false);
	struct range want[] = {{3, 4, 0}, {6, 6, 0}, {5, 5, SO_EE_CODE_ZEROCOPY_COPIED}};
	for (const auto &w : want) {
		KTEST_ASSERT(t, next_range(sk, &r));
		KTEST_EXPECT_EQ(t, r.lo, w.lo);
		KTEST_EXPECT_EQ(t, r.hi, w.hi);
		KTEST_EXPECT_EQ(t, r.code, w.code);
	}
	KTEST_EXPECT(t, !next_range(sk, &r));
	sock_release(sock);
}

/* An aborted send gives its number back, and a record whose sends were
 * all aborted reports nothing. A datagram record stops at 512 KiB; a
 * stream starts a new one. */
KTEST(errqueue, zerocopy_aborts_and_byte_limit)
{
	struct socket *stream = kernel_socket(SOCK_STREAM);
	struct socket *dgram = kernel_socket(SOCK_DGRAM);
	KTEST_ASSERT(t, stream && dgram);
	struct range r;

	struct ubuf_info *a = zc_send(stream->sk, 100, nullptr);
	KTEST_ASSERT(t, a != nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&stream->sk->sk_zckey), 1);
	net_zcopy_put_abort(a, true);
	KTEST_EXPECT_EQ(t, atomic_read(&stream->sk->sk_zckey), 0);
	KTEST_EXPECT(t, !next_range(stream->sk, &r));

	struct ubuf_info *big = zc_send(stream->sk, 1u << 19, nullptr);
	KTEST_ASSERT(t, big != nullptr);
	struct ubuf_info *more = zc_send(stream->sk, 1, big);
	KTEST_ASSERT(t, more != nullptr);
	KTEST_EXPECT(t, more != big);
	KTEST_EXPECT_EQ(t, uarg_to_msgzc(more)->id, 1u);

	struct ubuf_info *dbig = zc_send(dgram->sk, 1u << 19, nullptr);
	KTEST_ASSERT(t, dbig != nullptr);
	KTEST_EXPECT(t, zc_send(dgram->sk, 1, dbig) == nullptr);
	/* A datagram extension takes no reference of its own. */
	struct ubuf_info *dsmall = zc_send(dgram->sk, 10, nullptr);
	KTEST_ASSERT(t, dsmall != nullptr);
	KTEST_EXPECT(t, zc_send(dgram->sk, 10, dsmall) == dsmall);
	KTEST_EXPECT_EQ(t, refcount_read(&dsmall->refcnt), 1u);

	net_zcopy_put(big);
	net_zcopy_put(more);
	net_zcopy_put(dbig);
	net_zcopy_put(dsmall);
	KTEST_ASSERT(t, next_range(stream->sk, &r));
	KTEST_EXPECT_EQ(t, r.lo, 0u);
	KTEST_EXPECT_EQ(t, r.hi, 1u); /* the two records' ranges touch */
	KTEST_ASSERT(t, next_range(dgram->sk, &r));
	KTEST_EXPECT_EQ(t, r.lo, 0u);
	KTEST_EXPECT_EQ(t, r.hi, 2u);
	sock_release(stream);
	sock_release(dgram);
}

/* Locked memory: with a limit of 8,192 bytes and nothing charged, a send
 * of 4,096 bytes (3 pages) gets no record; the memory-locking capability
 * skips the charge; a completed record gives its charge back. */
KTEST(errqueue, zerocopy_locked_memory)
{
	struct socket *sock = kernel_socket(SOCK_DGRAM);
	KTEST_ASSERT(t, sock != nullptr);
	struct rlimit *rl = &current->signal->rlim[RLIMIT_MEMLOCK];
	struct rlimit saved = *rl;
	struct user_struct *user = current_user();
	long base = atomic_long_read(&user->locked_vm);

	struct cred *cred = prepare_creds();
	KTEST_ASSERT(t, cred != nullptr);
	cap_lower(cred->cap_effective, CAP_IPC_LOCK);
	const struct cred *old = override_creds(cred);

	rl->rlim_cur = 8192 + (unsigned long)base * PAGE_SIZE;
	KTEST_EXPECT(t, zc_send(sock->sk, 4096, nullptr) == nullptr);
	KTEST_EXPECT_EQ(t, atomic_long_read(&user->locked_vm), base);
	KTEST_EXPECT_EQ(t, atomic_read(&sock->sk->sk_zckey), 0);
	rl->rlim_cur = 12288 + (unsigned long)base * PAGE_SIZE;
	struct ubuf_info *a = zc_send(sock->sk, 4096, nullptr);
	KTEST_EXPECT(t, a != nullptr);
	KTEST_EXPECT_EQ(t, atomic_long_read(&user->locked_vm), base + 3);

	revert_creds(old);
	put_cred(cred);
	rl->rlim_cur = 8192 + (unsigned long)base * PAGE_SIZE;
	struct ubuf_info *b = zc_send(sock->sk, 4096, nullptr);
	KTEST_EXPECT(t, b != nullptr);
	KTEST_EXPECT_EQ(t, atomic_long_read(&user->locked_vm), base + 3);
	*rl = saved;

	net_zcopy_put(a);
	net_zcopy_put(b);
	KTEST_EXPECT_EQ(t, atomic_long_read(&user->locked_vm), base);
	sock_release(sock);
}

/* The reader: an ICMP report followed by a time stamp clears the
 * socket's error and signals another report; one followed by another
 * ICMP report takes that one's error. The purge keeps time stamps and
 * notifications, in order, and frees the rest; a full receive buffer
 * refuses more. */
KTEST(errqueue, reader_and_purge)
{
	struct socket *sock = kernel_socket(SOCK_DGRAM);
	KTEST_ASSERT(t, sock != nullptr);
	struct sock *sk = sock->sk;
	error_reports = 0;
	struct entry {
		u8 origin;
		u32 err;
	} queued[] = {
		{SO_EE_ORIGIN_ICMP, 111}, {SO_EE_ORIGIN_ICMP6, 113}, {SO_EE_ORIGIN_TIMESTAMPING, ENOMSG},
		{SO_EE_ORIGIN_LOCAL, 90}, {SO_EE_ORIGIN_ZEROCOPY, 0},  {SO_EE_ORIGIN_ICMP, 112},
		{SO_EE_ORIGIN_TIMESTAMPING, ENOMSG},
	};
	for (const auto &q : queued) {
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		memset(skb->cb, 0, sizeof(skb->cb));
		SKB_EXT_ERR(skb)->ee.ee_origin = q.origin;
		SKB_EXT_ERR(skb)->ee.ee_errno = q.err;
		KTEST_ASSERT_EQ(t, sock_queue_err_skb(sk, skb), 0);
		KTEST_EXPECT(t, skb->destructor == sock_rmem_free);
		KTEST_EXPECT_EQ(t, skb->pkt_type, PACKET_OUTGOING);
	}
	KTEST_EXPECT_EQ(t, error_reports, 7);

	/* ICMP, then ICMP6 next: its error is pending. */
	sk->sk_err = 0;
	struct sk_buff *skb = sock_dequeue_err_skb(sk);
	KTEST_EXPECT_EQ(t, sk->sk_err, 113);
	KTEST_EXPECT_EQ(t, error_reports, 8);
	kfree_skb(skb);
	/* ICMP6, then a time stamp: no error pending. */
	skb = sock_dequeue_err_skb(sk);
	KTEST_EXPECT_EQ(t, sk->sk_err, 0);
	KTEST_EXPECT_EQ(t, error_reports, 9);
	kfree_skb(skb);

	skb_errqueue_purge(&sk->sk_error_queue);
	u8 left[] = {SO_EE_ORIGIN_TIMESTAMPING, SO_EE_ORIGIN_ZEROCOPY, SO_EE_ORIGIN_TIMESTAMPING};
	KTEST_ASSERT_EQ(t, skb_queue_len(&sk->sk_error_queue), (unsigned int)ARRAY_SIZE(left));
	for (u8 origin : left) {
		skb = sock_dequeue_err_skb(sk);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, SKB_EXT_ERR(skb)->ee.ee_origin, origin);
		kfree_skb(skb);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);

	/* Receive memory: a packet that would reach the buffer is refused. */
	skb = alloc_skb(0, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	WRITE_ONCE(sk->sk_rcvbuf, (int)skb->truesize);
	KTEST_EXPECT_EQ(t, sock_queue_err_skb(sk, skb), -ENOMEM);
	kfree_skb(skb);
	sock_release(sock);
}

namespace {

int copied_completions;
bool copied_success;

void test_complete(struct sk_buff *skb, struct ubuf_info *uarg, bool success)
{
	copied_completions++;
	copied_success = success;
}

const struct ubuf_info_ops test_ubuf_ops = {.complete = test_complete, .link_skb = nullptr};

} // namespace

/* Copying user pages away: the bytes of every fragment land in order in
 * full private pages, the last holding the rest; the completion hears
 * that data were copied; a shared packet is refused. */
KTEST(errqueue, copy_ubufs_keeps_the_bytes)
{
	struct frag_case {
		unsigned int off, len;
	} frags[] = {{100, 1000}, {0, 4096}, {7, 2500}};
	struct ubuf_info uarg = {&test_ubuf_ops, REFCOUNT_INIT(1), SKBFL_ZEROCOPY_FRAG};

	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	unsigned int total = 0;
	for (unsigned int i = 0; i < ARRAY_SIZE(frags); i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, page != nullptr);
		u8 *p = (u8 *)page_address(page);
		for (unsigned int j = 0; j < PAGE_SIZE; j++)
			p[j] = (u8)(i * 37 + j);
		skb_fill_page_desc_noacc(skb, (int)i, page, (int)frags[i].off, (int)frags[i].len);
		skb_len_add(skb, (int)frags[i].len);
		total += frags[i].len;
	}
	skb_zcopy_init(skb, &uarg);
	net_zcopy_get(&uarg);
	copied_completions = 0;

	struct sk_buff *extra = skb_get(skb);
	KTEST_EXPECT_EQ(t, skb_copy_ubufs(skb, GFP_KERNEL), -EINVAL);
	kfree_skb(extra);

	KTEST_ASSERT_EQ(t, skb_copy_ubufs(skb, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, copied_completions, 1);
	KTEST_EXPECT(t, !copied_success);
	KTEST_EXPECT(t, skb_zcopy(skb) == nullptr);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->flags & SKBFL_ALL_ZEROCOPY, 0);
	KTEST_ASSERT_EQ(t, skb_shinfo(skb)->nr_frags, 2);
	KTEST_EXPECT_EQ(t, skb_frag_size(&skb_shinfo(skb)->frags[0]), PAGE_SIZE);
	KTEST_EXPECT_EQ(t, skb_frag_size(&skb_shinfo(skb)->frags[1]), total - PAGE_SIZE);

	u8 *got = (u8 *)kmalloc(total, GFP_KERNEL);
	KTEST_ASSERT(t, got != nullptr);
	KTEST_ASSERT_EQ(t, skb_copy_bits(skb, 0, got, (int)total), 0);
	bool same = true;
	unsigned int at = 0;
	for (unsigned int i = 0; i < ARRAY_SIZE(frags); i++)
		for (unsigned int j = 0; j < frags[i].len; j++)
			same &= got[at++] == (u8)(i * 37 + frags[i].off + j);
	KTEST_EXPECT(t, same);
	kfree(got);
	kfree_skb(skb);
}

/* A device that delivers its time later: without the software-too
 * option no software report is made; with it there is one. The device's
 * completion turns the kept clone into the report, with the hardware
 * time, for a live socket; for a dying one the clone is freed. */
KTEST(errqueue, hardware_completion)
{
	struct socket *sock = kernel_socket(SOCK_DGRAM);
	KTEST_ASSERT(t, sock != nullptr);
	struct sock *sk = sock->sk;
	const u32 base = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_OPT_ID |
			 SOF_TIMESTAMPING_OPT_TSONLY;

	for (int swhw = 0; swhw < 2; swhw++) {
		WRITE_ONCE(sk->sk_tsflags, base | (swhw ? SOF_TIMESTAMPING_OPT_TX_SWHW : 0));
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_set_owner_w(skb, sk);
		skb_shinfo(skb)->tx_flags |= SKBTX_SW_TSTAMP | SKBTX_HW_TSTAMP | SKBTX_IN_PROGRESS;
		skb_shinfo(skb)->tskey = 40 + swhw;
		skb_tstamp_tx(skb, nullptr);
		KTEST_EXPECT_EQ(t, skb_queue_len(&sk->sk_error_queue), (unsigned int)swhw);
		kfree_skb(skb);
	}
	struct sk_buff *rep = sock_dequeue_err_skb(sk);
	KTEST_ASSERT(t, rep != nullptr);
	KTEST_EXPECT_EQ(t, SKB_EXT_ERR(rep)->ee.ee_data, 41u);
	KTEST_EXPECT(t, rep->tstamp != 0);
	KTEST_EXPECT_EQ(t, skb_hwtstamps(rep)->hwtstamp, 0);
	kfree_skb(rep);

	/* The clone a device kept, completed with its own time. */
	struct skb_shared_hwtstamps hw = {.hwtstamp = 123456789};
	struct sk_buff *kept = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, kept != nullptr);
	memset(skb_put(kept, 20), 0x5a, 20);
	kept->sk = sk;
	skb_shinfo(kept)->tskey = 42;
	skb_complete_tx_timestamp(kept, &hw);
	rep = sock_dequeue_err_skb(sk);
	KTEST_ASSERT(t, rep == kept);
	KTEST_EXPECT_EQ(t, skb_hwtstamps(rep)->hwtstamp, 123456789);
	KTEST_EXPECT_EQ(t, SKB_EXT_ERR(rep)->ee.ee_info, (u32)SCM_TSTAMP_SND);
	KTEST_EXPECT_EQ(t, SKB_EXT_ERR(rep)->ee.ee_data, 42u);
	KTEST_EXPECT_EQ(t, rep->len, 20u);
	kfree_skb(rep);

	/* A socket on its way out takes no report. */
	kept = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, kept != nullptr);
	kept->sk = sk;
	unsigned int refs = refcount_read(&sk->sk_refcnt);
	refcount_set(&sk->sk_refcnt, 0);
	skb_complete_tx_timestamp(kept, &hw);
	refcount_set(&sk->sk_refcnt, refs);
	KTEST_EXPECT_EQ(t, skb_queue_len(&sk->sk_error_queue), 0u);
	sock_release(sock);
}

/* How much of a packet a sharing copy takes as its own head: all of a
 * head that cannot be shared (not a page fragment, under 64 bytes, or no
 * fragment slot left), everything with a fragment list (or an empty
 * head), else nothing. Only the fields read are shaped. */
KTEST(errqueue, zerocopy_headlen)
{
	struct case_t {
		bool head_frag;
		unsigned int headlen, paged;
		unsigned int nr_frags;
		bool frag_list;
		int want;
	} cases[] = {
		{false, 100, 0, 0, false, 100}, {false, 0, 500, 1, false, 500}, {true, 100, 500, 1, false, 0},
		{true, 64, 0, 0, false, 0},     {true, 63, 500, 1, false, 63},  {true, 100, 500, 17, false, 100},
		{true, 100, 500, 1, true, 600}, {false, 100, 500, 1, true, 600},
	};
	struct sk_buff *other = alloc_skb(0, GFP_KERNEL);
	KTEST_ASSERT(t, other != nullptr);
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_put(skb, c.headlen);
		skb->len += c.paged;
		skb->data_len = c.paged;
		skb->head_frag = c.head_frag;
		skb_shinfo(skb)->nr_frags = (u8)c.nr_frags;
		skb_shinfo(skb)->frag_list = c.frag_list ? other : nullptr;

		int got = skb_zerocopy_headlen(skb);
		KTEST_EXPECT_EQ(t, got, c.want);
		if (got != c.want)
			pr_err("headlen case: frag head %d headlen %u frags %u list %d\n", c.head_frag, c.headlen,
			       c.nr_frags, c.frag_list);

		skb->head_frag = 0;
		skb_shinfo(skb)->nr_frags = 0;
		skb_shinfo(skb)->frag_list = nullptr;
		skb->len -= c.paged;
		skb->data_len = 0;
		kfree_skb(skb);
	}
	kfree_skb(other);
}

namespace {

/* A packet of a 100-byte head and fragments of 1,000 and 2,000 bytes,
 * each byte its offset's low bits. */
struct sk_buff *shared_source(bool head_frag)
{
	struct sk_buff *skb;

	if (head_frag) {
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page)
			return nullptr;
		skb = build_skb(page_address(page), PAGE_SIZE);
		if (!skb) {
			put_page(page);
			return nullptr;
		}
		skb_reserve(skb, 64);
	} else {
		skb = alloc_skb(128, GFP_KERNEL);
		if (!skb)
			return nullptr;
	}
	u8 *head = (u8 *)skb_put(skb, 100);
	for (unsigned int i = 0; i < 100; i++)
		head[i] = (u8)i;
	const unsigned int sizes[] = {1000, 2000};
	unsigned int at = 100;
	for (unsigned int f = 0; f < 2; f++) {
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page) {
			kfree_skb(skb);
			return nullptr;
		}
		u8 *p = (u8 *)page_address(page);
		for (unsigned int i = 0; i < sizes[f]; i++)
			p[i] = (u8)(at + i);
		skb_fill_page_desc_noacc(skb, (int)f, page, 0, (int)sizes[f]);
		skb_len_add(skb, (int)sizes[f]);
		at += sizes[f];
	}
	return skb;
}

} // namespace

/* A sharing copy: what fits the destination's tail room is copied; else
 * the head is copied (hlen) or shared as a first fragment, and the
 * source's fragments are shared, the last cut to the length asked, each
 * with a page reference of its own. */
KTEST(errqueue, zerocopy_shares_fragments)
{
	struct case_t {
		bool head_frag;
		unsigned int to_room;
		int len;
		unsigned int nr_frags;
		unsigned int linear;
	} cases[] = {
		{true, 2048, 1600, 0, 1600}, /* fits: a plain copy */
		{true, 0, 1600, 3, 0},       /* head shared as fragment 0 */
		{false, 128, 1600, 2, 100},  /* head copied, fragments shared */
		{true, 0, 3100, 3, 0},
	};
	for (const auto &c : cases) {
		struct sk_buff *from = shared_source(c.head_frag);
		struct sk_buff *to = alloc_skb(c.to_room, GFP_KERNEL);
		KTEST_ASSERT(t, from && to);
		struct page *frag1 = skb_frag_page(&skb_shinfo(from)->frags[1]);
		int refs1 = page_ref_count(frag1);
		int hlen = skb_zerocopy_headlen(from);
		KTEST_EXPECT_EQ(t, hlen, c.head_frag ? 0 : 100);

		KTEST_ASSERT_EQ(t, skb_zerocopy(to, from, c.len, hlen), 0);
		KTEST_EXPECT_EQ(t, to->len, (unsigned int)c.len);
		KTEST_EXPECT_EQ(t, skb_headlen(to), c.linear);
		KTEST_EXPECT_EQ(t, (unsigned int)skb_shinfo(to)->nr_frags, c.nr_frags);
		if (c.nr_frags == 3)
			KTEST_EXPECT_EQ(t, page_ref_count(frag1), refs1 + (c.len > 1100 ? 1 : 0));
		u8 *got = (u8 *)kmalloc((size_t)c.len, GFP_KERNEL);
		KTEST_ASSERT(t, got != nullptr);
		KTEST_ASSERT_EQ(t, skb_copy_bits(to, 0, got, c.len), 0);
		bool same = true;
		for (int i = 0; i < c.len; i++)
			same &= got[i] == (u8)i;
		KTEST_EXPECT(t, same);
		kfree(got);
		/* The copy's references go with it. */
		kfree_skb(to);
		if (c.nr_frags == 3)
			KTEST_EXPECT_EQ(t, page_ref_count(frag1), refs1);
		kfree_skb(from);
	}
}

} // namespace skbuff_errqueue_ktest
