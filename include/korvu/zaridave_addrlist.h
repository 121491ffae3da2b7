/* Labelled networking's address lists: entries of an address and mask,
 * kept most specific first so that the first match of a search is the
 * longest prefix. The entries live inside their owners' records. */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>
#include <uapi/korvu/in6.h>

struct audit_buffer;

struct netlbl_af4list {
	__be32 addr;
	__be32 mask;
	u32 valid;
	struct list_head list;
};

struct netlbl_af6list {
	struct in6_addr addr;
	struct in6_addr mask;
	u32 valid;
	struct list_head list;
};

extern "C" {
/* Searches run under RCU; changes hold the owning table's lock. */
struct netlbl_af4list *netlbl_af4list_search(__be32 addr, struct list_head *head);
struct netlbl_af4list *netlbl_af4list_search_exact(__be32 addr, __be32 mask, struct list_head *head);
int netlbl_af4list_add(struct netlbl_af4list *entry, struct list_head *head);
void netlbl_af4list_remove_entry(struct netlbl_af4list *entry);
struct netlbl_af4list *netlbl_af4list_remove(__be32 addr, __be32 mask, struct list_head *head);
void netlbl_af4list_audit_addr(struct audit_buffer *audit_buf, int src, const char *dev, __be32 addr, __be32 mask);

struct netlbl_af6list *netlbl_af6list_search(const struct in6_addr *addr, struct list_head *head);
struct netlbl_af6list *netlbl_af6list_search_exact(const struct in6_addr *addr, const struct in6_addr *mask,
						   struct list_head *head);
int netlbl_af6list_add(struct netlbl_af6list *entry, struct list_head *head);
void netlbl_af6list_remove_entry(struct netlbl_af6list *entry);
struct netlbl_af6list *netlbl_af6list_remove(const struct in6_addr *addr, const struct in6_addr *mask,
					     struct list_head *head);
void netlbl_af6list_audit_addr(struct audit_buffer *audit_buf, int src, const char *dev, const struct in6_addr *addr,
			       const struct in6_addr *mask);
}
