// Labelled networking's domain mapping table. A hash of named mappings
// plus one default per family; readers look mappings up under RCU,
// writers hold netlbl_domhsh_lock (never sleeping under it), and unlinked
// mappings are freed after a grace period so that a reader in the middle
// of a labelling call keeps a valid mapping.
#include <korvu/audit.h>
#include <korvu/calipso.h>
#include <korvu/cipso_ipv4.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>
#include <korvu/zaridave_domainhash.h>
#include <uapi/korvu/socket.h>

namespace {

// Keeps the table that maps a domain name to a labelling protocol, either for all addresses or per
// network. Lookups hash the name, walk one bucket under RCU and, for labelling calls, fall back to
// the family's default. An add validates the mapping and then, under the spinlock, publishes it,
// merges its networks into an existing address mapping or refuses it. A removal clears the valid
// flag and unlinks under that lock, then audits, drops DOI references and frees after a grace
// period. The table must be initialised before a mapping is added by name.
constexpr int AUDIT_MAC_MAP_ADD = 1409;
constexpr int AUDIT_MAC_MAP_DEL = 1410;

/* Protects the table's buckets, both defaults and every valid flag. */
DEFINE_SPINLOCK(netlbl_domhsh_lock);
struct netlbl_domhsh_tbl *netlbl_domhsh;
struct netlbl_dom_map *netlbl_domhsh_def_ipv4;
struct netlbl_dom_map *netlbl_domhsh_def_ipv6;

// Rotates the value left by four bits and XORs in each byte, then masks it to a bucket index,
// which needs a power-of-two size. With 128 buckets, "ab" gives 0x61, then 0x610 ^ 0x62 = 0x672,
// and 0x672 & 0x7f is bucket 114.
u32 netlbl_domhsh_hash(const char *key)
{
	u32 val = 0;

	for (; *key; key++)
		val = ((val << 4) | (val >> 28)) ^ (u8)*key;
	return val & (rcu_dereference(netlbl_domhsh)->size - 1);
}

// Family 0 matches either family from both sides, so a family 0 mapping clashes with an AF_INET or
// AF_INET6 one of the same name.
bool netlbl_family_match(u16 a, u16 b) { return a == b || a == 0 || b == 0; }

// Exact name match only, with no fallback to a default. The caller must be in an RCU read section
// and may use the result only until that section ends.
struct netlbl_dom_map *netlbl_domhsh_search(const char *domain, u16 family)
{
	/* Sockets made before start-up find no table and no mapping. */
	if (!domain || !rcu_dereference(netlbl_domhsh))
		return nullptr;
	struct list_head *bkt = &rcu_dereference(netlbl_domhsh)->tbl[netlbl_domhsh_hash(domain)];
	struct netlbl_dom_map *iter;
	list_for_each_entry_rcu(iter, bkt, list)
		if (iter->valid && netlbl_family_match(iter->family, family) && !strcmp(iter->domain, domain))
			return iter;
	return nullptr;
}

// A removal clears valid before it clears the default pointer, so a reader can still load a
// default that is already on its way out; this check turns it into no mapping.
struct netlbl_dom_map *netlbl_domhsh_valid_def(struct netlbl_dom_map *def)
{
	return def && def->valid ? def : nullptr;
}

// A named mapping wins over the default. If a name is mapped only for AF_INET6, an AF_INET lookup
// of it gets the IPv4 default. A null name goes straight to the default.
struct netlbl_dom_map *netlbl_domhsh_search_def(const char *domain, u16 family)
{
	struct netlbl_dom_map *entry = netlbl_domhsh_search(domain, family);

	if (entry)
		return entry;
	if (family == AF_INET || family == AF_INET6)
		return netlbl_domhsh_valid_def(
			rcu_dereference(family == AF_INET ? netlbl_domhsh_def_ipv4 : netlbl_domhsh_def_ipv6));
	return nullptr;
}

/* The mapping of a name (or the default) for one family, as removals and
 * address lookups find it. */
struct netlbl_dom_map *netlbl_domhsh_find(const char *domain, u16 family)
{
	// A name that is not mapped gives null here rather than the default, so removing an unknown
	// name can't take the default away.
	if (domain)
		return netlbl_domhsh_search(domain, family);
	return netlbl_domhsh_valid_def(
		rcu_dereference(family == AF_INET ? netlbl_domhsh_def_ipv4 : netlbl_domhsh_def_ipv6));
}

void netlbl_domhsh_audit_protocol(struct audit_buffer *ab, const struct netlbl_dommap_def *def)
{
	switch (def->type) {
	case NLBL_PROTO_UNLABELED:
		audit_log_format(ab, " nlbl_protocol=unlbl");
		break;
	case NLBL_PROTO_CIPSOV4:
		audit_log_format(ab, " nlbl_protocol=cipsov4 cipso_doi=%u", def->cipso->doi);
		break;
	case NLBL_PROTO_CALIPSO:
		audit_log_format(ab, " nlbl_protocol=calipso calipso_doi=%u", def->calipso->doi);
		break;
	}
}

// Writes one record for the whole mapping or, when addr4 or addr6 is given, for that one network.
// If no audit buffer is to be had, the record is skipped and the table change stands.
void netlbl_domhsh_audit_add(struct netlbl_dom_map *entry, struct netlbl_af4list *addr4, struct netlbl_af6list *addr6,
			     int result, struct netlbl_audit *audit_info)
{
	struct audit_buffer *ab = netlbl_audit_start_common(AUDIT_MAC_MAP_ADD, audit_info);

	if (!ab)
		return;
	audit_log_format(ab, " nlbl_domain=%s", entry->domain ? entry->domain : "(default)");
	// The protocol comes from the mapping itself unless a network is given; a network carries its
	// own def, reached from its embedded list node.
	const struct netlbl_dommap_def *def = &entry->def;
	if (addr4) {
		netlbl_af4list_audit_addr(ab, 0, nullptr, addr4->addr, addr4->mask);
		def = &container_of(addr4, struct netlbl_domaddr4_map, list)->def;
	} else if (addr6) {
		netlbl_af6list_audit_addr(ab, 0, nullptr, &addr6->addr, &addr6->mask);
		def = &container_of(addr6, struct netlbl_domaddr6_map, list)->def;
	}
	netlbl_domhsh_audit_protocol(ab, def);
	audit_log_format(ab, " res=%u", result == 0 ? 1 : 0);
	audit_log_end(ab);
}

/* Every valid IPv4 network must be CIPSO with a DOI or unlabelled
 * without one, every IPv6 one CALIPSO with a DOI or unlabelled. */
bool netlbl_domhsh_addrsel_valid(const struct netlbl_domaddr_map *sel)
{
	if (!sel)
		return false;
	const struct netlbl_domaddr4_map *m4;
	list_for_each_entry(m4, &sel->list4, list.list) {
		// Networks no longer valid are not checked, so a selector whose lists are empty passes.
		if (!m4->list.valid)
			continue;
		if (m4->def.type == NLBL_PROTO_CIPSOV4 ? !m4->def.cipso
						       : m4->def.type != NLBL_PROTO_UNLABELED || m4->def.cipso)
			return false;
	}
	const struct netlbl_domaddr6_map *m6;
	list_for_each_entry(m6, &sel->list6, list.list) {
		if (!m6->list.valid)
			continue;
		if (m6->def.type == NLBL_PROTO_CALIPSO ? !m6->def.calipso
						       : m6->def.type != NLBL_PROTO_UNLABELED || m6->def.calipso)
			return false;
	}
	return true;
}

bool netlbl_domhsh_validate(const struct netlbl_dom_map *entry)
{
	if (!entry)
		return false;
	// CIPSO goes only with AF_INET and CALIPSO only with AF_INET6. Family 0 covers both, so it can
	// only be unlabelled.
	switch (entry->family) {
	case AF_INET:
	case AF_INET6:
		switch (entry->def.type) {
		case NLBL_PROTO_CIPSOV4:
			return entry->family == AF_INET && entry->def.cipso;
		case NLBL_PROTO_CALIPSO:
			return entry->family == AF_INET6 && entry->def.calipso;
		case NLBL_PROTO_UNLABELED:
			return !entry->def.addrsel;
		case NLBL_PROTO_ADDRSELECT:
			return netlbl_domhsh_addrsel_valid(entry->def.addrsel);
		default:
			return false;
		}
	case 0:
		return entry->def.type == NLBL_PROTO_UNLABELED && !entry->def.addrsel;
	default:
		return false;
	}
}

// Frees valid and invalid networks alike and accepts null, so a half-built mapping can be released
// too. It drops no DOI reference.
void netlbl_domhsh_free_selector(struct netlbl_domaddr_map *sel)
{
	if (!sel)
		return;
	struct netlbl_domaddr4_map *m4, *t4;
	list_for_each_entry_safe(m4, t4, &sel->list4, list.list) {
		list_del(&m4->list.list);
		kfree(m4);
	}
	struct netlbl_domaddr6_map *m6, *t6;
	list_for_each_entry_safe(m6, t6, &sel->list6, list.list) {
		list_del(&m6->list.list);
		kfree(m6);
	}
	kfree(sel);
}

// RCU callback queued by netlbl_domhsh_remove_entry; by the time it runs, the readers that could
// have seen the mapping are done.
void netlbl_domhsh_free_entry(struct rcu_head *rcu)
{
	netlbl_domhsh_free_unlinked(container_of(rcu, struct netlbl_dom_map, rcu));
}

// An address mapping gets one record per valid network, so two IPv4 networks and one IPv6 network
// make three records; other mappings get one.
void netlbl_domhsh_audit_each(struct netlbl_dom_map *entry, struct netlbl_audit *audit_info)
{
	if (entry->def.type != NLBL_PROTO_ADDRSELECT) {
		netlbl_domhsh_audit_add(entry, nullptr, nullptr, 0, audit_info);
		return;
	}
	struct netlbl_domaddr4_map *m4;
	list_for_each_entry_rcu(m4, &entry->def.addrsel->list4, list.list)
		if (m4->list.valid)
			netlbl_domhsh_audit_add(entry, &m4->list, nullptr, 0, audit_info);
	struct netlbl_domaddr6_map *m6;
	list_for_each_entry_rcu(m6, &entry->def.addrsel->list6, list.list)
		if (m6->list.valid)
			netlbl_domhsh_audit_add(entry, nullptr, &m6->list, 0, audit_info);
}

/* Moves the new entry's networks into an existing address mapping.
 * Caller holds netlbl_domhsh_lock. */
int netlbl_domhsh_merge(struct netlbl_dom_map *old, struct netlbl_dom_map *entry, struct netlbl_audit *audit_info)
{
	struct netlbl_domaddr_map *from = entry->def.addrsel, *to = old->def.addrsel;
	struct netlbl_domaddr4_map *m4, *t4;
	struct netlbl_domaddr6_map *m6, *t6;

	// Both lists are checked for duplicates before anything moves, so a clash on address and mask
	// returns with both mappings unchanged.
	list_for_each_entry(m4, &from->list4, list.list)
		if (m4->list.valid && netlbl_af4list_search_exact(m4->list.addr, m4->list.mask, &to->list4))
			return -EEXIST;
	list_for_each_entry(m6, &from->list6, list.list)
		if (m6->list.valid && netlbl_af6list_search_exact(&m6->list.addr, &m6->list.mask, &to->list6))
			return -EEXIST;

	// The safe iterator is needed because the body takes the current node off the list it is
	// walking.
	list_for_each_entry_safe(m4, t4, &from->list4, list.list) {
		if (!m4->list.valid)
			continue;
		// The same list node is reused in the target list, so it has to leave the source list
		// before it is added.
		list_del(&m4->list.list);
		m4->list.valid = 1;
		int ret = netlbl_af4list_add(&m4->list, &to->list4);
		netlbl_domhsh_audit_add(old, &m4->list, nullptr, ret, audit_info);
		// The network is on neither list by now, so freeing the source mapping later would miss it
		// and it is freed here. Networks moved before it stay in the existing mapping.
		if (ret) {
			kfree(m4);
			return ret;
		}
	}
	list_for_each_entry_safe(m6, t6, &from->list6, list.list) {
		if (!m6->list.valid)
			continue;
		list_del(&m6->list.list);
		m6->list.valid = 1;
		int ret = netlbl_af6list_add(&m6->list, &to->list6);
		netlbl_domhsh_audit_add(old, nullptr, &m6->list, ret, audit_info);
		if (ret) {
			kfree(m6);
			return ret;
		}
	}
	return 0;
}

} // namespace

// Frees at once without waiting for readers, so the mapping must be one that was never published
// or whose grace period has passed. DOI references are not dropped; that stays with the caller or
// the removal.
void netlbl_domhsh_free_unlinked(struct netlbl_dom_map *entry)
{
	if (!entry)
		return;
	if (entry->def.type == NLBL_PROTO_ADDRSELECT)
		netlbl_domhsh_free_selector(entry->def.addrsel);
	kfree(entry->domain);
	kfree(entry);
}

extern "C" {

// The size is an exponent: 7 gives 1 << 7 = 128 buckets, which keeps the mask in the hash valid.
int netlbl_domhsh_init(u32 size)
{
	if (size == 0)
		return -EINVAL;
	auto *hsh = (struct netlbl_domhsh_tbl *)kmalloc(sizeof(struct netlbl_domhsh_tbl), GFP_KERNEL);
	if (!hsh)
		return -ENOMEM;
	hsh->size = 1U << size;
	hsh->tbl = (struct list_head *)kcalloc(hsh->size, sizeof(struct list_head), GFP_KERNEL);
	if (!hsh->tbl) {
		kfree(hsh);
		return -ENOMEM;
	}
	for (u32 i = 0; i < hsh->size; i++)
		INIT_LIST_HEAD(&hsh->tbl[i]);
	Guard<spinlock_t, Plain> guard(&netlbl_domhsh_lock);
	// Published only after every bucket head is initialised, so a reader that sees the table can
	// walk any bucket.
	rcu_assign_pointer(netlbl_domhsh, hsh);
	return 0;
}

// On success the table owns the mapping or has already merged and freed it, so the caller must not
// touch it again. On failure the caller still owns it and has to free it.
int netlbl_domhsh_add(struct netlbl_dom_map *entry, struct netlbl_audit *audit_info)
{
	if (!netlbl_domhsh_validate(entry))
		return -EINVAL;

	// The search below uses RCU accessors, so a read section is held around the lock as well.
	rcu_read_lock();
	int ret = 0;
	{
		Guard<spinlock_t, Plain> guard(&netlbl_domhsh_lock);
		struct netlbl_dom_map *old = nullptr;
		// Looks for whatever the new mapping would collide with. A family 0 default collides with
		// either default, hence the second look at the IPv6 one.
		if (entry->domain)
			old = netlbl_domhsh_search(entry->domain, entry->family);
		else if (entry->family == 0 || entry->family == AF_INET)
			old = netlbl_domhsh_valid_def(netlbl_domhsh_def_ipv4);
		if (!old && !entry->domain && (entry->family == 0 || entry->family == AF_INET6))
			old = netlbl_domhsh_valid_def(netlbl_domhsh_def_ipv6);

		if (!old) {
			// Set before the mapping is linked, because readers skip entries that are not valid.
			entry->valid = 1;
			if (entry->domain) {
				list_add_tail_rcu(&entry->list, &netlbl_domhsh->tbl[netlbl_domhsh_hash(entry->domain)]);
			} else if (entry->family == AF_INET) {
				// Defaults hang off their own pointers and sit in no bucket, so their list node
				// just points to itself.
				INIT_LIST_HEAD(&entry->list);
				rcu_assign_pointer(netlbl_domhsh_def_ipv4, entry);
			} else if (entry->family == AF_INET6) {
				INIT_LIST_HEAD(&entry->list);
				rcu_assign_pointer(netlbl_domhsh_def_ipv6, entry);
			} else {
				/* Both families: the unlabelled default becomes two. */
				auto *v6 = (struct netlbl_dom_map *)kzalloc(sizeof(struct netlbl_dom_map), GFP_ATOMIC);
				// The second mapping is allocated before either default is published, so a failure
				// leaves both unset and the entry with the caller. The allocation is atomic
				// because the spinlock is held.
				if (!v6) {
					entry->valid = 0;
					ret = -ENOMEM;
					goto out;
				}
				v6->def.type = NLBL_PROTO_UNLABELED;
				v6->family = AF_INET6;
				v6->valid = 1;
				INIT_LIST_HEAD(&v6->list);
				INIT_LIST_HEAD(&entry->list);
				// The caller's entry becomes the IPv4 half and the new allocation the IPv6 half,
				// so each can later be removed by itself.
				entry->family = AF_INET;
				rcu_assign_pointer(netlbl_domhsh_def_ipv4, entry);
				rcu_assign_pointer(netlbl_domhsh_def_ipv6, v6);
			}
			netlbl_domhsh_audit_each(entry, audit_info);
		} else if (old->def.type == NLBL_PROTO_ADDRSELECT && entry->def.type == NLBL_PROTO_ADDRSELECT) {
			/* A failed merge leaves the entry (and what did not move)
			 * with the caller; a whole one empties and frees it. */
			ret = netlbl_domhsh_merge(old, entry, audit_info);
			// This entry was never visible to readers, so it can be freed without a grace period.
			if (ret == 0)
				netlbl_domhsh_free_unlinked(entry);
		} else {
			// Only two address mappings can be combined; for any other pair the existing mapping
			// has to be removed first.
			ret = -EINVAL;
		}
	}
out:
	rcu_read_unlock();
	return ret;
}

int netlbl_domhsh_add_default(struct netlbl_dom_map *entry, struct netlbl_audit *audit_info)
{
	return netlbl_domhsh_add(entry, audit_info);
}

// Of several callers removing the same mapping, the one that finds valid set under the lock does
// the work and the others get -ENOENT. So the references are dropped and the free is queued just
// once.
int netlbl_domhsh_remove_entry(struct netlbl_dom_map *entry, struct netlbl_audit *audit_info)
{
	if (!entry)
		return -ENOENT;
	{
		Guard<spinlock_t, Plain> guard(&netlbl_domhsh_lock);
		if (!entry->valid)
			return -ENOENT;
		entry->valid = 0;
		if (entry == netlbl_domhsh_def_ipv4)
			RCU_INIT_POINTER(netlbl_domhsh_def_ipv4, nullptr);
		else if (entry == netlbl_domhsh_def_ipv6)
			RCU_INIT_POINTER(netlbl_domhsh_def_ipv6, nullptr);
		else
			list_del_rcu(&entry->list);
	}

	struct audit_buffer *ab = netlbl_audit_start_common(AUDIT_MAC_MAP_DEL, audit_info);
	if (ab) {
		audit_log_format(ab, " nlbl_domain=%s res=1", entry->domain ? entry->domain : "(default)");
		audit_log_end(ab);
	}

	// Only networks still valid give up their DOI reference here; one taken out singly has its
	// reference dropped by the function that removed it.
	switch (entry->def.type) {
	case NLBL_PROTO_ADDRSELECT: {
		struct netlbl_domaddr4_map *m4;
		list_for_each_entry_rcu(m4, &entry->def.addrsel->list4, list.list)
			if (m4->list.valid)
				cipso_v4_doi_putdef(m4->def.cipso);
		struct netlbl_domaddr6_map *m6;
		list_for_each_entry_rcu(m6, &entry->def.addrsel->list6, list.list)
			if (m6->list.valid)
				calipso_doi_putdef(m6->def.calipso);
		break;
	}
	case NLBL_PROTO_CIPSOV4:
		cipso_v4_doi_putdef(entry->def.cipso);
		break;
	case NLBL_PROTO_CALIPSO:
		calipso_doi_putdef(entry->def.calipso);
		break;
	}
	// The free is deferred by callback, since callers are inside an RCU read section, where
	// waiting for a grace period would never end.
	call_rcu(&entry->rcu, netlbl_domhsh_free_entry);
	return 0;
}

// With family 0 both families are tried, and success in either counts: a name mapped only for IPv4
// gives 0, then -ENOENT, and the result stays 0. A family 0 mapping goes in the first step, so the
// second finds nothing.
int netlbl_domhsh_remove(const char *domain, u16 family, struct netlbl_audit *audit_info)
{
	int ret = -EINVAL;

	rcu_read_lock();
	if (family == 0 || family == AF_INET)
		ret = netlbl_domhsh_remove_entry(netlbl_domhsh_find(domain, AF_INET), audit_info);
	if (family == 0 || family == AF_INET6) {
		int ret6 = netlbl_domhsh_remove_entry(netlbl_domhsh_find(domain, AF_INET6), audit_info);
		if (ret6 != -ENOENT)
			ret = ret6;
	}
	rcu_read_unlock();
	return ret;
}

int netlbl_domhsh_remove_default(u16 family, struct netlbl_audit *audit_info)
{
	return netlbl_domhsh_remove(nullptr, family, audit_info);
}

// Takes one network out of an address mapping; address and mask both select it. This function
// waits for a grace period, so it must be called where sleeping is allowed and outside any RCU
// read section.
int netlbl_domhsh_remove_af4(const char *domain, const struct in_addr *addr, const struct in_addr *mask,
			     struct netlbl_audit *audit_info)
{
	struct netlbl_af4list *removed;

	rcu_read_lock();
	struct netlbl_dom_map *entry = netlbl_domhsh_find(domain, AF_INET);
	if (!entry || entry->def.type != NLBL_PROTO_ADDRSELECT) {
		rcu_read_unlock();
		return -ENOENT;
	}
	struct netlbl_domaddr_map *sel = entry->def.addrsel;
	{
		Guard<spinlock_t, Plain> guard(&netlbl_domhsh_lock);
		removed = netlbl_af4list_remove(addr->s_addr, mask->s_addr, &sel->list4);
	}
	if (!removed) {
		rcu_read_unlock();
		return -ENOENT;
	}
	// The mapping is kept while a valid network of either family is left. When the last one goes,
	// the whole mapping goes with it.
	bool left = false;
	struct netlbl_domaddr4_map *m4;
	list_for_each_entry_rcu(m4, &sel->list4, list.list)
		left |= m4->list.valid != 0;
	struct netlbl_domaddr6_map *m6;
	list_for_each_entry_rcu(m6, &sel->list6, list.list)
		left |= m6->list.valid != 0;
	// The result can be ignored: -ENOENT only means that another caller has already removed the
	// mapping.
	if (!left)
		netlbl_domhsh_remove_entry(entry, audit_info);
	rcu_read_unlock();

	// A reader may still hold the def inside the removed network, so it is freed only after a
	// grace period. The wait comes after the read section has ended, or it would wait for itself.
	synchronize_rcu();
	struct netlbl_domaddr4_map *gone = container_of(removed, struct netlbl_domaddr4_map, list);
	cipso_v4_doi_putdef(gone->def.cipso);
	kfree(gone);
	return 0;
}

// Works as the IPv4 removal does, and also looks at both lists before it drops the whole mapping.
int netlbl_domhsh_remove_af6(const char *domain, const struct in6_addr *addr, const struct in6_addr *mask,
			     struct netlbl_audit *audit_info)
{
	struct netlbl_af6list *removed;

	rcu_read_lock();
	struct netlbl_dom_map *entry = netlbl_domhsh_find(domain, AF_INET6);
	if (!entry || entry->def.type != NLBL_PROTO_ADDRSELECT) {
		rcu_read_unlock();
		return -ENOENT;
	}
	struct netlbl_domaddr_map *sel = entry->def.addrsel;
	{
		Guard<spinlock_t, Plain> guard(&netlbl_domhsh_lock);
		removed = netlbl_af6list_remove(addr, mask, &sel->list6);
	}
	if (!removed) {
		rcu_read_unlock();
		return -ENOENT;
	}
	bool left = false;
	struct netlbl_domaddr4_map *m4;
	list_for_each_entry_rcu(m4, &sel->list4, list.list)
		left |= m4->list.valid != 0;
	struct netlbl_domaddr6_map *m6;
	list_for_each_entry_rcu(m6, &sel->list6, list.list)
		left |= m6->list.valid != 0;
	if (!left)
		netlbl_domhsh_remove_entry(entry, audit_info);
	rcu_read_unlock();

	// As for IPv4, the wait must stay outside the read section and ahead of the DOI release and
	// the free.
	synchronize_rcu();
	struct netlbl_domaddr6_map *gone = container_of(removed, struct netlbl_domaddr6_map, list);
	calipso_doi_putdef(gone->def.calipso);
	kfree(gone);
	return 0;
}

// The caller must hold the RCU read lock for as long as it uses the result. Family 0 is refused
// because a default belongs to one family.
struct netlbl_dom_map *netlbl_domhsh_getentry(const char *domain, u16 family)
{
	if (family == 0)
		return nullptr;
	return netlbl_domhsh_search_def(domain, family);
}

// Returns the def that governs one address. It points into the mapping or the network, so it is
// good only inside the caller's RCU read section.
struct netlbl_dommap_def *netlbl_domhsh_getentry_af4(const char *domain, __be32 addr)
{
	struct netlbl_dom_map *entry = netlbl_domhsh_search_def(domain, AF_INET);

	if (!entry)
		return nullptr;
	if (entry->def.type != NLBL_PROTO_ADDRSELECT)
		return &entry->def;
	struct netlbl_af4list *hit = netlbl_af4list_search(addr, &entry->def.addrsel->list4);
	// An address outside all the networks of the mapping gives null; the family's default is not
	// tried once a named mapping was found.
	return hit ? &container_of(hit, struct netlbl_domaddr4_map, list)->def : nullptr;
}

struct netlbl_dommap_def *netlbl_domhsh_getentry_af6(const char *domain, const struct in6_addr *addr)
{
	struct netlbl_dom_map *entry = netlbl_domhsh_search_def(domain, AF_INET6);

	if (!entry)
		return nullptr;
	if (entry->def.type != NLBL_PROTO_ADDRSELECT)
		return &entry->def;
	struct netlbl_af6list *hit = netlbl_af6list_search(addr, &entry->def.addrsel->list6);
	return hit ? &container_of(hit, struct netlbl_domaddr6_map, list)->def : nullptr;
}

// Calls back for each valid mapping in the buckets, not for the defaults, and resumes from the two
// cursors. The callback runs in an RCU read section and must not sleep. The result is the last
// callback's value, or -ENOENT if none ran.
int netlbl_domhsh_walk(u32 *skip_bkt, u32 *skip_chain, int (*callback)(struct netlbl_dom_map *entry, void *arg),
		       void *cb_arg)
{
	int ret = -ENOENT;

	rcu_read_lock();
	struct netlbl_domhsh_tbl *hsh = rcu_dereference(netlbl_domhsh);
	for (u32 bkt = *skip_bkt; bkt < hsh->size; bkt++) {
		u32 chain = 0;
		struct netlbl_dom_map *iter;
		list_for_each_entry_rcu(iter, &hsh->tbl[bkt], list) {
			if (!iter->valid)
				continue;
			// Only valid mappings are counted. With cursors 3 and 2, the first two valid mappings
			// of bucket 3 are passed over; if the callback then fails on the fourth, the chain
			// cursor becomes 3 and the next walk starts with that mapping again.
			if (bkt == *skip_bkt && chain < *skip_chain) {
				chain++;
				continue;
			}
			ret = callback(iter, cb_arg);
			if (ret < 0) {
				*skip_bkt = bkt;
				*skip_chain = chain;
				rcu_read_unlock();
				return ret;
			}
			chain++;
		}
	}
	*skip_bkt = hsh->size;
	*skip_chain = 0;
	rcu_read_unlock();
	return ret;
}

} // extern "C"
