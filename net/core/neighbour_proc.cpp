/* Neighbour tables as text: the generic walk a family's entry listing is
 * printed on, and each table's statistics file in /proc/net/stat.
 *
 * A listing holds RCU and the table's read lock (bottom halves off) from
 * start to stop, so no entry is linked or unlinked while it runs; the hash
 * table read at start stays valid under RCU. */
#include <korvu/neighbour.h>

#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/fs.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>

/* Whether n is listed: a sub-iterator, when there is one, decides alone
 * about the rest. */
static bool neigh_seq_shows(struct neigh_seq_state *state, struct neighbour *n)
{
	if (state->neigh_sub_iter) {
		loff_t fakep = 0;
		return state->neigh_sub_iter(state, n, &fakep) != nullptr;
	}
	return !(state->flags & NEIGH_SEQ_SKIP_NOARP) || (n->nud_state & ~NUD_NOARP);
}

static struct neighbour *neigh_get_first(struct seq_file *seq)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_hash_table *nht = state->nht;

	state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
	for (state->bucket = 0; state->bucket < (1U << nht->hash_shift); state->bucket++) {
		for (struct neighbour *n = rcu_dereference(nht->hash_buckets[state->bucket]); n;
		     n = rcu_dereference(n->next)) {
			if (net_eq(dev_net(n->dev), net) && neigh_seq_shows(state, n))
				return n;
		}
	}
	return nullptr;
}

static struct neighbour *neigh_get_next(struct seq_file *seq, struct neighbour *n, loff_t *pos)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_hash_table *nht = state->nht;

	if (state->neigh_sub_iter) {
		void *v = state->neigh_sub_iter(state, n, pos);
		if (v)
			return n;
	}
	n = rcu_dereference(n->next);
	for (;;) {
		for (; n; n = rcu_dereference(n->next)) {
			if (!net_eq(dev_net(n->dev), net))
				continue;
			if (state->neigh_sub_iter) {
				void *v = state->neigh_sub_iter(state, n, pos);
				if (v)
					goto found;
				continue;
			}
			if (neigh_seq_shows(state, n))
				goto found;
		}
		if (++state->bucket >= (1U << nht->hash_shift))
			return nullptr;
		n = rcu_dereference(nht->hash_buckets[state->bucket]);
	}
found:
	if (pos)
		--*pos;
	return n;
}

static struct neighbour *neigh_get_idx(struct seq_file *seq, loff_t *pos)
{
	struct neighbour *n = neigh_get_first(seq);

	if (n) {
		--*pos;
		while (*pos) {
			n = neigh_get_next(seq, n, pos);
			if (!n)
				break;
		}
	}
	return *pos ? nullptr : n;
}

static struct pneigh_entry *pneigh_get_first(struct seq_file *seq)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_table *tbl = state->tbl;

	state->flags |= NEIGH_SEQ_IS_PNEIGH;
	for (state->bucket = 0; state->bucket <= PNEIGH_HASHMASK; state->bucket++) {
		for (struct pneigh_entry *pn = tbl->phash_buckets[state->bucket]; pn; pn = pn->next) {
			if (net_eq(pneigh_net(pn), net))
				return pn;
		}
	}
	return nullptr;
}

static struct pneigh_entry *pneigh_get_next(struct seq_file *seq, struct pneigh_entry *pn, loff_t *pos)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_table *tbl = state->tbl;

	pn = pn->next;
	for (;;) {
		for (; pn; pn = pn->next) {
			if (net_eq(pneigh_net(pn), net))
				goto found;
		}
		if (++state->bucket > PNEIGH_HASHMASK)
			return nullptr;
		pn = tbl->phash_buckets[state->bucket];
	}
found:
	if (pos)
		--*pos;
	return pn;
}

static struct pneigh_entry *pneigh_get_idx(struct seq_file *seq, loff_t *pos)
{
	struct pneigh_entry *pn = pneigh_get_first(seq);

	if (pn) {
		--*pos;
		while (*pos) {
			pn = pneigh_get_next(seq, pn, pos);
			if (!pn)
				break;
		}
	}
	return *pos ? nullptr : pn;
}

static void *neigh_get_idx_any(struct seq_file *seq, loff_t *pos)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	loff_t idxpos = *pos;
	void *rc = neigh_get_idx(seq, &idxpos);

	if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
		rc = pneigh_get_idx(seq, &idxpos);
	return rc;
}

extern "C" {

void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int neigh_seq_flags)
{
	auto *state = (struct neigh_seq_state *)seq->private_;

	rcu_read_lock();
	state->tbl = tbl;
	state->bucket = 0;
	state->flags = (neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH);
	state->nht = rcu_dereference(tbl->nht);
	read_lock_bh(&tbl->lock);
	return *pos ? neigh_get_idx_any(seq, pos) : SEQ_START_TOKEN;
}

void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	void *rc;

	if (v == SEQ_START_TOKEN) {
		rc = neigh_get_first(seq);
		goto out;
	}
	if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
		rc = neigh_get_next(seq, (struct neighbour *)v, nullptr);
		if (rc)
			goto out;
		if (!(state->flags & NEIGH_SEQ_NEIGH_ONLY))
			rc = pneigh_get_first(seq);
	} else {
		BUG_ON(state->flags & NEIGH_SEQ_NEIGH_ONLY);
		rc = pneigh_get_next(seq, (struct pneigh_entry *)v, nullptr);
	}
out:
	++*pos;
	return rc;
}

void neigh_seq_stop(struct seq_file *seq, void *v)
{
	auto *state = (struct neigh_seq_state *)seq->private_;

	read_unlock_bh(&state->tbl->lock);
	rcu_read_unlock();
}

} // extern "C"

/* Positions of the statistics file: 0 the header, p the first possible
 * processor numbered p - 1 or more. */
static void *neigh_stat_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *tbl = (struct neigh_table *)pde_data(file_inode(seq->file));

	if (*pos == 0)
		return SEQ_START_TOKEN;
	for (int cpu = *pos - 1; cpu < (int)nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return per_cpu_ptr(tbl->stats, cpu);
	}
	return nullptr;
}

static void *neigh_stat_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *tbl = (struct neigh_table *)pde_data(file_inode(seq->file));

	for (int cpu = *pos; cpu < (int)nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return per_cpu_ptr(tbl->stats, cpu);
	}
	(*pos)++;
	return nullptr;
}

static void neigh_stat_seq_stop(struct seq_file *seq, void *v) {}

static int neigh_stat_seq_show(struct seq_file *seq, void *v)
{
	auto *tbl = (struct neigh_table *)pde_data(file_inode(seq->file));
	auto *st = (struct neigh_statistics *)v;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "entries  allocs   destroys hash_grows lookups  hits     res_failed rcv_probes_mcast "
			      "rcv_probes_ucast periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
		return 0;
	}
	seq_printf(seq,
		   "%08x %08lx %08lx %08lx   %08lx %08lx %08lx   "
		   "%08lx         %08lx         %08lx         "
		   "%08lx       %08lx            %08lx\n",
		   atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups, st->hits,
		   st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
		   st->forced_gc_runs, st->unres_discards, st->table_fulls);
	return 0;
}

extern "C" const struct seq_operations neigh_stat_seq_ops = {
	.start = neigh_stat_seq_start,
	.stop = neigh_stat_seq_stop,
	.next = neigh_stat_seq_next,
	.show = neigh_stat_seq_show,
};
