// Labelled networking's address lists: each entry an address and a
// mask, ordered by mask with the longest prefix first, so that a search
// returns the most specific network holding an address. Readers walk the
// lists under RCU; writers hold the owning table's lock.
#include <korvu/audit.h>
#include <korvu/byteorder.h>
#include <korvu/errno.h>
#include <korvu/rculist.h>
#include <korvu/string.h>
#include <korvu/zaridave_addrlist.h>

/* Whether the IPv6 address lies in the masked network. */
static bool netlbl_af6_match(const struct in6_addr *addr, const struct in6_addr *net, const struct in6_addr *mask)
{
	for (int i = 0; i < 4; i++)
		if ((addr->s6_addr32[i] ^ net->s6_addr32[i]) & mask->s6_addr32[i])
			return false;
	return true;
}

static bool netlbl_in6_eq(const struct in6_addr *a, const struct in6_addr *b) { return !memcmp(a, b, sizeof(*a)); }

/* 32 less the trailing zero bits of a host-order word; 0 for 0. */
static int netlbl_prefix_of(u32 word) { return word ? 32 - __builtin_ctz(word) : 0; }

extern "C" {

struct netlbl_af4list *netlbl_af4list_search(__be32 addr, struct list_head *head)
{
	struct netlbl_af4list *iter;

	list_for_each_entry_rcu(iter, head, list)
		if (iter->valid && (addr & iter->mask) == iter->addr)
			return iter;
	return nullptr;
}

struct netlbl_af4list *netlbl_af4list_search_exact(__be32 addr, __be32 mask, struct list_head *head)
{
	struct netlbl_af4list *iter;

	list_for_each_entry_rcu(iter, head, list)
		if (iter->valid && iter->addr == addr && iter->mask == mask)
			return iter;
	return nullptr;
}

int netlbl_af4list_add(struct netlbl_af4list *entry, struct list_head *head)
{
	struct netlbl_af4list *iter = netlbl_af4list_search(entry->addr, head);

	if (iter && iter->addr == entry->addr && iter->mask == entry->mask)
		return -EEXIST;
	list_for_each_entry_rcu(iter, head, list)
		if (iter->valid && ntohl(entry->mask) > ntohl(iter->mask)) {
			list_add_tail_rcu(&entry->list, &iter->list);
			return 0;
		}
	list_add_tail_rcu(&entry->list, head);
	return 0;
}

void netlbl_af4list_remove_entry(struct netlbl_af4list *entry)
{
	entry->valid = 0;
	list_del_rcu(&entry->list);
}

struct netlbl_af4list *netlbl_af4list_remove(__be32 addr, __be32 mask, struct list_head *head)
{
	struct netlbl_af4list *entry = netlbl_af4list_search_exact(addr, mask, head);

	if (!entry)
		return nullptr;
	netlbl_af4list_remove_entry(entry);
	return entry;
}

void netlbl_af4list_audit_addr(struct audit_buffer *audit_buf, int src, const char *dev, __be32 addr, __be32 mask)
{
	const char *dir = src ? "src" : "dst";

	if (dev)
		audit_log_format(audit_buf, " netif=%s", dev);
	audit_log_format(audit_buf, " %s=%pI4", dir, &addr);
	if (mask != 0xffffffff)
		audit_log_format(audit_buf, " %s_prefixlen=%d", dir, netlbl_prefix_of(ntohl(mask)));
}

struct netlbl_af6list *netlbl_af6list_search(const struct in6_addr *addr, struct list_head *head)
{
	struct netlbl_af6list *iter;

	list_for_each_entry_rcu(iter, head, list)
		if (iter->valid && netlbl_af6_match(addr, &iter->addr, &iter->mask))
			return iter;
	return nullptr;
}

struct netlbl_af6list *netlbl_af6list_search_exact(const struct in6_addr *addr, const struct in6_addr *mask,
						   struct list_head *head)
{
	struct netlbl_af6list *iter;

	list_for_each_entry_rcu(iter, head, list)
		if (iter->valid && netlbl_in6_eq(&iter->addr, addr) && netlbl_in6_eq(&iter->mask, mask))
			return iter;
	return nullptr;
}

int netlbl_af6list_add(struct netlbl_af6list *entry, struct list_head *head)
{
	struct netlbl_af6list *iter = netlbl_af6list_search(&entry->addr, head);

	if (iter && netlbl_in6_eq(&iter->addr, &entry->addr) && netlbl_in6_eq(&iter->mask, &entry->mask))
		return -EEXIST;
	list_for_each_entry_rcu(iter, head, list)
		if (iter->valid && memcmp(&entry->mask, &iter->mask, sizeof(entry->mask)) > 0) {
			list_add_tail_rcu(&entry->list, &iter->list);
			return 0;
		}
	list_add_tail_rcu(&entry->list, head);
	return 0;
}

void netlbl_af6list_remove_entry(struct netlbl_af6list *entry)
{
	entry->valid = 0;
	list_del_rcu(&entry->list);
}

struct netlbl_af6list *netlbl_af6list_remove(const struct in6_addr *addr, const struct in6_addr *mask,
					     struct list_head *head)
{
	struct netlbl_af6list *entry = netlbl_af6list_search_exact(addr, mask, head);

	if (!entry)
		return nullptr;
	netlbl_af6list_remove_entry(entry);
	return entry;
}

void netlbl_af6list_audit_addr(struct audit_buffer *audit_buf, int src, const char *dev, const struct in6_addr *addr,
			       const struct in6_addr *mask)
{
	const char *dir = src ? "src" : "dst";

	if (dev)
		audit_log_format(audit_buf, " netif=%s", dev);
	audit_log_format(audit_buf, " %s=%pI6", dir, addr);
	if (ntohl(mask->s6_addr32[3]) != 0xffffffff) {
		int idx = 0;
		int mask_len = 0;

		while (idx < 3 && ntohl(mask->s6_addr32[idx]) == 0xffffffff) {
			mask_len += 32;
			idx++;
		}
		mask_len += netlbl_prefix_of(ntohl(mask->s6_addr32[idx]));
		audit_log_format(audit_buf, " %s_prefixlen=%d", dir, mask_len);
	}
}

} // extern "C"
