// The SIDs the policy gives kernel objects by name or number: ports,
// InfiniBand keys and end ports, interfaces, nodes and generic file-system
// paths, and the contexts a user may reach from a SID. The first matching
// record wins; its SID is cached in the record on first use.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../include/avc.h"
#include "../include/objsec.h"
#include "services.h"

/* Initial SIDs that answer when no record matches. */
#define SECINITSID_PORT 9
#define SECINITSID_NETIF 10
#define SECINITSID_NODE 12
/* Address families of node lookups. */
#define SEKORVU_AF_INET 2
#define SEKORVU_AF_INET6 10

// Slot index of the record pairs a context with its cached SID, and zero there means no SID has
// been worked out yet. A failed conversion leaves the slot at zero, so the next lookup tries
// again; -ESTALE goes up to the caller, who must fetch the policy anew.
static int ocontext_to_sid(struct sidtab *s, struct ocontext *c, size_t index, u32 *out_sid)
{
	// Pairs with the release store below: whoever sees a nonzero SID also sees the table entry
	// behind it.
	u32 sid = smp_load_acquire(&c->sid[index]);
	if (!sid) {
		int rc = sidtab_context_to_sid(s, &c->context[index], &sid);
		if (rc)
			return rc;
		/* Readers of the cached SID find its table entry complete. */
		smp_store_release(&c->sid[index], sid);
	}
	*out_sid = sid;
	return 0;
}

/* The SID of the first record of a kind that matches, or the fallback;
 * retried when a new policy is committed during the lookup. */
template <typename Match> static int ocon_lookup(u32 kind, u32 fallback, u32 *out_sid, Match match)
{
	int rc;

	if (!sekorvu_initialized()) {
		*out_sid = fallback;
		return 0;
	}
	// Each pass leaves the read section before retrying and fetches the policy afresh, since the
	// old table stays frozen and would answer -ESTALE again.
	do {
		rcu_read_lock();
		struct sekorvu_policy *policy = rcu_dereference(sekorvu_state.policy);
		struct ocontext *c = policy->policydb.ocontexts[kind];
		while (c && !match(c))
			c = c->next;
		if (c) {
			rc = ocontext_to_sid(policy->sidtab, c, 0, out_sid);
		} else {
			*out_sid = fallback;
			rc = 0;
		}
		rcu_read_unlock();
	} while (rc == -ESTALE);
	return rc;
}

// Both ends of a range are inclusive, and list order settles overlaps: with 80-80 ahead of 1-1023,
// port 80 takes the first record and port 443 the second.
extern "C" int security_port_sid(u8 protocol, u16 port, u32 *out_sid)
{
	return ocon_lookup(OCON_PORT, SECINITSID_PORT, out_sid, [&](struct ocontext *c) {
		return c->u.port.protocol == protocol && c->u.port.low_port <= port && c->u.port.high_port >= port;
	});
}

extern "C" int security_ib_pkey_sid(u64 subnet_prefix, u16 pkey_num, u32 *out_sid)
{
	return ocon_lookup(OCON_IBPKEY, SECINITSID_UNLABELED, out_sid, [&](struct ocontext *c) {
		return c->u.ibpkey.low_pkey <= pkey_num && c->u.ibpkey.high_pkey >= pkey_num &&
		       c->u.ibpkey.subnet_prefix == subnet_prefix;
	});
}

// At most 64 bytes of the device name are compared, so a name filling the whole field needs no
// terminator.
extern "C" int security_ib_endport_sid(const char *dev_name, u8 port_num, u32 *out_sid)
{
	return ocon_lookup(OCON_IBENDPORT, SECINITSID_UNLABELED, out_sid, [&](struct ocontext *c) {
		return c->u.ibendport.port == port_num && !strncmp(c->u.ibendport.dev_name, dev_name, 64);
	});
}

extern "C" int security_netif_sid(const char *name, u32 *if_sid)
{
	return ocon_lookup(OCON_NETIF, SECINITSID_NETIF, if_sid,
			   [&](struct ocontext *c) { return !strcmp(c->u.name, name); });
}

static bool match_ipv6_addrmask(const u32 *input, const u32 *addr, const u32 *mask)
{
	for (int i = 0; i < 4; i++)
		if (addr[i] != (input[i] & mask[i]))
			return false;
	return true;
}

// The length must fit the family exactly. The address is copied out first, so the caller's buffer
// needs no alignment, and it is compared in the byte order it arrives in.
extern "C" int security_node_sid(u16 domain, const void *addrp, u32 addrlen, u32 *out_sid)
{
	switch (domain) {
	case SEKORVU_AF_INET: {
		if (addrlen != sizeof(u32))
			return -EINVAL;
		u32 addr;
		memcpy(&addr, addrp, sizeof(addr));
		return ocon_lookup(OCON_NODE, SECINITSID_NODE, out_sid,
				   [&](struct ocontext *c) { return c->u.node.addr == (addr & c->u.node.mask); });
	}
	case SEKORVU_AF_INET6: {
		if (addrlen != 4 * sizeof(u32))
			return -EINVAL;
		u32 addr[4];
		memcpy(addr, addrp, sizeof(addr));
		return ocon_lookup(OCON_NODE6, SECINITSID_NODE, out_sid, [&](struct ocontext *c) {
			return match_ipv6_addrmask(addr, c->u.node6.addr, c->u.node6.mask);
		});
	}
	// Other families are no error: they share the general node SID, with or without a policy.
	default:
		*out_sid = SECINITSID_NODE;
		return 0;
	}
}

/* Caller holds the policy's read side or owns the policy. */
static int __security_genfs_sid(struct sekorvu_policy *policy, const char *fstype, const char *path,
				u16 orig_sclass, u32 *sid)
{
	struct policydb *policydb = &policy->policydb;
	u16 sclass;

	// Leading slashes shrink to one, so "///net" is looked up as "/net".
	while (path[0] == '/' && path[1] == '/')
		path++;
	// Records hold the policy's class numbers, so the kernel's number is translated before
	// comparing.
	sclass = unmap_class(&policy->map, orig_sclass);
	*sid = SECINITSID_UNLABELED;

	struct genfs *genfs = policydb->genfs;
	int cmp = 1;
	// The list is sorted by type name, so the walk can stop early. With "cgroup", "proc", "sysfs",
	// a search for "nfs" stops at "proc" with cmp below zero and counts as not found.
	for (; genfs; genfs = genfs->next) {
		cmp = strcmp(fstype, genfs->fstype);
		if (cmp <= 0)
			break;
	}
	if (!genfs || cmp)
		return -ENOENT;

	// A record matches when its name is a prefix of the path, so longer prefixes must come
	// earlier: "/" in front would hide all that follow. A record without a class fits any class.
	for (struct ocontext *c = genfs->head; c; c = c->next) {
		size_t len = strlen(c->u.name);
		if ((!c->v.sclass || sclass == c->v.sclass) && !strncmp(c->u.name, path, len))
			return ocontext_to_sid(policy->sidtab, c, 0, sid);
	}
	return -ENOENT;
}

extern "C" int security_genfs_sid(const char *fstype, const char *path, u16 orig_sclass, u32 *sid)
{
	int rc;

	if (!sekorvu_initialized()) {
		*sid = SECINITSID_UNLABELED;
		return 0;
	}
	do {
		rcu_read_lock();
		rc = __security_genfs_sid(rcu_dereference(sekorvu_state.policy), fstype, path, orig_sclass, sid);
		rcu_read_unlock();
	} while (rc == -ESTALE);
	return rc;
}

// No retry here: every result, -ESTALE included, goes straight back to the caller, who must keep
// the policy alive during the call.
extern "C" int sekorvu_policy_genfs_sid(struct sekorvu_policy *policy, const char *fstype, const char *path,
					u16 orig_sclass, u32 *sid)
{
	/* The policy is the caller's, not yet published. */
	return __security_genfs_sid(policy, fstype, path, orig_sclass, sid);
}

/* How a superblock's inodes get their labels: the policy's fs_use entry
 * for its type, else its genfs root, else none. */
extern "C" int security_fs_use(struct super_block *sb)
{
	struct superblock_security_struct *sbsec = sekorvu_superblock(sb);
	const char *fstype = sb->s_type->name;
	int rc;

	if (!sekorvu_initialized()) {
		sbsec->behavior = SECURITY_FS_USE_NONE;
		sbsec->sid = SECINITSID_UNLABELED;
		return 0;
	}
	for (;;) {
		rcu_read_lock();
		struct sekorvu_policy *policy = rcu_dereference(sekorvu_state.policy);
		struct ocontext *c = policy->policydb.ocontexts[OCON_FSUSE];
		while (c && strcmp(fstype, c->u.name))
			c = c->next;
		if (c) {
			sbsec->behavior = c->v.behavior;
			rc = ocontext_to_sid(policy->sidtab, c, 0, &sbsec->sid);
		} else {
			rc = __security_genfs_sid(policy, fstype, "/", SECCLASS_DIR, &sbsec->sid);
			// Must be tested before the general failure below, which would otherwise record a
			// policy switch as "this type has no labels".
			if (rc == -ESTALE) {
				rcu_read_unlock();
				continue;
			}
			// Any other failure means no labelling rather than a failed mount setup; the genfs
			// lookup has already set the SID to unlabeled.
			if (rc) {
				sbsec->behavior = SECURITY_FS_USE_NONE;
				rc = 0;
			} else {
				sbsec->behavior = SECURITY_FS_USE_GENFS;
			}
		}
		rcu_read_unlock();
		// A stale fs_use lookup goes round again, and the next pass overwrites the behavior stored
		// by this one.
		if (rc != -ESTALE)
			return rc;
	}
}

#define SIDS_GROW 25

// Works in two phases: under RCU it collects a SID for each role and type pair the user may have,
// then outside it keeps those that fromsid may transition to. The caller frees the array. No
// policy or no candidates gives success with a null array.
extern "C" int security_get_user_sids(u32 fromsid, const char *username, u32 **sids, u32 *nel)
{
	u32 *mysids = nullptr, mynel = 0, maxnel = SIDS_GROW;
	int rc;

	*sids = nullptr;
	*nel = 0;
	if (!sekorvu_initialized())
		return 0;

	mysids = static_cast<u32 *>(kcalloc(maxnel, sizeof(*mysids), GFP_KERNEL));
	if (!mysids)
		return -ENOMEM;

// A retry drops the SIDs collected so far, which belong to the old table, but keeps the buffer at
// its grown size.
retry:
	mynel = 0;
	rcu_read_lock();
	{
		struct sekorvu_policy *policy = rcu_dereference(sekorvu_state.policy);
		struct policydb *policydb = &policy->policydb;
		struct ebitmap_node *rnode, *tnode;
		unsigned int i, j;

		rc = -EINVAL;
		struct context *fromcon = sidtab_search(policy->sidtab, fromsid);
		if (!fromcon)
			goto out_unlock;
		auto *user = static_cast<struct user_datum *>(symtab_search(&policydb->p_users, username));
		if (!user)
			goto out_unlock;

		// Bits stand for value - 1, so bit 4 of the role map is role 5; the same holds for types.
		ebitmap_for_each_positive_bit(&user->roles, rnode, i) {
			struct role_datum *role = policydb->role_val_to_struct[i];
			ebitmap_for_each_positive_bit(&role->types, tnode, j) {
				struct context usercon;
				context_init(&usercon);
				usercon.user = user->value;
				usercon.role = i + 1;
				usercon.type = j + 1;
				/* A pair whose range the user cannot have is left out. */
				if (mls_setup_user_range(policydb, fromcon, user, &usercon)) {
					context_destroy(&usercon);
					continue;
				}
				u32 sid;
				rc = sidtab_context_to_sid(policy->sidtab, &usercon, &sid);
				context_destroy(&usercon);
				if (rc == -ESTALE) {
					rcu_read_unlock();
					goto retry;
				}
				if (rc)
					goto out_unlock;
				if (mynel < maxnel) {
					mysids[mynel++] = sid;
				} else {
					maxnel += SIDS_GROW;
					// The read section forbids sleeping, hence the atomic allocation. The 26th SID
					// grows the buffer from 25 to 50 slots; on failure the old buffer is still
					// valid and is freed after the unlock.
					u32 *grown = static_cast<u32 *>(krealloc(mysids, maxnel * sizeof(*grown), GFP_ATOMIC));
					if (!grown) {
						rc = -ENOMEM;
						goto out_unlock;
					}
					mysids = grown;
					mysids[mynel++] = sid;
				}
			}
		}
		// Needed when every pair was skipped: rc would otherwise still hold the -EINVAL set before
		// the searches.
		rc = 0;
	}
out_unlock:
	rcu_read_unlock();
	if (rc || !mynel) {
		kfree(mysids);
		return rc;
	}

	u32 *mysids2 = static_cast<u32 *>(kcalloc(mynel, sizeof(*mysids2), GFP_KERNEL));
	if (!mysids2) {
		kfree(mysids);
		return -ENOMEM;
	}
	// Filtering runs outside the read section, so it may reschedule between checks. If nothing is
	// kept, the caller still receives an array to free, with a count of zero.
	u32 kept = 0;
	for (u32 k = 0; k < mynel; k++) {
		struct av_decision avd;
		if (!avc_has_perm_noaudit(fromsid, mysids[k], SECCLASS_PROCESS, PROCESS__TRANSITION, AVC_STRICT, &avd))
			mysids2[kept++] = mysids[k];
		cond_resched();
	}
	kfree(mysids);
	*sids = mysids2;
	*nel = kept;
	return 0;
}
