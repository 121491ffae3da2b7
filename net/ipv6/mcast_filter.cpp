/* IPv6 multicast source filters.
 *
 * Every listener of a group (a socket membership or a device-level join)
 * has a mode and a source list; the device merges them per group: the
 * group's mca_sfcount[mode] counts listeners of each mode, each source
 * record's sf_count[mode] counts the listeners of each mode naming it.
 * A source that leaves the device's set gets a copy on mca_tomb, so that
 * MLDv2 can report its removal, and so that a reader walking the active
 * list never strays into the tomb. */
#include "mcast_internal.h"

#include <korvu/errno.h>
#include <korvu/inet_sock.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/igmp.h>

/* The sources one socket membership may name one by one (net/ipv6
 * "mld_max_msf"). */
int sysctl_mld_max_msf = 64;

namespace {

// Lists grow linearly, so sl_max runs 10, 20, 30 as a membership adds sources one at a time; a
// list set whole by ip6_mc_msfilter starts at its exact length instead.
constexpr unsigned int SF_BLOCK = 10; /* growth step of single-source lists */

/* 64 bits hold any count's size; callers refuse what exceeds INT_MAX. */
size_t sfl_size(unsigned int count)
{
	// Ten sources take the header plus 160 bytes. The same formula both charges and returns option
	// memory, so a release must pass sl_max, the allocated length, and not sl_count.
	return sizeof(struct ip6_sf_socklist) + (size_t)count * sizeof(struct in6_addr);
}

// The result carries no reference of its own, so it may be used only while mc_lock stays held.
struct ifmcaddr6 *find_group(struct inet6_dev *idev, const struct in6_addr *pmca)
{
	struct ifmcaddr6 *pmc;
	for_each_mc_mclock(idev, pmc)
		if (ipv6_addr_equal(pmca, &pmc->mca_addr))
			return pmc;
	return nullptr;
}

void sf_free_rcu(struct rcu_head *h) { kfree(container_of(h, struct ip6_sf_list, rcu)); }

/* Frees a source list of a socket, returning its option memory. */
void sfl_release(struct sock *sk, struct ip6_sf_socklist *psl)
{
	// kfree_rcu returns the memory but not the charge that sock_kmalloc made against the socket,
	// so the charge is taken off by hand.
	atomic_sub((int)sfl_size(psl->sl_max), &sk->sk_omem_alloc);
	kfree_rcu(psl, rcu);
}

/* A filter-mode change: the change record goes out mc_qrv times and
 * replaces any pending source-list changes. */
void mode_changed(struct inet6_dev *idev, struct ifmcaddr6 *pmc)
{
	pmc->mca_crcount = idev->mc_qrv;
	idev->mc_ifc_count = pmc->mca_crcount;
	struct ip6_sf_list *psf;
	for_each_psf_mclock(pmc, psf)
		psf->sf_crcount = 0;
	mld::mld_ifc_event(idev);
}

// Counts one more listener of sfmode on the source's record, appending a zeroed record if there is
// none. Its zero sf_oldin says the source was out before, which is how sf_setstate notices a
// source that is new to the device.
int ip6_mc_add1_src(struct ifmcaddr6 *pmc, int sfmode, const struct in6_addr *psfsrc)
{
	struct ip6_sf_list *psf, *psf_prev = nullptr;
	for_each_psf_mclock(pmc, psf) {
		if (ipv6_addr_equal(&psf->sf_addr, psfsrc))
			break;
		psf_prev = psf;
	}
	if (!psf) {
		psf = (struct ip6_sf_list *)kzalloc(sizeof(*psf), GFP_KERNEL);
		if (!psf)
			return -ENOBUFS;
		// The address is filled in before the record is linked, because RCU readers of the list
		// take no lock and may see it at once.
		psf->sf_addr = *psfsrc;
		if (psf_prev)
			rcu_assign_pointer(psf_prev->sf_next, psf);
		else
			rcu_assign_pointer(pmc->mca_sources, psf);
	}
	psf->sf_count[sfmode]++;
	return 0;
}

// With any_if set, ifindex 0 matches the first membership of the group on whichever interface;
// without it the index must match exactly. The caller holds RTNL, which keeps the list stable.
struct ipv6_mc_socklist *find_membership(struct sock *sk, const struct in6_addr *group, int ifindex, bool any_if)
{
	struct ipv6_pinfo *inet6 = inet6_sk(sk);
	for (struct ipv6_mc_socklist *pmc = rtnl_dereference(inet6->ipv6_mc_list); pmc;
	     pmc = rtnl_dereference(pmc->next))
		if (((any_if && !ifindex) || pmc->ifindex == ifindex) && ipv6_addr_equal(&pmc->addr, group))
			return pmc;
	return nullptr;
}

const struct in6_addr *sin6_addr_of(const struct __kernel_sockaddr_storage *ss)
{
	return &((const struct sockaddr_in6 *)ss)->sin6_addr;
}

/* Single-source request with idev->mc_lock held. */
int source_locked(int add, int omode, struct sock *sk, struct inet6_dev *idev, const struct in6_addr *group,
		  const struct in6_addr *source, int ifindex, bool *leave)
{
	struct ipv6_mc_socklist *pmc = find_membership(sk, group, ifindex, true);
	if (!pmc)
		return -EINVAL;
	struct ip6_sf_socklist *psl = rtnl_dereference(pmc->sflist);
	// The sources of an existing list are counted on the device under the membership's current
	// mode, so a request in the other mode is refused rather than mixing the two.
	if (psl) {
		if (pmc->sfmode != (unsigned int)omode)
			return -EINVAL;
	} else if (pmc->sfmode != (unsigned int)omode) {
		// An empty filter changes mode by moving its listener.
		(void)ip6_mc_add_src(idev, group, omode, 0, nullptr, 0);
		(void)ip6_mc_del_src(idev, group, (int)pmc->sfmode, 0, nullptr, 0);
		// Set only after the deletion above, which needs the old mode to find the right counter.
		pmc->sfmode = (unsigned int)omode;
	}

	unsigned int i;
	if (!add) {
		if (!psl)
			return -EADDRNOTAVAIL;
		for (i = 0; i < psl->sl_count; i++)
			if (ipv6_addr_equal(&psl->sl_addr[i], source))
				break;
		if (i == psl->sl_count)
			return -EADDRNOTAVAIL;
		// The last source of an INCLUDE membership is the membership.
		if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
			*leave = true;
			// Nothing is deleted yet: the caller drops the whole membership once mc_lock is
			// released.
			return 0;
		}
		(void)ip6_mc_del_src(idev, group, omode, 1, source, 1);
		// Closes the gap and keeps the order: removing B from A, B, C moves C to index 1 and
		// leaves a count of 2.
		for (unsigned int j = i + 1; j < psl->sl_count; j++)
			psl->sl_addr[j - 1] = psl->sl_addr[j];
		psl->sl_count--;
		return 0;
	}

	// READ_ONCE gives one consistent value although the limit can be changed meanwhile. At the
	// default of 64, a 65th source is refused.
	if (psl && psl->sl_count >= (unsigned int)READ_ONCE(sysctl_mld_max_msf))
		return -ENOBUFS;
	// A list has a fixed capacity, so a full one is replaced by a copy with ten more slots. The
	// new list is published before the old one is handed to kfree_rcu, as RCU readers may still be
	// using the old one.
	if (!psl || psl->sl_count == psl->sl_max) {
		unsigned int count = SF_BLOCK + (psl ? psl->sl_max : 0);
		size_t size = sfl_size(count);
		auto *newpsl = (struct ip6_sf_socklist *)(size > INT_MAX ? nullptr : sock_kmalloc(sk, (int)size, GFP_KERNEL));
		if (!newpsl)
			return -ENOBUFS;
		newpsl->sl_max = count;
		newpsl->sl_count = psl ? psl->sl_count : 0;
		if (psl) {
			memcpy(newpsl->sl_addr, psl->sl_addr, psl->sl_count * sizeof(struct in6_addr));
			atomic_sub((int)sfl_size(psl->sl_max), &sk->sk_omem_alloc);
		}
		rcu_assign_pointer(pmc->sflist, newpsl);
		if (psl)
			kfree_rcu(psl, rcu);
		psl = newpsl;
	}
	for (i = 0; i < psl->sl_count; i++)
		if (ipv6_addr_equal(&psl->sl_addr[i], source))
			return -EADDRNOTAVAIL;
	psl->sl_addr[psl->sl_count++] = *source;
	(void)ip6_mc_add_src(idev, group, omode, 1, source, 1);
	return 0;
}

} // namespace

namespace mld {

// The caller must own the chain, since the constant 1 turns off the lock check. The link is read
// before the record is queued for freeing.
void free_sf_chain(struct ip6_sf_list *psf)
{
	while (psf) {
		struct ip6_sf_list *next = rcu_dereference_protected(psf->sf_next, 1);
		call_rcu(&psf->rcu, sf_free_rcu);
		psf = next;
	}
}

void ip6_mc_clear_src(struct ifmcaddr6 *pmc)
{
	free_sf_chain(mc_dereference(pmc->mca_tomb, pmc->idev));
	RCU_INIT_POINTER(pmc->mca_tomb, nullptr);
	free_sf_chain(mc_dereference(pmc->mca_sources, pmc->idev));
	RCU_INIT_POINTER(pmc->mca_sources, nullptr);
	// An EXCLUDE listener that names no source blocks nothing. The counts are reset along with the
	// mode because sf_is_in decides by mca_sfcount, not by mca_sfmode.
	pmc->mca_sfmode = MCAST_EXCLUDE;
	pmc->mca_sfcount[MCAST_INCLUDE] = 0;
	pmc->mca_sfcount[MCAST_EXCLUDE] = 1;
}

// Takes one listener of sfmode off a source and unlinks the record once neither mode counts it.
// Returns 1 if a removal record was queued on the tomb, 0 if there is nothing to report, and
// -ESRCH if no listener of that mode named the source. sf_oldin must be fresh from sf_markstate.
int ip6_mc_del1_src(struct ifmcaddr6 *pmc, int sfmode, const struct in6_addr *psfsrc)
{
	struct ip6_sf_list *psf, *psf_prev = nullptr;
	for_each_psf_mclock(pmc, psf) {
		if (ipv6_addr_equal(&psf->sf_addr, psfsrc))
			break;
		psf_prev = psf;
	}
	if (!psf || psf->sf_count[sfmode] == 0)
		return -ESRCH;
	psf->sf_count[sfmode]--;
	if (psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE])
		return 0;

	struct inet6_dev *idev = pmc->idev;
	if (psf_prev)
		rcu_assign_pointer(psf_prev->sf_next, mc_dereference(psf->sf_next, idev));
	else
		rcu_assign_pointer(pmc->mca_sources, mc_dereference(psf->sf_next, idev));
	int rv = 0;
	// Only a source that was in before the change has a removal to report, and MLDv1 reports
	// cannot name sources. If the copy cannot be allocated, the source still goes, without a
	// report.
	if (psf->sf_oldin && !(pmc->mca_flags & MCAF_NOREPORT) && !mld_in_v1_mode(idev)) {
		auto *copy = (struct ip6_sf_list *)kmemdup(psf, sizeof(*psf), GFP_KERNEL);
		if (copy) {
			copy->sf_crcount = idev->mc_qrv;
			rcu_assign_pointer(copy->sf_next, mc_dereference(pmc->mca_tomb, idev));
			rcu_assign_pointer(pmc->mca_tomb, copy);
			rv = 1;
		}
	}
	call_rcu(&psf->rcu, sf_free_rcu);
	return rv;
}

// Records each source's state before a change. It has to run before any count is touched, or
// sf_setstate would compare the new state with itself and find no difference.
void sf_markstate(struct ifmcaddr6 *pmc)
{
	struct ip6_sf_list *psf;
	for_each_psf_mclock(pmc, psf)
		psf->sf_oldin = sf_is_in(pmc, psf);
}

// Compares each source with the state sf_markstate saved and schedules mc_qrv reports for each one
// that flipped; the result is how many did. Example: one EXCLUDE listener names S, so S is in (1
// of 1). A second EXCLUDE listener without S makes it 1 of 2, so S goes out and gets a tomb
// record, while its active record stays because it is still counted.
int sf_setstate(struct ifmcaddr6 *pmc)
{
	struct inet6_dev *idev = pmc->idev;
	int qrv = idev->mc_qrv, rv = 0;
	struct ip6_sf_list *psf, *dpsf;

	for_each_psf_mclock(pmc, psf) {
		bool newin = sf_is_in(pmc, psf);
		if (newin == (bool)psf->sf_oldin)
			continue;
		struct ip6_sf_list *prev = nullptr;
		for_each_psf_tomb(pmc, dpsf) {
			if (ipv6_addr_equal(&dpsf->sf_addr, &psf->sf_addr))
				break;
			prev = dpsf;
		}
		if (newin) {
			// Back in: a pending removal report is withdrawn.
			if (dpsf) {
				if (prev)
					rcu_assign_pointer(prev->sf_next, mc_dereference(dpsf->sf_next, idev));
				else
					rcu_assign_pointer(pmc->mca_tomb, mc_dereference(dpsf->sf_next, idev));
				call_rcu(&dpsf->rcu, sf_free_rcu);
			}
			psf->sf_crcount = (unsigned char)qrv;
			rv++;
			continue;
		}
		// The removal is now counted on the tomb record, so the active record must not go on
		// sending its own change.
		psf->sf_crcount = 0;
		if (!dpsf) {
			dpsf = (struct ip6_sf_list *)kmemdup(psf, sizeof(*psf), GFP_KERNEL);
			if (!dpsf)
				continue;
			rcu_assign_pointer(dpsf->sf_next, mc_dereference(pmc->mca_tomb, idev));
			rcu_assign_pointer(pmc->mca_tomb, dpsf);
		}
		dpsf->sf_crcount = (unsigned char)qrv;
		rv++;
	}
	return rv;
}

} // namespace mld

extern "C" {

// Adds sources to the merged filter, with mc_lock held. A delta of 0 means that a listener itself
// arrives with this list, so the group's mode counter rises too; a nonzero delta only edits the
// list of a listener already counted.
int ip6_mc_add_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		   const struct in6_addr *psfsrc, int delta)
{
	if (!idev)
		return -ENODEV;
	struct ifmcaddr6 *pmc = find_group(idev, pmca);
	if (!pmc)
		return -ESRCH;

	mld::sf_markstate(pmc);
	bool isexclude = pmc->mca_sfmode == MCAST_EXCLUDE;
	if (!delta)
		pmc->mca_sfcount[sfmode]++;
	int err = 0, i;
	for (i = 0; i < sfcount; i++) {
		err = ip6_mc_add1_src(pmc, sfmode, &psfsrc[i]);
		if (err)
			break;
	}
	if (err) {
		if (!delta)
			pmc->mca_sfcount[sfmode]--;
		// Entry i failed and was never counted, so only those before it are undone: if the third
		// source fails, i is 2 and entries 0 and 1 are taken back.
		for (int j = 0; j < i; j++)
			(void)mld::ip6_mc_del1_src(pmc, sfmode, &psfsrc[j]);
		return err;
	}
	// The group is in EXCLUDE mode as long as one listener is. With one INCLUDE listener present,
	// a first EXCLUDE listener raises that counter from 0 to 1 and flips the mode; a second one
	// changes only source states.
	if (isexclude != (pmc->mca_sfcount[MCAST_EXCLUDE] != 0)) {
		if (pmc->mca_sfcount[MCAST_EXCLUDE])
			pmc->mca_sfmode = MCAST_EXCLUDE;
		else if (pmc->mca_sfcount[MCAST_INCLUDE])
			pmc->mca_sfmode = MCAST_INCLUDE;
		mode_changed(idev, pmc);
	} else if (mld::sf_setstate(pmc)) {
		mld::mld_ifc_event(idev);
	}
	return 0;
}

// The counterpart of ip6_mc_add_src, with the same meaning of delta. A missing source does not
// stop the loop: the others are still removed and the first error is returned.
int ip6_mc_del_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		   const struct in6_addr *psfsrc, int delta)
{
	if (!idev)
		return -ENODEV;
	struct ifmcaddr6 *pmc = find_group(idev, pmca);
	if (!pmc)
		return -ESRCH;

	mld::sf_markstate(pmc);
	if (!delta) {
		if (!pmc->mca_sfcount[sfmode])
			return -EINVAL;
		pmc->mca_sfcount[sfmode]--;
	}
	bool changerec = false;
	int err = 0;
	for (int i = 0; i < sfcount; i++) {
		int rv = mld::ip6_mc_del1_src(pmc, sfmode, &psfsrc[i]);
		changerec |= rv > 0;
		if (!err && rv < 0)
			err = rv;
	}
	// Without an INCLUDE listener to switch to, the mode stays as it is, for then the last
	// listener has gone.
	if (pmc->mca_sfmode == MCAST_EXCLUDE && pmc->mca_sfcount[MCAST_EXCLUDE] == 0 &&
	    pmc->mca_sfcount[MCAST_INCLUDE]) {
		pmc->mca_sfmode = MCAST_INCLUDE;
		mode_changed(idev, pmc);
	} else if (mld::sf_setstate(pmc) || changerec) {
		mld::mld_ifc_event(idev);
	}
	return err;
}

// Withdraws a membership's whole filter, its listener count included, and frees its list. A null
// idev skips the device's side, but the socket's memory is still returned.
int ip6_mc_leave_src(struct sock *sk, struct ipv6_mc_socklist *iml, struct inet6_dev *idev)
{
	int err = 0;

	if (idev)
		mutex_lock(&idev->mc_lock);
	struct ip6_sf_socklist *psl = rtnl_dereference(iml->sflist);
	if (!psl) {
		if (idev)
			err = ip6_mc_del_src(idev, &iml->addr, (int)iml->sfmode, 0, nullptr, 0);
	} else {
		if (idev)
			err = ip6_mc_del_src(idev, &iml->addr, (int)iml->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
		RCU_INIT_POINTER(iml->sflist, nullptr);
		sfl_release(sk, psl);
	}
	if (idev)
		mutex_unlock(&idev->mc_lock);
	return err;
}

int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr)
{
	const struct in6_addr *group = sin6_addr_of(&pgsr->gsr_group);
	const struct in6_addr *source = sin6_addr_of(&pgsr->gsr_source);

	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	struct inet6_dev *idev = ip6_mc_find_dev_rtnl(sock_net(sk), group, (int)pgsr->gsr_interface);
	if (!idev)
		return -ENODEV;
	bool leave = false;
	mutex_lock(&idev->mc_lock);
	int err = source_locked(add, omode, sk, idev, group, source, (int)pgsr->gsr_interface, &leave);
	mutex_unlock(&idev->mc_lock);
	// The drop waits until mc_lock is released, because ip6_mc_leave_src takes that lock itself.
	if (leave)
		return ipv6_sock_mc_drop(sk, (int)pgsr->gsr_interface, group);
	return err;
}

int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf, struct __kernel_sockaddr_storage *list)
{
	const struct in6_addr *group = sin6_addr_of(&gsf->gf_group);

	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	if (gsf->gf_fmode != MCAST_INCLUDE && gsf->gf_fmode != MCAST_EXCLUDE)
		return -EINVAL;
	struct inet6_dev *idev = ip6_mc_find_dev_rtnl(sock_net(sk), group, (int)gsf->gf_interface);
	if (!idev)
		return -ENODEV;
	// Including no source at all means hearing nothing, which is the same as leaving the group.
	if (gsf->gf_fmode == MCAST_INCLUDE && gsf->gf_numsrc == 0)
		return ipv6_sock_mc_drop(sk, (int)gsf->gf_interface, group);
	struct ipv6_mc_socklist *pmc = find_membership(sk, group, (int)gsf->gf_interface, false);
	if (!pmc)
		return -EINVAL;

	struct ip6_sf_socklist *newpsl = nullptr;
	int mode = (int)gsf->gf_fmode;
	if (gsf->gf_numsrc) {
		size_t size = sfl_size(gsf->gf_numsrc);
		newpsl = (struct ip6_sf_socklist *)(size > INT_MAX ? nullptr : sock_kmalloc(sk, (int)size, GFP_KERNEL));
		if (!newpsl)
			return -ENOBUFS;
		// There is no spare room: a list of 3 has sl_max 3, and the next single source added moves
		// it to 13.
		newpsl->sl_max = newpsl->sl_count = gsf->gf_numsrc;
		for (unsigned int i = 0; i < newpsl->sl_count; i++)
			newpsl->sl_addr[i] = *sin6_addr_of(&list[i]);
		mutex_lock(&idev->mc_lock);
		int err = ip6_mc_add_src(idev, group, mode, (int)newpsl->sl_count, newpsl->sl_addr, 0);
		if (err) {
			mutex_unlock(&idev->mc_lock);
			// The list was never published, so it can be freed at once; sock_kfree_s returns the
			// charge as well.
			sock_kfree_s(sk, newpsl, (int)sfl_size(newpsl->sl_max));
			return err;
		}
	} else {
		mutex_lock(&idev->mc_lock);
		(void)ip6_mc_add_src(idev, group, mode, 0, nullptr, 0);
	}
	// The new filter is in before the old one goes: the group never
	// passes through a state without this listener.
	struct ip6_sf_socklist *psl = rtnl_dereference(pmc->sflist);
	if (psl) {
		(void)ip6_mc_del_src(idev, group, (int)pmc->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
		atomic_sub((int)sfl_size(psl->sl_max), &sk->sk_omem_alloc);
	} else {
		(void)ip6_mc_del_src(idev, group, (int)pmc->sfmode, 0, nullptr, 0);
	}
	rcu_assign_pointer(pmc->sflist, newpsl);
	mutex_unlock(&idev->mc_lock);
	if (psl)
		kfree_rcu(psl, rcu);
	pmc->sfmode = (unsigned int)mode;
	return 0;
}

int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, sockptr_t optval, size_t ss_offset)
{
	const struct in6_addr *group = sin6_addr_of(&gsf->gf_group);

	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	struct ipv6_mc_socklist *pmc = find_membership(sk, group, (int)gsf->gf_interface, false);
	if (!pmc)
		return -EADDRNOTAVAIL;
	gsf->gf_fmode = pmc->sfmode;
	struct ip6_sf_socklist *psl = rtnl_dereference(pmc->sflist);
	unsigned int count = psl ? psl->sl_count : 0;
	unsigned int copycount = min(count, gsf->gf_numsrc);
	// Reports the full count even when fewer fit, so the caller can tell that its buffer was
	// short: with 5 sources and room for 2, two are copied and gf_numsrc becomes 5.
	gsf->gf_numsrc = count;
	for (unsigned int i = 0; i < copycount; i++, ss_offset += sizeof(struct __kernel_sockaddr_storage)) {
		struct __kernel_sockaddr_storage ss;
		// Clears the padding and unused fields, which would otherwise carry stack contents out to
		// the caller.
		memset(&ss, 0, sizeof(ss));
		auto *sin6 = (struct sockaddr_in6 *)&ss;
		sin6->sin6_family = AF_INET6;
		sin6->sin6_addr = psl->sl_addr[i];
		if (copy_to_sockptr_offset(optval, ss_offset, &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}

} // extern "C"
