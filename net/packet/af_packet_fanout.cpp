/* Packet fanout: groups of packet sockets sharing one protocol hook, each
 * packet handed to one member chosen by the group's mode, with rollover to
 * a member that has room.
 *
 * fanout_mutex orders joins and leaves; inside it a socket's bind_lock and
 * then the group's lock. The receive path reads num_members and arr under
 * RCU: a slot is filled before num_members grows, and a member removed from
 * arr stays valid until its release has waited for readers. */
#include <korvu/errno.h>
#include <korvu/flow_dissector.h>
#include <korvu/ip.h>
#include <korvu/mutex.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/random.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/sock.h>

#include "internal.h"

// Spreads the packets of one protocol hook over a group of sockets. fanout_add finds or creates a
// group by id and namespace and swaps the socket's own hook for membership. The group's hook
// function picks a slot and passes the packet to that member's own receive function. Linking the
// first member registers the shared hook and unlinking the last removes it, but a group lives on
// until fanout_release has run for its last joined socket.
static DEFINE_MUTEX(fanout_mutex);
static LIST_HEAD(fanout_list);
static u16 fanout_next_id;

#define PACKET_FANOUT_MAX (1 << 16)
#define PACKET_FANOUT_DEFAULT_MEMBERS 256

void __fanout_link(struct sock *sk, struct packet_sock *po)
{
	struct packet_fanout *f = po->fanout;

	spin_lock(&f->lock);
	// num_members counts the linked sockets and sk_ref the joined ones, including those unhooked
	// while their device is down. Joins are limited by sk_ref, so this slot stays within the
	// array.
	rcu_assign_pointer(f->arr[f->num_members], sk);
	smp_wmb();
	f->num_members++;
	if (f->num_members == 1)
		dev_add_pack(&f->prot_hook);
	spin_unlock(&f->lock);
}

void __fanout_unlink(struct sock *sk, struct packet_sock *po)
{
	struct packet_fanout *f = po->fanout;
	unsigned int i;

	spin_lock(&f->lock);
	for (i = 0; i < f->num_members; i++) {
		if (rcu_dereference_protected(f->arr[i], lockdep_is_held(&f->lock)) == sk)
			break;
	}
	BUG_ON(i >= f->num_members);
	// The last member fills the gap, so order is not kept: removing B from A, B, C, D leaves A, D,
	// C. The old last slot is not cleared, so a reader with the old count of 4 still finds D
	// there.
	rcu_assign_pointer(f->arr[i], rcu_dereference_protected(f->arr[f->num_members - 1], true));
	f->num_members--;
	if (f->num_members == 0)
		__dev_remove_pack(&f->prot_hook);
	spin_unlock(&f->lock);
}

bool match_fanout_group(struct packet_type *ptype, struct sock *sk)
{
	// Checked first, because only a packet socket may be treated as a packet_sock.
	if (sk->sk_family != PF_PACKET)
		return false;
	return ptype->af_packet_priv == pkt_sk(sk)->fanout;
}

static unsigned int fanout_demux_hash(const struct packet_fanout *f, struct sk_buff *skb, unsigned int num)
{
	// Scales the 32-bit hash to 0 to num - 1 without a division: hash 0x80000000 with 4 members
	// gives 2. The hash is symmetric, so both directions of a flow reach the same member.
	return (unsigned int)(((u64)__skb_get_hash_symmetric_net(f->net, skb) * num) >> 32);
}

static unsigned int fanout_demux_lb(struct packet_fanout *f, unsigned int num)
{
	// Unsigned, so that a counter that has wrapped to negative still gives a valid index. A new
	// group of three starts with slots 1, 2, 0.
	unsigned int val = (unsigned int)atomic_inc_return(&f->rr_cur);

	return val % num;
}

/* Whether p's recent packets are mostly of this packet's flow. */
static bool fanout_flow_is_huge(struct packet_sock *po, struct sk_buff *skb)
{
	u32 *history = po->rollover->history;
	u32 rxhash = skb_get_hash(skb);
	int i, count = 0;
	u32 victim;

	for (i = 0; i < ROLLOVER_HLEN; i++)
		if (READ_ONCE(history[i]) == rxhash)
			count++;
	// The shift leaves 0 to 15, so the history needs at least 16 slots. Replacing a random one
	// lets a flow fill the history in proportion to its share of the packets.
	victim = get_random_u8() >> 4;
	if (READ_ONCE(history[victim]) != rxhash)
		WRITE_ONCE(history[victim], rxhash);
	return count > (ROLLOVER_HLEN >> 1);
}

static unsigned int fanout_demux_rollover(struct packet_fanout *f, struct sk_buff *skb, unsigned int idx,
					  bool try_self, unsigned int num)
{
	struct packet_sock *po, *po_next, *po_skip = nullptr;
	unsigned int i, j, room = ROOM_NONE;

	po = pkt_sk(rcu_dereference(f->arr[idx]));
	// The first choice keeps the packet when it has normal room, or low room and the flow is not
	// huge; so under pressure the large flows are moved away first.
	if (try_self) {
		room = (unsigned int)packet_rcv_has_room(po, skb);
		if (room == ROOM_NORMAL || (room == ROOM_LOW && !fanout_flow_is_huge(po, skb)))
			return idx;
		po_skip = po;
	}

	// Starts at the member that last took a rolled-over packet. The limit is needed because the
	// group may have shrunk since then.
	i = j = min_t(unsigned int, (unsigned int)READ_ONCE(po->rollover->sock), num - 1);
	do {
		po_next = pkt_sk(rcu_dereference(f->arr[i]));
		if (po_next != po_skip && !packet_sock_flag(po_next, PACKET_SOCK_PRESSURE) &&
		    packet_rcv_has_room(po_next, skb) == ROOM_NORMAL) {
			if (i != j)
				WRITE_ONCE(po->rollover->sock, (int)i);
			atomic_long_inc(&po->rollover->num);
			if (room == ROOM_LOW)
				atomic_long_inc(&po->rollover->num_huge);
			return i;
		}
		// One full circle: starting at 2 of 4 members, the order is 2, 3, 0, 1.
		if (++i == num)
			i = 0;
	} while (i != j);

	// Nobody has normal room, so the packet still goes to the first choice.
	atomic_long_inc(&po->rollover->num_failed);
	return idx;
}

static int packet_rcv_fanout(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			     struct net_device *orig_dev)
{
	struct packet_fanout *f = (struct packet_fanout *)pt->af_packet_priv;
	// Read once, so that the whole choice works with one count while members come and go.
	unsigned int num = READ_ONCE(f->num_members);
	struct packet_sock *po;
	unsigned int idx;

	// A packet already on its way can find the group empty after the last member was unlinked; a
	// count of 0 would break the modulo below.
	if (!net_eq(dev_net(dev), f->net) || !num) {
		kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
		return 0;
	}

	/* Whole datagrams, so that every fragment of one goes where its
	 * flow does; a fragment still waiting for the rest is kept. */
	if (f->flags & (PACKET_FANOUT_FLAG_DEFRAG >> 8)) {
		skb = ip_check_defrag(f->net, skb, IP_DEFRAG_AF_PACKET);
		if (!skb)
			return 0;
	}

	switch (f->type) {
	case PACKET_FANOUT_HASH:
	default:
		idx = fanout_demux_hash(f, skb, num);
		break;
	case PACKET_FANOUT_LB:
		idx = fanout_demux_lb(f, num);
		break;
	case PACKET_FANOUT_CPU:
		idx = raw_smp_processor_id() % num;
		break;
	case PACKET_FANOUT_RND:
		idx = get_random_u32_below(num);
		break;
	case PACKET_FANOUT_QM:
		idx = skb->queue_mapping % num;
		break;
	case PACKET_FANOUT_ROLLOVER:
		// This mode has no first choice of its own, so slot 0's rollover state remembers the
		// position for the group.
		idx = fanout_demux_rollover(f, skb, 0, false, num);
		break;
	}

	// The group keeps only the upper byte of type_flags, hence the shift by 8. The mode's choice
	// becomes the first one tried.
	if (f->flags & (PACKET_FANOUT_FLAG_ROLLOVER >> 8))
		idx = fanout_demux_rollover(f, skb, idx, true, num);

	po = pkt_sk(rcu_dereference(f->arr[idx]));
	// The member's own hook is passed instead of the group's, so its receive function finds its
	// own socket in af_packet_priv.
	return po->prot_hook.func(skb, dev, &po->prot_hook, orig_dev);
}

static bool fanout_id_in_use(struct net *net, u16 id)
{
	struct packet_fanout *f;

	list_for_each_entry(f, &fanout_list, list) {
		if (f->id == id && net_eq(f->net, net))
			return true;
	}
	return false;
}

static bool fanout_find_new_id(struct sock *sk, u16 *new_id)
{
	u16 id = fanout_next_id;

	do {
		if (!fanout_id_in_use(sock_net(sk), id)) {
			*new_id = id;
			fanout_next_id = id + 1;
			return true;
		}
		// The 16-bit id wraps from 65535 to 0, so coming back to the start means that every id is
		// taken in this namespace.
		id++;
	} while (id != fanout_next_id);
	return false;
}

int fanout_add(struct sock *sk, struct fanout_args *args)
{
	struct packet_rollover *rollover = nullptr;
	struct packet_sock *po = pkt_sk(sk);
	u16 type_flags = args->type_flags;
	struct packet_fanout *f, *match;
	// The low byte is the mode and the high byte the flags: 0x1001 gives mode 1 and flags 0x10.
	u8 type = type_flags & 0xff;
	u8 flags = type_flags >> 8;
	u16 id = args->id;
	int err;

	switch (type) {
	case PACKET_FANOUT_ROLLOVER:
		if (type_flags & PACKET_FANOUT_FLAG_ROLLOVER)
			return -EINVAL;
		break;
	case PACKET_FANOUT_HASH:
	case PACKET_FANOUT_LB:
	case PACKET_FANOUT_CPU:
	case PACKET_FANOUT_RND:
	case PACKET_FANOUT_QM:
		break;
	/* Until bpf: no classic or extended program can run on a packet,
	 * so the program modes are refused as an unknown mode is. */
	case PACKET_FANOUT_CBPF:
	case PACKET_FANOUT_EBPF:
	default:
		return -EINVAL;
	}
	mutex_lock(&fanout_mutex);
	err = -EALREADY;
	if (po->fanout)
		goto out;

	// Any member can be the first choice whose rollover state is used, so each one joining such a
	// group brings its own.
	if (type == PACKET_FANOUT_ROLLOVER || (type_flags & PACKET_FANOUT_FLAG_ROLLOVER)) {
		err = -ENOMEM;
		rollover = (struct packet_rollover *)kzalloc(sizeof(*rollover), GFP_KERNEL);
		if (!rollover)
			goto out;
	}

	if (type_flags & PACKET_FANOUT_FLAG_UNIQUEID) {
		err = -EINVAL;
		if (id != 0)
			goto out;
		err = -ENOMEM;
		if (!fanout_find_new_id(sk, &id))
			goto out;
		// The flag only asks for an id. If it were stored, sockets joining later by that id
		// without it would fail the flags comparison.
		flags &= ~(PACKET_FANOUT_FLAG_UNIQUEID >> 8);
	}

	match = nullptr;
	list_for_each_entry(f, &fanout_list, list) {
		if (f->id == id && net_eq(f->net, sock_net(sk))) {
			match = f;
			break;
		}
	}
	err = -EINVAL;
	if (match) {
		if (match->flags != flags)
			goto out;
		// 0 accepts the limit the group already has; any other value must equal it.
		if (args->max_num_members && args->max_num_members != match->max_num_members)
			goto out;
	} else {
		if (args->max_num_members > PACKET_FANOUT_MAX)
			goto out;
		if (!args->max_num_members)
			args->max_num_members = PACKET_FANOUT_DEFAULT_MEMBERS;
		err = -ENOMEM;
		match = (struct packet_fanout *)kvzalloc(
			sizeof(*match) + args->max_num_members * sizeof(struct sock *), GFP_KERNEL);
		if (!match)
			goto out;
		match->net = sock_net(sk);
		match->id = id;
		match->type = type;
		match->flags = flags;
		atomic_set(&match->rr_cur, 0);
		INIT_LIST_HEAD(&match->list);
		spin_lock_init(&match->lock);
		refcount_set(&match->sk_ref, 0);
		// The first socket sets the protocol and device for the group, and later ones must match
		// both.
		match->prot_hook.type = po->prot_hook.type;
		match->prot_hook.dev = po->prot_hook.dev;
		match->prot_hook.func = packet_rcv_fanout;
		match->prot_hook.af_packet_priv = match;
		match->prot_hook.af_packet_net = match->net;
		match->prot_hook.id_match = match_fanout_group;
		match->prot_hook.ignore_outgoing = type_flags & PACKET_FANOUT_FLAG_IGNORE_OUTGOING;
		match->max_num_members = args->max_num_members;
		list_add(&match->list, &fanout_list);
	}

	err = -EINVAL;
	spin_lock(&po->bind_lock);
	// Only a running socket can join, since its registered hook is exchanged for the group's.
	if (packet_sock_flag(po, PACKET_SOCK_RUNNING) && match->type == type &&
	    match->prot_hook.type == po->prot_hook.type && match->prot_hook.dev == po->prot_hook.dev) {
		err = -ENOSPC;
		if (refcount_read(&match->sk_ref) < match->max_num_members) {
			// Only the way packets arrive changes: the running flag stays set, and the reference
			// taken for the socket's own hook now serves the membership.
			__dev_remove_pack(&po->prot_hook);
			WRITE_ONCE(po->fanout, match);
			po->rollover = rollover;
			rollover = nullptr;
			refcount_set(&match->sk_ref, refcount_read(&match->sk_ref) + 1);
			__fanout_link(sk, po);
			err = 0;
		}
	}
	spin_unlock(&po->bind_lock);

	// A count of 0 means that the group was made by this call and the join failed. Its hook was
	// never registered, so no reader can hold it and it is freed without a wait.
	if (err && !refcount_read(&match->sk_ref)) {
		list_del(&match->list);
		kvfree(match);
	}
out:
	// Null once the socket has taken it over, so this frees only an unused one.
	kfree(rollover);
	mutex_unlock(&fanout_mutex);
	return err;
}

/* The group is returned when sk was its last member: the caller frees it
 * after receive-path readers have finished. */
struct packet_fanout *fanout_release(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_fanout *f;

	mutex_lock(&fanout_mutex);
	f = po->fanout;
	if (f) {
		// The socket must already be unhooked, because __fanout_unlink finds the group through
		// this field.
		po->fanout = nullptr;
		if (refcount_dec_and_test(&f->sk_ref))
			list_del(&f->list);
		else
			f = nullptr;
	}
	mutex_unlock(&fanout_mutex);
	return f;
}

/* Until bpf: groups of the program modes cannot exist, so a group never
 * owns a program to destroy. */
void fanout_release_data(struct packet_fanout *f) { (void)f; }
