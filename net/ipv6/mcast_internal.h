/* What the IPv6 multicast files share: list walks, the merged-filter
 * predicate, the MLD engine's entry points that group changes call, and
 * the report builders the engine calls. Everything here runs under the
 * device's mc_lock unless it says otherwise. */
#pragma once

#include <korvu/addrconf.h>
#include <korvu/icmpv6.h>
#include <korvu/ipv6.h>
#include <korvu/mld.h>
#include <korvu/mutex.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/in.h>

#define for_each_mc_mclock(idev, mc)                                                                     \
	for (mc = mc_dereference((idev)->mc_list, idev); mc; mc = mc_dereference(mc->next, idev))
#define for_each_mc_rcu(idev, mc)                                                                        \
	for (mc = rcu_dereference((idev)->mc_list); mc; mc = rcu_dereference(mc->next))
#define for_each_psf_mclock(mc, psf)                                                                     \
	for (psf = mc_dereference((mc)->mca_sources, (mc)->idev); psf; psf = mc_dereference(psf->sf_next, (mc)->idev))
#define for_each_psf_tomb(mc, psf)                                                                       \
	for (psf = mc_dereference((mc)->mca_tomb, (mc)->idev); psf; psf = mc_dereference(psf->sf_next, (mc)->idev))
#define mc_dereference(e, idev) rcu_dereference_protected(e, lockdep_is_held(&(idev)->mc_lock))

namespace mld {

extern struct workqueue_struct *mld_wq;

/* Scope 0 and 1 groups never reach the link nor MLD. */
inline bool below_link_scope(const struct in6_addr *a) { return (a->s6_addr[1] & 0x0f) < 2; }

inline bool is_all_nodes(const struct in6_addr *a)
{
	static const struct in6_addr all = {{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	return ipv6_addr_equal(a, &all);
}

/* Whether the device's merged filter of the group lets this source in
 * (the "in" state of a source record). */
inline bool sf_is_in(const struct ifmcaddr6 *pmc, const struct ip6_sf_list *psf)
{
	if (pmc->mca_sfcount[MCAST_EXCLUDE])
		return psf->sf_count[MCAST_EXCLUDE] == pmc->mca_sfcount[MCAST_EXCLUDE] &&
		       !psf->sf_count[MCAST_INCLUDE];
	return psf->sf_count[MCAST_INCLUDE] != 0;
}

/* The robustness variable a fresh device starts with. */
int sysctl_qrv(const struct net *net);
/* Jiffies, at least 1, between unsolicited reports of the current version. */
unsigned long unsolicited_report_interval(const struct inet6_dev *idev);

/* Raised whenever membership or a filter changed. */
void mld_ifc_event(struct inet6_dev *idev);
/* The leave actions of a group dropped on a live device. */
void igmp6_leave_group(struct ifmcaddr6 *ma);
void mld_add_delrec(struct inet6_dev *idev, struct ifmcaddr6 *im);
void mld_del_delrec(struct inet6_dev *idev, struct ifmcaddr6 *im);
void mld_clear_delrec(struct inet6_dev *idev);
/* Frees both source lists of a group and resets it to one EXCLUDE listener. */
void ip6_mc_clear_src(struct ifmcaddr6 *pmc);
/* Frees a chain of source records after a grace period. */
void free_sf_chain(struct ip6_sf_list *psf);

int ip6_mc_del1_src(struct ifmcaddr6 *pmc, int sfmode, const struct in6_addr *psfsrc);
void sf_markstate(struct ifmcaddr6 *pmc);
int sf_setstate(struct ifmcaddr6 *pmc);

/* Stops a group's report timer, dropping the reference a pending one held. */
void mld_stop_timer(struct ifmcaddr6 *ma);
/* Device works: arm with a random delay below bound (plus 2 jiffies),
 * one device reference held while pending. */
void mld_start_work(struct inet6_dev *idev, struct delayed_work *work, unsigned long bound);
void mld_cancel_work(struct inet6_dev *idev, struct delayed_work *work);

void mld_gq_work(struct work_struct *work);
void mld_ifc_work(struct work_struct *work);
void mld_dad_work(struct work_struct *work);
void mld_query_work(struct work_struct *work);
void mld_report_work(struct work_struct *work);
void mld_mca_work(struct work_struct *work);

/* Report building. */
bool is_in(const struct ifmcaddr6 *pmc, const struct ip6_sf_list *psf, int type, bool gdeleted, bool sdeleted);
struct sk_buff *add_grhead(struct sk_buff *skb, struct ifmcaddr6 *pmc, int type, struct mld2_grec **ppgr,
			   unsigned int mtu);
struct sk_buff *add_grec(struct sk_buff *skb, struct ifmcaddr6 *pmc, int type, bool gdeleted, bool sdeleted,
			 bool crsend);
/* The state-change report. */
void mld_send_cr(struct inet6_dev *idev);

} // namespace mld
