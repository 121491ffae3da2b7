// Role, filename and range transitions, object contexts and genfs: their
// keys, stored forms, checks and release.
#include <korvu/byteorder.h>
#include <korvu/errno.h>
#include <korvu/jhash.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/stringhash.h>

#include "policydb.h"
#include "policydb_internal.h"

/* --- keys of the transition tables --- */

static u32 role_trans_hash(const void *k)
{
	auto *key = static_cast<const struct role_trans_key *>(k);
	return jhash_3words(key->role, key->type, (u32)key->tclass << 16 | key->tclass, 0);
}

static int role_trans_cmp(const void *k1, const void *k2)
{
	auto *a = static_cast<const struct role_trans_key *>(k1);
	auto *b = static_cast<const struct role_trans_key *>(k2);
	int v = a->role - b->role;
	if (v)
		return v;
	v = a->type - b->type;
	if (v)
		return v;
	return a->tclass - b->tclass;
}

static const struct hashtab_key_params roletr_key_params = {
	.hash = role_trans_hash,
	.cmp = role_trans_cmp,
};

static u32 filenametr_hash(const void *k)
{
	auto *key = static_cast<const struct filename_trans_key *>(k);
	uintptr_t salt = key->ttype ^ key->tclass;
	return full_name_hash(reinterpret_cast<const void *>(salt), key->name, strlen(key->name));
}

static int filenametr_cmp(const void *k1, const void *k2)
{
	auto *a = static_cast<const struct filename_trans_key *>(k1);
	auto *b = static_cast<const struct filename_trans_key *>(k2);
	int v = a->ttype - b->ttype;
	if (v)
		return v;
	v = a->tclass - b->tclass;
	if (v)
		return v;
	return strcmp(a->name, b->name);
}

static const struct hashtab_key_params filenametr_key_params = {
	.hash = filenametr_hash,
	.cmp = filenametr_cmp,
};

static u32 rangetr_hash(const void *k)
{
	auto *key = static_cast<const struct range_trans *>(k);
	return key->source_type + (key->target_type << 3) + (key->target_class << 5);
}

static int rangetr_cmp(const void *k1, const void *k2)
{
	auto *a = static_cast<const struct range_trans *>(k1);
	auto *b = static_cast<const struct range_trans *>(k2);
	int v = a->source_type - b->source_type;
	if (v)
		return v;
	v = a->target_type - b->target_type;
	if (v)
		return v;
	return a->target_class - b->target_class;
}

static const struct hashtab_key_params rangetr_key_params = {
	.hash = rangetr_hash,
	.cmp = rangetr_cmp,
};

extern "C" struct role_trans_datum *policydb_roletr_search(struct policydb *p, struct role_trans_key *key)
{
	return static_cast<struct role_trans_datum *>(hashtab_search(&p->role_tr, key, roletr_key_params));
}

extern "C" struct filename_trans_datum *policydb_filenametr_search(struct policydb *p,
								   struct filename_trans_key *key)
{
	return static_cast<struct filename_trans_datum *>(
		hashtab_search(&p->filename_trans, key, filenametr_key_params));
}

extern "C" struct mls_range *policydb_rangetr_search(struct policydb *p, struct range_trans *key)
{
	return static_cast<struct mls_range *>(hashtab_search(&p->range_tr, key, rangetr_key_params));
}

/* --- release --- */

int role_tr_destroy(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

void filenametr_datums_destroy(struct filename_trans_datum *d)
{
	while (d) {
		struct filename_trans_datum *next = d->next;
		ebitmap_destroy(&d->stypes);
		kfree(d);
		d = next;
	}
}

int filenametr_destroy(void *key, void *datum, void *)
{
	auto *ft = static_cast<struct filename_trans_key *>(key);
	kfree(ft->name);
	kfree(key);
	filenametr_datums_destroy(static_cast<struct filename_trans_datum *>(datum));
	cond_resched();
	return 0;
}

int range_tr_destroy(void *key, void *datum, void *)
{
	kfree(key);
	if (datum) {
		mls_range_destroy(static_cast<struct mls_range *>(datum));
		kfree(datum);
	}
	cond_resched();
	return 0;
}

void ocontext_destroy(struct ocontext *c, unsigned int i)
{
	if (!c)
		return;
	context_destroy(&c->context[0]);
	context_destroy(&c->context[1]);
	if (i == OCON_FS || i == OCON_NETIF || i == OCON_FSUSE)
		kfree(c->u.name);
	else if (i == OCON_IBENDPORT)
		kfree(c->u.ibendport.dev_name);
	kfree(c);
}

void genfs_entries_destroy(struct ocontext *c)
{
	while (c) {
		struct ocontext *next = c->next;
		kfree(c->u.name);
		context_destroy(&c->context[0]);
		kfree(c);
		c = next;
	}
}

/* --- role and range transitions, role allow rules --- */

int role_trans_read(struct policydb *p, struct policy_file *fp)
{
	u32 buf[4], nel;
	int rc;

	rc = read_u32s(&nel, fp, 1);
	if (rc)
		return rc;
	rc = hashtab_init(&p->role_tr, nel);
	if (rc)
		return rc;
	for (u32 i = 0; i < nel; i++) {
		struct role_trans_key *rtk = static_cast<struct role_trans_key *>(kzalloc(sizeof(struct role_trans_key), GFP_KERNEL));
		struct role_trans_datum *rtd = static_cast<struct role_trans_datum *>(kzalloc(sizeof(struct role_trans_datum), GFP_KERNEL));
		rc = -ENOMEM;
		if (!rtk || !rtd)
			goto bad;
		rc = read_u32s(buf, fp, 3);
		if (rc)
			goto bad;
		rtk->role = buf[0];
		rtk->type = buf[1];
		rtd->new_role = buf[2];
		if (p->policyvers >= POLICYDB_VERSION_ROLETRANS) {
			rc = read_u32s(&buf[3], fp, 1);
			if (rc)
				goto bad;
			rc = -EINVAL;
			if (buf[3] > 0xffff)
				goto bad;
			rtk->tclass = buf[3];
		} else {
			rtk->tclass = p->process_class;
		}
		rc = -EINVAL;
		if (!policydb_role_isvalid(p, rtk->role) || !policydb_type_isvalid(p, rtk->type) ||
		    !policydb_class_isvalid(p, rtk->tclass) || !policydb_role_isvalid(p, rtd->new_role))
			goto bad;
		rc = hashtab_insert(&p->role_tr, rtk, rtd, roletr_key_params);
		if (rc)
			goto bad;
		continue;
bad:
		kfree(rtk);
		kfree(rtd);
		return rc;
	}
	return 0;
}

int role_allow_read(struct policydb *p, struct policy_file *fp)
{
	struct role_allow **tail = &p->role_allow;
	u32 buf[2], nel;
	int rc;

	rc = read_u32s(&nel, fp, 1);
	if (rc)
		return rc;
	for (u32 i = 0; i < nel; i++) {
		struct role_allow *ra = static_cast<struct role_allow *>(kzalloc(sizeof(struct role_allow), GFP_KERNEL));
		if (!ra)
			return -ENOMEM;
		*tail = ra;
		tail = &ra->next;
		rc = read_u32s(buf, fp, 2);
		if (rc)
			return rc;
		ra->role = buf[0];
		ra->new_role = buf[1];
		if (!policydb_role_isvalid(p, ra->role) || !policydb_role_isvalid(p, ra->new_role))
			return -EINVAL;
	}
	return 0;
}

int range_read(struct policydb *p, struct policy_file *fp)
{
	u32 buf[2], nel;
	int rc;

	if (p->policyvers < POLICYDB_VERSION_MLS)
		return 0;
	rc = read_u32s(&nel, fp, 1);
	if (rc)
		return rc;
	rc = hashtab_init(&p->range_tr, nel);
	if (rc)
		return rc;

	for (u32 i = 0; i < nel; i++) {
		struct mls_range *r = nullptr;
		struct range_trans *rt = static_cast<struct range_trans *>(kzalloc(sizeof(struct range_trans), GFP_KERNEL));
		rc = -ENOMEM;
		if (!rt)
			goto bad;
		rc = read_u32s(buf, fp, 2);
		if (rc)
			goto bad;
		rt->source_type = buf[0];
		rt->target_type = buf[1];
		if (p->policyvers >= POLICYDB_VERSION_RANGETRANS) {
			rc = read_u32s(buf, fp, 1);
			if (rc)
				goto bad;
			rc = -EINVAL;
			if (buf[0] > 0xffff)
				goto bad;
			rt->target_class = buf[0];
		} else {
			rt->target_class = p->process_class;
		}
		rc = -EINVAL;
		if (!policydb_type_isvalid(p, rt->source_type) || !policydb_type_isvalid(p, rt->target_type) ||
		    !policydb_class_isvalid(p, rt->target_class))
			goto bad;

		rc = -ENOMEM;
		r = static_cast<struct mls_range *>(kzalloc(sizeof(struct mls_range), GFP_KERNEL));
		if (!r)
			goto bad;
		rc = mls_read_range_helper(r, fp);
		if (rc)
			goto bad;
		rc = -EINVAL;
		if (!mls_range_isvalid(p, r)) {
			pr_warn("SEKorvu:  rangetrans:  invalid range\n");
			goto bad;
		}
		rc = hashtab_insert(&p->range_tr, rt, r, rangetr_key_params);
		if (rc)
			goto bad;
		continue;
bad:
		pr_err("SEKorvu:  invalid range\n");
		kfree(rt);
		if (r) {
			mls_range_destroy(r);
			kfree(r);
		}
		return rc;
	}
	return 0;
}

/* --- filename transitions --- */

static int filename_trans_read_helper_compat(struct policydb *p, struct policy_file *fp)
{
	struct filename_trans_key key, *ft;
	struct filename_trans_datum *datum, *match = nullptr, *last = nullptr;
	char *name = nullptr;
	u32 len, stype, otype, buf[4];
	int rc;

	rc = read_u32s(&len, fp, 1);
	if (rc)
		return rc;
	rc = str_read(&name, GFP_KERNEL, fp, len);
	if (rc)
		return rc;

	rc = read_u32s(buf, fp, 4);
	if (rc)
		goto bad;
	stype = buf[0];
	key.ttype = buf[1];
	key.tclass = buf[2];
	key.name = name;
	otype = buf[3];
	rc = -EINVAL;
	if (!policydb_type_isvalid(p, stype) || !policydb_type_isvalid(p, key.ttype) || buf[2] > 0xffff ||
	    !policydb_class_isvalid(p, buf[2]))
		goto bad;

	for (datum = policydb_filenametr_search(p, &key); datum; datum = datum->next) {
		/* A source type already given a new type: the rule repeats
		 * or contradicts an earlier one, which stands. */
		if (ebitmap_get_bit(&datum->stypes, stype - 1)) {
			kfree(name);
			return 0;
		}
		if (!match && datum->otype == otype)
			match = datum;
		last = datum;
	}

	datum = match;
	if (!datum) {
		rc = -ENOMEM;
		datum = static_cast<struct filename_trans_datum *>(kzalloc(sizeof(struct filename_trans_datum), GFP_KERNEL));
		if (!datum)
			goto bad;
		ebitmap_init(&datum->stypes);
		datum->otype = otype;
		if (last) {
			last->next = datum;
		} else {
			ft = static_cast<struct filename_trans_key *>(kmemdup(&key, sizeof(key), GFP_KERNEL));
			if (!ft) {
				kfree(datum);
				goto bad;
			}
			rc = hashtab_insert(&p->filename_trans, ft, datum, filenametr_key_params);
			if (rc) {
				kfree(ft);
				kfree(datum);
				goto bad;
			}
			/* The stored key owns the name from here. */
			name = nullptr;
			rc = ebitmap_set_bit(&p->filename_trans_ttypes, key.ttype, 1);
			if (rc)
				goto bad;
		}
	}
	kfree(name);
	return ebitmap_set_bit(&datum->stypes, stype - 1, 1);
bad:
	pr_err("SEKorvu:  invalid compat filename transition\n");
	kfree(name);
	return rc;
}

static int filename_trans_read_helper(struct policydb *p, struct policy_file *fp)
{
	struct filename_trans_key *ft = nullptr;
	struct filename_trans_datum **dst, *first = nullptr;
	char *name = nullptr;
	u32 len, ttype, tclass, ndatum, buf[3];
	int rc;

	rc = read_u32s(&len, fp, 1);
	if (rc)
		return rc;
	rc = str_read(&name, GFP_KERNEL, fp, len);
	if (rc)
		return rc;

	rc = read_u32s(buf, fp, 3);
	if (rc)
		goto bad;
	ttype = buf[0];
	tclass = buf[1];
	ndatum = buf[2];
	rc = -EINVAL;
	if (!policydb_type_isvalid(p, ttype) || tclass > 0xffff || !policydb_class_isvalid(p, tclass))
		goto bad;
	if (!ndatum) {
		pr_err("SEKorvu:  Filename transition key with no datum\n");
		rc = -ENOENT;
		goto bad;
	}

	dst = &first;
	for (u32 i = 0; i < ndatum; i++) {
		rc = -ENOMEM;
		struct filename_trans_datum *datum = static_cast<struct filename_trans_datum *>(kzalloc(sizeof(struct filename_trans_datum), GFP_KERNEL));
		if (!datum)
			goto bad;
		*dst = datum;
		dst = &datum->next;
		rc = ebitmap_read(&datum->stypes, fp);
		if (rc)
			goto bad;
		rc = read_u32s(buf, fp, 1);
		if (rc)
			goto bad;
		datum->otype = buf[0];
		rc = -EINVAL;
		if (!policydb_type_isvalid(p, datum->otype))
			goto bad;
	}

	rc = -ENOMEM;
	ft = static_cast<struct filename_trans_key *>(kzalloc(sizeof(struct filename_trans_key), GFP_KERNEL));
	if (!ft)
		goto bad;
	ft->ttype = ttype;
	ft->tclass = tclass;
	ft->name = name;
	rc = hashtab_insert(&p->filename_trans, ft, first, filenametr_key_params);
	if (rc == -EEXIST)
		pr_err("SEKorvu:  Duplicate filename transition key\n");
	if (rc)
		goto bad;
	return ebitmap_set_bit(&p->filename_trans_ttypes, ttype, 1);
bad:
	pr_err("SEKorvu:  invalid filename transition\n");
	kfree(ft);
	kfree(name);
	filenametr_datums_destroy(first);
	return rc;
}

extern "C" int filename_trans_read(struct policydb *p, struct policy_file *fp)
{
	u32 nel;
	int rc;

	if (p->policyvers < POLICYDB_VERSION_FILENAME_TRANS)
		return 0;
	rc = read_u32s(&nel, fp, 1);
	if (rc)
		return rc;

	bool compat = p->policyvers < POLICYDB_VERSION_COMP_FTRANS;
	if (compat)
		p->compat_filename_trans_count = nel;
	rc = hashtab_init(&p->filename_trans, compat ? (1 << 11) : nel);
	if (rc)
		return rc;
	for (u32 i = 0; i < nel; i++) {
		rc = compat ? filename_trans_read_helper_compat(p, fp) : filename_trans_read_helper(p, fp);
		if (rc)
			return rc;
	}
	return 0;
}

/* --- object contexts and genfs --- */

static int ocontext_read_one(struct policydb *p, struct ocontext *c, unsigned int kind, struct policy_file *fp)
{
	u32 buf[8];
	int rc;

	switch (kind) {
	case OCON_ISID:
		rc = read_u32s(buf, fp, 1);
		if (rc)
			return rc;
		c->sid[0] = buf[0];
		return context_read_and_validate(&c->context[0], p, fp);
	case OCON_FS:
	case OCON_NETIF:
		rc = read_u32s(buf, fp, 1);
		if (rc)
			return rc;
		rc = str_read(&c->u.name, GFP_KERNEL, fp, buf[0]);
		if (rc)
			return rc;
		if (kind == OCON_FS)
			pr_warn("SEKorvu:  void and deprecated fs ocon %s\n", c->u.name);
		rc = context_read_and_validate(&c->context[0], p, fp);
		if (rc)
			return rc;
		return context_read_and_validate(&c->context[1], p, fp);
	case OCON_PORT:
		rc = read_u32s(buf, fp, 3);
		if (rc)
			return rc;
		if (buf[0] > 255 || buf[1] > 65535 || buf[2] > 65535 || !buf[1] || buf[1] > buf[2])
			return -EINVAL;
		c->u.port.protocol = buf[0];
		c->u.port.low_port = buf[1];
		c->u.port.high_port = buf[2];
		return context_read_and_validate(&c->context[0], p, fp);
	case OCON_NODE:
		/* Addresses and masks stay in network order. */
		rc = next_entry(buf, fp, sizeof(u32) * 2);
		if (rc)
			return rc;
		c->u.node.addr = buf[0];
		c->u.node.mask = buf[1];
		return context_read_and_validate(&c->context[0], p, fp);
	case OCON_FSUSE:
		rc = read_u32s(buf, fp, 2);
		if (rc)
			return rc;
		c->v.behavior = buf[0];
		if (c->v.behavior > SECURITY_FS_USE_MAX || c->v.behavior == SECURITY_FS_USE_MNTPOINT)
			return -EINVAL;
		rc = str_read(&c->u.name, GFP_KERNEL, fp, buf[1]);
		if (rc)
			return rc;
		return context_read_and_validate(&c->context[0], p, fp);
	case OCON_NODE6:
		rc = next_entry(buf, fp, sizeof(u32) * 8);
		if (rc)
			return rc;
		for (int i = 0; i < 4; i++) {
			c->u.node6.addr[i] = buf[i];
			c->u.node6.mask[i] = buf[i + 4];
		}
		return context_read_and_validate(&c->context[0], p, fp);
	case OCON_IBPKEY: {
		__be64 prefix;
		rc = next_entry(&prefix, fp, sizeof(prefix));
		if (rc)
			return rc;
		rc = read_u32s(buf, fp, 2);
		if (rc)
			return rc;
		if (buf[0] > 0xffff || buf[1] > 0xffff)
			return -EINVAL;
		c->u.ibpkey.subnet_prefix = be64_to_cpu(prefix);
		c->u.ibpkey.low_pkey = buf[0];
		c->u.ibpkey.high_pkey = buf[1];
		return context_read_and_validate(&c->context[0], p, fp);
	}
	case OCON_IBENDPORT:
		rc = read_u32s(buf, fp, 2);
		if (rc)
			return rc;
		if (buf[1] == 0 || buf[1] > 255)
			return -EINVAL;
		c->u.ibendport.port = buf[1];
		rc = str_read(&c->u.ibendport.dev_name, GFP_KERNEL, fp, buf[0]);
		if (rc)
			return rc;
		return context_read_and_validate(&c->context[0], p, fp);
	}
	return -EINVAL;
}

int ocontext_read(struct policydb *p, unsigned int ocon_num, struct policy_file *fp)
{
	int rc;

	for (unsigned int i = 0; i < ocon_num; i++) {
		struct ocontext **tail = &p->ocontexts[i];
		u32 nel;
		rc = read_u32s(&nel, fp, 1);
		if (rc)
			goto bad;
		for (u32 j = 0; j < nel; j++) {
			struct ocontext *c = static_cast<struct ocontext *>(kzalloc(sizeof(struct ocontext), GFP_KERNEL));
			rc = -ENOMEM;
			if (!c)
				goto bad;
			*tail = c;
			tail = &c->next;
			rc = ocontext_read_one(p, c, i, fp);
			if (rc)
				goto bad;
		}
	}
	return 0;
bad:
	pr_err("SEKorvu:  invalid ocon\n");
	return rc;
}

/* Puts the file system in the list sorted by name. */
static int genfs_link(struct policydb *p, struct genfs *newgenfs)
{
	struct genfs **pos = &p->genfs;
	for (; *pos; pos = &(*pos)->next) {
		int cmp = strcmp(newgenfs->fstype, (*pos)->fstype);
		if (cmp == 0) {
			pr_err("SEKorvu:  dup genfs fstype %s\n", newgenfs->fstype);
			return -EINVAL;
		}
		if (cmp < 0)
			break;
	}
	newgenfs->next = *pos;
	*pos = newgenfs;
	return 0;
}

/* Puts the entry before the first shorter path: longest prefix first, equal
 * lengths in image order. */
static int genfs_entry_link(struct genfs *g, struct ocontext *newc)
{
	size_t len = strlen(newc->u.name);
	struct ocontext **pos = &g->head;

	for (; *pos; pos = &(*pos)->next) {
		size_t len2 = strlen((*pos)->u.name);
		if (!strcmp(newc->u.name, (*pos)->u.name) &&
		    (!newc->v.sclass || !(*pos)->v.sclass || newc->v.sclass == (*pos)->v.sclass)) {
			pr_err("SEKorvu:  dup genfs entry (%s,%s)\n", g->fstype, newc->u.name);
			return -EINVAL;
		}
		if (len > len2)
			break;
	}
	newc->next = *pos;
	*pos = newc;
	return 0;
}

static int genfs_entry_read(struct policydb *p, struct genfs *g, struct policy_file *fp)
{
	u32 buf[1];
	int rc;

	rc = read_u32s(buf, fp, 1);
	if (rc)
		return rc;
	struct ocontext *newc = static_cast<struct ocontext *>(kzalloc(sizeof(struct ocontext), GFP_KERNEL));
	if (!newc)
		return -ENOMEM;
	rc = str_read(&newc->u.name, GFP_KERNEL, fp, buf[0]);
	if (!rc)
		rc = read_u32s(buf, fp, 1);
	if (!rc) {
		newc->v.sclass = buf[0];
		if (buf[0] > 0xffff || (buf[0] && buf[0] > p->p_classes.nprim))
			rc = -EINVAL;
	}
	if (!rc)
		rc = context_read_and_validate(&newc->context[0], p, fp);
	if (!rc)
		rc = genfs_entry_link(g, newc);
	if (rc)
		genfs_entries_destroy(newc);
	return rc;
}

extern "C" int genfs_read(struct policydb *p, struct policy_file *fp)
{
	u32 nel, nel2, len;
	int rc;

	rc = read_u32s(&nel, fp, 1);
	if (rc)
		return rc;

	for (u32 i = 0; i < nel; i++) {
		rc = read_u32s(&len, fp, 1);
		if (rc)
			goto bad;
		rc = -ENOMEM;
		struct genfs *newgenfs = static_cast<struct genfs *>(kzalloc(sizeof(struct genfs), GFP_KERNEL));
		if (!newgenfs)
			goto bad;
		rc = str_read(&newgenfs->fstype, GFP_KERNEL, fp, len);
		if (!rc)
			rc = genfs_link(p, newgenfs);
		if (rc) {
			kfree(newgenfs->fstype);
			kfree(newgenfs);
			goto bad;
		}

		rc = read_u32s(&nel2, fp, 1);
		if (rc)
			goto bad;
		for (u32 j = 0; j < nel2; j++) {
			rc = genfs_entry_read(p, newgenfs, fp);
			if (rc)
				goto bad;
		}
	}
	return 0;
bad:
	pr_err("SEKorvu:  invalid genfs\n");
	return rc;
}
