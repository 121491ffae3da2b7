/* Labelled networking's generic netlink families and their start-up. */
#pragma once

struct genl_info;
struct netlbl_audit;
struct netlink_callback;
struct sk_buff;

extern "C" {
/* Registers the management, CIPSO, CALIPSO and unlabelled families in
 * that order; the first error stops it. */
int netlbl_netlink_init(void);
int netlbl_mgmt_genl_init(void);
int netlbl_cipsov4_genl_init(void);
int netlbl_calipso_genl_init(void);
int netlbl_unlabel_genl_init(void);
}

struct genl_family;
struct genl_small_ops;
struct nla_policy;

/* Fills a family record the way all four families share: version 3, no
 * header, initial namespace only, one request at a time. */
void netlbl_genl_family_setup(struct genl_family *f, const char *name, unsigned int maxattr,
			      const struct nla_policy *policy, const struct genl_small_ops *ops, unsigned char n_ops);
