// The "NLBL_CIPSOv4" and "NLBL_CALIPSO" generic netlink families: DOIs
// defined, removed (with the domain mappings that name them directly),
// shown and listed. Every add and remove carries the requester's
// identity into the DOI registry's audit records.
#include <korvu/calipso.h>
#include <korvu/cipso_ipv4.h>
#include <korvu/errno.h>
#include <korvu/genetlink.h>
#include <korvu/netlink.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>
#include <korvu/zaridave_domainhash.h>
#include <korvu/zaridave_mgmt.h>
#include <uapi/korvu/genetlink.h>
#include <uapi/korvu/zaridave.h>

namespace {

struct genl_family netlbl_cipsov4_gnl_family;
struct genl_family netlbl_calipso_gnl_family;

constexpr u32 NETLBL_CIPSOV4_LVL_LOC_MAX = 0x7fffffff;
constexpr u32 NETLBL_CIPSOV4_LVL_REM_MAX = 255;
constexpr u32 NETLBL_CIPSOV4_CAT_LOC_MAX = 0x7fffffff;
constexpr u32 NETLBL_CIPSOV4_CAT_REM_MAX = 65534;

const struct nla_policy netlbl_cipsov4_genl_policy[NLBL_CIPSOV4_A_MAX + 1] = {
	{},
	{.type = NLA_U32},
	{.type = NLA_U32},
	{.type = NLA_U8},
	{.type = NLA_NESTED},
	{.type = NLA_U32},
	{.type = NLA_U32},
	{.type = NLA_NESTED},
	{.type = NLA_NESTED},
	{.type = NLA_U32},
	{.type = NLA_U32},
	{.type = NLA_NESTED},
	{.type = NLA_NESTED},
};

const struct nla_policy calipso_genl_policy[NLBL_CALIPSO_A_MAX + 1] = {
	{},
	{.type = NLA_U32},
	{.type = NLA_U32},
};

/* A nested attribute checked leniently against the family's policy. */
bool netlbl_cipsov4_nested_ok(const struct nlattr *nla)
{
	return __nla_validate((const struct nlattr *)nla_data(nla), nla_len(nla), NLBL_CIPSOV4_A_MAX,
			      netlbl_cipsov4_genl_policy, NL_VALIDATE_LIBERAL, nullptr) == 0;
}

int netlbl_cipsov4_add_common(struct genl_info *info, struct cipso_v4_doi *doi_def)
{
	struct nlattr *taglst = info->attrs[NLBL_CIPSOV4_A_TAGLST];
	struct nlattr *nla;
	int rem;
	u32 iter = 0;

	doi_def->doi = nla_get_u32(info->attrs[NLBL_CIPSOV4_A_DOI]);
	if (!netlbl_cipsov4_nested_ok(taglst))
		return -EINVAL;
	nla_for_each_nested(nla, taglst, rem) {
		if (nla_type(nla) != NLBL_CIPSOV4_A_TAG)
			continue;
		if (iter >= CIPSO_V4_TAG_MAXCNT)
			return -EINVAL;
		doi_def->tags[iter++] = nla_get_u8(nla);
	}
	while (iter < CIPSO_V4_TAG_MAXCNT)
		doi_def->tags[iter++] = CIPSO_V4_TAG_INVALID;
	return 0;
}

/* One translation table (levels or categories) from its list of pairs:
 * host-to-wire and wire-to-host arrays sized by the largest values, all
 * unmapped but the pairs given. */
int netlbl_cipsov4_trans_table(struct nlattr *list, int pair_type, int loc_type, int rem_type, u32 loc_max,
			       u32 rem_max, u32 **host, u32 *host_size, u32 **wire, u32 *wire_size)
{
	struct nlattr *pair, *nla;
	int rem, rem2;

	nla_for_each_nested(pair, list, rem) {
		if (nla_type(pair) != pair_type)
			continue;
		if (!netlbl_cipsov4_nested_ok(pair))
			return -EINVAL;
		nla_for_each_nested(nla, pair, rem2) {
			const int t = nla_type(nla);
			if (t != loc_type && t != rem_type)
				continue;
			const u32 v = nla_get_u32(nla);
			if (t == loc_type) {
				if (v > loc_max)
					return -EINVAL;
				if (v >= *host_size)
					*host_size = v + 1;
			} else {
				if (v > rem_max)
					return -EINVAL;
				if (v >= *wire_size)
					*wire_size = v + 1;
			}
		}
	}
	*host = (u32 *)kcalloc(*host_size, sizeof(u32), GFP_KERNEL);
	if (!*host)
		return -ENOMEM;
	*wire = (u32 *)kcalloc(*wire_size, sizeof(u32), GFP_KERNEL);
	if (!*wire)
		return -ENOMEM;
	for (u32 i = 0; i < *host_size; i++)
		(*host)[i] = CIPSO_V4_INV_LVL;
	for (u32 i = 0; i < *wire_size; i++)
		(*wire)[i] = CIPSO_V4_INV_LVL;

	nla_for_each_nested(pair, list, rem) {
		if (nla_type(pair) != pair_type)
			continue;
		struct nlattr *loc = nla_find((const struct nlattr *)nla_data(pair), nla_len(pair), loc_type);
		struct nlattr *wr = nla_find((const struct nlattr *)nla_data(pair), nla_len(pair), rem_type);
		if (!loc || !wr)
			return -EINVAL;
		(*host)[nla_get_u32(loc)] = nla_get_u32(wr);
		(*wire)[nla_get_u32(wr)] = nla_get_u32(loc);
	}
	return 0;
}

int netlbl_cipsov4_add_std(struct genl_info *info, struct cipso_v4_doi *doi_def)
{
	struct nlattr **a = info->attrs;

	if (!a[NLBL_CIPSOV4_A_MLSLVLLST] || !netlbl_cipsov4_nested_ok(a[NLBL_CIPSOV4_A_MLSLVLLST]))
		return -EINVAL;
	doi_def->map.std = (struct cipso_v4_std_map_tbl *)kzalloc(sizeof(*doi_def->map.std), GFP_KERNEL);
	if (!doi_def->map.std)
		return -ENOMEM;
	doi_def->type = CIPSO_V4_MAP_TRANS;
	if (netlbl_cipsov4_add_common(info, doi_def))
		return -EINVAL;
	struct cipso_v4_std_map_tbl *std = doi_def->map.std;
	int ret = netlbl_cipsov4_trans_table(a[NLBL_CIPSOV4_A_MLSLVLLST], NLBL_CIPSOV4_A_MLSLVL,
					     NLBL_CIPSOV4_A_MLSLVLLOC, NLBL_CIPSOV4_A_MLSLVLREM,
					     NETLBL_CIPSOV4_LVL_LOC_MAX, NETLBL_CIPSOV4_LVL_REM_MAX, &std->lvl.local,
					     &std->lvl.local_size, &std->lvl.cipso, &std->lvl.cipso_size);
	if (ret)
		return ret;
	if (a[NLBL_CIPSOV4_A_MLSCATLST]) {
		if (!netlbl_cipsov4_nested_ok(a[NLBL_CIPSOV4_A_MLSCATLST]))
			return -EINVAL;
		ret = netlbl_cipsov4_trans_table(a[NLBL_CIPSOV4_A_MLSCATLST], NLBL_CIPSOV4_A_MLSCAT,
						 NLBL_CIPSOV4_A_MLSCATLOC, NLBL_CIPSOV4_A_MLSCATREM,
						 NETLBL_CIPSOV4_CAT_LOC_MAX, NETLBL_CIPSOV4_CAT_REM_MAX,
						 &std->cat.local, &std->cat.local_size, &std->cat.cipso,
						 &std->cat.cipso_size);
	}
	return ret;
}

int netlbl_cipsov4_add(struct sk_buff *, struct genl_info *info)
{
	struct nlattr **a = info->attrs;

	if (!a[NLBL_CIPSOV4_A_DOI] || !a[NLBL_CIPSOV4_A_MTYPE])
		return -EINVAL;
	struct netlbl_audit audit_info;
	netlbl_netlink_auditinfo(&audit_info);

	const u32 type = nla_get_u32(a[NLBL_CIPSOV4_A_MTYPE]);
	if (type != CIPSO_V4_MAP_TRANS && type != CIPSO_V4_MAP_PASS && type != CIPSO_V4_MAP_LOCAL)
		return -EINVAL;
	if (!a[NLBL_CIPSOV4_A_TAGLST])
		return -EINVAL;
	auto *doi_def = (struct cipso_v4_doi *)kzalloc(sizeof(struct cipso_v4_doi), GFP_KERNEL);
	if (!doi_def)
		return -ENOMEM;
	int ret;
	if (type == CIPSO_V4_MAP_TRANS) {
		ret = netlbl_cipsov4_add_std(info, doi_def);
	} else {
		doi_def->type = type;
		ret = netlbl_cipsov4_add_common(info, doi_def) ? -EINVAL : 0;
	}
	if (ret == 0)
		ret = cipso_v4_doi_add(doi_def, &audit_info);
	if (ret) {
		cipso_v4_doi_free(doi_def);
		return ret;
	}
	atomic_inc(&zaridave_mgmt_protocount);
	return 0;
}

/* Removal of every mapping that names the DOI directly. */
struct netlbl_domhsh_walk_doi {
	u32 doi;
	struct netlbl_audit *audit_info;
};

int netlbl_cipsov4_remove_cb(struct netlbl_dom_map *entry, void *arg)
{
	auto *w = (struct netlbl_domhsh_walk_doi *)arg;

	if (entry->def.type == NLBL_PROTO_CIPSOV4 && entry->def.cipso->doi == w->doi)
		return netlbl_domhsh_remove_entry(entry, w->audit_info);
	return 0;
}

int netlbl_calipso_remove_cb(struct netlbl_dom_map *entry, void *arg)
{
	auto *w = (struct netlbl_domhsh_walk_doi *)arg;

	if (entry->def.type == NLBL_PROTO_CALIPSO && entry->def.calipso->doi == w->doi)
		return netlbl_domhsh_remove_entry(entry, w->audit_info);
	return 0;
}

/* Drops the mappings of a DOI, then the DOI itself; the count falls with
 * a removed DOI. */
int netlbl_doi_remove_common(struct genl_info *info, int doi_attr, int (*cb)(struct netlbl_dom_map *, void *),
			     int (*remove)(u32, struct netlbl_audit *))
{
	if (!info->attrs[doi_attr])
		return -EINVAL;
	struct netlbl_audit audit_info;
	netlbl_netlink_auditinfo(&audit_info);
	struct netlbl_domhsh_walk_doi w = {nla_get_u32(info->attrs[doi_attr]), &audit_info};
	u32 skip_bkt = 0, skip_chain = 0;

	int ret = netlbl_domhsh_walk(&skip_bkt, &skip_chain, cb, &w);
	if (ret == 0 || ret == -ENOENT) {
		ret = remove(w.doi, &audit_info);
		if (ret == 0)
			atomic_dec(&zaridave_mgmt_protocount);
	}
	return ret;
}

int netlbl_cipsov4_remove(struct sk_buff *, struct genl_info *info)
{
	return netlbl_doi_remove_common(info, NLBL_CIPSOV4_A_DOI, netlbl_cipsov4_remove_cb, cipso_v4_doi_remove);
}

/* Writes one pair list of a translated DOI; -EMSGSIZE style errors make
 * the caller retry with a larger reply. */
int netlbl_cipsov4_put_table(struct sk_buff *ans, int list_type, int pair_type, int loc_type, int rem_type,
			     const u32 *host, u32 host_size)
{
	struct nlattr *list = nla_nest_start_noflag(ans, list_type);
	if (!list)
		return -ENOMEM;
	for (u32 i = 0; i < host_size; i++) {
		if (host[i] >= CIPSO_V4_INV_LVL)
			continue;
		struct nlattr *pair = nla_nest_start_noflag(ans, pair_type);
		if (!pair)
			return -ENOMEM;
		int ret = nla_put_u32(ans, loc_type, i);
		if (ret == 0)
			ret = nla_put_u32(ans, rem_type, host[i]);
		if (ret)
			return ret;
		nla_nest_end(ans, pair);
	}
	nla_nest_end(ans, list);
	return 0;
}

int netlbl_cipsov4_list(struct sk_buff *, struct genl_info *info)
{
	if (!info->attrs[NLBL_CIPSOV4_A_DOI])
		return -EINVAL;
	const u32 doi = nla_get_u32(info->attrs[NLBL_CIPSOV4_A_DOI]);
	int ret = 0;

	for (u32 factor = 1; factor <= 4; factor *= 2) {
		struct sk_buff *ans = nlmsg_new(NLMSG_DEFAULT_SIZE * factor, GFP_KERNEL);
		if (!ans)
			return -ENOMEM;
		void *hdr = genlmsg_put(ans, info->snd_portid, info->snd_seq, &netlbl_cipsov4_gnl_family, 0,
					NLBL_CIPSOV4_C_LIST);
		if (!hdr) {
			kfree_skb(ans);
			return -ENOMEM;
		}
		rcu_read_lock();
		struct cipso_v4_doi *doi_def = cipso_v4_doi_getdef(doi);
		rcu_read_unlock();
		if (!doi_def) {
			kfree_skb(ans);
			return -EINVAL;
		}
		ret = nla_put_u32(ans, NLBL_CIPSOV4_A_MTYPE, doi_def->type);
		struct nlattr *tags = ret ? nullptr : nla_nest_start_noflag(ans, NLBL_CIPSOV4_A_TAGLST);
		if (!ret && !tags)
			ret = -ENOMEM;
		for (u32 i = 0; !ret && i < CIPSO_V4_TAG_MAXCNT && doi_def->tags[i] != CIPSO_V4_TAG_INVALID; i++)
			ret = nla_put_u8(ans, NLBL_CIPSOV4_A_TAG, doi_def->tags[i]);
		if (ret) {
			cipso_v4_doi_putdef(doi_def);
			kfree_skb(ans);
			return ret;
		}
		nla_nest_end(ans, tags);

		if (doi_def->type == CIPSO_V4_MAP_TRANS) {
			const struct cipso_v4_std_map_tbl *std = doi_def->map.std;
			ret = netlbl_cipsov4_put_table(ans, NLBL_CIPSOV4_A_MLSLVLLST, NLBL_CIPSOV4_A_MLSLVL,
						       NLBL_CIPSOV4_A_MLSLVLLOC, NLBL_CIPSOV4_A_MLSLVLREM,
						       std->lvl.local, std->lvl.local_size);
			if (ret == 0)
				ret = netlbl_cipsov4_put_table(ans, NLBL_CIPSOV4_A_MLSCATLST, NLBL_CIPSOV4_A_MLSCAT,
							       NLBL_CIPSOV4_A_MLSCATLOC, NLBL_CIPSOV4_A_MLSCATREM,
							       std->cat.local, std->cat.local_size);
		}
		cipso_v4_doi_putdef(doi_def);
		if (ret) {
			kfree_skb(ans);
			continue;
		}
		genlmsg_end(ans, hdr);
		ret = genlmsg_reply(ans, info);
		return ret < 0 ? ret : 0;
	}
	return ret;
}

struct netlbl_doi_walk_arg {
	struct netlink_callback *nl_cb;
	struct sk_buff *skb;
	u32 seq;
};

/* One listing message of a DOI: its number and type. */
int netlbl_doi_listall_msg(struct netlbl_doi_walk_arg *arg, const struct genl_family *family, u8 cmd, int doi_attr,
			   int type_attr, u32 doi, u32 type)
{
	void *hdr = genlmsg_put(arg->skb, NETLINK_CB(arg->nl_cb->skb).portid, arg->seq, family, NLM_F_MULTI, cmd);
	if (!hdr)
		return -ENOMEM;
	int ret = nla_put_u32(arg->skb, doi_attr, doi);
	if (ret == 0)
		ret = nla_put_u32(arg->skb, type_attr, type);
	if (ret) {
		genlmsg_cancel(arg->skb, hdr);
		return ret;
	}
	genlmsg_end(arg->skb, hdr);
	return 0;
}

int netlbl_cipsov4_listall_cb(struct cipso_v4_doi *doi_def, void *arg)
{
	return netlbl_doi_listall_msg((struct netlbl_doi_walk_arg *)arg, &netlbl_cipsov4_gnl_family,
				      NLBL_CIPSOV4_C_LISTALL, NLBL_CIPSOV4_A_DOI, NLBL_CIPSOV4_A_MTYPE, doi_def->doi,
				      doi_def->type);
}

int netlbl_cipsov4_listall(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct netlbl_doi_walk_arg arg = {cb, skb, cb->nlh->nlmsg_seq};
	u32 skip = (u32)cb->args[0];

	cipso_v4_doi_walk(&skip, netlbl_cipsov4_listall_cb, &arg);
	cb->args[0] = skip;
	return (int)skb->len;
}

int netlbl_calipso_add(struct sk_buff *, struct genl_info *info)
{
	struct nlattr **a = info->attrs;

	if (!a[NLBL_CALIPSO_A_DOI] || !a[NLBL_CALIPSO_A_MTYPE])
		return -EINVAL;
	if (!netlbl_calipso_ops_get())
		return -EOPNOTSUPP;
	struct netlbl_audit audit_info;
	netlbl_netlink_auditinfo(&audit_info);
	if (nla_get_u32(a[NLBL_CALIPSO_A_MTYPE]) != CALIPSO_MAP_PASS)
		return -EINVAL;
	auto *doi_def = (struct calipso_doi *)kzalloc(sizeof(struct calipso_doi), GFP_KERNEL);
	if (!doi_def)
		return -ENOMEM;
	doi_def->type = CALIPSO_MAP_PASS;
	doi_def->doi = nla_get_u32(a[NLBL_CALIPSO_A_DOI]);
	int ret = calipso_doi_add(doi_def, &audit_info);
	if (ret) {
		calipso_doi_free(doi_def);
		return ret;
	}
	atomic_inc(&zaridave_mgmt_protocount);
	return 0;
}

int netlbl_calipso_remove(struct sk_buff *, struct genl_info *info)
{
	return netlbl_doi_remove_common(info, NLBL_CALIPSO_A_DOI, netlbl_calipso_remove_cb, calipso_doi_remove);
}

int netlbl_calipso_list(struct sk_buff *, struct genl_info *info)
{
	if (!info->attrs[NLBL_CALIPSO_A_DOI])
		return -EINVAL;
	struct calipso_doi *doi_def = calipso_doi_getdef(nla_get_u32(info->attrs[NLBL_CALIPSO_A_DOI]));
	if (!doi_def)
		return -EINVAL;
	int ret = -ENOMEM;
	struct sk_buff *ans = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	void *hdr = ans ? genlmsg_put(ans, info->snd_portid, info->snd_seq, &netlbl_calipso_gnl_family, 0,
				      NLBL_CALIPSO_C_LIST)
			: nullptr;
	if (hdr)
		ret = nla_put_u32(ans, NLBL_CALIPSO_A_MTYPE, doi_def->type);
	calipso_doi_putdef(doi_def);
	if (ret) {
		kfree_skb(ans);
		return ret;
	}
	genlmsg_end(ans, hdr);
	ret = genlmsg_reply(ans, info);
	return ret < 0 ? ret : 0;
}

int netlbl_calipso_listall_cb(struct calipso_doi *doi_def, void *arg)
{
	return netlbl_doi_listall_msg((struct netlbl_doi_walk_arg *)arg, &netlbl_calipso_gnl_family,
				      NLBL_CALIPSO_C_LISTALL, NLBL_CALIPSO_A_DOI, NLBL_CALIPSO_A_MTYPE, doi_def->doi,
				      doi_def->type);
}

int netlbl_calipso_listall(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct netlbl_doi_walk_arg arg = {cb, skb, cb->nlh->nlmsg_seq};
	u32 skip = (u32)cb->args[0];

	if (calipso_doi_walk(&skip, netlbl_calipso_listall_cb, &arg) != -ENOMSG)
		cb->args[0] = skip;
	return (int)skb->len;
}

constexpr u8 LENIENT = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;

const struct genl_small_ops netlbl_cipsov4_genl_ops[] = {
	{netlbl_cipsov4_add, nullptr, NLBL_CIPSOV4_C_ADD, 0, GENL_ADMIN_PERM, LENIENT},
	{netlbl_cipsov4_remove, nullptr, NLBL_CIPSOV4_C_REMOVE, 0, GENL_ADMIN_PERM, LENIENT},
	{netlbl_cipsov4_list, nullptr, NLBL_CIPSOV4_C_LIST, 0, 0, LENIENT},
	{nullptr, netlbl_cipsov4_listall, NLBL_CIPSOV4_C_LISTALL, 0, 0, LENIENT},
};

const struct genl_small_ops netlbl_calipso_genl_ops[] = {
	{netlbl_calipso_add, nullptr, NLBL_CALIPSO_C_ADD, 0, GENL_ADMIN_PERM, LENIENT},
	{netlbl_calipso_remove, nullptr, NLBL_CALIPSO_C_REMOVE, 0, GENL_ADMIN_PERM, LENIENT},
	{netlbl_calipso_list, nullptr, NLBL_CALIPSO_C_LIST, 0, 0, LENIENT},
	{nullptr, netlbl_calipso_listall, NLBL_CALIPSO_C_LISTALL, 0, 0, LENIENT},
};

} // namespace

extern "C" {

int netlbl_cipsov4_genl_init(void)
{
	struct genl_family *f = &netlbl_cipsov4_gnl_family;

	netlbl_genl_family_setup(f, NETLBL_NLTYPE_CIPSOV4_NAME, NLBL_CIPSOV4_A_MAX, netlbl_cipsov4_genl_policy,
				 netlbl_cipsov4_genl_ops, ARRAY_SIZE(netlbl_cipsov4_genl_ops));
	f->resv_start_op = NLBL_CIPSOV4_C_LISTALL + 1;
	return genl_register_family(f);
}

int netlbl_calipso_genl_init(void)
{
	struct genl_family *f = &netlbl_calipso_gnl_family;

	netlbl_genl_family_setup(f, NETLBL_NLTYPE_CALIPSO_NAME, NLBL_CALIPSO_A_MAX, calipso_genl_policy,
				 netlbl_calipso_genl_ops, ARRAY_SIZE(netlbl_calipso_genl_ops));
	f->resv_start_op = NLBL_CALIPSO_C_LISTALL + 1;
	return genl_register_family(f);
}

} // extern "C"
