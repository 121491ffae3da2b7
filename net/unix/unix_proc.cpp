/* /proc/net/unix, which lists every local socket of the namespace, and
 * the namespace setting net/unix/max_dgram_qlen.
 *
 * The listing walks the namespace table one bucket at a time and holds
 * that bucket's lock from start or next until stop. */
#include <korvu/af_unix.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/sysctl.h>

/* A walk position: the bucket in bits 54-63, the 1-based place in its
 * chain below. Position 0 is the header. */
#define UNIX_POS_SHIFT 54

static_assert(UNIX_HASH_SIZE <= 1 << (64 - UNIX_POS_SHIFT));

static unsigned long unix_pos_bucket(loff_t pos) { return (unsigned long)pos >> UNIX_POS_SHIFT; }
static unsigned long unix_pos_offset(loff_t pos) { return (unsigned long)pos & ((1UL << UNIX_POS_SHIFT) - 1); }
static loff_t unix_pos(unsigned long bucket, unsigned long offset) { return (loff_t)(bucket << UNIX_POS_SHIFT | offset); }

/* Bucket lock held. The socket at the position's place in its chain. */
static struct sock *unix_from_bucket(struct seq_file *seq, loff_t *pos)
{
	unsigned long place = unix_pos_offset(*pos), n = 0;
	struct sock *sk;

	for (sk = sk_head(&seq_file_net(seq)->unx.table.buckets[unix_pos_bucket(*pos)]); sk; sk = sk_next(sk))
		if (++n == place)
			break;
	return sk;
}

/* The socket at the position or the first one after it, returned with
 * its bucket locked. */
static struct sock *unix_get_first(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net(seq);

	for (unsigned long bucket = unix_pos_bucket(*pos); bucket < UNIX_HASH_SIZE; bucket++) {
		struct sock *sk;

		spin_lock(&net->unx.table.locks[bucket]);
		sk = unix_from_bucket(seq, pos);
		if (sk)
			return sk;
		spin_unlock(&net->unx.table.locks[bucket]);
		*pos = unix_pos(bucket + 1, 1);
	}
	return nullptr;
}

static struct sock *unix_get_next(struct seq_file *seq, struct sock *sk, loff_t *pos)
{
	unsigned long bucket = unix_pos_bucket(*pos);
	struct sock *next = sk_next(sk);

	if (next)
		return next;
	spin_unlock(&seq_file_net(seq)->unx.table.locks[bucket]);
	*pos = unix_pos(bucket + 1, 1);
	return unix_get_first(seq, pos);
}

static void *unix_seq_start(struct seq_file *seq, loff_t *pos)
{
	return *pos ? unix_get_first(seq, pos) : SEQ_START_TOKEN;
}

static void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	if (v == SEQ_START_TOKEN)
		return unix_get_first(seq, pos);
	return unix_get_next(seq, (struct sock *)v, pos);
}

static void unix_seq_stop(struct seq_file *seq, void *v)
{
	struct sock *sk = (struct sock *)v;

	if (sk)
		spin_unlock(&seq_file_net(seq)->unx.table.locks[sk->sk_hash]);
}

/* The state column: a socket with a file is connected or not; one without
 * (an embryo) is connecting or going away. */
static int unix_state_code(struct sock *s)
{
	bool established = s->sk_state == TCP_ESTABLISHED;

	if (s->sk_socket)
		return established ? SS_CONNECTED : SS_UNCONNECTED;
	return established ? SS_CONNECTING : SS_DISCONNECTING;
}

/* A path without its stored terminator; an abstract name as "@" and its
 * bytes after the leading zero, each zero byte shown as "@". */
static void unix_show_name(struct seq_file *seq, const struct unix_address *addr)
{
	const char *bytes = addr->name->sun_path;
	int end = addr->len - (int)offsetof(struct sockaddr_un, sun_path);
	int i = 0;

	seq_putc(seq, ' ');
	if (bytes[0]) {
		end--;
	} else {
		seq_putc(seq, '@');
		i = 1;
	}
	for (; i < end; i++)
		seq_putc(seq, bytes[i] ? bytes[i] : '@');
}

static int unix_seq_show(struct seq_file *seq, void *v)
{
	struct sock *s = (struct sock *)v;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		return 0;
	}

	unix_state_lock(s);
	seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, refcount_read(&s->sk_refcnt), 0,
		   s->sk_state == TCP_LISTEN ? 0x10000 : 0, s->sk_type, unix_state_code(s), sock_i_ino(s));
	if (unix_sk(s)->addr)
		unix_show_name(seq, unix_sk(s)->addr);
	unix_state_unlock(s);
	seq_putc(seq, '\n');
	return 0;
}

const struct seq_operations unix_seq_ops = {
	.start = unix_seq_start,
	.stop = unix_seq_stop,
	.next = unix_seq_next,
	.show = unix_seq_show,
};

/* ---- net/unix ---- */

static struct ctl_table unix_table[] = {
	{
		.procname = "max_dgram_qlen",
		.data = &init_net.unx.sysctl_max_dgram_qlen,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
};

/* The initial namespace uses the table itself; every other one a copy
 * bound to its own value. */
extern "C" int unix_sysctl_register(struct net *net)
{
	bool initial = net_eq(net, &init_net);
	struct ctl_table *table = unix_table;

	if (!initial) {
		table = (struct ctl_table *)kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
		table[0].data = &net->unx.sysctl_max_dgram_qlen;
	}

	net->unx.ctl = register_net_sysctl_sz(net, "net/unix", table, ARRAY_SIZE(unix_table));
	if (net->unx.ctl)
		return 0;
	if (!initial)
		kfree(table);
	return -ENOMEM;
}

extern "C" void unix_sysctl_unregister(struct net *net)
{
	const struct ctl_table *table;

	if (!net->unx.ctl)
		return;
	table = net->unx.ctl->ctl_table_arg;
	unregister_net_sysctl_table(net->unx.ctl);
	if (!net_eq(net, &init_net))
		kfree(table);
}
