/* The UDP socket's own calls: reading from the two-stage receive queue,
 * the queue-length ioctls, readiness, UDP-level options, and the socket's
 * creation, disconnection, abort and teardown; and udp_prot, which ties
 * them to the socket layer. */
#include <korvu/bpf-cgroup.h>
#include <korvu/errno.h>
#include <korvu/in.h>
#include <korvu/inet_common.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/ipv6_stubs.h>
#include <korvu/net.h>
#include <korvu/once.h>
#include <korvu/percpu.h>
#include <korvu/poll.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/udp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/ioctls.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/udp.h>

namespace {

DEFINE_PER_CPU(int, udp_fw_alloc_cache);

__sum16 udp_lib_checksum_complete(struct sk_buff *skb)
{
	if (skb_csum_unnecessary(skb))
		return 0;
	if (UDP_SKB_CB(skb)->partial_cov)
		return __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov);
	return __skb_checksum_complete(skb);
}

void udp_drop_bad_csum(struct sock *sk, struct sk_buff *skb)
{
	bool lite = udp_is_udplite(sk);

	__UDP_INC_STATS(sock_net(sk), UDP_MIB_CSUMERRORS, lite);
	__UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, lite);
	atomic_inc(&sk->sk_drops);
}

/* Frees a datagram taken off a queue whose memory the caller returns. */
void udp_free_dequeued(struct sk_buff *skb)
{
	if (!skb_unref(skb))
		return;
	if (udp_skb_has_head_state(skb))
		skb_release_head_state(skb);
	__consume_stateless_skb(skb);
}

void udp_set_encap_enabled(struct sock *sk)
{
	if (test_and_set_bit(UDP_FLAGS_ENCAP_ENABLED, &udp_sk(sk)->udp_flags))
		return;
	/* An IPv6 socket's handler is looked for on both families' paths. */
	if (sk->sk_family == AF_INET6 && ipv6_stub->udpv6_encap_enable)
		ipv6_stub->udpv6_encap_enable();
	udp_encap_enable();
}

/* A UDP-Lite coverage: 0 for the whole datagram, else at least the
 * header and at most the largest datagram. */
u16 udplite_coverage(int val)
{
	if (val != 0 && val < 8)
		return 8;
	return val > U16_MAX ? U16_MAX : (u16)val;
}

u32 udp_flow_hashrnd_value;

void udp_flow_hashrnd_init(void) { udp_flow_hashrnd_value = get_random_u32(); }

} // namespace

extern "C" {

atomic_long_t udp_memory_allocated;
int __percpu *udp_memory_per_cpu_fw_alloc = &udp_fw_alloc_cache;

void udp_encap_enable(void) { static_branch_inc(&udp_encap_needed_key); }

void udp_encap_disable(void) { static_branch_dec(&udp_encap_needed_key); }

u32 udp_flow_hashrnd(void)
{
	DO_ONCE(udp_flow_hashrnd_init);
	return udp_flow_hashrnd_value;
}

int __first_packet_length(struct sock *sk, struct sk_buff_head *rcvq, unsigned int *total)
{
	struct sk_buff *skb;

	while ((skb = skb_peek(rcvq)) != nullptr) {
		if (udp_lib_checksum_complete(skb)) {
			udp_drop_bad_csum(sk, skb);
			*total += skb->truesize;
			__skb_unlink(skb, rcvq);
			udp_free_dequeued(skb);
		} else {
			/* Nobody else holds it: the good sum can be kept. */
			if (!skb_shared(skb))
				udp_skb_scratch(skb)->csum_unnecessary = true;
			break;
		}
	}
	return skb ? (int)skb->len : -1;
}

int first_packet_length(struct sock *sk)
{
	struct sk_buff_head *rcvq = &udp_sk(sk)->reader_queue;
	struct sk_buff_head *sk_queue = &sk->sk_receive_queue;
	unsigned int total = 0;
	int res;

	spin_lock_bh(&rcvq->lock);
	res = __first_packet_length(sk, rcvq, &total);
	if (res < 0 && !skb_queue_empty_lockless(sk_queue)) {
		spin_lock(&sk_queue->lock);
		skb_queue_splice_tail_init(sk_queue, rcvq);
		spin_unlock(&sk_queue->lock);
		res = __first_packet_length(sk, rcvq, &total);
	}
	if (total)
		udp_rmem_release(sk, total, 1, false);
	spin_unlock_bh(&rcvq->lock);
	return res;
}

int udp_ioctl(struct sock *sk, int cmd, int *karg)
{
	switch (cmd) {
	case SIOCOUTQ:
		*karg = sk_wmem_alloc_get(sk);
		return 0;
	case SIOCINQ:
		*karg = max_t(int, 0, first_packet_length(sk));
		return 0;
	default:
		return -ENOIOCTLCMD;
	}
}

struct sk_buff *__skb_recv_udp(struct sock *sk, unsigned int flags, int *off, int *err)
{
	struct sk_buff_head *sk_queue = &sk->sk_receive_queue;
	struct sk_buff_head *queue = &udp_sk(sk)->reader_queue;
	struct sk_buff *skb, *last;
	long timeo;
	int error;

	timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
	do {
		error = sock_error(sk);
		if (error)
			break;

		error = -EAGAIN;
		do {
			spin_lock_bh(&queue->lock);
			skb = __skb_try_recv_from_queue(sk, queue, flags, off, err, &last);
			if (skb) {
				if (!(flags & MSG_PEEK))
					udp_skb_destructor(sk, skb);
				spin_unlock_bh(&queue->lock);
				return skb;
			}
			if (skb_queue_empty_lockless(sk_queue)) {
				spin_unlock_bh(&queue->lock);
				goto busy_check;
			}

			/* The writers' whole line becomes the reader's; the
			 * receive lock is held only for the splice. */
			spin_lock(&sk_queue->lock);
			skb_queue_splice_tail_init(sk_queue, queue);

			skb = __skb_try_recv_from_queue(sk, queue, flags, off, err, &last);
			if (skb && !(flags & MSG_PEEK))
				udp_rmem_release(sk, udp_skb_truesize(skb), 1, true);
			spin_unlock(&sk_queue->lock);
			spin_unlock_bh(&queue->lock);
			if (skb)
				return skb;

busy_check:
			/* Until NAPI busy polling is offered to sockets: no
			 * device context is polled while the queue is empty. */
			break;
		} while (!skb_queue_empty_lockless(sk_queue));

		/* Sleep until something arrives on the receive queue. */
	} while (timeo && !__skb_wait_for_more_packets(sk, &sk->sk_receive_queue, &error, &timeo, (struct sk_buff *)sk_queue));

	*err = error;
	return nullptr;
}

int udp_recv_copy(struct sock *sk, struct msghdr *msg, size_t len, int flags, struct sk_buff **skbp, int *offp)
{
	struct sk_buff *skb;
	unsigned int ulen, copied;
	int off, err, peeking = flags & MSG_PEEK;
	int is_udplite = udp_is_udplite(sk);
	bool checksum_valid = false;
	bool ipv4;

	/* A socket shut for reading returns 0 with no datagram: the
	 * caller tells that end from an empty datagram by the null. */
	*skbp = nullptr;
try_again:
	off = sk_peek_offset(sk, flags);
	skb = __skb_recv_udp(sk, flags, &off, &err);
	if (!skb)
		return err;
	/* A dual-stack socket counts an IPv4 datagram in IPv4's set. */
	ipv4 = sk->sk_family == AF_INET || skb->protocol == htons(ETH_P_IP);

	ulen = udp_skb_len(skb);
	copied = len;
	if (copied > ulen - off)
		copied = ulen - off;
	else if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;

	/* A partial copy, a peek or a partly covered datagram is verified
	 * first; a whole one is verified while it is copied. */
	if (copied < ulen || peeking || (is_udplite && UDP_SKB_CB(skb)->partial_cov)) {
		checksum_valid = udp_skb_csum_unnecessary(skb) || !udp_lib_checksum_complete(skb);
		if (!checksum_valid)
			goto csum_copy_err;
	}

	if (checksum_valid || udp_skb_csum_unnecessary(skb)) {
		if (udp_skb_is_linear(skb))
			err = copy_to_iter(skb->data + off, copied, &msg->msg_iter) == copied ? 0 : -EFAULT;
		else
			err = skb_copy_datagram_msg(skb, off, msg, copied);
	} else {
		err = skb_copy_and_csum_datagram_msg(skb, off, msg);
		if (err == -EINVAL)
			goto csum_copy_err;
	}

	if (unlikely(err)) {
		if (!peeking) {
			atomic_inc(&sk->sk_drops);
			__UDPX_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, is_udplite, ipv4);
		}
		kfree_skb(skb);
		return err;
	}

	if (!peeking)
		__UDPX_INC_STATS(sock_net(sk), UDP_MIB_INDATAGRAMS, is_udplite, ipv4);

	sock_recv_cmsgs(msg, sk, skb);

	if (udp_test_bit(GRO_ENABLED, sk) && skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4)) {
		int gso_size = skb_shinfo(skb)->gso_size;

		put_cmsg(msg, SOL_UDP, UDP_GRO, sizeof(gso_size), &gso_size);
	}
	*skbp = skb;
	*offp = off;
	return (flags & MSG_TRUNC) ? (int)ulen : (int)copied;

csum_copy_err:
	if (!__sk_queue_drop_skb(sk, &udp_sk(sk)->reader_queue, skb, flags, udp_skb_destructor)) {
		__UDPX_INC_STATS(sock_net(sk), UDP_MIB_CSUMERRORS, is_udplite, ipv4);
		__UDPX_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, is_udplite, ipv4);
	}
	kfree_skb(skb);

	cond_resched();
	msg->msg_flags &= ~MSG_TRUNC;
	goto try_again;
}

int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	struct sk_buff *skb;
	int off, ret;

	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len, addr_len);

	ret = udp_recv_copy(sk, msg, len, flags, &skb, &off);
	if (!skb)
		return ret;

	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_port = udp_hdr(skb)->source;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		memset(sin->__pad, 0, sizeof(sin->__pad));
		*addr_len = sizeof(*sin);
		BPF_CGROUP_RUN_SA_PROG_LOCK(sk, (struct sockaddr *)sin, addr_len, CGROUP_UDP4_RECVMSG);
	}

	if (READ_ONCE(inet->inet_flags) & ((1ul << (INET_FLAGS_RECVFRAGSIZE + 1)) - 1))
		ip_cmsg_recv_offset(msg, sk, skb, sizeof(struct udphdr), off);

	skb_consume_udp(sk, skb, (flags & MSG_PEEK) ? -ret : ret);
	return ret;
}

__poll_t udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	__poll_t mask = datagram_poll(file, sock, wait);
	struct sock *sk = sock->sk;

	if (!skb_queue_empty_lockless(&udp_sk(sk)->reader_queue))
		mask |= POLLIN | POLLRDNORM;

	/* A queue of bad datagrams only is not readable for a blocking
	 * reader. */
	if ((mask & POLLRDNORM) && !(file->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
	    first_packet_length(sk) == -1)
		mask &= ~(POLLIN | POLLRDNORM);

	if (sk_is_readable(sk))
		mask |= POLLIN | POLLRDNORM;
	return mask;
}

int udp_read_skb(struct sock *sk, skb_read_actor_t recv_actor)
{
	struct sk_buff *skb;
	int err;

try_again:
	int off = 0;

	skb = __skb_recv_udp(sk, MSG_DONTWAIT, &off, &err);
	if (!skb)
		return err;

	if (udp_lib_checksum_complete(skb)) {
		udp_drop_bad_csum(sk, skb);
		kfree_skb(skb);
		goto try_again;
	}

	skb_orphan(skb);
	sock_hold(sk);
	skb->sk = sk;
	skb->destructor = sock_efree;
	return recv_actor(sk, skb);
}

int udp_lib_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen,
		       int (*push_pending_frames)(struct sock *))
{
	struct udp_sock *up = udp_sk(sk);
	int val, valbool;
	int err = 0;
	int is_udplite = udp_is_udplite(sk);

	if (level == SOL_SOCKET) {
		err = sk_setsockopt(sk, level, optname, optval, optlen);
		if (optname == SO_RCVBUF || optname == SO_RCVBUFFORCE) {
			sockopt_lock_sock(sk);
			/* The reader gives memory back in quarters of the
			 * buffer. */
			WRITE_ONCE(up->forward_threshold, sk->sk_rcvbuf >> 2);
			sockopt_release_sock(sk);
		}
		return err;
	}

	if (optlen < sizeof(int))
		return -EINVAL;
	if (copy_from_sockptr(&val, optval, sizeof(val)))
		return -EFAULT;
	valbool = val ? 1 : 0;

	switch (optname) {
	case UDP_CORK:
		if (val != 0) {
			udp_set_bit(CORK, sk);
		} else {
			udp_clear_bit(CORK, sk);
			lock_sock(sk);
			push_pending_frames(sk);
			release_sock(sk);
		}
		break;

	case UDP_ENCAP:
		switch (val) {
		case 0:
		case UDP_ENCAP_ESPINUDP:
			/* Until IPsec: there is no ESP-in-UDP receive handler
			 * to install. */
			[[fallthrough]];
		case UDP_ENCAP_L2TPINUDP:
			WRITE_ONCE(up->encap_type, val);
			udp_set_encap_enabled(sk);
			break;
		default:
			err = -ENOPROTOOPT;
			break;
		}
		break;

	case UDP_NO_CHECK6_TX:
		udp_assign_bit(NO_CHECK6_TX, sk, valbool);
		break;

	case UDP_NO_CHECK6_RX:
		udp_assign_bit(NO_CHECK6_RX, sk, valbool);
		break;

	case UDP_SEGMENT:
		if (val < 0 || val > U16_MAX)
			return -EINVAL;
		WRITE_ONCE(up->gso_size, val);
		break;

	case UDP_GRO:
		if (valbool)
			udp_set_encap_enabled(sk);
		udp_assign_bit(GRO_ENABLED, sk, valbool);
		udp_assign_bit(ACCEPT_L4, sk, valbool);
		/* Until IPsec: there is no ESP offload handler. */
		break;

	case UDPLITE_SEND_CSCOV:
		if (!is_udplite)
			return -ENOPROTOOPT;
		WRITE_ONCE(up->pcslen, udplite_coverage(val));
		udp_set_bit(UDPLITE_SEND_CC, sk);
		break;

	case UDPLITE_RECV_CSCOV:
		if (!is_udplite)
			return -ENOPROTOOPT;
		WRITE_ONCE(up->pcrlen, udplite_coverage(val));
		udp_set_bit(UDPLITE_RECV_CC, sk);
		break;

	default:
		err = -ENOPROTOOPT;
		break;
	}
	return err;
}

int udp_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE || level == SOL_SOCKET)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
	return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	struct udp_sock *up = udp_sk(sk);
	int val, len;

	(void)level;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	len = min_t(unsigned int, len, sizeof(int));

	switch (optname) {
	case UDP_CORK:
		val = udp_test_bit(CORK, sk);
		break;
	case UDP_ENCAP:
		val = READ_ONCE(up->encap_type);
		break;
	case UDP_NO_CHECK6_TX:
		val = udp_test_bit(NO_CHECK6_TX, sk);
		break;
	case UDP_NO_CHECK6_RX:
		val = udp_test_bit(NO_CHECK6_RX, sk);
		break;
	case UDP_SEGMENT:
		val = READ_ONCE(up->gso_size);
		break;
	case UDP_GRO:
		val = udp_test_bit(GRO_ENABLED, sk);
		break;
	case UDPLITE_SEND_CSCOV:
		val = READ_ONCE(up->pcslen);
		break;
	case UDPLITE_RECV_CSCOV:
		val = READ_ONCE(up->pcrlen);
		break;
	default:
		return -ENOPROTOOPT;
	}

	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, len))
		return -EFAULT;
	return 0;
}

int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return ip_getsockopt(sk, level, optname, optval, optlen);
}

void udp_destruct_common(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	unsigned int total = 0;
	struct sk_buff *skb;

	skb_queue_splice_tail_init(&sk->sk_receive_queue, &up->reader_queue);
	while ((skb = __skb_dequeue(&up->reader_queue)) != nullptr) {
		total += skb->truesize;
		kfree_skb(skb);
	}
	udp_rmem_release(sk, total, 0, true);
}

void udp_destruct_sock(struct sock *sk)
{
	udp_destruct_common(sk);
	inet_sock_destruct(sk);
}

int udp_init_sock(struct sock *sk)
{
	skb_queue_head_init(&udp_sk(sk)->reader_queue);
	udp_sk(sk)->forward_threshold = sk->sk_rcvbuf >> 2;
	/* Socket-level options come here first, for the reader's
	 * threshold. */
	set_bit(SOCK_CUSTOM_SOCKOPT, &sk->sk_socket->flags);
	sk->sk_destruct = udp_destruct_sock;
	set_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
	return 0;
}

void udp_destroy_sock(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	bool slow = lock_sock_fast(sk);

	/* A dead socket is no longer aborted from outside. */
	sock_set_flag(sk, SOCK_DEAD);
	udp_flush_pending_frames(sk);
	unlock_sock_fast(sk, slow);
	if (static_branch_unlikely(&udp_encap_needed_key)) {
		if (up->encap_type) {
			void (*encap_destroy)(struct sock *sk) = READ_ONCE(up->encap_destroy);

			if (encap_destroy)
				encap_destroy(sk);
		}
		if (udp_test_bit(ENCAP_ENABLED, sk))
			static_branch_dec(&udp_encap_needed_key);
	}
}

int __udp_disconnect(struct sock *sk, int flags)
{
	struct inet_sock *inet = inet_sk(sk);

	(void)flags;
	sk->sk_state = TCP_CLOSE;
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	/* An IPv6 socket's peer and local addresses live apart from the
	 * IPv4 ones: left set, they would keep filtering what the socket
	 * hears and naming the old source after the association is gone. */
	if (sk->sk_family == AF_INET6)
		memset(sk->sk_v6_daddr, 0, sizeof(sk->sk_v6_daddr));
	WRITE_ONCE(sk->sk_rxhash, 0);
	sk->sk_bound_dev_if = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		inet->inet_rcv_saddr = 0;
		inet->inet_saddr = 0;
		if (sk->sk_family == AF_INET6) {
			struct ipv6_pinfo *np = inet6_sk(sk);

			memset(sk->sk_v6_rcv_saddr, 0, sizeof(sk->sk_v6_rcv_saddr));
			if (np)
				memset(&np->saddr, 0, sizeof(np->saddr));
		}
		if (sk->sk_prot->rehash && (sk->sk_userlocks & SOCK_BINDPORT_LOCK))
			sk->sk_prot->rehash(sk);
	}
	if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
		sk->sk_prot->unhash(sk);
		inet->inet_sport = 0;
	}
	sk_dst_reset(sk);
	return 0;
}

int udp_disconnect(struct sock *sk, int flags)
{
	lock_sock(sk);
	__udp_disconnect(sk, flags);
	release_sock(sk);
	return 0;
}

int udp_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	return BPF_CGROUP_RUN_SA_PROG_LOCK(sk, uaddr, &addr_len, CGROUP_INET4_CONNECT);
}

int udp_abort(struct sock *sk, int err)
{
	/* Until BPF: every caller comes from outside a program and locks. */
	lock_sock(sk);
	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_err = err;
		sk_error_report(sk);
		__udp_disconnect(sk, 0);
	}
	release_sock(sk);
	return 0;
}

struct proto udp_prot = {
	.close = udp_lib_close,
	.pre_connect = udp_pre_connect,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udp_init_sock,
	.destroy = udp_destroy_sock,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.splice_eof = udp_splice_eof,
	.release_cb = ip4_datagram_release_cb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v4_rehash,
	.get_port = udp_v4_get_port,
	.put_port = udp_lib_unhash,
	/* Until socket maps: no map takes UDP sockets over. */
	.psock_update_sk_prot = nullptr,
	.memory_allocated = &udp_memory_allocated,
	.per_cpu_fw_alloc = &udp_fw_alloc_cache,
	.sysctl_mem = sysctl_udp_mem,
	.sysctl_wmem_offset = offsetof(struct net, ipv4.sysctl_udp_wmem_min),
	.sysctl_rmem_offset = offsetof(struct net, ipv4.sysctl_udp_rmem_min),
	.obj_size = sizeof(struct udp_sock),
	.h = {.udp_table = nullptr},
	.name = "UDP",
	.diag_destroy = udp_abort,
};

} // extern "C"
