/* What the IGMP files share: version and robustness rules, list walks and
 * the timers that tie records to reports. */
#pragma once

#include <korvu/igmp.h>
#include <korvu/in.h>
#include <korvu/inetdevice.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/rtnetlink.h>
#include <uapi/korvu/in.h>

#define MC_HASH_SZ_LOG 9
#define IGMP_INITIAL_REPORT_DELAY 1

#define for_each_pmc_rcu(in_dev, pmc) \
	for (pmc = rcu_dereference((in_dev)->mc_list); pmc != nullptr; pmc = rcu_dereference(pmc->next_rcu))

#define for_each_pmc_rtnl(in_dev, pmc) \
	for (pmc = rtnl_dereference((in_dev)->mc_list); pmc != nullptr; pmc = rtnl_dereference(pmc->next_rcu))

#define IGMP_FORCED_VERSION(in_dev) \
	(IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), FORCE_IGMP_VERSION) ?: IN_DEV_CONF_GET((in_dev), FORCE_IGMP_VERSION))

#define IGMP_V1_SEEN(in_dev) \
	(IGMP_FORCED_VERSION(in_dev) == 1 || ((in_dev)->mr_v1_seen && time_before(jiffies, (in_dev)->mr_v1_seen)))
#define IGMP_V2_SEEN(in_dev) \
	(IGMP_FORCED_VERSION(in_dev) == 2 || ((in_dev)->mr_v2_seen && time_before(jiffies, (in_dev)->mr_v2_seen)))

namespace igmp {

/* Whether a source is in the group's merged filter (blocked in exclude
 * mode, accepted in include mode). Caller holds pmc->lock. */
bool sf_is_in(const struct ip_mc_list *pmc, const struct ip_sf_list *psf);
/* Whether a source is listed in a report record of type, for a deleted
 * group or deleted source as flagged. Caller holds pmc->lock. */
bool is_in(struct ip_mc_list *pmc, struct ip_sf_list *psf, int type, bool gdeleted, bool sdeleted);
/* The device's robustness variable, else the namespace's. */
int qrv(const struct in_device *in_dev);
/* Whether reports are sent for the group at all. */
bool reported(const struct net *net, __be32 group);
/* Forgets every deleted group and deleted source (IGMPv1/v2 took over, or
 * the device goes). */
void igmpv3_clear_delrec(struct in_device *in_dev);
/* Stops the group's report timer and forgets that this host reported
 * it. Caller holds nothing of the group. */
void igmp_stop_timer(struct ip_mc_list *im);
/* Querier state of a device coming up. */
void ip_mc_reset(struct in_device *in_dev);
/* The filter changed: schedule the state-change reports. */
void igmp_ifc_event(struct in_device *in_dev);
/* The state-change report of the interface-change timer. */
void igmpv3_send_cr(struct in_device *in_dev);

void igmp_timer_expire(struct timer_list *t);
void igmp_gq_timer_expire(struct timer_list *t);
void igmp_ifc_timer_expire(struct timer_list *t);

} // namespace igmp
