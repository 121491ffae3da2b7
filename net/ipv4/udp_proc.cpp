/* The namespace's /proc/net/udp: one fixed-width line per IPv4 UDP
 * socket, walked slot by slot with the slot locked while its sockets are
 * shown, so the table cannot change under a line. */
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/sock.h>
#include <korvu/udp.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/socket.h>

namespace {

struct udp_seq_afinfo udp4_seq_afinfo = {
	.family = AF_INET,
	.udp_table = nullptr,
};

struct udp_seq_afinfo *udp_seq_afinfo_of(struct seq_file *seq)
{
	return (struct udp_seq_afinfo *)pde_data(file_inode(seq->file));
}

struct udp_table *udp_get_table_seq(struct seq_file *seq, struct net *net)
{
	struct udp_seq_afinfo *afinfo = udp_seq_afinfo_of(seq);

	return afinfo->udp_table ? afinfo->udp_table : net->ipv4.udp_table;
}

bool seq_sk_match(struct seq_file *seq, const struct sock *sk)
{
	return sk->sk_family == udp_seq_afinfo_of(seq)->family && net_eq(sock_net(sk), seq_file_net(seq));
}

struct sock *udp_get_first(struct seq_file *seq, int start)
{
	struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct udp_table *udptable = udp_get_table_seq(seq, net);

	for (state->bucket = start; state->bucket <= (int)udptable->mask; ++state->bucket) {
		struct udp_hslot *hslot = &udptable->hash[state->bucket];
		struct sock *sk;

		if (hlist_empty(&hslot->head))
			continue;
		spin_lock_bh(&hslot->lock);
		sk_for_each(sk, &hslot->head) {
			if (seq_sk_match(seq, sk))
				return sk;
		}
		spin_unlock_bh(&hslot->lock);
	}
	return nullptr;
}

struct sock *udp_get_next(struct seq_file *seq, struct sock *sk)
{
	struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);

	do {
		sk = hlist_entry_safe(sk->sk_node.next, struct sock, sk_node);
	} while (sk && !seq_sk_match(seq, sk));

	if (!sk) {
		struct udp_table *udptable = udp_get_table_seq(seq, net);

		if (state->bucket <= (int)udptable->mask)
			spin_unlock_bh(&udptable->hash[state->bucket].lock);
		return udp_get_first(seq, state->bucket + 1);
	}
	return sk;
}

struct sock *udp_get_idx(struct seq_file *seq, loff_t pos)
{
	struct sock *sk = udp_get_first(seq, 0);

	if (sk)
		while (pos && (sk = udp_get_next(seq, sk)) != nullptr)
			--pos;
	return pos ? nullptr : sk;
}

} // namespace

extern "C" {

void *udp_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;

	state->bucket = 65536;
	return *pos ? udp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct sock *sk;

	if (v == SEQ_START_TOKEN)
		sk = udp_get_idx(seq, 0);
	else
		sk = udp_get_next(seq, (struct sock *)v);
	++*pos;
	return sk;
}

void udp_seq_stop(struct seq_file *seq, void *v)
{
	struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct udp_table *udptable = udp_get_table_seq(seq, net);

	(void)v;
	if (state->bucket <= (int)udptable->mask)
		spin_unlock_bh(&udptable->hash[state->bucket].lock);
}

} // extern "C"

namespace {

void udp4_format_sock(struct sock *sp, struct seq_file *f, int bucket)
{
	struct inet_sock *inet = inet_sk(sp);
	__be32 dest = inet->inet_daddr;
	__be32 src = inet->inet_rcv_saddr;
	__u16 destp = ntohs(inet->inet_dport);
	__u16 srcp = ntohs(inet->inet_sport);

	seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u", bucket, src, srcp,
		   dest, destp, sp->sk_state, sk_wmem_alloc_get(sp), udp_rqueue_get(sp), 0, 0UL, 0,
		   from_kuid_munged(f->file->f_cred->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
		   refcount_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}

int udp4_seq_show(struct seq_file *seq, void *v)
{
	seq_setwidth(seq, 127);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode ref pointer drops");
	} else {
		struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;

		udp4_format_sock((struct sock *)v, seq, state->bucket);
	}
	seq_pad(seq, '\n');
	return 0;
}

} // namespace

extern "C" const struct seq_operations udp_seq_ops = {
	.start = udp_seq_start,
	.stop = udp_seq_stop,
	.next = udp_seq_next,
	.show = udp4_seq_show,
};

namespace {

int udp4_proc_init_net(struct net *net)
{
	if (!proc_create_net_data("udp", 0444, net->proc_net, &udp_seq_ops, sizeof(struct udp_iter_state),
				  &udp4_seq_afinfo))
		return -ENOMEM;
	return 0;
}

void udp4_proc_exit_net(struct net *net) { remove_proc_entry("udp", net->proc_net); }

struct pernet_operations udp4_net_ops = {
	.init = udp4_proc_init_net,
	.exit = udp4_proc_exit_net,
	.id = nullptr,
	.size = 0,
};

} // namespace

extern "C" {

int udp4_proc_init(void) { return register_pernet_subsys(&udp4_net_ops); }

void udp4_proc_exit(void) { unregister_pernet_subsys(&udp4_net_ops); }

} // extern "C"
