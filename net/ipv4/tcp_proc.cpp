/* The namespace's /proc/net/tcp: one fixed-width line per IPv4 TCP
 * socket, first every listener, then everything in the established hash
 * (connections, request sockets and time-wait sockets).
 *
 * The walk holds one bucket lock at a time between handing out an entry
 * and moving past it (a listener bucket's spin lock, or an established
 * bucket's with bottom halves off), so each line comes from a consistent
 * bucket; a socket that moves between reads may be missed or shown twice.
 * A read resumes where the last one stopped through the bucket and the
 * offset in it.
 */
#include <korvu/bottom_half.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/jiffies.h>
#include <korvu/list_nulls.h>
#include <korvu/net_namespace.h>
#include <korvu/proc_fs.h>
#include <korvu/request_sock.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/socket.h>

namespace {

/* Every line is this wide with its newline. */
constexpr size_t TMPSZ = 150;

// Registered as the proc entry's data and read back through pde_data in seq_sk_match, so it has to
// live as long as the entry does.
struct tcp_seq_afinfo tcp4_seq_afinfo = {
	.family = AF_INET,
};

/* A time left in clock ticks; one already past shows as 0. */
unsigned long delta_to_clock_t(long delta) { return (unsigned long)jiffies_to_clock_t(delta > 0 ? (unsigned long)delta : 0UL); }

// Entries are still filtered by namespace in seq_sk_match, so this table need not be private to
// the reader's namespace.
struct inet_hashinfo *seq_hashinfo(struct seq_file *seq)
{
	return seq_file_net(seq)->ipv4.tcp_death_row->hashinfo;
}

// Also runs on the request and time-wait sockets in the established hash, so it may read only
// fields that all three kinds share with struct sock.
bool seq_sk_match(struct seq_file *seq, const struct sock *sk)
{
	const auto *afinfo = (const struct tcp_seq_afinfo *)pde_data(file_inode(seq->file));

	return (afinfo->family == AF_UNSPEC || sk->sk_family == afinfo->family) &&
	       net_eq(sock_net(sk), seq_file_net(seq));
}

// Returns node itself if it matches, else the next match in the chain, or null at the end. The
// caller must hold the bucket's lock.
struct sock *first_match(struct seq_file *seq, struct hlist_nulls_node *node)
{
	// A nulls list ends in a tagged marker, not a null pointer, so a plain null test would run off
	// the end.
	for (; !is_a_nulls(node); node = node->next) {
		struct sock *sk = hlist_nulls_entry(node, struct sock, sk_nulls_node);

		if (seq_sk_match(seq, sk))
			return sk;
	}
	return nullptr;
}

// Steps *pos listeners in and counts *pos down as it goes. When the listeners run out first, what
// is left in *pos is how many established entries tcp_get_idx still has to skip.
void *listening_get_idx(struct seq_file *seq, loff_t *pos)
{
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;
	void *rc;

	st->bucket = 0;
	st->offset = 0;
	rc = listening_get_first(seq);
	while (rc && *pos) {
		rc = listening_get_next(seq, rc);
		--*pos;
	}
	return rc;
}

void *established_get_idx(struct seq_file *seq, loff_t pos)
{
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;
	void *rc;

	// The listening walk leaves its own bucket number here, which means nothing in the established
	// hash.
	st->bucket = 0;
	rc = established_get_first(seq);
	while (rc && pos) {
		rc = established_get_next(seq, rc);
		--pos;
	}
	return rc;
}

/* Back to the bucket and offset the last read stopped at. */
void *tcp_seek_last_pos(struct seq_file *seq)
{
	struct inet_hashinfo *hinfo = seq_hashinfo(seq);
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;
	// The walkers overwrite st->bucket, st->offset and st->num, so the saved place is copied out
	// before the first call.
	int bucket = st->bucket;
	int offset = st->offset;
	int orig_num = st->num;
	void *rc = nullptr;

	switch (st->state) {
	case TCP_SEQ_STATE_LISTENING:
		if (st->bucket > (int)hinfo->lhash2_mask)
			break;
		rc = listening_get_first(seq);
		// Stepping stops once the walk leaves the saved bucket. If that bucket lost sockets since
		// the last read, the result is the first match in a later one, not a position counted on
		// into it.
		while (offset-- && rc && bucket == st->bucket)
			rc = listening_get_next(seq, rc);
		if (rc)
			break;
		// No listener is left from the saved place on, so the walk goes on from the start of the
		// established hash.
		st->bucket = 0;
		st->state = TCP_SEQ_STATE_ESTABLISHED;
		[[fallthrough]];
	case TCP_SEQ_STATE_ESTABLISHED:
		if (st->bucket > (int)hinfo->ehash_mask)
			break;
		rc = established_get_first(seq);
		while (offset-- && rc && bucket == st->bucket)
			rc = established_get_next(seq, rc);
	}
	// The steps above counted entries that were already shown; the entry resumed at keeps the line
	// number it had.
	st->num = orig_num;
	return rc;
}

// The credentials are those of whoever opened the file, so uids are mapped for the opener even if
// another task does the reading.
struct user_namespace *seq_user_ns(struct seq_file *seq) { return seq->file->f_cred->user_ns; }

// Prints the request as TCP_SYN_RECV, with the listener's uid since it has no owner of its own
// here, and zeros for queues, inode and reference count. ir_num is printed without ntohs, unlike
// the remote port.
void get_openreq4(const struct request_sock *req, struct seq_file *f, int i)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	long delta = (long)(req->rsk_timer.expires - jiffies);

	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i,
		   ireq->ir_loc_addr, ireq->ir_num, ireq->ir_rmt_addr, ntohs(ireq->ir_rmt_port), TCP_SYN_RECV, 0, 0,
		   1, delta_to_clock_t(delta), req->num_timeout,
		   from_kuid_munged(seq_user_ns(f), sock_i_uid(req->rsk_listener)), 0, 0U, 0, req);
}

// The columns up to the socket pointer line up with those of the request and time-wait lines; the
// five after it appear only here.
void get_tcp4_sock(struct sock *sk, struct seq_file *f, int i)
{
	const struct inet_sock *inet = inet_sk(sk);
	struct tcp_seq_sock_info info;

	tcp_seq_sock_info(f, sk, &info);
	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d", i,
		   inet->inet_rcv_saddr, ntohs(inet->inet_sport), inet->inet_daddr, ntohs(inet->inet_dport), info.state,
		   info.tx_queue, info.rx_queue, info.timer_active, info.timer_delta, info.retransmits, info.uid,
		   info.probes_out, info.ino, info.refcnt, sk, info.rto, info.ato, info.quick, info.cwnd, info.last);
}

// Timer code 3 is used only for these lines. The state column shows tw_substate, not the
// TCP_TIME_WAIT that tcp4_seq_show tested.
void get_timewait4_sock(const struct inet_timewait_sock *tw, struct seq_file *f, int i)
{
	long delta = (long)(tw->tw_timer.expires - jiffies);

	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i, tw->tw_rcv_saddr,
		   ntohs(tw->tw_sport), tw->tw_daddr, ntohs(tw->tw_dport), tw->tw_substate, 0, 0, 3,
		   delta_to_clock_t(delta), 0, 0, 0, 0, refcount_read(&tw->tw_refcnt), tw);
}

// start and next return a socket with its bucket still locked, show runs under that lock and so
// must not sleep, and stop releases it.
const struct seq_operations tcp4_seq_ops = {
	.start = tcp_seq_start,
	.stop = tcp_seq_stop,
	.next = tcp_seq_next,
	.show = tcp4_seq_show,
};

int tcp4_proc_init_net(struct net *net)
{
	if (!proc_create_net_data("tcp", 0444, net->proc_net, &tcp4_seq_ops, sizeof(struct tcp_iter_state),
				  &tcp4_seq_afinfo))
		return -ENOMEM;
	return 0;
}

void tcp4_proc_exit_net(struct net *net) { remove_proc_entry("tcp", net->proc_net); }

struct pernet_operations tcp4_net_ops = {
	.init = tcp4_proc_init_net,
	.exit = tcp4_proc_exit_net,
};

} // namespace

extern "C" {

// Takes a snapshot under the bucket lock alone, without owning the socket, so the fields may be
// from slightly different moments.
void tcp_seq_sock_info(struct seq_file *seq, struct sock *sk, struct tcp_seq_sock_info *info)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct fastopen_queue *fastopenq = &icsk->icsk_accept_queue.fastopenq;
	// Loaded once, with acquire, so that the tests below agree with each other and icsk_timeout is
	// read after it.
	const u8 icsk_pending = smp_load_acquire(&icsk->icsk_pending);
	unsigned long timer_expires;

	if (icsk_pending == ICSK_TIME_RETRANS || icsk_pending == ICSK_TIME_REO_TIMEOUT ||
	    icsk_pending == ICSK_TIME_LOSS_PROBE) {
		info->timer_active = 1;
		timer_expires = icsk->icsk_timeout;
	} else if (icsk_pending == ICSK_TIME_PROBE0) {
		info->timer_active = 4;
		timer_expires = icsk->icsk_timeout;
	} else if (timer_pending(&sk->sk_timer)) {
		info->timer_active = 2;
		timer_expires = sk->sk_timer.expires;
	} else {
		info->timer_active = 0;
		timer_expires = jiffies;
	}
	info->timer_delta = delta_to_clock_t((long)(timer_expires - jiffies));

	info->state = inet_sk_state_load(sk);
	if (info->state == TCP_LISTEN)
		info->rx_queue = (int)READ_ONCE(sk->sk_ack_backlog);
	else
		/* Read without the lock: a passing negative is shown as 0. */
		info->rx_queue = max_t(int, (int)(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq)), 0);
	// Bytes written but not yet acknowledged, sent or not. Unsigned subtraction survives sequence
	// wrap: write_seq 0x10 with snd_una 0xFFFFFFF0 gives 0x20, or 32 bytes.
	info->tx_queue = READ_ONCE(tp->write_seq) - tp->snd_una;

	const bool pingpong =
		icsk->icsk_ack.pingpong >= READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
	// A listener shows its fast-open queue limit here; other sockets show the slow start
	// threshold, or -1 while it is still infinite.
	info->last = info->state == TCP_LISTEN			   ? fastopenq->max_qlen
		     : tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1
								 : (int)tp->snd_ssthresh;
	info->retransmits = icsk->icsk_retransmits;
	info->uid = from_kuid_munged(seq_user_ns(seq), sock_i_uid(sk));
	info->probes_out = icsk->icsk_probes_out;
	info->ino = sock_i_ino(sk);
	info->refcnt = refcount_read(&sk->sk_refcnt);
	info->rto = (unsigned long)jiffies_to_clock_t(icsk->icsk_rto);
	info->ato = (unsigned long)jiffies_to_clock_t(icsk->icsk_ack.ato);
	// The low bit is the interactive flag and the rest the quick-ACK count: 3 quick ACKs with
	// pingpong set show as 7.
	info->quick = ((unsigned int)icsk->icsk_ack.quick << 1) | (pingpong ? 1U : 0U);
	info->cwnd = tcp_snd_cwnd(tp);
}

// Searches from st->bucket onward. A socket is returned with its bucket locked; null means no lock
// is held.
void *listening_get_first(struct seq_file *seq)
{
	struct inet_hashinfo *hinfo = seq_hashinfo(seq);
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;

	st->offset = 0;
	for (; st->bucket <= (int)hinfo->lhash2_mask; st->bucket++) {
		struct inet_listen_hashbucket *ilb2 = &hinfo->lhash2[st->bucket];

		// Checked without the lock to skip empty buckets cheaply; a listener added just after is
		// missed.
		if (hlist_nulls_empty(&ilb2->nulls_head))
			continue;
		spin_lock(&ilb2->lock);
		struct sock *sk = first_match(seq, ilb2->nulls_head.first);
		if (sk)
			return sk;
		spin_unlock(&ilb2->lock);
	}
	return nullptr;
}

// Needs the bucket lock that came with cur. st->offset counts only matching sockets, which is what
// tcp_seek_last_pos replays.
void *listening_get_next(struct seq_file *seq, void *cur)
{
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;
	struct inet_hashinfo *hinfo = seq_hashinfo(seq);
	struct sock *sk = (struct sock *)cur;

	++st->num;
	++st->offset;
	sk = first_match(seq, sk->sk_nulls_node.next);
	if (sk)
		return sk;
	spin_unlock(&hinfo->lhash2[st->bucket].lock);
	++st->bucket;
	return listening_get_first(seq);
}

void *established_get_first(struct seq_file *seq)
{
	struct inet_hashinfo *hinfo = seq_hashinfo(seq);
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;

	st->offset = 0;
	for (; st->bucket <= (int)hinfo->ehash_mask; st->bucket++) {
		spinlock_t *lock = inet_ehash_lockp(hinfo, (unsigned int)st->bucket);

		// Must come before the lock is taken: a large, mostly empty table would otherwise keep the
		// CPU for long, and rescheduling under a spin lock is not allowed.
		cond_resched();
		if (hlist_nulls_empty(&hinfo->ehash[st->bucket].chain))
			continue;
		spin_lock_bh(lock);
		struct sock *sk = first_match(seq, hinfo->ehash[st->bucket].chain.first);
		if (sk)
			return sk;
		spin_unlock_bh(lock);
	}
	return nullptr;
}

void *established_get_next(struct seq_file *seq, void *cur)
{
	struct inet_hashinfo *hinfo = seq_hashinfo(seq);
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;
	struct sock *sk = (struct sock *)cur;

	++st->num;
	++st->offset;
	sk = first_match(seq, sk->sk_nulls_node.next);
	if (sk)
		return sk;
	spin_unlock_bh(inet_ehash_lockp(hinfo, (unsigned int)st->bucket));
	++st->bucket;
	return established_get_first(seq);
}

// For example, with 2 listeners and pos 3, the listening walk uses up 2 steps and leaves 1, so the
// second established entry is returned.
void *tcp_get_idx(struct seq_file *seq, loff_t pos)
{
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;
	void *rc;

	st->state = TCP_SEQ_STATE_LISTENING;
	rc = listening_get_idx(seq, &pos);
	if (!rc) {
		st->state = TCP_SEQ_STATE_ESTABLISHED;
		rc = established_get_idx(seq, pos);
	}
	return rc;
}

void *tcp_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;
	void *rc;

	// Consecutive reads resume by bucket and offset; any other position, or a resume that finds
	// nothing, is counted again from the first listener.
	if (*pos && *pos == st->last_pos) {
		rc = tcp_seek_last_pos(seq);
		if (rc)
			goto out;
	}
	st->state = TCP_SEQ_STATE_LISTENING;
	st->num = 0;
	st->bucket = 0;
	st->offset = 0;
	// Position 0 is the header line, so socket n sits at position n + 1.
	rc = *pos ? tcp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
out:
	st->last_pos = *pos;
	return rc;
}

void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;
	void *rc = nullptr;

	if (v == SEQ_START_TOKEN) {
		rc = tcp_get_idx(seq, 0);
		goto out;
	}
	switch (st->state) {
	case TCP_SEQ_STATE_LISTENING:
		rc = listening_get_next(seq, v);
		if (!rc) {
			st->state = TCP_SEQ_STATE_ESTABLISHED;
			// The finished listening walk left the bucket one past lhash2_mask; starting there
			// would skip the first established buckets.
			st->bucket = 0;
			st->offset = 0;
			rc = established_get_first(seq);
		}
		break;
	case TCP_SEQ_STATE_ESTABLISHED:
		rc = established_get_next(seq, v);
		break;
	}
out:
	// Advances even at the end, and last_pos follows it, so that the next tcp_seq_start recognises
	// the position.
	++*pos;
	st->last_pos = *pos;
	return rc;
}

void tcp_seq_stop(struct seq_file *seq, void *v)
{
	struct inet_hashinfo *hinfo = seq_hashinfo(seq);
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;

	switch (st->state) {
	case TCP_SEQ_STATE_LISTENING:
		// Neither the header token nor null comes with a lock. The token is only ever returned in
		// the listening state, so the established case tests for null alone.
		if (v && v != SEQ_START_TOKEN)
			spin_unlock(&hinfo->lhash2[st->bucket].lock);
		break;
	case TCP_SEQ_STATE_ESTABLISHED:
		if (v)
			spin_unlock_bh(inet_ehash_lockp(hinfo, (unsigned int)st->bucket));
		break;
	}
}

int tcp4_seq_show(struct seq_file *seq, void *v)
{
	struct tcp_iter_state *st = (struct tcp_iter_state *)seq->private_;
	struct sock *sk = (struct sock *)v;

	// Sets the width that seq_pad fills up to before adding the newline, so it has to come before
	// any output of the line.
	seq_setwidth(seq, TMPSZ - 1);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode");
		goto out;
	}
	if (sk->sk_state == TCP_TIME_WAIT)
		get_timewait4_sock(inet_twsk(sk), seq, st->num);
	else if (sk->sk_state == TCP_NEW_SYN_RECV)
		get_openreq4(inet_reqsk(sk), seq, st->num);
	else
		get_tcp4_sock(sk, seq, st->num);
out:
	seq_pad(seq, '\n');
	return 0;
}

// Registration runs the init hook for the namespaces that exist and for each one created later.
int tcp4_proc_init(void) { return register_pernet_subsys(&tcp4_net_ops); }

void tcp4_proc_exit(void) { unregister_pernet_subsys(&tcp4_net_ops); }

} // extern "C"
