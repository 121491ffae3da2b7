/* Socket ioctls: which requests the socket layer answers itself, which go
 * to the bridge and VLAN hooks, to the family, or to the device code with
 * the interface request copied in and out here; and the same for 32-bit
 * tasks. */
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/proc_ns.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/if.h>
#include <uapi/korvu/sockios.h>

// Native calls enter at sock_ioctl and 32-bit ones at compat_sock_ioctl, which asks the family's
// compat_ioctl first and then translates, refuses, or feeds the request back into the native
// functions. A request that sock_ioctl's switch does not list goes to the family through
// sock_do_ioctl, and -ENOIOCTLCMD from there lets it go on to dev_ioctl. get_user_ifreq and
// put_user_ifreq pick the record size by in_compat_syscall(), so the native functions serve both
// kinds of task. The bridge and VLAN hooks are shared pointers, each set and called under its own
// mutex.
#define CAP_NET_ADMIN 12

/* Wireless requests, which no device here answers. */
#define SIOCIWFIRST 0x8B00
#define SIOCIWLAST 0x8BFF

/* The 32-bit interface request: the same name, a 16-byte union whose
 * first four bytes are the data pointer. */
struct compat_ifreq {
	char name[IFNAMSIZ];
	union {
		compat_uptr_t data;
		u8 raw[16];
	} u;
};
// Both records begin with the 16-byte name, so a 32-byte compat_ifreq can be read into the front
// of a 40-byte ifreq; the casts and copy sizes below rest on these two sizes.
static_assert(sizeof(struct compat_ifreq) == 32, "32-bit interface request");
static_assert(sizeof(struct ifreq) == 40, "interface request");

/* Requests of type 0x89 are the network's own; the device code answers
 * those a family does not know. */
static bool is_socket_ioctl_cmd(unsigned int cmd) { return ((cmd >> 8) & 0xff) == 0x89; }

// Held for the whole hook call, so brioctl_set(nullptr) returns only once a running call has
// ended. A hook must not call brioctl_set itself: it would wait for its own mutex.
static DEFINE_MUTEX(br_ioctl_mutex);
static br_ioctl_hook_t br_ioctl_hook;

static DEFINE_MUTEX(vlan_ioctl_mutex);
static vlan_ioctl_hook_t vlan_ioctl_hook;

extern "C" {

void brioctl_set(br_ioctl_hook_t hook)
{
	mutex_lock(&br_ioctl_mutex);
	br_ioctl_hook = hook;
	mutex_unlock(&br_ioctl_mutex);
}

int br_ioctl_call(struct net *net, unsigned int cmd, void __user *uarg)
{
	int err = -ENOPKG;

	// This unlocked look only decides whether to ask for the module. The request is made before
	// the mutex is taken, since a module registering through brioctl_set needs that mutex; the
	// pointer is then tested again under it, and -ENOPKG stands if it is still null.
	if (!br_ioctl_hook)
		request_module("bridge");

	mutex_lock(&br_ioctl_mutex);
	if (br_ioctl_hook)
		err = br_ioctl_hook(net, cmd, uarg);
	mutex_unlock(&br_ioctl_mutex);
	return err;
}

void vlan_ioctl_set(vlan_ioctl_hook_t hook)
{
	mutex_lock(&vlan_ioctl_mutex);
	vlan_ioctl_hook = hook;
	mutex_unlock(&vlan_ioctl_mutex);
}

// Works as br_ioctl_call does, but the hook is not told the command: SIOCGIFVLAN and SIOCSIFVLAN
// reach it alike, with just the user pointer.
static int vlan_ioctl_call(struct net *net, void __user *argp)
{
	int err = -ENOPKG;

	if (!vlan_ioctl_hook)
		request_module("8021q");

	mutex_lock(&vlan_ioctl_mutex);
	if (vlan_ioctl_hook)
		err = vlan_ioctl_hook(net, argp);
	mutex_unlock(&vlan_ioctl_mutex);
	return err;
}

int get_user_ifreq(struct ifreq *ifr, void __user **ifrdata, void __user *arg)
{
	if (in_compat_syscall()) {
		struct compat_ifreq *ifr32 = (struct compat_ifreq *)ifr;

		// The 32-bit copy fills 32 of the 40 bytes; clearing first keeps stale stack data out of
		// the last 8.
		memset(ifr, 0, sizeof(*ifr));
		if (copy_from_user(ifr32, arg, sizeof(*ifr32)))
			return -EFAULT;
		// Only *ifrdata gets the widened pointer. The union inside ifr keeps the 32-bit layout, so
		// a caller that needs ifr_data itself must store it, as compat_ifr_data_ioctl does.
		if (ifrdata)
			*ifrdata = compat_ptr(ifr32->u.data);
		return 0;
	}

	if (copy_from_user(ifr, arg, sizeof(*ifr)))
		return -EFAULT;
	if (ifrdata)
		*ifrdata = ifr->ifr_data;
	return 0;
}

int put_user_ifreq(struct ifreq *ifr, void __user *arg)
{
	size_t size = sizeof(*ifr);

	// Writing all 40 bytes would overrun a 32-bit caller's record by 8.
	if (in_compat_syscall())
		size = sizeof(struct compat_ifreq);
	if (copy_to_user(arg, ifr, size))
		return -EFAULT;
	return 0;
}

long sock_do_ioctl(struct net *net, struct socket *sock, unsigned int cmd, unsigned long arg)
{
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	struct ifreq ifr;
	bool need_copyout;
	int err;
	void __user *argp = (void __user *)arg;
	void __user *data;

	err = ops->ioctl(sock, cmd, arg);

	/* The family knew the request. */
	if (err != -ENOIOCTLCMD)
		return err;

	// For example 0x8913 has type 0x89 and goes on, while 0x5401 has type 0x54 and ends here,
	// before arg is treated as an interface request.
	if (!is_socket_ioctl_cmd(cmd))
		return -ENOTTY;

	if (get_user_ifreq(&ifr, &data, argp))
		return -EFAULT;
	err = dev_ioctl(net, cmd, &ifr, data, &need_copyout);
	// need_copyout has no initial value, so it is looked at only after dev_ioctl reports success.
	if (!err && need_copyout)
		if (put_user_ifreq(&ifr, argp))
			return -EFAULT;
	return err;
}

static struct ns_common *get_net_ns_common(struct ns_common *ns) { return &get_net_ns(ns)->ns; }

long sock_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
	const struct proto_ops *ops;
	struct socket *sock;
	struct sock *sk;
	void __user *argp = (void __user *)arg;
	int pid, err;
	struct net *net;

	sock = (struct socket *)file->private_data;
	// Loaded once, so the gettstamp pointer tested below is the one that is called.
	ops = READ_ONCE(sock->ops);
	sk = sock->sk;
	net = sock_net(sk);
	// These sixteen requests go straight to the device code; the family is not asked.
	if (unlikely(cmd >= SIOCDEVPRIVATE && cmd <= (SIOCDEVPRIVATE + 15))) {
		struct ifreq ifr;
		void __user *data;
		bool need_copyout;

		if (get_user_ifreq(&ifr, &data, argp))
			return -EFAULT;
		err = dev_ioctl(net, cmd, &ifr, data, &need_copyout);
		if (!err && need_copyout)
			if (put_user_ifreq(&ifr, argp))
				return -EFAULT;
		return err;
	}

	switch (cmd) {
	case FIOSETOWN:
	case SIOCSPGRP:
		err = -EFAULT;
		if (get_user(pid, (int __user *)argp))
			break;
		err = f_setown(sock->file, pid, 1);
		break;
	case FIOGETOWN:
	case SIOCGPGRP:
		err = put_user(f_getown(sock->file), (int __user *)argp);
		break;
	case SIOCGIFBR:
	case SIOCSIFBR:
	case SIOCBRADDBR:
	case SIOCBRDELBR:
	case SIOCBRADDIF:
	case SIOCBRDELIF:
		err = br_ioctl_call(net, cmd, argp);
		break;
	case SIOCGIFVLAN:
	case SIOCSIFVLAN:
		err = vlan_ioctl_call(net, argp);
		break;
	case SIOCGSKNS:
		err = -EPERM;
		// The capability is needed in the user namespace that owns the socket's network namespace,
		// which need not be the caller's own.
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			break;
		err = open_related_ns(&net->ns, get_net_ns_common);
		break;
	case SIOCGSTAMP_OLD:
	case SIOCGSTAMPNS_OLD:
		if (!ops->gettstamp) {
			err = -ENOIOCTLCMD;
			break;
		}
		// The third argument tells the two requests of a pair apart; the last is true only on the
		// 32-bit path for the old pair.
		err = ops->gettstamp(sock, argp, cmd == SIOCGSTAMP_OLD, false);
		break;
	case SIOCGSTAMP_NEW:
	case SIOCGSTAMPNS_NEW:
		if (!ops->gettstamp) {
			err = -ENOIOCTLCMD;
			break;
		}
		err = ops->gettstamp(sock, argp, cmd == SIOCGSTAMP_NEW, false);
		break;
	case SIOCGIFCONF:
		err = dev_ifconf(net, (struct ifconf __user *)argp);
		break;
	default:
		err = (int)sock_do_ioctl(net, sock, cmd, arg);
		break;
	}
	return err;
}

/* ---- 32-bit tasks ---- */

static int compat_siocwandev(struct net *net, struct compat_ifreq __user *uifr32)
{
	compat_uptr_t uptr32;
	struct ifreq ifr;
	void *saved;
	int err;

	if (get_user_ifreq(&ifr, nullptr, uifr32))
		return -EFAULT;
	if (get_user(uptr32, (compat_uptr_t __user *)((char __user *)uifr32 + 24)))
		return -EFAULT;

	/* The settings pointer sits at offset 24 of the record, past the
	 * type fields; it is widened in place for the device code. */
	void **slot = (void **)((char *)&ifr + 24);

	// The copy back covers bytes 0 to 31, the widened pointer at 24 to 31 among them, so the
	// caller's own eight bytes are kept here and restored first.
	saved = *slot;
	*slot = compat_ptr(uptr32);

	err = dev_ioctl(net, SIOCWANDEV, &ifr, nullptr, nullptr);
	if (!err) {
		*slot = saved;
		if (put_user_ifreq(&ifr, uifr32))
			err = -EFAULT;
	}
	return err;
}

/* Requests whose record carries a pointer to further data. */
static int compat_ifr_data_ioctl(struct net *net, unsigned int cmd, struct compat_ifreq __user *u_ifreq32)
{
	struct ifreq ifreq;
	void __user *data;

	if (get_user_ifreq(&ifreq, &data, u_ifreq32))
		return -EFAULT;
	// Unwidened, ifr_data would join the 32-bit pointer at bytes 16 to 19 with the four unrelated
	// bytes after it.
	ifreq.ifr_data = data;

	// With no copy-out flag the record is not written back; results can reach the caller only
	// through data.
	return dev_ioctl(net, cmd, &ifreq, data, nullptr);
}

static int compat_sock_ioctl_trans(struct file *file, struct socket *sock, unsigned int cmd, unsigned long arg)
{
	const struct proto_ops *ops;
	void __user *argp = compat_ptr((compat_uptr_t)arg);
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);

	// argp is widened, but the record behind it is still the 32-bit one, which get_user_ifreq
	// allows for.
	if (cmd >= SIOCDEVPRIVATE && cmd <= (SIOCDEVPRIVATE + 15))
		return (int)sock_ioctl(file, cmd, (unsigned long)argp);

	switch (cmd) {
	case SIOCWANDEV:
		return compat_siocwandev(net, (struct compat_ifreq __user *)argp);
	case SIOCGSTAMP_OLD:
	case SIOCGSTAMPNS_OLD:
		ops = READ_ONCE(sock->ops);
		if (!ops->gettstamp)
			return -ENOIOCTLCMD;
		return ops->gettstamp(sock, argp, cmd == SIOCGSTAMP_OLD, true);

	case SIOCETHTOOL:
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
	case SIOCSHWTSTAMP:
	case SIOCGHWTSTAMP:
		return compat_ifr_data_ioctl(net, cmd, (struct compat_ifreq __user *)argp);

	case FIOSETOWN:
	case SIOCSPGRP:
	case FIOGETOWN:
	case SIOCGPGRP:
	case SIOCBRADDBR:
	case SIOCBRDELBR:
	case SIOCGIFVLAN:
	case SIOCSIFVLAN:
	case SIOCGSKNS:
	case SIOCGSTAMP_NEW:
	case SIOCGSTAMPNS_NEW:
	case SIOCGIFCONF:
	case SIOCSIFBR:
	case SIOCGIFBR:
	case SIOCBRADDIF:
	case SIOCBRDELIF:
		return (int)sock_ioctl(file, cmd, arg);

	case SIOCOUTQ:
	case SIOCATMARK:
	case SIOCGIFNAME:
	// Case ranges include both ends, so this one covers 18 requests; naming one of them in another
	// case will not compile. A request missing from the whole switch ends in -ENOIOCTLCMD.
	case 0x8913 ... 0x8924:
	case 0x8927:
	case 0x8931 ... 0x8937:
	case 0x8942:
	case 0x8943:
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSMIIREG:
	case 0x894B:
	case 0x8953 ... 0x8955:
	case 0x8970:
	case 0x8971:
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDCHANGEACTIVE:
		return (int)sock_do_ioctl(net, sock, cmd, arg);
	}

	return -ENOIOCTLCMD;
}

long compat_sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct socket *sock = (struct socket *)file->private_data;
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	// A family without compat_ioctl thus counts as one that did not know the request, and the
	// steps below run.
	int ret = -ENOIOCTLCMD;

	if (ops->compat_ioctl)
		ret = ops->compat_ioctl(sock, cmd, arg);

	// Must come before the translation: 0x8B01, unless the family answered it, yields -EINVAL and
	// is not looked up there.
	if (ret == -ENOIOCTLCMD && (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST))
		ret = -EINVAL;

	if (ret == -ENOIOCTLCMD)
		ret = compat_sock_ioctl_trans(file, sock, cmd, arg);

	return ret;
}

} // extern "C"
