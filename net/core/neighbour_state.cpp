/* The neighbour state machine: resolving, confirming and re-probing an
 * entry, the packets that wait for it, updates from the families and the
 * administrator, and the send methods that put the link-layer header on. */
#include <korvu/neighbour.h>

#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/jiffies.h>
#include <korvu/bottom_half.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/printk.h>
#include <korvu/string.h>

/* No timer is re-armed less than this far ahead: a hundredth of a second. */
static constexpr unsigned long NEIGH_TIMER_MIN = HZ / 100 > 1 ? HZ / 100 : 2;

static unsigned long neigh_retrans(const struct neighbour *n)
{
	return max_t(unsigned long, NEIGH_VAR(n->parms, RETRANS_TIME), NEIGH_TIMER_MIN);
}

extern "C" {

int neigh_max_probes(const struct neighbour *n)
{
	const struct neigh_parms *p = n->parms;

	return NEIGH_VAR(p, UCAST_PROBES) + NEIGH_VAR(p, APP_PROBES) +
	       (n->nud_state & NUD_PROBE ? NEIGH_VAR(p, MCAST_REPROBES) : NEIGH_VAR(p, MCAST_PROBES));
}

void neigh_update_notify(struct neighbour *neigh, u32 nlmsg_pid)
{
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, neigh);
	__neigh_notify(neigh, RTM_NEWNEIGH, 0, nlmsg_pid);
}

void neigh_app_ns(struct neighbour *n) { __neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST, 0); }

} // extern "C"

static void neigh_add_timer(struct neighbour *n, unsigned long when)
{
	/* The oldest time that still compares correctly with now, with a
	 * day's margin. */
	unsigned long mint = jiffies - (LONG_MAX - 86400UL * HZ);

	neigh_hold(n);
	if (!time_in_range(n->confirmed, mint, jiffies))
		n->confirmed = mint;
	if (time_before(n->used, n->confirmed))
		n->used = n->confirmed;
	if (unlikely(mod_timer(&n->timer, when))) {
		printk("NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
		dump_stack();
	}
}

static int neigh_del_timer(struct neighbour *n)
{
	if ((n->nud_state & NUD_IN_TIMER) && timer_delete(&n->timer)) {
		neigh_release(n);
		return 1;
	}
	return 0;
}

static void neigh_suspect(struct neighbour *neigh) { WRITE_ONCE(neigh->output, neigh->ops->output); }
static void neigh_connect(struct neighbour *neigh) { WRITE_ONCE(neigh->output, neigh->ops->connected_output); }

/* Called with the entry write-locked; returns with it released. */
static void neigh_probe(struct neighbour *neigh)
{
	struct sk_buff *skb = skb_peek_tail(&neigh->arp_queue);

	if (skb)
		skb = skb_clone(skb, GFP_ATOMIC);
	write_unlock(&neigh->lock);
	if (neigh->ops->solicit)
		neigh->ops->solicit(neigh, skb);
	atomic_inc(&neigh->probes);
	consume_skb(skb);
}

/* Called and returns with the entry write-locked; drops it around each
 * report, since the family may come back to this entry. */
static void neigh_invalidate(struct neighbour *neigh)
{
	struct sk_buff *skb;

	NEIGH_CACHE_STAT_INC(neigh->tbl, res_failed);
	neigh->updated = jiffies;
	while (neigh->nud_state == NUD_FAILED && (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
		write_unlock(&neigh->lock);
		neigh->ops->error_report(neigh, skb);
		write_lock(&neigh->lock);
	}
	skb_queue_purge_reason(&neigh->arp_queue, SKB_DROP_REASON_QUEUE_PURGE);
	neigh->arp_queue_len_bytes = 0;
}

extern "C" {

void neigh_timer_handler(struct timer_list *t)
{
	struct neighbour *neigh = timer_container_of(neigh, t, timer);
	unsigned long now, next;
	bool notify = false;
	unsigned int state;

	write_lock(&neigh->lock);
	state = neigh->nud_state;
	now = jiffies;
	next = now + HZ;

	if (!(state & NUD_IN_TIMER))
		goto out;

	if (state & NUD_REACHABLE) {
		if (time_before_eq(now, neigh->confirmed + neigh->parms->reachable_time)) {
			next = neigh->confirmed + neigh->parms->reachable_time;
		} else if (time_before_eq(now, neigh->used + NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME))) {
			WRITE_ONCE(neigh->nud_state, NUD_DELAY);
			neigh->updated = now;
			neigh_suspect(neigh);
			next = now + NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME);
		} else {
			WRITE_ONCE(neigh->nud_state, NUD_STALE);
			neigh->updated = now;
			neigh_suspect(neigh);
			notify = true;
		}
	} else if (state & NUD_DELAY) {
		if (time_before_eq(now, neigh->confirmed + NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME))) {
			WRITE_ONCE(neigh->nud_state, NUD_REACHABLE);
			neigh->updated = now;
			neigh_connect(neigh);
			notify = true;
			next = neigh->confirmed + neigh->parms->reachable_time;
		} else {
			WRITE_ONCE(neigh->nud_state, NUD_PROBE);
			neigh->updated = now;
			atomic_set(&neigh->probes, 0);
			notify = true;
			next = now + neigh_retrans(neigh);
		}
	} else {
		/* INCOMPLETE or PROBE */
		next = now + neigh_retrans(neigh);
	}

	if ((neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) &&
	    atomic_read(&neigh->probes) >= neigh_max_probes(neigh)) {
		WRITE_ONCE(neigh->nud_state, NUD_FAILED);
		notify = true;
		neigh_invalidate(neigh);
		goto out;
	}

	if (neigh->nud_state & NUD_IN_TIMER) {
		if (time_before(next, jiffies + NEIGH_TIMER_MIN))
			next = jiffies + NEIGH_TIMER_MIN;
		if (!mod_timer(&neigh->timer, next))
			neigh_hold(neigh);
	}
	if (neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) {
		neigh_probe(neigh);
	} else {
out:
		write_unlock(&neigh->lock);
	}

	if (notify)
		neigh_update_notify(neigh, 0);
	neigh_release(neigh);
}

int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb, const bool immediate_ok)
{
	bool immediate_probe = false;
	int rc;

	write_lock_bh(&neigh->lock);

	rc = 0;
	if (neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
		goto out_unlock_bh;
	if (neigh->dead)
		goto out_dead;

	if (!(neigh->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
		if (NEIGH_VAR(neigh->parms, MCAST_PROBES) + NEIGH_VAR(neigh->parms, APP_PROBES)) {
			unsigned long next, now = jiffies;

			atomic_set(&neigh->probes, NEIGH_VAR(neigh->parms, UCAST_PROBES));
			neigh_del_timer(neigh);
			WRITE_ONCE(neigh->nud_state, NUD_INCOMPLETE);
			neigh->updated = now;
			if (!immediate_ok) {
				next = now + 1;
			} else {
				immediate_probe = true;
				next = now + neigh_retrans(neigh);
			}
			neigh_add_timer(neigh, next);
		} else {
			WRITE_ONCE(neigh->nud_state, NUD_FAILED);
			neigh->updated = jiffies;
			write_unlock_bh(&neigh->lock);
			kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
			return 1;
		}
	} else if (neigh->nud_state & NUD_STALE) {
		neigh_del_timer(neigh);
		WRITE_ONCE(neigh->nud_state, NUD_DELAY);
		neigh->updated = jiffies;
		neigh_add_timer(neigh, jiffies + NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME));
	}

	if (neigh->nud_state == NUD_INCOMPLETE) {
		if (skb) {
			while (neigh->arp_queue_len_bytes + skb->truesize > (u32)NEIGH_VAR(neigh->parms, QUEUE_LEN_BYTES)) {
				struct sk_buff *buff = __skb_dequeue(&neigh->arp_queue);

				if (!buff)
					break;
				neigh->arp_queue_len_bytes -= buff->truesize;
				kfree_skb_reason(buff, SKB_DROP_REASON_NEIGH_QUEUEFULL);
				NEIGH_CACHE_STAT_INC(neigh->tbl, unres_discards);
			}
			skb_dst_force(skb);
			__skb_queue_tail(&neigh->arp_queue, skb);
			neigh->arp_queue_len_bytes += skb->truesize;
		}
		rc = 1;
	}
out_unlock_bh:
	if (immediate_probe)
		neigh_probe(neigh);
	else
		write_unlock(&neigh->lock);
	local_bh_enable();
	return rc;

out_dead:
	if (neigh->nud_state & NUD_STALE)
		goto out_unlock_bh;
	write_unlock_bh(&neigh->lock);
	kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_DEAD);
	return 1;
}

} // extern "C"

static void neigh_update_hhs(struct neighbour *neigh)
{
	struct hh_cache *hh = &neigh->hh;
	const struct header_ops *ops = neigh->dev->header_ops;

	if (ops && ops->cache_update && READ_ONCE(hh->hh_len)) {
		write_seqlock_bh(&hh->hh_lock);
		ops->cache_update(hh, neigh->dev, neigh->ha);
		write_sequnlock_bh(&hh->hh_lock);
	}
}

/* Moves the entry on or off the collectable list as its permanence and
 * external learning say. */
static void neigh_update_gc_list(struct neighbour *n)
{
	bool on_gc_list, exempt_from_gc;

	write_lock_bh(&n->tbl->lock);
	write_lock(&n->lock);
	if (!n->dead) {
		exempt_from_gc = n->nud_state & NUD_PERMANENT || n->flags & NTF_EXT_LEARNED;
		on_gc_list = !list_empty(&n->gc_list);
		if (exempt_from_gc && on_gc_list) {
			list_del_init(&n->gc_list);
			atomic_dec(&n->tbl->gc_entries);
		} else if (!exempt_from_gc && !on_gc_list) {
			list_add_tail(&n->gc_list, &n->tbl->gc_list);
			atomic_inc(&n->tbl->gc_entries);
		}
	}
	write_unlock(&n->lock);
	write_unlock_bh(&n->tbl->lock);
}

static void neigh_update_managed_list(struct neighbour *n)
{
	bool on_managed_list, add_to_managed;

	write_lock_bh(&n->tbl->lock);
	write_lock(&n->lock);
	if (!n->dead) {
		add_to_managed = n->flags & NTF_MANAGED;
		on_managed_list = !list_empty(&n->managed_list);
		if (!add_to_managed && on_managed_list)
			list_del_init(&n->managed_list);
		else if (add_to_managed && !on_managed_list)
			list_add_tail(&n->managed_list, &n->tbl->managed_list);
	}
	write_unlock(&n->lock);
	write_unlock_bh(&n->tbl->lock);
}

/* The administrator's flags: returns whether anything changed. */
static void neigh_update_flags(struct neighbour *neigh, u32 flags, bool *notify, bool *gc_update,
			       bool *managed_update)
{
	u32 ndm_flags, old_flags = neigh->flags;

	if (!(flags & NEIGH_UPDATE_F_ADMIN))
		return;
	ndm_flags = (flags & NEIGH_UPDATE_F_EXT_LEARNED) ? NTF_EXT_LEARNED : 0;
	ndm_flags |= (flags & NEIGH_UPDATE_F_MANAGED) ? NTF_MANAGED : 0;

	if ((old_flags ^ ndm_flags) & NTF_EXT_LEARNED) {
		if (ndm_flags & NTF_EXT_LEARNED)
			neigh->flags |= NTF_EXT_LEARNED;
		else
			neigh->flags &= ~NTF_EXT_LEARNED;
		*notify = true;
		*gc_update = true;
	}
	if ((old_flags ^ ndm_flags) & NTF_MANAGED) {
		if (ndm_flags & NTF_MANAGED)
			neigh->flags |= NTF_MANAGED;
		else
			neigh->flags &= ~NTF_MANAGED;
		*notify = true;
		*managed_update = true;
	}
}

/* A packet that waited for this entry leaves through the neighbour its
 * route names for it, when the route is still alive and names one; else
 * through this entry. Called inside an RCU read-side section. */
static void send_resolved(struct neighbour *neigh, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct neighbour *via = nullptr;

	if (dst && dst->obsolete != DST_OBSOLETE_DEAD && dst->ops->neigh_lookup) {
		via = dst->ops->neigh_lookup(dst, skb, nullptr);
		if (IS_ERR(via))
			via = nullptr;
	}
	if (via) {
		READ_ONCE(via->output)(via, skb);
		neigh_release(via);
		return;
	}
	READ_ONCE(neigh->output)(neigh, skb);
}

extern "C" {

int __neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
		   struct netlink_ext_ack *extack)
{
	bool gc_update = false, managed_update = false;
	int update_isrouter = 0;
	struct net_device *dev;
	int err, notify = 0;
	u8 old;

	write_lock_bh(&neigh->lock);

	dev = neigh->dev;
	old = neigh->nud_state;
	err = -EPERM;

	if (neigh->dead) {
		NL_SET_ERR_MSG(extack, "Neighbor entry is now dead");
		new_state = old;
		goto out;
	}
	if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
		goto out;

	{
		bool flag_notify = false;

		neigh_update_flags(neigh, flags, &flag_notify, &gc_update, &managed_update);
		notify |= flag_notify;
	}
	if (flags & (NEIGH_UPDATE_F_USE | NEIGH_UPDATE_F_MANAGED)) {
		new_state = old & ~NUD_PERMANENT;
		WRITE_ONCE(neigh->nud_state, new_state);
		err = 0;
		goto out;
	}

	if (!(new_state & NUD_VALID)) {
		neigh_del_timer(neigh);
		if (old & NUD_CONNECTED)
			neigh_suspect(neigh);
		WRITE_ONCE(neigh->nud_state, new_state);
		err = 0;
		notify = old & NUD_VALID;
		if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
			neigh_invalidate(neigh);
			notify = 1;
		}
		goto out;
	}

	/* Compare the new address with the known one. */
	if (!dev->addr_len) {
		lladdr = neigh->ha;
	} else if (lladdr) {
		if ((old & NUD_VALID) && !memcmp(lladdr, neigh->ha, dev->addr_len))
			lladdr = neigh->ha;
	} else {
		err = -EINVAL;
		if (!(old & NUD_VALID)) {
			NL_SET_ERR_MSG(extack, "No link layer address given");
			goto out;
		}
		lladdr = neigh->ha;
	}

	if (new_state & NUD_CONNECTED)
		neigh->confirmed = jiffies;

	err = 0;
	update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
	if (old & NUD_VALID) {
		if (lladdr != neigh->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
			update_isrouter = 0;
			if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
				lladdr = neigh->ha;
				new_state = NUD_STALE;
			} else {
				goto out;
			}
		} else if (lladdr == neigh->ha && new_state == NUD_STALE && !(flags & NEIGH_UPDATE_F_ADMIN)) {
			/* A repeated unsolicited message does not demote the entry. */
			new_state = old;
		}
	}

	if (new_state != old || lladdr != neigh->ha)
		neigh->updated = jiffies;

	if (new_state != old) {
		neigh_del_timer(neigh);
		if (new_state & NUD_PROBE)
			atomic_set(&neigh->probes, 0);
		if (new_state & NUD_IN_TIMER)
			neigh_add_timer(neigh, (new_state & NUD_REACHABLE) ? jiffies + neigh->parms->reachable_time
									    : jiffies);
		WRITE_ONCE(neigh->nud_state, new_state);
		notify = 1;
	}

	if (lladdr != neigh->ha) {
		write_seqlock(&neigh->ha_lock);
		memcpy(&neigh->ha, lladdr, dev->addr_len);
		write_sequnlock(&neigh->ha_lock);
		neigh_update_hhs(neigh);
		/* A new address is not a confirmation. */
		if (!(new_state & NUD_CONNECTED))
			neigh->confirmed = jiffies - (NEIGH_VAR(neigh->parms, BASE_REACHABLE_TIME) << 1);
		notify = 1;
	}
	if (new_state == old)
		goto out;
	if (new_state & NUD_CONNECTED)
		neigh_connect(neigh);
	else
		neigh_suspect(neigh);

	if (!(old & NUD_VALID)) {
		struct sk_buff *skb;

		/* Just resolved: send what waited, in arrival order. */
		while ((neigh->nud_state & NUD_VALID) && (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
			write_unlock_bh(&neigh->lock);
			rcu_read_lock();
			send_resolved(neigh, skb);
			rcu_read_unlock();
			write_lock_bh(&neigh->lock);
		}
		skb_queue_purge_reason(&neigh->arp_queue, SKB_DROP_REASON_QUEUE_PURGE);
		neigh->arp_queue_len_bytes = 0;
	}
out:
	if (update_isrouter) {
		u32 router = (flags & NEIGH_UPDATE_F_ISROUTER) ? NTF_ROUTER : 0;

		if ((neigh->flags & NTF_ROUTER) != router) {
			neigh->flags = (neigh->flags & ~NTF_ROUTER) | router;
			notify = 1;
		}
	}
	write_unlock_bh(&neigh->lock);
	if (((new_state ^ old) & NUD_PERMANENT) || gc_update)
		neigh_update_gc_list(neigh);
	if (managed_update)
		neigh_update_managed_list(neigh);
	if (notify)
		neigh_update_notify(neigh, nlmsg_pid);
	return err;
}

int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid)
{
	return __neigh_update(neigh, lladdr, new_state, flags, nlmsg_pid, nullptr);
}

void __neigh_set_probe_once(struct neighbour *neigh)
{
	if (neigh->dead)
		return;
	neigh->updated = jiffies;
	if (!(neigh->nud_state & NUD_FAILED))
		return;
	WRITE_ONCE(neigh->nud_state, NUD_INCOMPLETE);
	atomic_set(&neigh->probes, neigh_max_probes(neigh));
	neigh_add_timer(neigh, jiffies + neigh_retrans(neigh));
}

struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr, struct net_device *dev)
{
	struct neighbour *neigh = __neigh_lookup(tbl, saddr, dev, lladdr || !dev->addr_len);

	if (neigh)
		neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0);
	return neigh;
}

} // extern "C"

static void neigh_hh_init(struct neighbour *n)
{
	struct net_device *dev = n->dev;
	__be16 prot = n->tbl->protocol;
	struct hh_cache *hh = &n->hh;

	Guard<rwlock_t, Write, Bh> g(&n->lock);
	if (!hh->hh_len)
		dev->header_ops->cache(n, hh, prot);
}

/* Builds the header from the current address, again if it moved meanwhile. */
static int neigh_fill_header_and_xmit(struct neighbour *neigh, struct sk_buff *skb)
{
	struct net_device *dev = neigh->dev;
	unsigned int seq;
	int err;

	do {
		__skb_pull(skb, skb_network_offset(skb));
		seq = read_seqbegin(&neigh->ha_lock);
		err = dev_hard_header(skb, dev, ntohs(skb->protocol), neigh->ha, nullptr, skb->len);
	} while (read_seqretry(&neigh->ha_lock, seq));

	if (err < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return dev_queue_xmit(skb);
}

extern "C" {

int neigh_resolve_output(struct neighbour *neigh, struct sk_buff *skb)
{
	if (neigh_event_send(neigh, skb))
		return 0;
	if (neigh->dev->header_ops && neigh->dev->header_ops->cache && !READ_ONCE(neigh->hh.hh_len))
		neigh_hh_init(neigh);
	return neigh_fill_header_and_xmit(neigh, skb);
}

int neigh_connected_output(struct neighbour *neigh, struct sk_buff *skb)
{
	return neigh_fill_header_and_xmit(neigh, skb);
}

int neigh_direct_output(struct neighbour *neigh, struct sk_buff *skb)
{
	(void)neigh;
	return dev_queue_xmit(skb);
}

int neigh_blackhole(struct neighbour *neigh, struct sk_buff *skb)
{
	(void)neigh;
	kfree_skb(skb);
	return -ENETDOWN;
}

int neigh_xmit(int index, struct net_device *dev, const void *addr, struct sk_buff *skb)
{
	int err = -EAFNOSUPPORT;

	if (likely(index < NEIGH_NR_TABLES)) {
		struct neigh_table *tbl;
		struct neighbour *neigh;

		rcu_read_lock();
		tbl = rcu_dereference(neigh_tables[index]);
		if (!tbl) {
			rcu_read_unlock();
			goto out_kfree_skb;
		}
		if (index == NEIGH_ARP_TABLE) {
			u32 key = *(const u32 *)addr;

			if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
				key = 0;
			neigh = __neigh_lookup_noref(tbl, &key, dev);
			if (!neigh)
				neigh = __neigh_create(tbl, &key, dev, false);
		} else {
			neigh = __neigh_lookup_noref(tbl, addr, dev);
			if (!neigh)
				neigh = __neigh_create(tbl, addr, dev, false);
		}
		err = PTR_ERR(neigh);
		if (IS_ERR(neigh)) {
			rcu_read_unlock();
			goto out_kfree_skb;
		}
		err = READ_ONCE(neigh->output)(neigh, skb);
		rcu_read_unlock();
	} else if (index == NEIGH_LINK_TABLE) {
		err = dev_hard_header(skb, dev, ntohs(skb->protocol), addr, nullptr, skb->len);
		if (err < 0)
			goto out_kfree_skb;
		err = dev_queue_xmit(skb);
	}
	return err;
out_kfree_skb:
	kfree_skb(skb);
	return err;
}

} // extern "C"
