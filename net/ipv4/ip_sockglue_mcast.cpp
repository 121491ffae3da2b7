/* The multicast membership and source-filter socket options (35 to 48):
 * each request buffer is checked, read and converted, then handed to the
 * socket membership code. 32-bit programs pass the protocol-independent
 * requests without the padding after the interface index. Every path runs
 * with the routing-netlink lock and then the socket lock held. */
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/igmp.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/net_namespace.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/igmp.h>
#include <uapi/korvu/in.h>

namespace {

// Setting an option goes through ip_mcast_setsockopt, which picks a path by option name. The
// IPv4-only requests are read straight into their own structures; the protocol-independent ones
// pass through the copy_group_ helpers, which bring the 32-bit and native layouts to one form
// before the family is checked and the IPv4 addresses are taken out. Both paths end in the same
// ip_mc_ calls. Reading back through ip_mcast_getsockopt rewrites the caller's buffer in place.
// Temporary filter copies are allocated and freed within a single option call.
constexpr size_t GF_HDR = offsetof(struct group_filter, gf_slist_flex);
constexpr size_t COMPAT_GF_HDR = offsetof(struct compat_group_filter, gf_slist_flex);
constexpr size_t SS_SIZE = sizeof(struct __kernel_sockaddr_storage);

const struct sockaddr_in *as_in(const struct __kernel_sockaddr_storage *ss)
{
	return (const struct sockaddr_in *)ss;
}

// The request is zeroed first, so its local address stays 0 and only the index can name an
// interface.
int join_leave(struct sock *sk, int optname, const struct __kernel_sockaddr_storage *group, u32 ifindex)
{
	if (group->ss_family != AF_INET)
		return -EINVAL;
	struct ip_mreqn mreq;
	memset(&mreq, 0, sizeof(mreq));
	mreq.imr_multiaddr = as_in(group)->sin_addr;
	mreq.imr_ifindex = (int)ifindex;
	if (optname == MCAST_JOIN_GROUP)
		return ip_mc_join_group(sk, &mreq);
	return ip_mc_leave_group(sk, &mreq);
}

// Packs the socket addresses down to the 4-byte IPv4 addresses ip_mc_msfilter takes. err is
// preset, so a group or source of another family fails with -EADDRNOTAVAIL after the buffer is
// freed. The caller must have bounded numsrc, which sizes the allocation.
int set_mcast_msfilter(struct sock *sk, int ifindex, int numsrc, int fmode, struct __kernel_sockaddr_storage *group,
		       struct __kernel_sockaddr_storage *list)
{
	auto *msf = (struct ip_msfilter *)kmalloc(IP_MSFILTER_SIZE(numsrc), GFP_KERNEL);
	if (!msf)
		return -ENOBUFS;
	int err = -EADDRNOTAVAIL;
	if (group->ss_family != AF_INET)
		goto done;
	msf->imsf_multiaddr = as_in(group)->sin_addr.s_addr;
	msf->imsf_interface = 0;
	msf->imsf_fmode = (unsigned int)fmode;
	msf->imsf_numsrc = (unsigned int)numsrc;
	for (int i = 0; i < numsrc; i++) {
		if (list[i].ss_family != AF_INET)
			goto done;
		msf->imsf_slist_flex[i] = as_in(&list[i])->sin_addr.s_addr;
	}
	err = ip_mc_msfilter(sk, msf, ifindex);
done:
	kfree(msf);
	return err;
}

int ip_set_mcast_msfilter(struct sock *sk, sockptr_t optval, int optlen)
{
	struct group_filter *gsf;
	const bool compat = in_compat_syscall();
	/* IPv4's 32-bit form has always checked its limit after the length. */
	int err = copy_group_filter_from_sockptr(sock_net(sk), optval, optlen,
						 (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_igmp_max_msf), compat,
						 compat, &gsf);
	if (err)
		return err;
	err = set_mcast_msfilter(sk, (int)gsf->gf_interface, (int)gsf->gf_numsrc, (int)gsf->gf_fmode, &gsf->gf_group,
				 gsf->gf_slist_flex);
	kfree(gsf);
	return err;
}

// Maps four options onto two values for ip_mc_source: omode is EXCLUDE for block and unblock and
// INCLUDE for the membership pair, and add says whether the source goes in or out. Unblocking
// therefore removes a source from the exclude list.
int ip_mcast_source_opt(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
	struct ip_mreq_source mreqs;
	int omode, add;

	if (optlen != sizeof(struct ip_mreq_source))
		return -EINVAL;
	if (copy_from_sockptr(&mreqs, optval, sizeof(mreqs)))
		return -EFAULT;
	switch (optname) {
	case IP_BLOCK_SOURCE:
		omode = MCAST_EXCLUDE;
		add = 1;
		break;
	case IP_UNBLOCK_SOURCE:
		omode = MCAST_EXCLUDE;
		add = 0;
		break;
	case IP_ADD_SOURCE_MEMBERSHIP: {
		struct ip_mreqn mreq;
		mreq.imr_multiaddr.s_addr = mreqs.imr_multiaddr;
		mreq.imr_address.s_addr = mreqs.imr_interface;
		mreq.imr_ifindex = 0;
		int err = ip_mc_join_group_ssm(sk, &mreq, MCAST_INCLUDE);
		// -EADDRINUSE means the socket is already in the group, which is normal when a second
		// source is added, so the source is still passed on.
		if (err && err != -EADDRINUSE)
			return err;
		omode = MCAST_INCLUDE;
		add = 1;
		break;
	}
	default: /* IP_DROP_SOURCE_MEMBERSHIP */
		omode = MCAST_INCLUDE;
		add = 0;
		break;
	}
	return ip_mc_source(add, omode, sk, &mreqs, 0);
}

int ip_msfilter_set(struct sock *sk, sockptr_t optval, unsigned int optlen)
{
	struct net *net = sock_net(sk);

	if (optlen < IP_MSFILTER_SIZE(0))
		return -EINVAL;
	if (optlen > (unsigned int)READ_ONCE(net->core.sysctl_optmem_max))
		return -ENOBUFS;
	auto *msf = (struct ip_msfilter *)kmalloc(optlen, GFP_KERNEL);
	if (!msf)
		return -ENOMEM;
	int err = -EFAULT;
	if (copy_from_sockptr(msf, optval, optlen))
		goto out;
	err = -ENOBUFS;
	// 0x3ffffffc sources of 4 bytes take 0xfffffff0 bytes, and the 16-byte header brings that to
	// 2^32, where a 32-bit size would wrap.
	if (msf->imsf_numsrc >= 0x3ffffffcU || msf->imsf_numsrc > (u32)READ_ONCE(net->ipv4.sysctl_igmp_max_msf))
		goto out;
	err = -EINVAL;
	// The count comes from the caller, so the buffer must really hold that many: five sources need
	// 16 + 5 * 4 = 36 bytes.
	if (IP_MSFILTER_SIZE(msf->imsf_numsrc) > optlen)
		goto out;
	err = ip_mc_msfilter(sk, msf, 0);
out:
	kfree(msf);
	return err;
}

} // namespace

extern "C" {

int copy_group_req_from_sockptr(struct group_req *greq, sockptr_t optval, int optlen, bool compat)
{
	if (compat) {
		struct compat_group_req gr32;
		if (optlen < (int)sizeof(gr32))
			return -EINVAL;
		if (copy_from_sockptr(&gr32, optval, sizeof(gr32)))
			return -EFAULT;
		greq->gr_interface = gr32.gr_interface;
		// In the 32-bit layout the group follows the 4-byte index directly, without the native
		// padding, so it is copied from its own byte offset.
		memcpy(&greq->gr_group, (const u8 *)&gr32 + offsetof(struct compat_group_req, gr_group),
		       sizeof(greq->gr_group));
		return 0;
	}
	if (optlen < (int)sizeof(*greq))
		return -EINVAL;
	if (copy_from_sockptr(greq, optval, sizeof(*greq)))
		return -EFAULT;
	return 0;
}

int ip_mcast_join_leave(struct sock *sk, int optname, sockptr_t optval, int optlen)
{
	struct group_req greq;
	int err = copy_group_req_from_sockptr(&greq, optval, optlen, false);

	return err ? err : join_leave(sk, optname, &greq.gr_group, greq.gr_interface);
}

int compat_ip_mcast_join_leave(struct sock *sk, int optname, sockptr_t optval, int optlen)
{
	struct group_req greq;
	int err = copy_group_req_from_sockptr(&greq, optval, optlen, true);

	return err ? err : join_leave(sk, optname, &greq.gr_group, greq.gr_interface);
}

// On success *gsfp receives an allocated filter in native layout that the caller must kfree; on
// failure it is not written. late_max only decides which error wins when the count is both over
// max_msf and too big for the buffer: -ENOBUFS if false, -EINVAL if true.
int copy_group_filter_from_sockptr(struct net *net, sockptr_t optval, int optlen, u32 max_msf, bool compat,
				   bool late_max, struct group_filter **gsfp)
{
	const size_t hdr = compat ? COMPAT_GF_HDR : GF_HDR;
	/* The 32-bit form is read 4 bytes in: from the group on its fields
	 * then lie where the native ones do, and only the interface moves. */
	const size_t shift = compat ? 4 : 0;

	if (optlen < (int)hdr)
		return -EINVAL;
	// The allocation is shift bytes larger than optlen, so the limit is lowered by the same
	// amount.
	if (optlen > READ_ONCE(net->core.sysctl_optmem_max) - (int)shift)
		return -ENOBUFS;
	auto *p = (u8 *)kmalloc((size_t)optlen + shift, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	auto *gsf = (struct group_filter *)p;
	int err = -EFAULT;
	if (copy_from_sockptr(p + shift, optval, (size_t)optlen))
		goto fail;
	// The 32-bit group at offset 4 has landed on 8, its native place, but the interface index has
	// landed on 4 and must go to 0.
	if (compat)
		memmove(&gsf->gf_interface, p + shift, sizeof(gsf->gf_interface));
	err = -ENOBUFS;
	// 0x1ffffff entries of 128 bytes come to 0xffffff80 bytes, and the header carries that past
	// 2^32, hence the fixed cap.
	if (gsf->gf_numsrc >= 0x1ffffffU || (!late_max && gsf->gf_numsrc > max_msf))
		goto fail;
	err = -EINVAL;
	if (hdr + (size_t)gsf->gf_numsrc * SS_SIZE > (size_t)optlen)
		goto fail;
	err = -ENOBUFS;
	if (late_max && gsf->gf_numsrc > max_msf)
		goto fail;
	*gsfp = gsf;
	return 0;
fail:
	kfree(p);
	return err;
}

int copy_group_source_from_sockptr(struct group_source_req *greqs, sockptr_t optval, int optlen)
{
	if (in_compat_syscall()) {
		struct compat_group_source_req gr32;
		if (optlen != (int)sizeof(gr32))
			return -EINVAL;
		if (copy_from_sockptr(&gr32, optval, sizeof(gr32)))
			return -EFAULT;
		const u8 *raw = (const u8 *)&gr32;
		greqs->gsr_interface = gr32.gsr_interface;
		memcpy(&greqs->gsr_group, raw + offsetof(struct compat_group_source_req, gsr_group),
		       sizeof(greqs->gsr_group));
		memcpy(&greqs->gsr_source, raw + offsetof(struct compat_group_source_req, gsr_source),
		       sizeof(greqs->gsr_source));
		return 0;
	}
	if (optlen != (int)sizeof(*greqs))
		return -EINVAL;
	if (copy_from_sockptr(greqs, optval, sizeof(*greqs)))
		return -EFAULT;
	return 0;
}

// Does for the protocol-independent options what ip_mcast_source_opt does for the IPv4 ones. The
// interface is given by index here, so imr_interface stays 0.
int do_mcast_group_source(struct sock *sk, int optname, sockptr_t optval, int optlen)
{
	struct group_source_req greqs;
	int err = copy_group_source_from_sockptr(&greqs, optval, optlen);
	if (err)
		return err;
	if (greqs.gsr_group.ss_family != AF_INET || greqs.gsr_source.ss_family != AF_INET)
		return -EADDRNOTAVAIL;

	struct ip_mreq_source mreqs;
	mreqs.imr_multiaddr = as_in(&greqs.gsr_group)->sin_addr.s_addr;
	mreqs.imr_interface = 0;
	mreqs.imr_sourceaddr = as_in(&greqs.gsr_source)->sin_addr.s_addr;
	int omode, add;
	switch (optname) {
	case MCAST_BLOCK_SOURCE:
		omode = MCAST_EXCLUDE;
		add = 1;
		break;
	case MCAST_UNBLOCK_SOURCE:
		omode = MCAST_EXCLUDE;
		add = 0;
		break;
	case MCAST_JOIN_SOURCE_GROUP: {
		struct ip_mreqn mreq;
		mreq.imr_multiaddr.s_addr = mreqs.imr_multiaddr;
		mreq.imr_address.s_addr = 0;
		mreq.imr_ifindex = (int)greqs.gsr_interface;
		err = ip_mc_join_group_ssm(sk, &mreq, MCAST_INCLUDE);
		if (err && err != -EADDRINUSE)
			return err;
		// The index is read back from mreq, so that the source is added on the interface the join
		// left there and not on the one first asked for.
		greqs.gsr_interface = (u32)mreq.imr_ifindex;
		omode = MCAST_INCLUDE;
		add = 1;
		break;
	}
	default: /* MCAST_LEAVE_SOURCE_GROUP */
		omode = MCAST_INCLUDE;
		add = 0;
		break;
	}
	return ip_mc_source(add, omode, sk, &mreqs, (int)greqs.gsr_interface);
}

// A family of 0 accepts any address family here, as both IPv4 callers do. The callback gets the
// header in native layout, plus optval and the header size of the caller's own layout, which is
// where the source list begins.
int copy_group_filter_to_sockptr(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len, bool compat,
				 int family, group_filter_get_t get)
{
	const size_t hdr = compat ? COMPAT_GF_HDR : GF_HDR;
	struct group_filter gsf;

	if (len < (int)hdr)
		return -EINVAL;
	if (compat) {
		struct compat_group_filter gf32;
		if (copy_from_sockptr(&gf32, optval, COMPAT_GF_HDR))
			return -EFAULT;
		gsf.gf_interface = gf32.gf_interface;
		gsf.gf_fmode = gf32.gf_fmode;
		gsf.gf_numsrc = gf32.gf_numsrc;
		memcpy(&gsf.gf_group, (const u8 *)&gf32 + offsetof(struct compat_group_filter, gf_group),
		       sizeof(gsf.gf_group));
	} else if (copy_from_sockptr(&gsf, optval, GF_HDR)) {
		return -EFAULT;
	}
	if (family && gsf.gf_group.ss_family != family)
		return -EADDRNOTAVAIL;
	u32 num = gsf.gf_numsrc;
	int err = get(sk, &gsf, optval, hdr);
	if (err)
		return err;
	// The smaller of the requested and reported counts sets the length: room for 10 sources with 3
	// present gives 144 + 3 * 128 = 528 bytes in the native layout.
	if (gsf.gf_numsrc < num)
		num = gsf.gf_numsrc;
	len = (int)(hdr + num * SS_SIZE);
	if (copy_to_sockptr(optlen, &len, sizeof(int)))
		return -EFAULT;
	if (!compat)
		return copy_to_sockptr(optval, &gsf, GF_HDR) ? -EFAULT : 0;
	// Only the mode and the count are written back, each at its 32-bit offset; the interface and
	// group stay in the caller's buffer as they were sent.
	if (copy_to_sockptr_offset(optval, offsetof(struct compat_group_filter, gf_fmode), &gsf.gf_fmode,
				   sizeof(gsf.gf_fmode)) ||
	    copy_to_sockptr_offset(optval, offsetof(struct compat_group_filter, gf_numsrc), &gsf.gf_numsrc,
				   sizeof(gsf.gf_numsrc)))
		return -EFAULT;
	return 0;
}

int ip_get_mcast_msfilter(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
	return copy_group_filter_to_sockptr(sk, optval, optlen, len, false, 0, ip_mc_gsfget);
}

int compat_ip_get_mcast_msfilter(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
	return copy_group_filter_to_sockptr(sk, optval, optlen, len, true, 0, ip_mc_gsfget);
}

int ip_mcast_setsockopt(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
	switch (optname) {
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP: {
		struct ip_mreqn mreq;
		if (inet_test_bit(INET_FLAGS_IS_ICSK, sk))
			return -EPROTO;
		if (optlen < sizeof(struct ip_mreq))
			return -EINVAL;
		memset(&mreq, 0, sizeof(mreq));
		// An ip_mreq is 8 bytes and an ip_mreqn 12. The short form leaves the interface index at
		// the 0 set by the memset.
		size_t n = optlen >= sizeof(struct ip_mreqn) ? sizeof(struct ip_mreqn) : sizeof(struct ip_mreq);
		if (copy_from_sockptr(&mreq, optval, n))
			return -EFAULT;
		if (optname == IP_ADD_MEMBERSHIP)
			return ip_mc_join_group(sk, &mreq);
		return ip_mc_leave_group(sk, &mreq);
	}
	case IP_BLOCK_SOURCE:
	case IP_UNBLOCK_SOURCE:
	case IP_ADD_SOURCE_MEMBERSHIP:
	case IP_DROP_SOURCE_MEMBERSHIP:
		return ip_mcast_source_opt(sk, optname, optval, optlen);
	case IP_MSFILTER:
		return ip_msfilter_set(sk, optval, optlen);
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP:
		if (in_compat_syscall())
			return compat_ip_mcast_join_leave(sk, optname, optval, (int)optlen);
		return ip_mcast_join_leave(sk, optname, optval, (int)optlen);
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
		return do_mcast_group_source(sk, optname, optval, (int)optlen);
	case MCAST_MSFILTER:
		return ip_set_mcast_msfilter(sk, optval, (int)optlen);
	}
	return -ENOPROTOOPT;
}

// Any option but IP_MSFILTER is treated as the protocol-independent filter, so the caller has to
// sort out other option names first.
int ip_mcast_getsockopt(struct sock *sk, int optname, sockptr_t optval, sockptr_t optlen, int len)
{
	if (optname == IP_MSFILTER) {
		struct ip_msfilter msf;
		if (len < (int)IP_MSFILTER_SIZE(0))
			return -EINVAL;
		if (copy_from_sockptr(&msf, optval, IP_MSFILTER_SIZE(0)))
			return -EFAULT;
		return ip_mc_msfget(sk, &msf, optval, optlen);
	}
	if (in_compat_syscall())
		return compat_ip_get_mcast_msfilter(sk, optval, optlen, len);
	return ip_get_mcast_msfilter(sk, optval, optlen, len);
}

} // extern "C"
