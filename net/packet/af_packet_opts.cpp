/* Packet socket options (level SOL_PACKET), device memberships with their
 * undo at release and device removal, statistics, and /proc/net/packet.
 *
 * Membership lists change only under the routing-netlink lock, which also
 * serialises the device address lists they act on. Flag options are atomic
 * bits; options that touch ring state take the socket lock. */
#include <korvu/errno.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/proc_fs.h>
#include <korvu/raw.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/socket.h>

#include "internal.h"

// Turns socket option calls into socket state and back. A value being set is copied in, checked
// for size and range, and then passed to the membership, ring or fanout code or stored in a field
// or flag. Memberships form a list on the socket with one counted entry per distinct request, and
// the device hears of an entry when it appears and when it goes. Reading points at a result and
// its size, then leaves through a shared tail that cuts it to the caller's buffer. The sequence
// functions walk the namespace's socket list under RCU, entered in start and left in stop.
static_assert(sizeof(struct packet_mreq_max) == 40);
// packet_recvmsg fills this record on its stack field by field. At 20 bytes, three 32-bit and four
// 16-bit fields leave no padding, so no stale stack bytes reach the user.
static_assert(sizeof(struct tpacket_auxdata) == 20);
static_assert(sizeof(struct tpacket_stats_v3) == 12);

/* ---- memberships ---- */

int packet_dev_mc(struct net_device *dev, struct packet_mclist *i, int what)
{
	// A positive what takes the setting and a negative one gives it back. The promiscuous and
	// all-multicast cases hand it to the device as a change to a counter, so calls with 1 and -1
	// must balance; the address cases look at the sign alone.
	switch (i->type) {
	case PACKET_MR_MULTICAST:
		// packet_mc_add lets a shorter address through, so a 4-byte address on a device with
		// 6-byte addresses is turned down here, and the caller then unlinks its new entry.
		if (i->alen != dev->addr_len)
			return -EINVAL;
		return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
	case PACKET_MR_PROMISC:
		return dev_set_promiscuity(dev, what);
	case PACKET_MR_ALLMULTI:
		return dev_set_allmulti(dev, what);
	case PACKET_MR_UNICAST:
		if (i->alen != dev->addr_len)
			return -EINVAL;
		return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
	default:
		// An unknown type succeeds without touching the device. Its entry stays in the list and
		// can be dropped like the others.
		return 0;
	}
}

// The lengths are compared before the bytes, so memcmp covers a length both sides share. Bytes
// after the address length play no part in the match.
static bool mclist_matches(const struct packet_mclist *ml, const struct packet_mreq_max *mreq)
{
	return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
	       memcmp(ml->addr, mreq->mr_address, ml->alen) == 0;
}

// Repeating a request that is already listed raises its count and leaves the device alone, so it
// takes as many drops as adds before the device setting is undone.
static int packet_mc_add(struct sock *sk, const struct packet_mreq_max *mreq)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_mclist *ml, *i;
	struct net_device *dev;
	int err;

	rtnl_lock();
	err = -ENODEV;
	dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
	if (!dev)
		goto done;
	err = -EINVAL;
	if (mreq->mr_alen > dev->addr_len)
		goto done;
	err = -ENOBUFS;
	// Allocated before the list is searched; the duplicate path therefore has to free the entry it
	// did not need.
	i = (struct packet_mclist *)kmalloc(sizeof(*i), GFP_KERNEL);
	if (!i)
		goto done;
	err = 0;
	for (ml = po->mclist; ml; ml = ml->next) {
		if (mclist_matches(ml, mreq)) {
			ml->count++;
			kfree(i);
			goto done;
		}
	}
	i->type = mreq->mr_type;
	i->ifindex = mreq->mr_ifindex;
	i->alen = mreq->mr_alen;
	memcpy(i->addr, mreq->mr_address, i->alen);
	// The entry comes from kmalloc with unknown contents, so the rest of the address array is
	// cleared by hand.
	memset(i->addr + i->alen, 0, sizeof(i->addr) - i->alen);
	i->count = 1;
	i->next = po->mclist;
	po->mclist = i;
	// The entry is already linked when the device is asked. If the device refuses, resetting the
	// head is enough to unlink it, because the lock has kept other entries from being added in
	// front.
	err = packet_dev_mc(dev, i, 1);
	if (err) {
		po->mclist = i->next;
		kfree(i);
	}
done:
	rtnl_unlock();
	return err;
}

// Returns 0 even when nothing matches, so a caller cannot tell a drop that had no effect from one
// that worked.
static int packet_mc_drop(struct sock *sk, const struct packet_mreq_max *mreq)
{
	struct packet_mclist *ml, **mlp;

	rtnl_lock();
	// mlp points at the link that leads to ml, be it the list head or a next field, so unlinking
	// needs no special case for the first entry.
	for (mlp = &pkt_sk(sk)->mclist; (ml = *mlp) != nullptr; mlp = &ml->next) {
		if (!mclist_matches(ml, mreq))
			continue;
		// With a count of 3, two drops only lower it; the third unlinks the entry, undoes the
		// device setting and frees the memory.
		if (--ml->count == 0) {
			struct net_device *dev;

			*mlp = ml->next;
			dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
			// The device may already be gone. Then there is nothing to undo on it, but the entry
			// is freed all the same.
			if (dev)
				packet_dev_mc(dev, ml, -1);
			kfree(ml);
		}
		break;
	}
	rtnl_unlock();
	return 0;
}

// Removes entries whatever their count: those of one device, or the whole list when ifindex is -1.
// The caller must already hold the routing-netlink lock.
void packet_flush_mclist_ifindex(struct sock *sk, int ifindex)
{
	struct packet_mclist *ml, **mlp;

	ASSERT_RTNL();
	mlp = &pkt_sk(sk)->mclist;
	while ((ml = *mlp) != nullptr) {
		// mlp moves forward only past an entry that stays. After a removal it already points at
		// the link to the next candidate.
		if (ifindex != -1 && ml->ifindex != ifindex) {
			mlp = &ml->next;
			continue;
		}
		struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);

		*mlp = ml->next;
		if (dev)
			packet_dev_mc(dev, ml, -1);
		kfree(ml);
	}
}

/* ---- setting options ---- */

static int get_int_opt(sockptr_t optval, unsigned int optlen, int *val, bool exact)
{
	// With exact set, the length must be 4. Without it a longer buffer passes too and its first 4
	// bytes are used: a length of 8 is refused in the first mode and accepted in the second.
	if (exact ? optlen != sizeof(int) : optlen < sizeof(int))
		return -EINVAL;
	if (copy_from_sockptr(val, optval, sizeof(int)))
		return -EFAULT;
	return 0;
}

static bool packet_has_ring(const struct packet_sock *po) { return po->rx_ring.pg_vec || po->tx_ring.pg_vec; }

/* A ring-related value: refused while a ring exists. */
static int set_ring_param(struct sock *sk, int optname, int val)
{
	struct packet_sock *po = pkt_sk(sk);
	int ret = 0;

	// packet_setsockopt installs rings under this same lock, so no ring can appear between the
	// test and the store. Frame layout is worked out from these values when a ring is made and
	// again for each frame, so they must not move under a ring.
	lock_sock(sk);
	if (packet_has_ring(po)) {
		ret = -EBUSY;
		goto out;
	}
	switch (optname) {
	case PACKET_VERSION:
		switch (val) {
		case TPACKET_V1:
		case TPACKET_V2:
		case TPACKET_V3:
			po->tp_version = (enum tpacket_versions)val;
			break;
		default:
			ret = -EINVAL;
		}
		break;
	case PACKET_RESERVE:
		// Refusing negative values keeps the reserve at or below INT_MAX, so adding a header
		// length of 68 to it later cannot wrap an unsigned int.
		if (val < 0)
			ret = -EINVAL;
		else
			po->tp_reserve = (unsigned int)val;
		break;
	case PACKET_LOSS:
		packet_sock_flag_set(po, PACKET_SOCK_TP_LOSS, val);
		break;
	case PACKET_VNET_HDR:
		// This older switch is on or off: any nonzero value selects the plain 10-byte header.
		// PACKET_VNET_HDR_SZ below takes the size itself and accepts 0, 10 or 12.
		WRITE_ONCE(po->vnet_hdr_sz, val ? sizeof(struct virtio_net_hdr) : 0);
		break;
	case PACKET_VNET_HDR_SZ:
		if (val && val != sizeof(struct virtio_net_hdr) && val != sizeof(struct virtio_net_hdr_mrg_rxbuf))
			ret = -EINVAL;
		else
			WRITE_ONCE(po->vnet_hdr_sz, (u8)val);
		break;
	}
out:
	release_sock(sk);
	return ret;
}

int packet_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	int ret, val;

	if (level != SOL_PACKET)
		return -ENOPROTOOPT;

	switch (optname) {
	case PACKET_ADD_MEMBERSHIP:
	case PACKET_DROP_MEMBERSHIP: {
		struct packet_mreq_max mreq;
		unsigned int len = optlen;

		// Cleared first because a caller may pass fewer bytes than the full record; the part not
		// copied then reads as zero.
		memset(&mreq, 0, sizeof(mreq));
		if (len < sizeof(struct packet_mreq))
			return -EINVAL;
		if (len > sizeof(mreq))
			len = sizeof(mreq);
		if (copy_from_sockptr(&mreq, optval, len))
			return -EFAULT;
		// The bytes passed must cover the address length they claim. An address of 20 bytes after
		// the 8 bytes of fixed fields needs a length of 28, so the 16-byte short form is refused.
		// This also bounds the length that the list code later copies and compares.
		if (len < mreq.mr_alen + offsetof(struct packet_mreq, mr_address))
			return -EINVAL;
		if (optname == PACKET_ADD_MEMBERSHIP)
			return packet_mc_add(sk, &mreq);
		return packet_mc_drop(sk, &mreq);
	}
	case PACKET_RX_RING:
	case PACKET_TX_RING: {
		union tpacket_req_u req_u;
		unsigned int len = po->tp_version == TPACKET_V3 ? sizeof(struct tpacket_req3) : sizeof(struct tpacket_req);

		memset(&req_u, 0, sizeof(req_u));
		if (optlen < len)
			return -EINVAL;
		if (copy_from_sockptr(&req_u, optval, len))
			return -EFAULT;
		lock_sock(sk);
		ret = packet_set_ring(sk, &req_u, 0, optname == PACKET_TX_RING);
		release_sock(sk);
		return ret;
	}
	case PACKET_COPY_THRESH:
		ret = get_int_opt(optval, optlen, &val, true);
		if (!ret)
			WRITE_ONCE(po->copy_thresh, val);
		return ret;
	case PACKET_AUXDATA:
	case PACKET_ORIGDEV:
		ret = get_int_opt(optval, optlen, &val, false);
		if (!ret)
			packet_sock_flag_set(po, optname == PACKET_AUXDATA ? PACKET_SOCK_AUXDATA : PACKET_SOCK_ORIGDEV,
					     val);
		return ret;
	case PACKET_VERSION:
	case PACKET_RESERVE:
	case PACKET_LOSS:
		ret = get_int_opt(optval, optlen, &val, true);
		return ret ? ret : set_ring_param(sk, optname, val);
	case PACKET_VNET_HDR:
	case PACKET_VNET_HDR_SZ:
		if (sock->type != SOCK_RAW)
			return -EINVAL;
		ret = get_int_opt(optval, optlen, &val, false);
		return ret ? ret : set_ring_param(sk, optname, val);
	case PACKET_TIMESTAMP:
		ret = get_int_opt(optval, optlen, &val, true);
		if (!ret)
			WRITE_ONCE(po->tp_tstamp, (unsigned int)val);
		return ret;
	case PACKET_FANOUT: {
		struct fanout_args args = {};

		// The short form is a single int that fills the start of args; the members after it keep
		// the zeros of the initialiser.
		if (optlen != sizeof(int) && optlen != sizeof(args))
			return -EINVAL;
		if (copy_from_sockptr(&args, optval, optlen))
			return -EFAULT;
		return fanout_add(sk, &args);
	}
	case PACKET_FANOUT_DATA:
		/* Until bpf: no group can have a program mode (joining one is
		 * refused), so no group takes fanout data. */
		if (!po->fanout)
			return -EINVAL;
		return -EINVAL;
	case PACKET_TX_HAS_OFF:
		ret = get_int_opt(optval, optlen, &val, true);
		if (ret)
			return ret;
		lock_sock(sk);
		// With a ring in place the new value is ignored, yet the call still returns 0.
		if (!packet_has_ring(po))
			packet_sock_flag_set(po, PACKET_SOCK_TX_HAS_OFF, val);
		release_sock(sk);
		return 0;
	case PACKET_QDISC_BYPASS:
		ret = get_int_opt(optval, optlen, &val, true);
		if (!ret)
			packet_sock_flag_set(po, PACKET_SOCK_QDISC_BYPASS, val);
		return ret;
	case PACKET_IGNORE_OUTGOING:
		ret = get_int_opt(optval, optlen, &val, true);
		if (ret)
			return ret;
		if (val < 0 || val > 1)
			return -EINVAL;
		WRITE_ONCE(po->prot_hook.ignore_outgoing, !!val);
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

/* ---- reading options ---- */

int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	union tpacket_stats_u st;
	struct tpacket_rollover_stats rstats;
	// The statistics case leaves data pointing at st. The other cases redirect it, and those with
	// a result that is not an int also set lv.
	const void *data = &st;
	int len, val = 0, lv = sizeof(int);
	unsigned int drops;

	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	switch (optname) {
	case PACKET_STATISTICS:
		// The receive functions raise these counters under the same lock, so a packet is counted
		// either in this reading or in the next one. Reading resets them.
		spin_lock_bh(&sk->sk_receive_queue.lock);
		memcpy(&st, &po->stats, sizeof(st));
		memset(&po->stats, 0, sizeof(po->stats));
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		// Drops are counted without the queue's lock, so they are fetched and zeroed in one atomic
		// step. Zeroing also ends the TP_STATUS_LOSING mark that the ring code sets while this
		// count is not zero.
		drops = (unsigned int)atomic_xchg(&po->tp_drops, 0);
		if (po->tp_version == TPACKET_V3) {
			lv = sizeof(struct tpacket_stats_v3);
			st.stats3.tp_drops = drops;
			// The packet total reported includes the drops: 90 frames stored and 10 dropped read
			// as 100 packets and 10 drops.
			st.stats3.tp_packets += drops;
		} else {
			lv = sizeof(struct tpacket_stats);
			st.stats1.tp_drops = drops;
			st.stats1.tp_packets += drops;
		}
		break;
	case PACKET_COPY_THRESH:
		val = READ_ONCE(po->copy_thresh);
		data = &val;
		break;
	case PACKET_AUXDATA:
		val = packet_sock_flag(po, PACKET_SOCK_AUXDATA);
		data = &val;
		break;
	case PACKET_ORIGDEV:
		val = packet_sock_flag(po, PACKET_SOCK_ORIGDEV);
		data = &val;
		break;
	case PACKET_VNET_HDR:
		val = !!READ_ONCE(po->vnet_hdr_sz);
		data = &val;
		break;
	case PACKET_VNET_HDR_SZ:
		val = READ_ONCE(po->vnet_hdr_sz);
		data = &val;
		break;
	case PACKET_VERSION:
		val = po->tp_version;
		data = &val;
		break;
	case PACKET_HDRLEN:
		// The buffer works both ways here: it brings in a ring version and takes back that
		// version's header size. It must therefore hold a full int, unlike in the other cases.
		if (len > (int)sizeof(int))
			len = sizeof(int);
		if (len < (int)sizeof(int))
			return -EINVAL;
		if (copy_from_user(&val, optval, len))
			return -EFAULT;
		switch (val) {
		case TPACKET_V1:
			val = sizeof(struct tpacket_hdr);
			break;
		case TPACKET_V2:
			val = sizeof(struct tpacket2_hdr);
			break;
		case TPACKET_V3:
			val = sizeof(struct tpacket3_hdr);
			break;
		default:
			return -EINVAL;
		}
		data = &val;
		break;
	case PACKET_RESERVE:
		val = (int)po->tp_reserve;
		data = &val;
		break;
	case PACKET_LOSS:
		val = packet_sock_flag(po, PACKET_SOCK_TP_LOSS);
		data = &val;
		break;
	case PACKET_TIMESTAMP:
		val = (int)READ_ONCE(po->tp_tstamp);
		data = &val;
		break;
	case PACKET_FANOUT:
		// Packed into one int: id 7 with type 1 and no flags reads as 0x10007, or 65543. Without a
		// group the result is 0.
		val = po->fanout ? (int)(po->fanout->id | (po->fanout->type << 16) | (po->fanout->flags << 24)) : 0;
		data = &val;
		break;
	case PACKET_IGNORE_OUTGOING:
		val = READ_ONCE(po->prot_hook.ignore_outgoing);
		data = &val;
		break;
	case PACKET_ROLLOVER_STATS:
		if (!po->rollover)
			return -EINVAL;
		rstats.tp_all = (u64)atomic_long_read(&po->rollover->num);
		rstats.tp_huge = (u64)atomic_long_read(&po->rollover->num_huge);
		rstats.tp_failed = (u64)atomic_long_read(&po->rollover->num_failed);
		data = &rstats;
		lv = sizeof(rstats);
		break;
	case PACKET_TX_HAS_OFF:
		val = packet_sock_flag(po, PACKET_SOCK_TX_HAS_OFF);
		data = &val;
		break;
	case PACKET_QDISC_BYPASS:
		val = packet_sock_flag(po, PACKET_SOCK_QDISC_BYPASS);
		data = &val;
		break;
	default:
		return -ENOPROTOOPT;
	}

	// A longer buffer is told the true size, while a shorter one gets a cut value: for an int
	// result, a length of 100 becomes 4 and a length of 2 copies 2 bytes.
	if (len > lv)
		len = lv;
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, data, len))
		return -EFAULT;
	return 0;
}

/* ---- /proc/net/packet ---- */

extern "C" {

// The RCU read lock taken here stays held through next and show until packet_seq_stop. Position 0
// yields the start token, for which show prints the heading.
void *packet_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net(seq);

	rcu_read_lock();
	return seq_hlist_start_head_rcu(&net->packet.sklist, *pos);
}

void *packet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct net *net = seq_file_net(seq);

	return seq_hlist_next_rcu(v, &net->packet.sklist, pos);
}

void packet_seq_stop(struct seq_file *seq, void *v) { rcu_read_unlock(); }

int packet_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%*sRefCnt Type Proto  Iface R Rmem   User   Inode\n", -17, "sk");
	} else {
		struct sock *s = hlist_entry((struct hlist_node *)v, struct sock, sk_node);
		const struct packet_sock *po = pkt_sk(s);

		// The owner is translated into the user namespace of whoever opened the file, so readers
		// in different namespaces can see different numbers for one socket.
		seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, refcount_read(&s->sk_refcnt),
			   s->sk_type, ntohs(READ_ONCE(po->num)), READ_ONCE(po->ifindex),
			   packet_sock_flag(po, PACKET_SOCK_RUNNING), atomic_read(&s->sk_backlog.rmem_alloc),
			   from_kuid_munged(seq_reader_user_ns(seq), sock_i_uid(s)), sock_i_ino(s));
	}
	return 0;
}

const struct seq_operations packet_seq_ops = {
	.start = packet_seq_start,
	.stop = packet_seq_stop,
	.next = packet_seq_next,
	.show = packet_seq_show,
};

} // extern "C"
