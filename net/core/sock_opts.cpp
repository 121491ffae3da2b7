/* The options every socket shares (level SOL_SOCKET), the kernel-side
 * shortcuts for them, time-out and time-stamp settings, binding to a
 * device, SOL_SOCKET control messages on send, the error-queue read and
 * the generic socket ioctls. */
#include <korvu/bpf.h>
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/cred.h>
#include <korvu/errqueue.h>
#include <korvu/ethtool.h>
#include <korvu/file.h>
#include <korvu/filter.h>
#include <korvu/jiffies.h>
#include <korvu/memcontrol.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/page_pool.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/sock.h>
#include <korvu/sock_diag.h>
#include <korvu/sock_reuseport.h>
#include <korvu/socket.h>
#include <korvu/tcp.h>
#include <korvu/time.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>

// Stores, checks and reports the socket-level options and carries out a few related requests on a
// socket. A set request enters sk_setsockopt, which reads an int, lets sk_setsockopt_unlocked
// answer the options that need no owner lock, and handles the rest with the socket locked.
// sk_getsockopt reads the same fields back without taking that lock. Helpers that call lock_sock
// themselves serve kernel callers, while the variants with leading underscores leave locking to
// the caller. Control messages on send change only the caller's sockcm_cookie, and sk_ioctl offers
// a command to a family handler before the protocol.
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13

// These numbers are offsets into the protocol-private range, where another protocol may use the
// same value for something else. That is why sk_ioctl picks the handler by socket type and family
// before the command is looked at.
#define SIOCPNADDRESOURCE (SIOCPROTOPRIVATE + 14)
#define SIOCPNDELRESOURCE (SIOCPROTOPRIVATE + 15)
#define SIOCGETMIFCNT_IN6 (SIOCPROTOPRIVATE + 0)
#define SIOCGETSGCNT_IN6 (SIOCPROTOPRIVATE + 1)

/* Compatibility callers of this system use 32-bit time in the old forms. */
#define COMPAT_USE_64BIT_TIME 0
/* Reading the attached classic filter shares the attach number. */
#define SO_GET_FILTER SO_ATTACH_FILTER
/* The ancillary-data extensions classic filters may use. */
#define SKF_AD_MAX 64

/* The largest number of seconds a jiffies time-out can hold. */
#define TIMEOUT_MAX_SECONDS (MAX_SCHEDULE_TIMEOUT / HZ - 1)

extern "C" {

/* ---- capabilities ---- */

bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap)
{
	// Both the opener of the socket's file and the current task must hold the capability, so
	// handing a descriptor to a more privileged process gains nothing. The socket must still have
	// its file, since both pointers are followed unchecked.
	return file_ns_capable(sk->sk_socket->file, user_ns, cap) && ns_capable(user_ns, cap);
}

bool sk_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }

// Checks against the user namespace that owns the socket's network namespace, so an administrator
// of a container's network passes here without passing sk_capable.
bool sk_net_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, sock_net(sk)->user_ns, cap); }

/* ---- kernel-side shortcuts ---- */

void sock_set_reuseaddr(struct sock *sk)
{
	lock_sock(sk);
	sk->sk_reuse = 1;
	release_sock(sk);
}

void sock_set_reuseport(struct sock *sk)
{
	lock_sock(sk);
	sk->sk_reuseport = true;
	release_sock(sk);
}

void sock_no_linger(struct sock *sk)
{
	lock_sock(sk);
	// The flag with a zero time has the same effect as SO_LINGER with l_onoff 1 and l_linger 0.
	WRITE_ONCE(sk->sk_lingertime, 0);
	sock_set_flag(sk, SOCK_LINGER);
	release_sock(sk);
}

// A single store with no lock, so it suits both kernel callers and the unlocked option path. The
// range and capability checks are made by the SO_PRIORITY case, not here.
void sock_set_priority(struct sock *sk, u32 priority) { WRITE_ONCE(sk->sk_priority, priority); }

void sock_set_sndtimeo(struct sock *sk, s64 secs)
{
	lock_sock(sk);
	// Zero means no limit, as does a number of seconds too large to be turned into jiffies; both
	// store MAX_SCHEDULE_TIMEOUT.
	if (secs && secs < TIMEOUT_MAX_SECONDS)
		WRITE_ONCE(sk->sk_sndtimeo, secs * HZ);
	else
		WRITE_ONCE(sk->sk_sndtimeo, MAX_SCHEDULE_TIMEOUT);
	release_sock(sk);
}

void sock_set_keepalive(struct sock *sk)
{
	lock_sock(sk);
	// The protocol hook runs before the flag changes, so a hook that looks at SOCK_KEEPOPEN still
	// sees the old state. The SO_KEEPALIVE case keeps the same order.
	if (sk->sk_prot->keepalive)
		sk->sk_prot->keepalive(sk, true);
	sock_valbool_flag(sk, SOCK_KEEPOPEN, true);
	release_sock(sk);
}

static void __sock_set_rcvbuf(struct sock *sk, int val)
{
	/* Doubled: the space granted counts the packet records too. */
	val = min_t(int, val, INT_MAX / 2);
	// Records that the size was chosen explicitly. SO_BUF_LOCK reads and rewrites these same lock
	// bits.
	sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	// A request of 10000 stores 20000. The cap of INT_MAX / 2 applied above makes the largest
	// product 2147483646, which still fits an int, and small requests are raised to the minimum.
	WRITE_ONCE(sk->sk_rcvbuf, max_t(int, val * 2, SOCK_MIN_RCVBUF));
}

void sock_set_rcvbuf(struct sock *sk, int val)
{
	lock_sock(sk);
	__sock_set_rcvbuf(sk, val);
	release_sock(sk);
}

static void __sock_set_mark(struct sock *sk, u32 val)
{
	// An unchanged mark keeps the cached route. A new mark may select another route, so the cached
	// one is dropped after the mark is stored and the next lookup uses the new value.
	if (val != sk->sk_mark) {
		WRITE_ONCE(sk->sk_mark, val);
		sk_dst_reset(sk);
	}
}

void sock_set_mark(struct sock *sk, u32 val)
{
	lock_sock(sk);
	__sock_set_mark(sk, val);
	release_sock(sk);
}

static void __sock_set_sndbuf(struct sock *sk, int val)
{
	// Same limit as for the receive buffer: without it the doubling below could overflow an int.
	val = min_t(int, val, INT_MAX / 2);
	sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
	WRITE_ONCE(sk->sk_sndbuf, max_t(int, val * 2, SOCK_MIN_SNDBUF));
	/* Waiters may find room now. */
	sk->sk_write_space(sk);
}

/* ---- binding to a device ---- */

int sock_bindtoindex_locked(struct sock *sk, int ifindex)
{
	/* Moving a bound socket elsewhere is for the privileged. */
	if (sk->sk_bound_dev_if && !ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW))
		return -EPERM;
	// Index 0 is valid and removes the binding; only negative values are refused. The privilege
	// check comes first, so an unprivileged caller on a bound socket gets -EPERM whatever index it
	// passes.
	if (ifindex < 0)
		return -EINVAL;

	WRITE_ONCE(sk->sk_bound_dev_if, ifindex);
	// The new index must be stored before the rehash, because a protocol that hashes by device
	// computes the socket's place from it. The cached route may lead through the old device, so it
	// is dropped last.
	if (sk->sk_prot->rehash)
		sk->sk_prot->rehash(sk);
	sk_dst_reset(sk);
	return 0;
}

// Pass lock_sk as false only when the socket lock is already held; the locked variant changes the
// binding and the hash without taking it.
int sock_bindtoindex(struct sock *sk, int ifindex, bool lock_sk)
{
	int ret;

	if (lock_sk)
		lock_sock(sk);
	ret = sock_bindtoindex_locked(sk, ifindex);
	if (lock_sk)
		release_sock(sk);
	return ret;
}

// Turns a device name into an index and binds to it. An empty name gives index 0, which unbinds
// the socket.
static int sock_setbindtodevice(struct sock *sk, sockptr_t optval, int optlen)
{
	struct net *net = sock_net(sk);
	char devname[IFNAMSIZ];
	int index, ret;

	if (optlen < 0)
		return -EINVAL;
	/* Names are at most IFNAMSIZ - 1 bytes; a longer value is cut. */
	if (optlen > IFNAMSIZ - 1)
		optlen = IFNAMSIZ - 1;
	// Clearing the whole buffer guarantees a terminator, since at most IFNAMSIZ - 1 bytes are
	// copied over it and user space need not send one.
	memset(devname, 0, sizeof(devname));

	if (copy_from_sockptr(devname, optval, optlen))
		return -EFAULT;

	index = 0;
	if (devname[0] != '\0') {
		struct net_device *dev;

		// The device is protected only inside this read-side section, so its index is copied out
		// here. Afterwards dev is merely compared with null, never followed.
		rcu_read_lock();
		dev = dev_get_by_name_rcu(net, devname);
		if (dev)
			index = dev->ifindex;
		rcu_read_unlock();
		if (!dev)
			return -ENODEV;
	}

	// The lock is taken only now, after the user copy and the name lookup are done.
	sockopt_lock_sock(sk);
	ret = sock_bindtoindex_locked(sk, index);
	sockopt_release_sock(sk);
	return ret;
}

static int sock_getbindtodevice(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
	struct net *net = sock_net(sk);
	// One snapshot is used for the test and the name lookup, so a concurrent rebind cannot change
	// the index between them.
	int bound_dev_if = READ_ONCE(sk->sk_bound_dev_if);
	char devname[IFNAMSIZ];
	int ret;

	if (bound_dev_if == 0) {
		// An unbound socket reports length 0 and leaves the value buffer untouched.
		len = 0;
		goto zero;
	}
	// The buffer must have room for the longest name, even when the actual one is shorter.
	if (len < IFNAMSIZ)
		return -EINVAL;

	ret = netdev_get_name(net, devname, bound_dev_if);
	if (ret)
		return ret;

	// The reported length includes the terminator: "eth0" gives 5.
	len = strlen(devname) + 1;
	if (copy_to_sockptr(optval, devname, len))
		return -EFAULT;
zero:
	if (copy_to_sockptr(optlen, &len, sizeof(int)))
		return -EFAULT;
	return 0;
}

/* ---- time-outs ---- */

int sock_copy_user_timeval(struct __kernel_sock_timeval *tv, sockptr_t optval, int optlen, bool old_timeval)
{
	// Three layouts lead to the same 64-bit result: the old form from a 32-bit caller, the old
	// native form, and the new form that is equal for all callers. A value longer than its layout
	// is accepted and the rest ignored.
	if (old_timeval && in_compat_syscall() && !COMPAT_USE_64BIT_TIME) {
		struct old_timeval32 tv32;

		if (optlen < (int)sizeof(tv32))
			return -EINVAL;
		if (copy_from_sockptr(&tv32, optval, sizeof(tv32)))
			return -EFAULT;
		tv->tv_sec = tv32.tv_sec;
		tv->tv_usec = tv32.tv_usec;
	} else if (old_timeval) {
		struct __kernel_old_timeval old_tv;

		if (optlen < (int)sizeof(old_tv))
			return -EINVAL;
		if (copy_from_sockptr(&old_tv, optval, sizeof(old_tv)))
			return -EFAULT;
		tv->tv_sec = old_tv.tv_sec;
		tv->tv_usec = old_tv.tv_usec;
	} else {
		if (optlen < (int)sizeof(*tv))
			return -EINVAL;
		if (copy_from_sockptr(tv, optval, sizeof(*tv)))
			return -EFAULT;
	}
	return 0;
}

// Converts a user time-out to jiffies and stores it in *timeo_p. Zero seconds and microseconds
// mean no limit, while a negative number of seconds means no waiting at all. On an error the old
// time-out stays.
int sock_set_timeout(long *timeo_p, sockptr_t optval, int optlen, bool old_timeval)
{
	struct __kernel_sock_timeval tv;
	int err = sock_copy_user_timeval(&tv, optval, optlen, old_timeval);
	long val;

	if (err)
		return err;

	// The cast turns negative microseconds into huge values, so one comparison covers both ends of
	// the range 0 to 999999.
	if ((u64)tv.tv_usec >= USEC_PER_SEC)
		return -EDOM;

	// Negative seconds are accepted and stored as 0 rather than refused. The message is
	// rate-limited and stops after about ten, so a program that does this repeatedly cannot flood
	// the log.
	if (tv.tv_sec < 0) {
		static int warned;

		WRITE_ONCE(*timeo_p, 0);
		if (warned < 10 && net_ratelimit()) {
			warned++;
			pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", __func__, current->comm,
				task_pid_nr(current));
		}
		return 0;
	}
	val = MAX_SCHEDULE_TIMEOUT;
	// Microseconds are rounded up so that a short wait does not become 0 jiffies, which would mean
	// no waiting. With HZ at 250, 1 s and 1500 us give 250 + 1 = 251. Seconds at or above the
	// limit keep MAX_SCHEDULE_TIMEOUT, which avoids overflow in the product.
	if ((tv.tv_sec || tv.tv_usec) && tv.tv_sec < TIMEOUT_MAX_SECONDS)
		val = tv.tv_sec * HZ + DIV_ROUND_UP((unsigned long)tv.tv_usec, USEC_PER_SEC / HZ);
	WRITE_ONCE(*timeo_p, val);
	return 0;
}

// Writes the time-out in the layout the caller expects and returns that layout's size. optval must
// have room for the largest of the three; sk_getsockopt passes its union.
int sock_get_timeout(long timeo, void *optval, bool old_timeval)
{
	struct __kernel_sock_timeval tv;

	// The reverse of the rule in sock_set_timeout: no limit is reported as zero time.
	if (timeo == MAX_SCHEDULE_TIMEOUT) {
		tv.tv_sec = 0;
		tv.tv_usec = 0;
	} else {
		tv.tv_sec = timeo / HZ;
		// The remainder is scaled back to microseconds: 251 jiffies at HZ 250 give 1 s and 4000
		// us. A value read back can thus be larger than the one set, because of the earlier
		// rounding.
		tv.tv_usec = ((timeo % HZ) * USEC_PER_SEC) / HZ;
	}

	if (old_timeval && in_compat_syscall() && !COMPAT_USE_64BIT_TIME) {
		struct old_timeval32 tv32 = {(s32)tv.tv_sec, (s32)tv.tv_usec};
		*(struct old_timeval32 *)optval = tv32;
		return sizeof(tv32);
	}
	if (old_timeval) {
		struct __kernel_old_timeval old_tv;

		old_tv.tv_sec = tv.tv_sec;
		old_tv.tv_usec = tv.tv_usec;
		*(struct __kernel_old_timeval *)optval = old_tv;
		return sizeof(old_tv);
	}
	*(struct __kernel_sock_timeval *)optval = tv;
	return sizeof(tv);
}

/* ---- receive time stamps ---- */

static void sock_disable_timestamp(struct sock *sk, unsigned long flags)
{
	// System-wide stamping is given up only when the last of the SK_FLAGS_TIMESTAMP bits goes.
	// Testing that one of the flags was set first keeps calls to net_disable_timestamp paired with
	// those in sock_enable_timestamp.
	if (sk->sk_flags & flags) {
		sk->sk_flags &= ~flags;
		if (sock_needs_netstamp(sk) && !(sk->sk_flags & SK_FLAGS_TIMESTAMP))
			net_disable_timestamp();
	}
}

void sock_enable_timestamp(struct sock *sk, enum sock_flags flag)
{
	if (!sock_flag(sk, flag)) {
		// The flags must be saved before the new one is set; afterwards the test below could no
		// longer tell whether this is the first user.
		unsigned long previous_flags = sk->sk_flags;

		sock_set_flag(sk, flag);
		/* The first of the two switches makes the socket a user of
		 * system-wide receive stamping; local sockets need none. */
		if (sock_needs_netstamp(sk) && !(previous_flags & SK_FLAGS_TIMESTAMP))
			net_enable_timestamp();
	}
}

// The caller holds the socket lock. SOCK_RCVTSTAMP says that stamps are wanted, SOCK_RCVTSTAMPNS
// selects nanoseconds and SOCK_TSTAMP_NEW selects the 64-bit layout, so a later call replaces the
// form chosen by an earlier one.
void __sock_set_timestamps(struct sock *sk, bool val, bool new_flag, bool ns)
{
	if (val) {
		sock_valbool_flag(sk, SOCK_TSTAMP_NEW, new_flag);
		sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, ns);
		sock_set_flag(sk, SOCK_RCVTSTAMP);
		sock_enable_timestamp(sk, SOCK_TIMESTAMP);
	} else {
		// SOCK_TIMESTAMP is left as it is, so the socket keeps its share in system-wide stamping;
		// only delivery to the reader stops.
		sock_reset_flag(sk, SOCK_RCVTSTAMP);
		sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
	}
}

void sock_enable_timestamps(struct sock *sk)
{
	lock_sock(sk);
	__sock_set_timestamps(sk, true, false, true);
	release_sock(sk);
}

// Maps the four option names onto the two independent choices, layout and resolution. Another
// option name changes nothing.
void sock_set_timestamp(struct sock *sk, int optname, bool valbool)
{
	switch (optname) {
	case SO_TIMESTAMP_OLD:
		__sock_set_timestamps(sk, valbool, false, false);
		break;
	case SO_TIMESTAMPNS_OLD:
		__sock_set_timestamps(sk, valbool, false, true);
		break;
	case SO_TIMESTAMP_NEW:
		__sock_set_timestamps(sk, valbool, true, false);
		break;
	case SO_TIMESTAMPNS_NEW:
		__sock_set_timestamps(sk, valbool, true, true);
		break;
	}
}

// Accepts a clock index only if it is among the virtual clocks of the device the socket is bound
// to, so SO_BINDTODEVICE or SO_BINDTOIFINDEX has to come first.
static int sock_timestamping_bind_phc(struct sock *sk, int phc_index)
{
	struct net *net = sock_net(sk);
	struct net_device *dev = nullptr;
	bool match = false;
	int *vclock_index;
	int i, num;

	if (sk->sk_bound_dev_if)
		dev = dev_get_by_index(net, sk->sk_bound_dev_if);

	if (!dev) {
		pr_err("sock: %s: sock not bind to device\n", __func__);
		return -EOPNOTSUPP;
	}

	num = ethtool_get_phc_vclocks(dev, &vclock_index);
	// dev_get_by_index took a reference, and the list of clocks is a separate array, so the device
	// can be let go before the search.
	dev_put(dev);

	for (i = 0; i < num; i++) {
		if (*(vclock_index + i) == phc_index) {
			match = true;
			break;
		}
	}
	// The array is treated as allocated only when at least one clock was returned; with none, the
	// pointer is not touched.
	if (num > 0)
		kfree(vclock_index);
	if (!match)
		return -EINVAL;

	WRITE_ONCE(sk->sk_bind_phc, phc_index);
	return 0;
}

// Validates the flag combination, prepares the key counter and the clock, and stores the flags
// last. The caller holds the socket lock.
int sock_set_timestamping(struct sock *sk, int optname, struct so_timestamping timestamping)
{
	int val = timestamping.flags;
	int ret;

	if (val & ~SOF_TIMESTAMPING_MASK)
		return -EINVAL;
	// The TCP variant only modifies how OPT_ID counts, so it is refused without OPT_ID itself.
	if (val & SOF_TIMESTAMPING_OPT_ID_TCP && !(val & SOF_TIMESTAMPING_OPT_ID))
		return -EINVAL;

	// The counter is started only when OPT_ID goes from off to on. Setting the options again with
	// OPT_ID still on leaves the numbering running.
	if (val & SOF_TIMESTAMPING_OPT_ID && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID)) {
		if (sk_is_tcp(sk)) {
			// A closed or listening TCP socket has no byte stream from which a starting key could
			// be taken.
			if ((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN)))
				return -EINVAL;
			atomic_set(&sk->sk_tskey,
				   (int)tcp_tskey_start(sk, val & SOF_TIMESTAMPING_OPT_ID_TCP));
		} else {
			atomic_set(&sk->sk_tskey, 0);
		}
	}

	// Statistics are accepted only when the packet data itself is not returned with the stamp.
	if (val & SOF_TIMESTAMPING_OPT_STATS && !(val & SOF_TIMESTAMPING_OPT_TSONLY))
		return -EINVAL;

	if (val & SOF_TIMESTAMPING_BIND_PHC) {
		ret = sock_timestamping_bind_phc(sk, timestamping.bind_phc);
		if (ret)
			return ret;
	}

	WRITE_ONCE(sk->sk_tsflags, (u32)val);
	// Both option names share one set of flags; this bit remembers which layout the last call
	// asked for.
	sock_valbool_flag(sk, SOCK_TSTAMP_NEW, optname == SO_TIMESTAMPING_NEW);

	if (val & SOF_TIMESTAMPING_RX_SOFTWARE)
		sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
	else
		sock_disable_timestamp(sk, (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE));
	return 0;
}

// Returns the stamp of the last received packet, as microseconds or nanoseconds and in a 32-bit or
// 64-bit layout.
int sock_gettstamp(struct socket *sock, void __user *userstamp, bool timeval, bool time32)
{
	struct sock *sk = sock->sk;
	struct timespec64 ts;

	// The first request also switches stamping on, so packets received later carry a stamp even if
	// this call finds none.
	sock_enable_timestamp(sk, SOCK_TIMESTAMP);
	ts = ktime_to_timespec64(sock_read_timestamp(sk));
	// Seconds of -1 mark that there is no stamp to report. Seconds of 0 instead mean a packet
	// arrived without one, so the current time is stored and returned, and a repeated call gives
	// the same answer.
	if (ts.tv_sec == -1)
		return -ENOENT;
	if (ts.tv_sec == 0) {
		ktime_t kt = ktime_get_real();

		sock_write_timestamp(sk, kt);
		ts = ktime_to_timespec64(kt);
	}

	// The microseconds travel in the tv_nsec field: 1500000 ns becomes 1500.
	if (timeval)
		ts.tv_nsec /= 1000;

	if (time32)
		return put_old_timespec32(&ts, userstamp);
	return put_timespec64(&ts, (struct __kernel_timespec __user *)userstamp);
}

/* ---- memory reservation ---- */

static void sock_release_reserved_memory(struct sock *sk, int bytes)
{
	/* Round down: only whole pages were reserved. */
	bytes = round_down(bytes, PAGE_SIZE);

	// With 4096-byte pages and 8192 bytes reserved, lowering the reservation to 5000 gives 3192
	// here, which rounds to 0 and frees nothing. Lowering it to 4096 frees one page.
	WARN_ON(bytes > (int)sk->sk_reserved_mem);
	WRITE_ONCE(sk->sk_reserved_mem, sk->sk_reserved_mem - bytes);
	sk_mem_reclaim(sk);
}

// Reserves memory for the socket in whole pages and charges them to its memory group. The caller
// holds the socket lock and passes the growth, not the new total. On failure the reservation is as
// it was.
static int sock_reserve_memory(struct sock *sk, int bytes)
{
	long allocated;
	bool charged;
	int pages;

	// Without a memory group to charge, or accounting in the protocol, a reservation would have
	// nothing to count against.
	if (!mem_cgroup_sockets_enabled() || !sk->sk_memcg || !sk_has_account(sk))
		return -EOPNOTSUPP;
	if (!bytes)
		return 0;

	pages = sk_mem_pages(bytes);

	/* The group is charged first; a protocol already over its soft limit
	 * then refuses the pages again. */
	charged = mem_cgroup_charge_skmem(sk->sk_memcg, pages, GFP_KERNEL | __GFP_RETRY_MAYFAIL);
	if (!charged)
		return -ENOMEM;

	// The pages are added before the limit is tested, so concurrent reservations see each other's.
	// When the limit is passed, both charges are undone in reverse order.
	sk_memory_allocated_add(sk, pages);
	allocated = sk_memory_allocated(sk);
	if (allocated > sk_prot_mem_limits(sk, 1)) {
		sk_memory_allocated_sub(sk, pages);
		mem_cgroup_uncharge_skmem(sk->sk_memcg, pages);
		return -ENOMEM;
	}
	// The pages become available to the socket at once, and sk_reserved_mem grows by the same
	// whole-page amount. SO_RESERVE_MEM can therefore read back more than was asked for.
	sk_forward_alloc_add(sk, pages << PAGE_SHIFT);
	WRITE_ONCE(sk->sk_reserved_mem, sk->sk_reserved_mem + (pages << PAGE_SHIFT));
	return 0;
}

/* ---- device-memory fragments handed to user space ---- */

#define MAX_DONTNEED_TOKENS 128
// Bounds the work of one call. Each index tried counts, including those that match no fragment,
// since token_count comes from user space.
#define MAX_DONTNEED_FRAGS 1024
#define NETMEM_BATCH 16

// Gives back device-memory fragments that user space has finished reading. Each token names a run
// of indices in sk_user_frags: a start of 100 with a count of 3 returns 100, 101 and 102. The
// result is the number of fragments actually given back, which may be less than asked for.
int sock_devmem_dontneed(struct sock *sk, sockptr_t optval, unsigned int optlen)
{
	unsigned int num_tokens, i, j, k, netmem_num = 0;
	struct dmabuf_token *tokens;
	int ret = 0, num_frags = 0;
	netmem_ref netmems[NETMEM_BATCH];

	if (!sk_is_tcp(sk))
		return -EBADF;

	// The length must be a whole number of tokens and within the token limit, which also bounds
	// the allocation below.
	if (optlen % sizeof(*tokens) || optlen > sizeof(*tokens) * MAX_DONTNEED_TOKENS)
		return -EINVAL;

	num_tokens = optlen / sizeof(*tokens);
	tokens = (struct dmabuf_token *)kvmalloc_array(num_tokens, sizeof(*tokens), GFP_KERNEL);
	if (!tokens)
		return -ENOMEM;

	if (copy_from_sockptr(tokens, optval, optlen)) {
		kvfree(tokens);
		return -EFAULT;
	}

	xa_lock_bh(&sk->sk_user_frags);
	for (i = 0; i < num_tokens; i++) {
		for (j = 0; j < tokens[i].token_count; j++) {
			// The 1025th index ends the call without an error. What was collected so far is still
			// released, and the caller learns from the returned count that some are left.
			if (++num_frags > MAX_DONTNEED_FRAGS)
				goto frag_limit_reached;

			// Erasing under the lock makes this call the sole holder of the entry, so a repeated
			// index finds nothing and no reference is dropped twice.
			netmem_ref netmem = (netmem_ref)(unsigned long)__xa_erase(&sk->sk_user_frags,
										   tokens[i].token_start + j);

			if (!netmem || WARN_ON_ONCE(!netmem_is_net_iov(netmem)))
				continue;

			netmems[netmem_num++] = netmem;
			if (netmem_num == NETMEM_BATCH) {
				// The references are dropped outside the lock, sixteen at a time, which keeps the
				// locked stretches short and the array on the stack small. Erased entries can no
				// longer be found by others meanwhile.
				xa_unlock_bh(&sk->sk_user_frags);
				for (k = 0; k < netmem_num; k++)
					WARN_ON_ONCE(!napi_pp_put_page(netmems[k]));
				netmem_num = 0;
				xa_lock_bh(&sk->sk_user_frags);
			}
			ret++;
		}
	}

frag_limit_reached:
	xa_unlock_bh(&sk->sk_user_frags);
	// Releases the last, partly filled batch, both at the normal end and after the limit was hit.
	for (k = 0; k < netmem_num; k++)
		WARN_ON_ONCE(!napi_pp_put_page(netmems[k]));

	kvfree(tokens);
	return ret;
}

/* ---- setting ---- */

/* The options that need not hold the owner lock: single fields, atomic
 * bits of the socket, or family operations that lock for themselves. */
static int sk_setsockopt_unlocked(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen, int val,
				  bool *handled)
{
	struct socket *sock = sk->sk_socket;
	bool valbool = val != 0;

	*handled = true;
	switch (optname) {
	case SO_PRIORITY:
		// Priorities 0 to 6 are open to everyone; 7, or a negative value, needs one of the two
		// capabilities in the socket's network namespace.
		if ((val >= 0 && val <= 6) || sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) ||
		    sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
			sock_set_priority(sk, val);
			return 0;
		}
		return -EPERM;
	case SO_PASSCRED:
		assign_bit(SOCK_PASSCRED, &sock->flags, valbool);
		return 0;
	case SO_PASSSEC:
		assign_bit(SOCK_PASSSEC, &sock->flags, valbool);
		return 0;
	case SO_PASSPIDFD:
		assign_bit(SOCK_PASSPIDFD, &sock->flags, valbool);
		return 0;
	// These four can be read but not set, which is answered here before the lock is taken.
	case SO_TYPE:
	case SO_PROTOCOL:
	case SO_DOMAIN:
	case SO_ERROR:
		return -ENOPROTOOPT;
	case SO_BUSY_POLL:
		if (val < 0)
			return -EINVAL;
		WRITE_ONCE(sk->sk_ll_usec, val);
		return 0;
	case SO_PREFER_BUSY_POLL:
		if (valbool && !sockopt_capable(CAP_NET_ADMIN))
			return -EPERM;
		WRITE_ONCE(sk->sk_prefer_busy_poll, valbool);
		return 0;
	case SO_BUSY_POLL_BUDGET:
		// Lowering the budget is free, raising it needs the capability. The privilege test
		// precedes the range test, so an unprivileged caller asking for 70000 sees -EPERM rather
		// than -EINVAL.
		if (val > (int)READ_ONCE(sk->sk_busy_poll_budget) && !sockopt_capable(CAP_NET_ADMIN))
			return -EPERM;
		if (val < 0 || val > U16_MAX)
			return -EINVAL;
		WRITE_ONCE(sk->sk_busy_poll_budget, val);
		return 0;
	case SO_MAX_PACING_RATE: {
		// An int of all ones means unlimited and is widened to an unsigned long of all ones. Other
		// values are taken as unsigned, so rates above INT_MAX work in the short form too.
		unsigned long ulval = ((unsigned int)val == ~0U) ? ~0UL : (unsigned int)val;
		unsigned long pacing_rate;

		// Where long is wider than int, a caller that passes enough bytes has the full value read
		// again. A shorter one keeps the widened int.
		if (sizeof(ulval) != sizeof(val) && optlen >= sizeof(ulval) &&
		    copy_from_sockptr(&ulval, optval, sizeof(ulval)))
			return -EFAULT;
		// Only the step from NONE to NEEDED is made; a socket that already has another pacing
		// status keeps it.
		if (ulval != ~0UL)
			cmpxchg(&sk->sk_pacing_status, (u32)SK_PACING_NONE, (u32)SK_PACING_NEEDED);
		WRITE_ONCE(sk->sk_max_pacing_rate, ulval);
		pacing_rate = READ_ONCE(sk->sk_pacing_rate);
		// The current rate is lowered to the new cap at once. Raising the cap leaves the current
		// rate alone.
		if (ulval < pacing_rate)
			WRITE_ONCE(sk->sk_pacing_rate, ulval);
		return 0;
	}
	case SO_TXREHASH:
		if (val < -1 || val > 1)
			return -EINVAL;
		// -1 asks for the namespace default. The field holds a u8, so -1 is compared as 255 and
		// the setting is stored in its place.
		if ((u8)val == (u8)-1)
			val = READ_ONCE(sock_net(sk)->core.sysctl_txrehash);
		WRITE_ONCE(sk->sk_txrehash, (u8)val);
		return 0;
	case SO_PEEK_OFF: {
		int (*set_peek_off)(struct sock *sk, int val);

		set_peek_off = READ_ONCE(sock->ops)->set_peek_off;
		if (set_peek_off)
			return set_peek_off(sk, val);
		return -EOPNOTSUPP;
	}
	case SO_DEVMEM_DONTNEED:
		return sock_devmem_dontneed(sk, optval, optlen);
	}
	*handled = false;
	return 0;
}

// Every option but SO_BINDTODEVICE must supply at least an int, even those that then read a larger
// structure or ignore the value. Cases in the locked switch report through ret and break instead
// of returning, because the lock is released at the end.
int sk_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	struct so_timestamping timestamping;
	struct socket *sock = sk->sk_socket;
	struct sock_txtime sk_txtime;
	int val;
	int valbool;
	struct linger ling;
	int ret = 0;
	bool handled;

	(void)level;
	/* The device name is not an int: it is read apart. */
	if (optname == SO_BINDTODEVICE)
		return sock_setbindtodevice(sk, optval, optlen);

	if (optlen < sizeof(int))
		return -EINVAL;
	if (copy_from_sockptr(&val, optval, sizeof(val)))
		return -EFAULT;

	valbool = val ? 1 : 0;

	// handled tells a finished option from one not known there; a return of 0 alone could mean
	// either.
	ret = sk_setsockopt_unlocked(sk, optname, optval, optlen, val, &handled);
	if (handled)
		return ret;

	sockopt_lock_sock(sk);

	switch (optname) {
	case SO_DEBUG:
		if (val && !sockopt_capable(CAP_NET_ADMIN))
			ret = -EACCES;
		else
			sock_valbool_flag(sk, SOCK_DBG, valbool);
		break;
	case SO_REUSEADDR:
		sk->sk_reuse = valbool ? 1 : 0;
		break;
	case SO_REUSEPORT:
		// Only internet sockets may turn port sharing on; turning it off is accepted for any
		// family.
		if (valbool && !sk_is_inet(sk))
			ret = -EOPNOTSUPP;
		else
			sk->sk_reuseport = valbool;
		break;
	case SO_DONTROUTE:
		sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
		// The cached route was chosen under the old setting, so it has to be looked up again.
		sk_dst_reset(sk);
		break;
	case SO_BROADCAST:
		sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
		break;
	case SO_SNDBUF:
		/* Limited by the administrator's maximum, then doubled. */
		val = min_t(u32, val, READ_ONCE(sysctl_wmem_max));
	set_sndbuf:
		__sock_set_sndbuf(sk, val);
		break;
	case SO_SNDBUFFORCE:
		if (!sockopt_capable(CAP_NET_ADMIN)) {
			ret = -EPERM;
			break;
		}
		/* A negative value would wrap into a huge one when doubled. */
		if (val < 0)
			val = 0;
		goto set_sndbuf;
	case SO_RCVBUF:
		// The comparison is unsigned, so -1 counts as 4294967295 and ends up at the
		// administrator's maximum.
		__sock_set_rcvbuf(sk, min_t(u32, val, READ_ONCE(sysctl_rmem_max)));
		break;
	case SO_RCVBUFFORCE:
		if (!sockopt_capable(CAP_NET_ADMIN)) {
			ret = -EPERM;
			break;
		}
		// The forced form skips the maximum. A negative value becomes 0 and is then raised to
		// SOCK_MIN_RCVBUF.
		__sock_set_rcvbuf(sk, max(val, 0));
		break;
	case SO_KEEPALIVE:
		if (sk->sk_prot->keepalive)
			sk->sk_prot->keepalive(sk, valbool);
		sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
		break;
	case SO_OOBINLINE:
		sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
		break;
	case SO_NO_CHECK:
		sk->sk_no_check_tx = valbool;
		break;
	case SO_LINGER:
		if (optlen < sizeof(ling)) {
			ret = -EINVAL;
			break;
		}
		if (copy_from_sockptr(&ling, optval, sizeof(ling))) {
			ret = -EFAULT;
			break;
		}
		if (!ling.l_onoff) {
			sock_reset_flag(sk, SOCK_LINGER);
		} else {
			// The conversion to unsigned long makes a negative l_linger huge, so it falls under
			// the cap instead of giving a negative time.
			unsigned long t_sec = ling.l_linger;

			if (t_sec >= MAX_SCHEDULE_TIMEOUT / HZ)
				WRITE_ONCE(sk->sk_lingertime, MAX_SCHEDULE_TIMEOUT);
			else
				WRITE_ONCE(sk->sk_lingertime, t_sec * HZ);
			sock_set_flag(sk, SOCK_LINGER);
		}
		break;
	// Accepted for old programs without any effect; reading it gives 0.
	case SO_BSDCOMPAT:
		break;
	case SO_TIMESTAMP_OLD:
	case SO_TIMESTAMP_NEW:
	case SO_TIMESTAMPNS_OLD:
	case SO_TIMESTAMPNS_NEW:
		sock_set_timestamp(sk, optname, valbool);
		break;
	case SO_TIMESTAMPING_NEW:
	case SO_TIMESTAMPING_OLD:
		// Exactly the structure's size selects the full form with a clock index. Any other length
		// is taken as plain flags in an int, with the remaining fields zeroed.
		if (optlen == sizeof(timestamping)) {
			if (copy_from_sockptr(&timestamping, optval, sizeof(timestamping))) {
				ret = -EFAULT;
				break;
			}
		} else {
			memset(&timestamping, 0, sizeof(timestamping));
			timestamping.flags = val;
		}
		ret = sock_set_timestamping(sk, optname, timestamping);
		break;
	case SO_RCVLOWAT: {
		int (*set_rcvlowat)(struct sock *sk, int val) = nullptr;

		// A negative mark becomes the largest possible one, and in the generic branch below 0
		// becomes 1, since a reader has to wait for at least one byte.
		if (val < 0)
			val = INT_MAX;
		if (sock)
			set_rcvlowat = READ_ONCE(sock->ops)->set_rcvlowat;
		if (set_rcvlowat)
			ret = set_rcvlowat(sk, val);
		else
			WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);
		break;
	}
	case SO_RCVTIMEO_OLD:
	case SO_RCVTIMEO_NEW:
		ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen, optname == SO_RCVTIMEO_OLD);
		break;
	case SO_SNDTIMEO_OLD:
	case SO_SNDTIMEO_NEW:
		ret = sock_set_timeout(&sk->sk_sndtimeo, optval, optlen, optname == SO_SNDTIMEO_OLD);
		break;
	case SO_ATTACH_FILTER: {
		struct sock_fprog fprog;

		// On TCP sockets a classic filter needs the capability; other sockets may attach one
		// without it.
		if (sk_is_tcp(sk) && !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
			ret = -EPERM;
			break;
		}
		ret = copy_bpf_fprog_from_user(&fprog, optval.user, optlen);
		if (!ret)
			ret = sk_attach_filter(&fprog, sk);
		break;
	}
	case SO_ATTACH_BPF:
		// ret is set to the error of the next step that can fail, so each early break leaves with
		// the right code and the attach call overwrites it.
		ret = -EINVAL;
		if (optlen == sizeof(u32)) {
			u32 ufd;

			ret = -EFAULT;
			if (copy_from_sockptr(&ufd, optval, sizeof(ufd)))
				break;
			ret = sk_attach_bpf(ufd, sk);
		}
		break;
	case SO_ATTACH_REUSEPORT_CBPF: {
		struct sock_fprog fprog;

		ret = copy_bpf_fprog_from_user(&fprog, optval.user, optlen);
		if (!ret)
			ret = sk_reuseport_attach_filter(&fprog, sk);
		break;
	}
	case SO_ATTACH_REUSEPORT_EBPF:
		ret = -EINVAL;
		if (optlen == sizeof(u32)) {
			u32 ufd;

			ret = -EFAULT;
			if (copy_from_sockptr(&ufd, optval, sizeof(ufd)))
				break;
			ret = sk_reuseport_attach_bpf(ufd, sk);
		}
		break;
	case SO_DETACH_REUSEPORT_BPF:
		ret = reuseport_detach_prog(sk);
		break;
	case SO_DETACH_FILTER:
		ret = sk_detach_filter(sk);
		break;
	case SO_LOCK_FILTER:
		// The lock works one way: once set it cannot be cleared, so a program that hands the
		// socket on can rely on its filter staying in place.
		if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
			ret = -EPERM;
		else
			sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
		break;
	case SO_MARK:
		if (!sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) &&
		    !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
			ret = -EPERM;
			break;
		}
		__sock_set_mark(sk, val);
		break;
	case SO_RCVMARK:
		sock_valbool_flag(sk, SOCK_RCVMARK, valbool);
		break;
	case SO_RXQ_OVFL:
		sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool);
		break;
	case SO_WIFI_STATUS:
		sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool);
		break;
	case SO_NOFCS:
		sock_valbool_flag(sk, SOCK_NOFCS, valbool);
		break;
	case SO_SELECT_ERR_QUEUE:
		sock_valbool_flag(sk, SOCK_SELECT_ERR_QUEUE, valbool);
		break;
	case SO_INCOMING_CPU:
		reuseport_update_incoming_cpu(sk, val);
		break;
	case SO_CNX_ADVICE:
		// Only the value 1 has a meaning; others are accepted and do nothing.
		if (val == 1) {
			struct dst_entry *dst;

			/* A fresh hash moves the flow to another path. */
			sk_txhash_repath(sk);
			// The plain dereference is enough because the owner lock is held here.
			dst = rcu_dereference_raw(sk->sk_dst_cache);
			if (dst && dst->ops->negative_advice)
				dst->ops->negative_advice(sk, dst);
		}
		break;
	case SO_ZEROCOPY:
		// For the two internet families, TCP and one datagram protocol qualify; beyond them only
		// AF_RDS does. The value is checked after the family, so an unsupported socket gets
		// -EOPNOTSUPP even for a bad value.
		if (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) {
			if (!(sk_is_tcp(sk) || (sk->sk_type == SOCK_DGRAM && sk->sk_protocol == 17)))
				ret = -EOPNOTSUPP;
		} else if (sk->sk_family != AF_RDS) {
			ret = -EOPNOTSUPP;
		}
		if (!ret) {
			if (val < 0 || val > 1)
				ret = -EINVAL;
			else
				sock_valbool_flag(sk, SOCK_ZEROCOPY, valbool);
		}
		break;
	case SO_TXTIME:
		if (optlen != sizeof(struct sock_txtime)) {
			ret = -EINVAL;
			break;
		} else if (copy_from_sockptr(&sk_txtime, optval, sizeof(struct sock_txtime))) {
			ret = -EFAULT;
			break;
		} else if (sk_txtime.flags & ~SOF_TXTIME_FLAGS_MASK) {
			ret = -EINVAL;
			break;
		}
		/* A clock other than the monotonic one could be used to
		 * delay others' traffic. */
		if (sk_txtime.clockid != CLOCK_MONOTONIC &&
		    !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
			ret = -EPERM;
			break;
		}
		switch (sk_txtime.clockid) {
		case CLOCK_REALTIME:
		case CLOCK_MONOTONIC:
		case CLOCK_TAI:
			break;
		default:
			ret = -EINVAL;
			break;
		}
		// The inner break left only the inner switch, so a rejected clock has to be caught again
		// before anything is stored.
		if (ret)
			break;
		sock_valbool_flag(sk, SOCK_TXTIME, true);
		sk->sk_clockid = sk_txtime.clockid;
		sk->sk_txtime_deadline_mode = !!(sk_txtime.flags & SOF_TXTIME_DEADLINE_MODE);
		sk->sk_txtime_report_errors = !!(sk_txtime.flags & SOF_TXTIME_REPORT_ERRORS);
		break;
	case SO_BINDTOIFINDEX:
		ret = sock_bindtoindex_locked(sk, val);
		break;
	case SO_BUF_LOCK:
		if ((unsigned int)val & ~SOCK_BUF_LOCK_MASK) {
			ret = -EINVAL;
			break;
		}
		// Replaces both lock bits at once, so a caller can also clear a lock left by setting a
		// buffer size. Other bits in sk_userlocks are kept.
		sk->sk_userlocks = (sk->sk_userlocks & ~SOCK_BUF_LOCK_MASK) | (val & SOCK_BUF_LOCK_MASK);
		break;
	case SO_RESERVE_MEM: {
		int delta;

		if (val < 0) {
			ret = -EINVAL;
			break;
		}
		// The value is the wanted total, so only the difference is reserved or released. With 8192
		// reserved, asking for 16384 adds 8192.
		delta = val - sk->sk_reserved_mem;
		if (delta < 0)
			sock_release_reserved_memory(sk, -delta);
		else
			ret = sock_reserve_memory(sk, delta);
		break;
	}
	default:
		ret = -ENOPROTOOPT;
		break;
	}
	sockopt_release_sock(sk);
	return ret;
}

int sock_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	return sk_setsockopt(sock->sk, level, optname, optval, optlen);
}

/* ---- reading ---- */

static const struct cred *sk_get_peer_cred(struct sock *sk)
{
	const struct cred *cred;

	// The spinlock keeps the credentials from being replaced between reading the pointer and
	// taking the reference. The caller owns that reference and must drop it with put_cred.
	spin_lock(&sk->sk_peer_lock);
	cred = get_cred(sk->sk_peer_cred);
	spin_unlock(&sk->sk_peer_lock);
	return cred;
}

static void cred_to_ucred(struct pid *pid, const struct cred *cred, struct ucred *ucred)
{
	ucred->pid = pid_vnr(pid);
	// Without peer credentials, both ids are reported as -1.
	ucred->uid = ucred->gid = -1;
	if (cred) {
		struct user_namespace *current_ns = current_user_ns();

		// Ids are translated into the reader's user namespace; one without a mapping there shows
		// up as the overflow id.
		ucred->uid = from_kuid_munged(current_ns, cred->euid);
		ucred->gid = from_kgid_munged(current_ns, cred->egid);
	}
}

static int groups_to_user(sockptr_t dst, const struct group_info *src)
{
	struct user_namespace *user_ns = current_user_ns();
	int i;

	// Copies one id at a time because each must be translated first. A fault midway leaves the
	// earlier ids written.
	for (i = 0; i < src->ngroups; i++) {
		gid_t gid = from_kgid_munged(user_ns, src->gid[i]);

		if (copy_to_sockptr_offset(dst, i * sizeof(gid), &gid, sizeof(gid)))
			return -EFAULT;
	}
	return 0;
}

// Most cases fill the union and set lv to the size of the answer, then share the copy at the end.
// Cases with an answer of their own copy it themselves and jump to lenout, or return after
// handling the length too.
int sk_getsockopt(struct sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
	struct socket *sock = sk->sk_socket;

	union {
		int val;
		u64 val64;
		unsigned long ulval;
		struct linger ling;
		struct old_timeval32 tm32;
		struct __kernel_old_timeval tm;
		struct __kernel_sock_timeval stm;
		struct sock_txtime txtime;
		struct so_timestamping timestamping;
	} v;

	int lv = sizeof(int);
	int len;

	(void)level;
	if (copy_from_sockptr(&len, optlen, sizeof(int)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	// Clearing the whole union keeps stale stack bytes out of padding and unset fields, and lets
	// the SO_TXTIME case build its flags with |=.
	memset(&v, 0, sizeof(v));

	switch (optname) {
	case SO_DEBUG:
		v.val = sock_flag(sk, SOCK_DBG);
		break;
	case SO_DONTROUTE:
		v.val = sock_flag(sk, SOCK_LOCALROUTE);
		break;
	case SO_BROADCAST:
		v.val = sock_flag(sk, SOCK_BROADCAST);
		break;
	case SO_SNDBUF:
		v.val = READ_ONCE(sk->sk_sndbuf);
		break;
	case SO_RCVBUF:
		v.val = READ_ONCE(sk->sk_rcvbuf);
		break;
	case SO_REUSEADDR:
		v.val = sk->sk_reuse;
		break;
	case SO_REUSEPORT:
		v.val = sk->sk_reuseport;
		break;
	case SO_KEEPALIVE:
		v.val = sock_flag(sk, SOCK_KEEPOPEN);
		break;
	case SO_TYPE:
		v.val = sk->sk_type;
		break;
	case SO_PROTOCOL:
		v.val = sk->sk_protocol;
		break;
	case SO_DOMAIN:
		v.val = sk->sk_family;
		break;
	case SO_ERROR:
		// Reading takes the pending error away. The soft error is fetched and cleared only when
		// there was no hard one.
		v.val = -sock_error(sk);
		if (v.val == 0)
			v.val = xchg(&sk->sk_err_soft, 0);
		break;
	case SO_OOBINLINE:
		v.val = sock_flag(sk, SOCK_URGINLINE);
		break;
	case SO_NO_CHECK:
		v.val = sk->sk_no_check_tx;
		break;
	case SO_PRIORITY:
		v.val = READ_ONCE(sk->sk_priority);
		break;
	case SO_LINGER:
		lv = sizeof(v.ling);
		v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
		v.ling.l_linger = READ_ONCE(sk->sk_lingertime) / HZ;
		break;
	case SO_BSDCOMPAT:
		break;
	case SO_TIMESTAMP_OLD:
		v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_TSTAMP_NEW) &&
			!sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPNS_OLD:
		v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && !sock_flag(sk, SOCK_TSTAMP_NEW);
		break;
	case SO_TIMESTAMP_NEW:
		v.val = sock_flag(sk, SOCK_RCVTSTAMP) && sock_flag(sk, SOCK_TSTAMP_NEW);
		break;
	case SO_TIMESTAMPNS_NEW:
		v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && sock_flag(sk, SOCK_TSTAMP_NEW);
		break;
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW:
		lv = sizeof(v.timestamping);
		/* Each form reports only what was set through it. */
		if (optname == SO_TIMESTAMPING_OLD || sock_flag(sk, SOCK_TSTAMP_NEW)) {
			v.timestamping.flags = READ_ONCE(sk->sk_tsflags);
			v.timestamping.bind_phc = READ_ONCE(sk->sk_bind_phc);
		}
		break;
	case SO_RCVTIMEO_OLD:
	case SO_RCVTIMEO_NEW:
		lv = sock_get_timeout(READ_ONCE(sk->sk_rcvtimeo), &v, optname == SO_RCVTIMEO_OLD);
		break;
	case SO_SNDTIMEO_OLD:
	case SO_SNDTIMEO_NEW:
		lv = sock_get_timeout(READ_ONCE(sk->sk_sndtimeo), &v, optname == SO_SNDTIMEO_OLD);
		break;
	case SO_RCVLOWAT:
		v.val = READ_ONCE(sk->sk_rcvlowat);
		break;
	case SO_SNDLOWAT:
		// A fixed answer; a request to set this option ends in -ENOPROTOOPT.
		v.val = 1;
		break;
	case SO_PASSCRED:
		v.val = !!test_bit(SOCK_PASSCRED, &sock->flags);
		break;
	case SO_PASSPIDFD:
		v.val = !!test_bit(SOCK_PASSPIDFD, &sock->flags);
		break;
	case SO_PEERCRED: {
		struct ucred peercred;

		if (len > (int)sizeof(peercred))
			len = sizeof(peercred);

		// The process id and credentials are converted under the lock so that both describe the
		// same peer. The copy to user space may sleep and therefore waits until the lock is
		// released.
		spin_lock(&sk->sk_peer_lock);
		cred_to_ucred(sk->sk_peer_pid, sk->sk_peer_cred, &peercred);
		spin_unlock(&sk->sk_peer_lock);

		if (copy_to_sockptr(optval, &peercred, len))
			return -EFAULT;
		goto lenout;
	}
	case SO_PEERPIDFD: {
		struct pid *peer_pid;
		struct file *pidfd_file = nullptr;
		int pidfd;

		if (len > (int)sizeof(pidfd))
			len = sizeof(pidfd);

		spin_lock(&sk->sk_peer_lock);
		peer_pid = get_pid(sk->sk_peer_pid);
		spin_unlock(&sk->sk_peer_lock);

		if (!peer_pid)
			return -ENODATA;

		pidfd = pidfd_prepare(peer_pid, 0, &pidfd_file);
		put_pid(peer_pid);
		if (pidfd < 0)
			return pidfd;

		// Number and length are written while the descriptor is only reserved. On a fault the
		// number and the file can still be given back; after fd_install other threads could
		// already use it.
		if (copy_to_sockptr(optval, &pidfd, len) || copy_to_sockptr(optlen, &len, sizeof(int))) {
			put_unused_fd(pidfd);
			fput(pidfd_file);
			return -EFAULT;
		}
		fd_install(pidfd, pidfd_file);
		return 0;
	}
	case SO_PEERGROUPS: {
		const struct cred *cred;
		int ret, n;

		cred = sk_get_peer_cred(sk);
		if (!cred)
			return -ENODATA;

		n = cred->group_info->ngroups;
		// Too small a buffer yields -ERANGE with the needed size in optlen, so the caller can
		// retry. Three groups need 12 bytes; a length of 8 returns 12.
		if (len < n * (int)sizeof(gid_t)) {
			len = n * sizeof(gid_t);
			put_cred(cred);
			return copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : -ERANGE;
		}
		len = n * sizeof(gid_t);

		ret = groups_to_user(optval, cred->group_info);
		put_cred(cred);
		if (ret)
			return ret;
		goto lenout;
	}
	case SO_PEERNAME: {
		struct sockaddr_storage address;

		lv = READ_ONCE(sock->ops)->getname(sock, (struct sockaddr *)&address, 2);
		if (lv < 0)
			return -ENOTCONN;
		// A buffer longer than the address is refused, while a shorter one receives the beginning
		// of it. lv is the address length returned by getname.
		if (lv < len)
			return -EINVAL;
		if (copy_to_sockptr(optval, &address, len))
			return -EFAULT;
		goto lenout;
	}
	/* Reading the state without the lock is fine: a listen racing with
	 * this read could equally have come after it. */
	case SO_ACCEPTCONN:
		v.val = sk->sk_state == TCP_LISTEN;
		break;
	case SO_PASSSEC:
		v.val = !!test_bit(SOCK_PASSSEC, &sock->flags);
		break;
	case SO_PEERSEC:
		return security_socket_getpeersec_stream(sock, optval, optlen, len);
	case SO_MARK:
		v.val = READ_ONCE(sk->sk_mark);
		break;
	case SO_RCVMARK:
		v.val = sock_flag(sk, SOCK_RCVMARK);
		break;
	case SO_RXQ_OVFL:
		v.val = sock_flag(sk, SOCK_RXQ_OVFL);
		break;
	case SO_WIFI_STATUS:
		v.val = sock_flag(sk, SOCK_WIFI_STATUS);
		break;
	case SO_PEEK_OFF:
		if (!READ_ONCE(sock->ops)->set_peek_off)
			return -EOPNOTSUPP;
		v.val = READ_ONCE(sk->sk_peek_off);
		break;
	case SO_NOFCS:
		v.val = sock_flag(sk, SOCK_NOFCS);
		break;
	case SO_BINDTODEVICE:
		return sock_getbindtodevice(sk, optval, optlen, len);
	case SO_GET_FILTER:
		// The returned value replaces the caller's len, and lenout writes it back.
		len = sk_get_filter(sk, optval.user, len);
		if (len < 0)
			return len;
		goto lenout;
	case SO_LOCK_FILTER:
		v.val = sock_flag(sk, SOCK_FILTER_LOCKED);
		break;
	case SO_BPF_EXTENSIONS:
		v.val = SKF_AD_MAX;
		break;
	case SO_SELECT_ERR_QUEUE:
		v.val = sock_flag(sk, SOCK_SELECT_ERR_QUEUE);
		break;
	case SO_BUSY_POLL:
		v.val = READ_ONCE(sk->sk_ll_usec);
		break;
	case SO_PREFER_BUSY_POLL:
		v.val = READ_ONCE(sk->sk_prefer_busy_poll);
		break;
	case SO_MAX_PACING_RATE:
		// Readers with room for an unsigned long get the full rate; others take the int form
		// below.
		if (sizeof(v.ulval) != sizeof(v.val) && len >= (int)sizeof(v.ulval)) {
			lv = sizeof(v.ulval);
			v.ulval = READ_ONCE(sk->sk_max_pacing_rate);
		} else {
			/* 32-bit readers see the rate capped. */
			v.val = (int)min_t(unsigned long, ~0U, READ_ONCE(sk->sk_max_pacing_rate));
		}
		break;
	case SO_INCOMING_CPU:
		v.val = READ_ONCE(sk->sk_incoming_cpu);
		break;
	case SO_MEMINFO: {
		u32 meminfo[SK_MEMINFO_VARS];

		sk_get_meminfo(sk, meminfo);

		len = min_t(unsigned int, len, sizeof(meminfo));
		if (copy_to_sockptr(optval, &meminfo, len))
			return -EFAULT;
		goto lenout;
	}
	case SO_INCOMING_NAPI_ID:
		v.val = READ_ONCE(sk->sk_napi_id);
		/* Sender CPUs are not NAPI contexts. */
		if (v.val < 8192)
			v.val = 0;
		break;
	case SO_COOKIE:
		lv = sizeof(u64);
		// A cookie cut short would be useless as an identifier, so this option refuses a small
		// buffer instead of truncating.
		if (len < lv)
			return -EINVAL;
		v.val64 = sock_gen_cookie(sk);
		break;
	case SO_ZEROCOPY:
		v.val = sock_flag(sk, SOCK_ZEROCOPY);
		break;
	case SO_TXTIME:
		lv = sizeof(v.txtime);
		v.txtime.clockid = sk->sk_clockid;
		v.txtime.flags |= sk->sk_txtime_deadline_mode ? SOF_TXTIME_DEADLINE_MODE : 0;
		v.txtime.flags |= sk->sk_txtime_report_errors ? SOF_TXTIME_REPORT_ERRORS : 0;
		break;
	case SO_BINDTOIFINDEX:
		v.val = READ_ONCE(sk->sk_bound_dev_if);
		break;
	case SO_NETNS_COOKIE:
		lv = sizeof(u64);
		if (len != lv)
			return -EINVAL;
		v.val64 = sock_net(sk)->net_cookie;
		break;
	case SO_BUF_LOCK:
		v.val = sk->sk_userlocks & SOCK_BUF_LOCK_MASK;
		break;
	case SO_RESERVE_MEM:
		v.val = READ_ONCE(sk->sk_reserved_mem);
		break;
	case SO_TXREHASH:
		v.val = READ_ONCE(sk->sk_txrehash);
		break;
	default:
		return -ENOPROTOOPT;
	}

	// A short buffer gets the first len bytes of the answer, a long one only lv bytes, and the
	// length written back tells how many were stored.
	if (len > lv)
		len = lv;
	if (copy_to_sockptr(optval, &v, len))
		return -EFAULT;
lenout:
	if (copy_to_sockptr(optlen, &len, sizeof(int)))
		return -EFAULT;
	return 0;
}

/* ---- control messages on send ---- */

int __sock_cmsg_send(struct sock *sk, struct cmsghdr *cmsg, struct sockcm_cookie *sockc)
{
	// Applies one control message to sockc, which holds the settings for this send; the socket's
	// own options do not change.
	u32 tsflags;

	switch (cmsg->cmsg_type) {
	case SO_MARK:
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) &&
		    !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		// The length must match exactly, which also guarantees that the four bytes read next
		// belong to the message.
		if (cmsg->cmsg_len != CMSG_LEN(sizeof(u32)))
			return -EINVAL;
		sockc->mark = *(u32 *)CMSG_DATA(cmsg);
		break;
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW:
		if (cmsg->cmsg_len != CMSG_LEN(sizeof(u32)))
			return -EINVAL;

		tsflags = *(u32 *)CMSG_DATA(cmsg);
		if (tsflags & ~SOF_TIMESTAMPING_TX_RECORD_MASK)
			return -EINVAL;

		// Only the bits that request transmit stamps are replaced. Reporting flags already in the
		// cookie stay as they were.
		sockc->tsflags &= ~SOF_TIMESTAMPING_TX_RECORD_MASK;
		sockc->tsflags |= tsflags;
		break;
	case SCM_TXTIME:
		// A transmit time is accepted only after SO_TXTIME was set on the socket, where the clock
		// was checked.
		if (!sock_flag(sk, SOCK_TXTIME))
			return -EINVAL;
		if (cmsg->cmsg_len != CMSG_LEN(sizeof(u64)))
			return -EINVAL;
		// Copied bytewise because the message data need not be aligned for a 64-bit load.
		memcpy(&sockc->transmit_time, CMSG_DATA(cmsg), sizeof(u64));
		break;
	/* These belong to local sockets, which read them themselves. */
	case SCM_RIGHTS:
	case SCM_CREDENTIALS:
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct sockcm_cookie *sockc)
{
	struct cmsghdr *cmsg;
	int ret;

	for_each_cmsghdr(cmsg, msg)
	{
		// A malformed header ends the walk, since its length is also used to find the next one.
		if (!CMSG_OK(msg, cmsg))
			return -EINVAL;
		// Messages for other levels are left to their protocols. The first failing message stops
		// the walk, with earlier ones already applied to the cookie, so the caller should drop the
		// send.
		if (cmsg->cmsg_level != SOL_SOCKET)
			continue;
		ret = __sock_cmsg_send(sk, cmsg, sockc);
		if (ret)
			return ret;
	}
	return 0;
}

/* ---- the error queue ---- */

int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type)
{
	// Takes one entry off the error queue and delivers its data, its time stamp and the error
	// record as a control message. Returns the bytes copied, or -EAGAIN when the queue is empty.
	struct sock_exterr_skb *serr;
	struct sk_buff *skb;
	int copied, err;

	err = -EAGAIN;
	skb = sock_dequeue_err_skb(sk);
	if (skb == nullptr)
		goto out;

	copied = skb->len;
	// With 150 bytes queued and room for 100, the call returns 100 and sets MSG_TRUNC; the other
	// 50 bytes are lost.
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, copied);
	if (err)
		goto out_free_skb;

	sock_recv_timestamp(msg, sk, skb);

	serr = SKB_EXT_ERR(skb);
	put_cmsg(msg, level, type, sizeof(serr->ee), &serr->ee);

	msg->msg_flags |= MSG_ERRQUEUE;
	err = copied;

out_free_skb:
	// The entry has left the queue, so it is freed on success and on a failed copy alike; a retry
	// gets the next entry.
	kfree_skb(skb);
out:
	return err;
}

/* ---- generic ioctls ---- */

int sock_ioctl_inout(struct sock *sk, unsigned int cmd, void __user *arg, void *karg, size_t size)
{
	int ret;

	// Commands served here have small fixed structures, so a larger size points to a mistake in
	// the kernel caller.
	if (WARN_ON_ONCE(size > INT_MAX))
		return -EFAULT;
	// The same buffer carries the request in and the answer out. It must hold size bytes, and user
	// space sees an answer only when the protocol returns 0.
	if (copy_from_user(karg, arg, size))
		return -EFAULT;

	ret = READ_ONCE(sk->sk_prot)->ioctl(sk, cmd, (int *)karg);
	if (ret)
		return ret;

	if (copy_to_user(arg, karg, size))
		return -EFAULT;
	return 0;
}

/* The multicast-routing counters of raw IPv6 sockets. */
struct sioc_mif_req6_rec {
	u8 raw[40];
};
struct sioc_sg_req6_rec {
	u8 raw[80];
};

int ip6mr_sk_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	switch (cmd) {
	case SIOCGETMIFCNT_IN6: {
		struct sioc_mif_req6_rec buffer;

		memset(&buffer, 0, sizeof(buffer));
		return sock_ioctl_inout(sk, cmd, arg, &buffer, sizeof(buffer));
	}
	case SIOCGETSGCNT_IN6: {
		struct sioc_sg_req6_rec buffer;

		memset(&buffer, 0, sizeof(buffer));
		return sock_ioctl_inout(sk, cmd, arg, &buffer, sizeof(buffer));
	}
	}
	// A positive result means the command is not one of these, and sk_ioctl goes on to the
	// protocol's plain int form.
	return 1;
}

/* Phonet's resource commands take their int argument by value. */
static int phonet_sk_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	int karg;

	switch (cmd) {
	case SIOCPNADDRESOURCE:
	case SIOCPNDELRESOURCE:
		// The value is read but not written back: these commands return only a status.
		if (get_user(karg, (int __user *)arg))
			return -EFAULT;
		return sk->sk_prot->ioctl(sk, cmd, &karg);
	}
	return 1;
}

int sk_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	// Starts as not handled, so sockets without a family handler go straight to the protocol call.
	int rc = 1;

	if (sk->sk_type == SOCK_RAW && sk->sk_family == AF_INET)
		rc = ipmr_sk_ioctl(sk, cmd, arg);
	else if (sk->sk_type == SOCK_RAW && sk->sk_family == AF_INET6)
		rc = ip6mr_sk_ioctl(sk, cmd, arg);
	else if (sk->sk_family == AF_PHONET)
		rc = phonet_sk_ioctl(sk, cmd, arg);

	/* Handled by the family's own table. */
	if (rc <= 0)
		return rc;

	/* Otherwise the protocol answers with an int. */
	int karg = 0;

	// karg starts at 0 and is passed to user space only after success; an error leaves the user's
	// int untouched.
	rc = sk->sk_prot->ioctl(sk, cmd, &karg);
	if (rc)
		return rc;
	if (put_user(karg, (int __user *)arg))
		return -EFAULT;
	return 0;
}

} // extern "C"
