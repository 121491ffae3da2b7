// In-kernel tests of /proc/net/tcp: the exact line of a listener (on
// 0.0.0.0 port 22, with its accept queue), a connection in initial slow
// start and one past it, a request socket and a time-wait socket; the
// header; listeners before the established hash; the same text whether
// read at once or in small pieces that resume the walk; and nothing of
// another namespace.
#include "csk_test_table.h"
#include "tcp_sock_fixture.h"
#include "../../../fs/proc/tests/proc_fixture.h"
#include <korvu/bottom_half.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/jiffies.h>
#include <korvu/kstrtox.h>
#include <korvu/mount.h>
#include <korvu/net.h>
#include <korvu/request_sock.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/uidgid.h>
#include <korvu/uio.h>
#include <korvu/user_namespace.h>

namespace tcp_proc_ktest {

using namespace tcp_sock_fixture;

namespace {

constexpr size_t BUF = 16384;

struct request_sock_ops req_ops = {
	.family = AF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
};

// The file's text, read whole (step 0) or in pieces of step bytes. The
// file's reads go through the sequence-file reader, here into kernel
// memory.
ssize_t read_file(struct vfsmount *mnt, char *buf, size_t size, size_t step)
{
	struct file *f = proc_fixture::open(mnt, "net/tcp", O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	size_t used = 0;
	ssize_t n;
	do {
		size_t want = step ? step : size - 1 - used;
		if (want > size - 1 - used)
			want = size - 1 - used;
		struct kvec kv = {.iov_base = buf + used, .iov_len = want};
		struct iov_iter iter;
		struct kiocb kiocb;
		iov_iter_kvec(&iter, ITER_DEST, &kv, 1, want);
		init_sync_kiocb(&kiocb, f);
		kiocb.ki_pos = pos;
		n = seq_read_iter(&kiocb, &iter);
		pos = kiocb.ki_pos;
		if (n > 0)
			used += (size_t)n;
	} while (n > 0 && used < size - 1);
	buf[used] = '\0';
	fput(f);
	return n < 0 ? n : (ssize_t)used;
}

// The line whose local and remote columns are as given, or NULL.
const char *find_line(const char *text, const char *addresses)
{
	for (const char *line = text; *line; line = strchr(line, '\n') + 1) {
		if (!strncmp(line + 6, addresses, strlen(addresses)))
			return line;
		if (!strchr(line, '\n'))
			break;
	}
	return nullptr;
}

// A line as the file pads it: 149 characters and a newline.
void padded(char *out, const char *text)
{
	size_t n = strlen(text);
	memcpy(out, text, n);
	while (n < 149)
		out[n++] = ' ';
	out[n++] = '\n';
	out[n] = '\0';
}

// Checks one line exactly; the time column ("tr:when") only between what
// the timer had left before the read (when_max) and what it has left
// now.
void expect_line(struct ktest *t, const char *line, const char *want, unsigned long when_max, unsigned long when_min)
{
	KTEST_ASSERT(t, line);
	char got[160];
	const char *end = strchr(line, '\n');
	KTEST_ASSERT(t, end && end - line == 149);
	memcpy(got, line, (size_t)(end - line + 1));
	got[end - line + 1] = '\0';

	// tm->when is the 8 hexadecimal digits after "tr:".
	char *colon = got + 6 + 14 + 14 + 3 + 18;
	KTEST_ASSERT(t, colon[2] == ':');
	unsigned long when = simple_strtoul(colon + 3, nullptr, 16);
	KTEST_EXPECT(t, when <= when_max && when >= when_min);
	char expect[160];
	padded(expect, want);
	// The time column of the expectation is the one read.
	char hex[9];
	snprintf(hex, sizeof(hex), "%08lX", when);
	memcpy(expect + (colon - got) + 3, hex, 8);
	KTEST_EXPECT_STREQ(t, got, expect);
}

unsigned long clock_left(unsigned long expires)
{
	long d = (long)(expires - jiffies);
	return (unsigned long)jiffies_to_clock_t(d > 0 ? (unsigned long)d : 0UL);
}

// The line number, right-aligned in the first four columns.
int sl_of(const char *line)
{
	while (*line == ' ')
		line++;
	return (int)simple_strtoul(line, nullptr, 10);
}

unsigned int uid_of(struct sock *sk) { return from_kuid_munged(&init_user_ns, sock_i_uid(sk)); }

} // namespace

KTEST(tcp_proc, lines_of_each_kind)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	if (!req_ops.slab)
		req_ops.slab = kmem_cache_create("ktest_proc_reqsk", sizeof(struct tcp_request_sock), 0, 0, nullptr);
	KTEST_ASSERT(t, req_ops.slab);
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	char *text = (char *)kmalloc(BUF, GFP_KERNEL);
	char *pieces = (char *)kmalloc(BUF, GFP_KERNEL);
	char *want = (char *)kmalloc(512, GFP_KERNEL);
	KTEST_ASSERT(t, text && pieces && want);

	// A listener on 0.0.0.0:22 with two children waiting.
	struct socket *ls = nullptr;
	KTEST_ASSERT(t, sock_create_kern(&init_net, PF_INET, SOCK_STREAM, PROTO, &ls) == 0);
	sk_net_refcnt_upgrade(ls->sk);
	KTEST_ASSERT(t, csk_test_bind(ls, 0, 22) == 0);
	KTEST_ASSERT(t, ls->ops->listen(ls, 16) == 0);
	struct sock *lsk = ls->sk;
	lsk->sk_ack_backlog = 2;

	// A connection in initial slow start, 0x10 bytes unacknowledged and
	// 0x20 unread, and one past slow start.
	struct socket *cs = connected(t, &init_net, 40001, 40002, TCP_ESTABLISHED);
	struct socket *cs2 = connected(t, &init_net, 40003, 40004, TCP_CLOSE_WAIT);
	KTEST_ASSERT(t, cs && cs2);
	struct tcp_sock *tp = tcp_sk(cs->sk);
	tp->snd_una = 1000;
	tp->write_seq = 1016;
	tp->copied_seq = 500;
	tp->rcv_nxt = 532;
	inet_csk(cs->sk)->icsk_retransmits = 2;
	inet_csk(cs->sk)->icsk_probes_out = 1;
	inet_csk(cs->sk)->icsk_ack.ato = 25;
	inet_csk(cs->sk)->icsk_ack.quick = 3;
	tcp_sk(cs2->sk)->snd_ssthresh = 7;
	tcp_sk(cs2->sk)->snd_cwnd = 9;
	inet_csk(cs2->sk)->icsk_ack.pingpong = 1;

	// A request on the listener from 127.0.0.3:50000.
	struct request_sock *req = inet_reqsk_alloc(&req_ops, lsk, true);
	KTEST_ASSERT(t, req);
	struct inet_request_sock *ireq = inet_rsk(req);
	ireq->ir_loc_addr = LOCAL;
	ireq->ir_num = 22;
	ireq->ir_rmt_addr = htonl(0x7f000003);
	ireq->ir_rmt_port = htons(50000);
	ireq->ir_iif = 0;
	local_bh_disable();
	bool hashed = inet_csk_reqsk_queue_hash_add(lsk, req, 100 * HZ);
	local_bh_enable();
	KTEST_ASSERT(t, hashed);

	// A time-wait socket in FIN-WAIT-2.
	struct socket *tws = connected(t, &init_net, 40005, 40006, TCP_FIN_WAIT2);
	KTEST_ASSERT(t, tws);
	sock_release(tws);
	rcu_read_lock();
	struct sock *tw = __inet_lookup_established(&init_net, &tcp_hashinfo, PEER, htons(40006), LOCAL, 40005, 0, 0);
	rcu_read_unlock();
	KTEST_ASSERT(t, tw && tw->sk_state == TCP_TIME_WAIT);

	// One of another namespace, never shown here.
	struct socket *other = bound(t, f.net, 40007);
	KTEST_ASSERT(t, other);
	KTEST_EXPECT_EQ(t, other->ops->listen(other, 4), 0);

	const unsigned long req_left = clock_left(req->rsk_timer.expires);
	const unsigned long tw_left = clock_left(inet_twsk(tw)->tw_timer.expires);
	ssize_t n = read_file(mnt, text, BUF, 0);
	KTEST_ASSERT(t, n > 0);
	KTEST_EXPECT_EQ(t, n % 150, 0l);
	KTEST_EXPECT_EQ(t, n / 150, 6l); // the header and five sockets

	padded(want, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
	KTEST_EXPECT(t, !strncmp(text, want, 150));

	const char *l_line = find_line(text, "00000000:0016 00000000:0000");
	const char *c_line = find_line(text, "0100007F:9C41 0200007F:9C42");
	const char *c2_line = find_line(text, "0100007F:9C43 0200007F:9C44");
	const char *r_line = find_line(text, "0100007F:0016 0300007F:C350");
	const char *tw_line = find_line(text, "0100007F:9C45 0200007F:9C46");
	KTEST_EXPECT(t, !find_line(text, "0100007F:9C47"));
	KTEST_ASSERT(t, l_line && c_line && c2_line && r_line && tw_line);
	// Listeners first, then the established hash; lines numbered in
	// order.
	KTEST_EXPECT(t, l_line < c_line && l_line < r_line && l_line < tw_line && l_line < c2_line);
	KTEST_EXPECT_EQ(t, sl_of(l_line), 0);
	// The five sockets are numbered 0 to 4.
	KTEST_EXPECT_EQ(t, sl_of(c_line) + sl_of(c2_line) + sl_of(r_line) + sl_of(tw_line), 1 + 2 + 3 + 4);

	int sl;
	sl = sl_of(l_line);
	snprintf(want, 512,
		 "%4d: 00000000:0016 00000000:0000 0A 00000000:00000002 00:00000000 00000000 %5u        0 %lu %d %pK "
		 "100 0 0 10 0",
		 sl, uid_of(lsk), sock_i_ino(lsk), refcount_read(&lsk->sk_refcnt), lsk);
	expect_line(t, l_line, want, 0, 0);

	sl = sl_of(c_line);
	snprintf(want, 512,
		 "%4d: 0100007F:9C41 0200007F:9C42 01 00000010:00000020 00:00000000 00000002 %5u        1 %lu %d %pK "
		 "100 10 6 10 -1",
		 sl, uid_of(cs->sk), sock_i_ino(cs->sk), refcount_read(&cs->sk->sk_refcnt), cs->sk);
	expect_line(t, c_line, want, 0, 0);

	sl = sl_of(c2_line);
	snprintf(want, 512,
		 "%4d: 0100007F:9C43 0200007F:9C44 08 00000000:00000000 00:00000000 00000000 %5u        0 %lu %d %pK "
		 "100 0 1 9 7",
		 sl, uid_of(cs2->sk), sock_i_ino(cs2->sk), refcount_read(&cs2->sk->sk_refcnt), cs2->sk);
	expect_line(t, c2_line, want, 0, 0);

	sl = sl_of(r_line);
	snprintf(want, 512, "%4d: 0100007F:0016 0300007F:C350 03 00000000:00000000 01:00000000 00000000 %5u        0 0 0 %pK",
		 sl, uid_of(lsk), req);
	expect_line(t, r_line, want, req_left, clock_left(req->rsk_timer.expires));

	sl = sl_of(tw_line);
	snprintf(want, 512, "%4d: 0100007F:9C45 0200007F:9C46 05 00000000:00000000 03:00000000 00000000     0        0 0 %d %pK",
		 sl, refcount_read(&tw->sk_refcnt), tw);
	expect_line(t, tw_line, want, tw_left, clock_left(inet_twsk(tw)->tw_timer.expires));

	// Small reads resume the walk where the last one stopped, and give
	// the same text.
	static const size_t steps[] = {100, 150, 333};
	for (size_t step : steps) {
		ssize_t m = read_file(mnt, pieces, BUF, step);
		KTEST_EXPECT_EQ(t, m, n);
		// Only the time columns may have moved on.
		for (ssize_t i = 0; i < n && i < m; i += 150)
			KTEST_EXPECT(t, !strncmp(pieces + i, text + i, 60));
	}

	inet_twsk_deschedule_put(inet_twsk(tw));
	inet_csk_reqsk_queue_drop_and_put(lsk, req);
	lsk->sk_ack_backlog = 0;
	sock_release(other);
	release_closed(cs);
	release_closed(cs2);
	sock_release(ls);
	kfree(want);
	kfree(pieces);
	kfree(text);
	kern_unmount(mnt);
}

} // namespace tcp_proc_ktest
