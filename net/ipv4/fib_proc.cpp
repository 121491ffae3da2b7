/* The FIB's /proc files: fib_trie (every table's trie, node by node),
 * fib_triestat (sizes and lookup counters per table) and route (the main
 * table in the fixed columns old tools parse). All are read under RCU
 * and never hold up writers. */
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/proc_fs.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/socket.h>

#include "fib_internal.h"
#include "fib_trie_internal.h"

// Prints the IPv4 routing tables of a namespace through seq_file. The fib_trie and route files are
// walked by start, next, show and stop callbacks that keep their place in an iterator in
// seq->private_; start takes the RCU read lock and stop drops it, so nodes stay valid in between.
// The fib_triestat file prints everything in one show call and uses the same trie walk to count
// nodes. A read that resumes must find its place again: fib_trie counts nodes from the beginning,
// while route can continue from a saved key.
#define KEY_MAX 0xFFFFFFFFU
/* Node sizes counted separately in the statistics. */
#define MAX_STAT_DEPTH 32


// Place in a pre-order walk: tnode is the node whose children are being read and index the next
// slot to try. p stays first because seq_file_net reads the same private area.
struct fib_trie_iter {
	struct seq_net_private p;
	struct fib_table *tb;
	struct key_vector *tnode;
	unsigned int index;
	unsigned int depth;
};

// key is the key of the last leaf returned and pos its number; pos 0 means there is no saved leaf
// to continue from. tnode is where the next leaf search starts.
struct fib_route_iter {
	struct seq_net_private p;
	struct fib_table *main_tb;
	struct key_vector *tnode;
	loff_t pos;
	t_key key;
};

namespace {

// Counts for one table. totdepth adds up the depths of the leaves for the average, and nodesizes
// is indexed by a node's bits.
struct trie_stat {
	unsigned int totdepth;
	unsigned int maxdepth;
	unsigned int tnodes;
	unsigned int leaves;
	unsigned int nullpointers;
	unsigned int prefixes;
	unsigned int nodesizes[MAX_STAT_DEPTH];
};

/* The next node of a pre-order walk, or none at the end of the trie. */
struct key_vector *fib_trie_get_next(struct fib_trie_iter *iter)
{
	unsigned long cindex = iter->index;
	struct key_vector *pn = iter->tnode;
	t_key pkey;

	// The trie root sits above the topmost node, so climbing to it means every child has been
	// seen.
	while (!IS_TRIE(pn)) {
		while (cindex < child_length(pn)) {
			struct key_vector *n = get_child_rcu(pn, cindex++);

			if (!n)
				continue;
			// After a leaf the walk stays in its parent at the next slot. An inner node is entered
			// at slot 0, so its children follow it directly.
			if (IS_LEAF(n)) {
				iter->tnode = pn;
				iter->index = (unsigned int)cindex;
			} else {
				iter->tnode = n;
				iter->index = 0;
				++iter->depth;
			}
			return n;
		}
		/* This node is done: climb back to its parent's next slot. */
		pkey = pn->key;
		pn = node_parent_rcu(pn);
		// The finished node's key gives the slot it filled in its parent: from slot 5 the walk
		// resumes at 6.
		cindex = get_index(pkey, pn) + 1;
		--iter->depth;
	}
	// Left on the root, the iterator makes a further call return none at once.
	iter->tnode = pn;
	iter->index = 0;
	return nullptr;
}

// If the trie is a single leaf, tnode stays on the root and the next step ends the walk. An empty
// trie returns null and leaves the iterator untouched.
struct key_vector *fib_trie_get_first(struct fib_trie_iter *iter, struct fib_table *tb)
{
	struct key_vector *n, *pn = fib_trie_root(tb);

	n = rcu_dereference(pn->tnode[0]);
	if (!n)
		return nullptr;
	if (IS_TNODE(n)) {
		iter->tnode = n;
		iter->index = 0;
		iter->depth = 1;
	} else {
		iter->tnode = pn;
		iter->index = 0;
		iter->depth = 0;
	}
	return n;
}

void trie_collect_stats(struct fib_table *tb, struct trie_stat *s)
{
	// Needs no initialising: fib_trie_get_first sets the walk fields whenever it returns a node,
	// and without one the loop ends before reading them.
	struct fib_trie_iter iter;
	struct key_vector *n;

	memset(s, 0, sizeof(*s));
	rcu_read_lock();
	for (n = fib_trie_get_first(&iter, tb); n; n = fib_trie_get_next(&iter)) {
		if (IS_LEAF(n)) {
			struct fib_alias *fa;

			s->leaves++;
			s->totdepth += iter.depth;
			if (iter.depth > s->maxdepth)
				s->maxdepth = iter.depth;
			hlist_for_each_entry_rcu(fa, &n->leaf, fa_list)
				++s->prefixes;
		} else {
			s->tnodes++;
			if (n->bits < MAX_STAT_DEPTH)
				s->nodesizes[n->bits]++;
			s->nullpointers += tn_info(n)->empty_children;
		}
	}
	rcu_read_unlock();
}

void trie_show_stats(struct seq_file *seq, const struct trie_stat *stat)
{
	unsigned int i, max, pointers, bytes, avdepth;

	// Kept in hundredths to avoid floating point: a depth sum of 7 over 3 leaves gives 233,
	// printed as 2.33. A table without leaves gives 0 instead of dividing by zero.
	avdepth = stat->leaves ? stat->totdepth * 100 / stat->leaves : 0;
	seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, (int)(avdepth % 100));
	seq_printf(seq, "\tMax depth:      %u\n", stat->maxdepth);
	seq_printf(seq, "\tLeaves:         %u\n", stat->leaves);
	bytes = (unsigned int)LEAF_SIZE * stat->leaves;
	seq_printf(seq, "\tPrefixes:       %u\n", stat->prefixes);
	bytes += (unsigned int)sizeof(struct fib_alias) * stat->prefixes;
	seq_printf(seq, "\tInternal nodes: %u\n\t", stat->tnodes);
	// This covers the nodes without their child arrays, which are added through pointers below.
	bytes += (unsigned int)TNODE_SIZE(0) * stat->tnodes;

	max = MAX_STAT_DEPTH;
	// max ends one past the largest size in use, so the loop below stops after that size.
	while (max > 0 && stat->nodesizes[max - 1] == 0)
		max--;
	pointers = 0;
	for (i = 1; i < max; i++) {
		if (stat->nodesizes[i] != 0) {
			seq_printf(seq, "  %u: %u", i, stat->nodesizes[i]);
			// A node of i bits has 2^i child slots, so three nodes of 4 bits add 48.
			pointers += (1U << i) * stat->nodesizes[i];
		}
	}
	seq_putc(seq, '\n');
	seq_printf(seq, "\tPointers: %u\n", pointers);
	bytes += (unsigned int)sizeof(struct key_vector *) * pointers;
	seq_printf(seq, "Null ptrs: %u\n", stat->nullpointers);
	// Rounded up to whole kilobytes: 1025 bytes show as 2.
	seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
}

void trie_show_usage(struct seq_file *seq, struct fib_table *tb)
{
	struct trie_use_stats s;

	fib_trie_stats_sum(tb, &s);
	seq_puts(seq, "\nCounters:\n---------\n");
	seq_printf(seq, "gets = %u\n", s.gets);
	seq_printf(seq, "backtracks = %u\n", s.backtrack);
	seq_printf(seq, "semantic match passed = %u\n", s.semantic_match_passed);
	seq_printf(seq, "semantic match miss = %u\n", s.semantic_match_miss);
	seq_printf(seq, "null node hit= %u\n", s.null_node_hit);
	seq_printf(seq, "skipped node resize = %u\n\n", s.resize_node_skipped);
}

void fib_table_print(struct seq_file *seq, struct fib_table *tb)
{
	if (tb->tb_id == RT_TABLE_LOCAL)
		seq_puts(seq, "Local:\n");
	else if (tb->tb_id == RT_TABLE_MAIN)
		seq_puts(seq, "Main:\n");
	else
		seq_printf(seq, "Id %d:\n", (int)tb->tb_id);
}

int fib_triestat_seq_show(struct seq_file *seq, void *v)
{
	struct net *net = seq_file_single_net(seq);

	seq_printf(seq, "Basic info: size of leaf: %zd bytes, size of tnode: %zd bytes.\n", (ssize_t)LEAF_SIZE,
		   (ssize_t)TNODE_SIZE(0));
	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[h];
		struct fib_table *tb;

		// The lock is held for one bucket at a time so that cond_resched runs outside the read
		// section. Tables may change between buckets, so the output is not a single snapshot.
		rcu_read_lock();
		hlist_for_each_entry_rcu(tb, head, tb_hlist) {
			struct trie_stat stat;

			fib_table_print(seq, tb);
			trie_collect_stats(tb, &stat);
			trie_show_stats(seq, &stat);
			trie_show_usage(seq, tb);
		}
		rcu_read_unlock();
		cond_resched();
	}
	return 0;
}

/* Node number pos of the walk over every table, counting from 0. */
struct key_vector *fib_trie_get_idx(struct seq_file *seq, loff_t pos)
{
	auto *iter = (struct fib_trie_iter *)seq->private_;
	struct net *net = seq_file_net(seq);
	loff_t idx = 0;

	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct fib_table *tb;

		hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
			struct key_vector *n;

			for (n = fib_trie_get_first(iter, tb); n; n = fib_trie_get_next(iter)) {
				// The iterator is left on the node found, so fib_trie_seq_next can step on without
				// counting again.
				if (pos == idx++) {
					iter->tb = tb;
					return n;
				}
			}
		}
	}
	return nullptr;
}

void *fib_trie_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Taken even if no node is found, since seq_file calls stop after start whatever start
	// returned.
	rcu_read_lock();
	return fib_trie_get_idx(seq, *pos);
}

void *fib_trie_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *iter = (struct fib_trie_iter *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct fib_table *tb = iter->tb;
	struct hlist_node *tb_node;
	struct key_vector *n;
	unsigned int h;

	++*pos;
	n = fib_trie_get_next(iter);
	if (n)
		return n;

	/* The rest of this table's chain, then the following buckets. */
	h = tb->tb_id & (FIB_TABLE_HASHSZ - 1);
	// Empty tables have no first node and are passed over, both here and in the later buckets.
	while ((tb_node = rcu_dereference(tb->tb_hlist.next))) {
		tb = hlist_entry(tb_node, struct fib_table, tb_hlist);
		n = fib_trie_get_first(iter, tb);
		if (n)
			goto found;
	}
	while (++h < FIB_TABLE_HASHSZ) {
		hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
			n = fib_trie_get_first(iter, tb);
			if (n)
				goto found;
		}
	}
	return nullptr;

found:
	// The show callback prints the table heading from this field, so it must change along with the
	// node.
	iter->tb = tb;
	return n;
}

void fib_trie_seq_stop(struct seq_file *seq, void *v) { rcu_read_unlock(); }

void seq_indent(struct seq_file *seq, int n)
{
	while (n-- > 0)
		seq_puts(seq, "   ");
}

// Known scopes return constants, others are written into buf, so the result lives no longer than
// buf. Callers that print a scope and a type together need two buffers.
const char *rtn_scope(char *buf, size_t len, int s)
{
	switch (s) {
	case RT_SCOPE_UNIVERSE:
		return "universe";
	case RT_SCOPE_SITE:
		return "site";
	case RT_SCOPE_LINK:
		return "link";
	case RT_SCOPE_HOST:
		return "host";
	case RT_SCOPE_NOWHERE:
		return "nowhere";
	default:
		snprintf(buf, len, "scope=%d", s);
		return buf;
	}
}

// Indexed by RTN_ value, so the order must follow that enum.
const char *const rtn_type_names[__RTN_MAX] = {
	"UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST",
	"BLACKHOLE", "UNREACHABLE", "PROHIBIT", "THROW", "NAT", "XRESOLVE",
};

const char *rtn_type(char *buf, size_t len, unsigned int t)
{
	if (t < __RTN_MAX && rtn_type_names[t])
		return rtn_type_names[t];
	snprintf(buf, len, "type %u", t);
	return buf;
}

int fib_trie_seq_show(struct seq_file *seq, void *v)
{
	auto *iter = (struct fib_trie_iter *)seq->private_;
	auto *n = (struct key_vector *)v;

	// Just the topmost node of a table has the root as parent, so the heading is printed once per
	// table.
	if (IS_TRIE(node_parent_rcu(n)))
		fib_table_print(seq, iter->tb);

	if (IS_TNODE(n)) {
		__be32 prf = htonl(n->key);

		// depth already counts this inner node, hence one less: the top node is not indented and
		// its leaves are indented by one step.
		seq_indent(seq, (int)iter->depth - 1);
		// The prefix length is what remains above the node's index bits: pos 24 and bits 3 give 32
		// - 24 - 3 = 5.
		seq_printf(seq, "  +-- %pI4/%zu %u %u %u\n", &prf, (size_t)(KEYLENGTH - n->pos - n->bits),
			   n->bits, tn_info(n)->full_children, tn_info(n)->empty_children);
	} else {
		__be32 val = htonl(n->key);
		struct fib_alias *fa;

		seq_indent(seq, (int)iter->depth);
		seq_printf(seq, "  |-- %pI4\n", &val);
		hlist_for_each_entry_rcu(fa, &n->leaf, fa_list) {
			char buf1[32], buf2[32];

			seq_indent(seq, (int)iter->depth + 1);
			seq_printf(seq, "  /%zu %s %s", (size_t)(KEYLENGTH - fa->fa_slen),
				   rtn_scope(buf1, sizeof(buf1), fa->fa_info->fib_scope),
				   rtn_type(buf2, sizeof(buf2), fa->fa_type));
			if (fa->fa_dscp)
				seq_printf(seq, " tos=%d", inet_dscp_to_dsfield(fa->fa_dscp));
			seq_putc(seq, '\n');
		}
	}
	return 0;
}

const struct seq_operations fib_trie_seq_ops = {
	.start = fib_trie_seq_start,
	.stop = fib_trie_seq_stop,
	.next = fib_trie_seq_next,
	.show = fib_trie_seq_show,
};

/* Leaf number pos of the main table, counting the header as 0; a read
 * that goes on from where the last one stopped walks on from its key. */
struct key_vector *fib_route_get_idx(struct fib_route_iter *iter, loff_t pos)
{
	struct key_vector *l, **tp = &iter->tnode;
	t_key key;

	// A position before the saved one cannot be reached by walking forward, so the walk starts
	// over at key 0.
	if (iter->pos > 0 && pos >= iter->pos) {
		key = iter->key;
	} else {
		iter->pos = 1;
		key = 0;
	}
	// pos becomes the number of leaves to skip. With leaf 5 saved and 7 wanted, that is 2: leaves
	// 5 and 6 are passed and iter->pos ends at 7.
	pos -= iter->pos;
	while ((l = leaf_walk_rcu(tp, key)) && (pos-- > 0)) {
		key = l->key + 1;
		iter->pos++;
		// Cleared so that leaving the loop on a wrapped key counts as not found.
		l = nullptr;
		/* The walk went past 255.255.255.255. */
		if (!key)
			break;
	}
	if (l)
		iter->key = l->key;
	else
		iter->pos = 0;
	return l;
}

void *fib_route_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *iter = (struct fib_route_iter *)seq->private_;
	struct fib_table *tb;

	rcu_read_lock();
	tb = fib_get_table(seq_file_net(seq), RT_TABLE_MAIN);
	if (!tb)
		return nullptr;
	iter->main_tb = tb;
	iter->tnode = fib_trie_root(tb);
	if (*pos != 0)
		return fib_route_get_idx(iter, *pos);
	// After the header, fib_route_seq_next adds 1 to KEY_MAX, which wraps to 0 and starts at the
	// lowest key; pos then becomes 1 for the first leaf.
	iter->pos = 0;
	iter->key = KEY_MAX;
	return SEQ_START_TOKEN;
}

void *fib_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *iter = (struct fib_route_iter *)seq->private_;
	struct key_vector *l = nullptr;
	t_key key = iter->key + 1;

	++*pos;
	/* Key 0 only starts the walk; reached again it means a wrap. */
	if (v == SEQ_START_TOKEN || key)
		l = leaf_walk_rcu(&iter->tnode, key);
	if (l) {
		iter->key = l->key;
		iter->pos++;
	} else {
		iter->pos = 0;
	}
	return l;
}

void fib_route_seq_stop(struct seq_file *seq, void *v) { rcu_read_unlock(); }

// Builds the RTF_ flags from the route type, the first nexthop and the mask; a full 32-bit mask
// marks a host route.
unsigned int fib_flag_trans(int type, __be32 mask, struct fib_info *fi)
{
	unsigned int flags = RTF_UP;

	if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
		flags |= RTF_REJECT;
	if (fi) {
		const struct fib_nh_common *nhc = fib_info_nhc(fi, 0);

		if (nhc && nhc->nhc_gw.ipv4)
			flags |= RTF_GATEWAY;
	}
	if (mask == htonl(0xFFFFFFFF))
		flags |= RTF_HOST;
	return flags;
}

int fib_route_seq_show(struct seq_file *seq, void *v)
{
	auto *iter = (struct fib_route_iter *)seq->private_;
	struct fib_table *tb = iter->main_tb;
	auto *l = (struct key_vector *)v;
	struct fib_alias *fa;
	__be32 prefix;

	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
		return 0;
	}
	prefix = htonl(l->key);
	hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
		struct fib_info *fi = fa->fa_info;
		// fa_slen counts host bits: 8 means a /24 and mask 255.255.255.0.
		__be32 mask = inet_make_mask(KEYLENGTH - fa->fa_slen);
		unsigned int flags = fib_flag_trans(fa->fa_type, mask, fi);

		if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
			continue;
		// Aliases in this trie can carry another table's id; those are left out.
		if (fa->tb_id != tb->tb_id)
			continue;
		// Works with seq_pad below, which fills the line up to this width as the header line is.
		seq_setwidth(seq, 127);
		if (fi) {
			const struct fib_nh_common *nhc = fib_info_nhc(fi, 0);
			__be32 gw = 0;

			if (nhc && nhc->nhc_gw_family == AF_INET)
				gw = nhc->nhc_gw.ipv4;
			seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
				   nhc && nhc->nhc_dev ? nhc->nhc_dev->name : "*", (u32)prefix, (u32)gw, flags, 0, 0U,
				   (int)fi->fib_priority, (u32)mask, fi->fib_advmss ? (int)fi->fib_advmss + 40 : 0,
				   fi->fib_window, fi->fib_rtt >> 3);
		} else {
			seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", (u32)prefix, 0U, flags, 0,
				   0U, 0, (u32)mask, 0, 0U, 0U);
		}
		seq_pad(seq, '\n');
	}
	return 0;
}

const struct seq_operations fib_route_seq_ops = {
	.start = fib_route_seq_start,
	.stop = fib_route_seq_stop,
	.next = fib_route_seq_next,
	.show = fib_route_seq_show,
};

} // namespace

extern "C" {

// Creates all three files or none: on failure the labels fall through and remove the ones already
// made, newest first.
int fib_proc_init(struct net *net)
{
	if (!proc_create_net("fib_trie", 0444, net->proc_net, &fib_trie_seq_ops, sizeof(struct fib_trie_iter)))
		goto out1;
	if (!proc_create_net_single("fib_triestat", 0444, net->proc_net, fib_triestat_seq_show, nullptr))
		goto out2;
	if (!proc_create_net("route", 0444, net->proc_net, &fib_route_seq_ops, sizeof(struct fib_route_iter)))
		goto out3;
	return 0;

out3:
	remove_proc_entry("fib_triestat", net->proc_net);
out2:
	remove_proc_entry("fib_trie", net->proc_net);
out1:
	return -ENOMEM;
}

void fib_proc_exit(struct net *net)
{
	remove_proc_entry("fib_trie", net->proc_net);
	remove_proc_entry("fib_triestat", net->proc_net);
	remove_proc_entry("route", net->proc_net);
}

} // extern "C"
