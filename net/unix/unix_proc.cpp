/* /proc/net/unix, which lists every local socket of the namespace, and
 * the namespace setting net/unix/max_dgram_qlen. */
#include <korvu/af_unix.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/sysctl.h>

/* A position: the bucket in the top bits, the 1-based place in its chain
 * below. */
#define BUCKET_SPACE (BITS_PER_LONG - (UNIX_HASH_BITS + 1) - 1)
#define get_bucket(x) ((x) >> BUCKET_SPACE)
#define get_offset(x) ((x) & ((1UL << BUCKET_SPACE) - 1))
#define set_bucket_offset(b, o) ((b) << BUCKET_SPACE | (o))

static_assert(BUCKET_SPACE == 54, "ten bits of bucket");

static struct sock *unix_from_bucket(struct seq_file *seq, loff_t *pos)
{
	unsigned long offset = get_offset(*pos);
	unsigned long bucket = get_bucket(*pos);
	unsigned long count = 0;
	struct sock *sk;

	for (sk = sk_head(&seq_file_net(seq)->unx.table.buckets[bucket]); sk; sk = sk_next(sk)) {
		if (++count == offset)
			break;
	}
	return sk;
}

static struct sock *unix_get_first(struct seq_file *seq, loff_t *pos)
{
	unsigned long bucket = get_bucket(*pos);
	struct net *net = seq_file_net(seq);
	struct sock *sk;

	while (bucket < UNIX_HASH_SIZE) {
		spin_lock(&net->unx.table.locks[bucket]);

		sk = unix_from_bucket(seq, pos);
		if (sk)
			return sk;

		spin_unlock(&net->unx.table.locks[bucket]);

		*pos = set_bucket_offset(++bucket, 1UL);
	}
	return nullptr;
}

static struct sock *unix_get_next(struct seq_file *seq, struct sock *sk, loff_t *pos)
{
	unsigned long bucket = get_bucket(*pos);

	sk = sk_next(sk);
	if (sk)
		return sk;

	spin_unlock(&seq_file_net(seq)->unx.table.locks[bucket]);

	*pos = set_bucket_offset(++bucket, 1UL);
	return unix_get_first(seq, pos);
}

static void *unix_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (!*pos)
		return SEQ_START_TOKEN;
	return unix_get_first(seq, pos);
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

static int unix_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
	} else {
		struct sock *s = (struct sock *)v;
		struct unix_sock *u = unix_sk(s);

		unix_state_lock(s);

		seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, refcount_read(&s->sk_refcnt), 0,
			   s->sk_state == TCP_LISTEN ? 0x10000 : 0, s->sk_type,
			   s->sk_socket ? (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED)
					: (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING),
			   sock_i_ino(s));

		if (u->addr) {
			int i, len;

			seq_putc(seq, ' ');

			i = 0;
			len = u->addr->len - offsetof(struct sockaddr_un, sun_path);
			if (u->addr->name->sun_path[0]) {
				/* The stored terminator is not printed. */
				len--;
			} else {
				seq_putc(seq, '@');
				i++;
			}
			for (; i < len; i++)
				seq_putc(seq, u->addr->name->sun_path[i] ?: '@');
		}
		unix_state_unlock(s);
		seq_putc(seq, '\n');
	}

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

extern "C" int unix_sysctl_register(struct net *net)
{
	struct ctl_table *table;

	if (net_eq(net, &init_net)) {
		table = unix_table;
	} else {
		table = (struct ctl_table *)kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL);
		if (!table)
			goto err_alloc;

		table[0].data = &net->unx.sysctl_max_dgram_qlen;
	}

	net->unx.ctl = register_net_sysctl_sz(net, "net/unix", table, ARRAY_SIZE(unix_table));
	if (net->unx.ctl == nullptr)
		goto err_reg;

	return 0;

err_reg:
	if (!net_eq(net, &init_net))
		kfree(table);
err_alloc:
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
