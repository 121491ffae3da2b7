// Writing a loaded policy back as a binary image of its own version, with
// the current boolean states and enabled rules.
//
// The caller holds the policy mutex, so nothing changes while the database
// is walked; every put past the end of the buffer fails with -EINVAL.
#include <korvu/byteorder.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#include "policydb.h"
#include "policydb_internal.h"

// Writes a policy database into a policy_file as little-endian words, unterminated names and
// bitmaps. policydb_write drives it: after the header it puts the symbol tables, access rules,
// transitions, labelled objects and type attribute maps in one fixed order. No section carries a
// tag, so moving a step or a word changes the format. Lists and tables are preceded by their count
// or by a number already put, and tables are walked by hashtab_map with one callback per entry.
// Which words a record holds depends on policyvers, and a failed put ends the write without
// undoing earlier ones.
static int put_words(struct policy_file *fp, const u32 *words, size_t n)
{
	// n must not exceed these 8 words. The longest record in this file is the 6-word head in
	// class_write, so a longer one needs a larger array first.
	__le32 buf[8];

	for (size_t i = 0; i < n; i++)
		buf[i] = cpu_to_le32(words[i]);
	return put_entry(buf, sizeof(u32), n, fp);
}

// The terminating NUL is not put, so the length has to come earlier in the stream. Callers put
// strlen(name) beforehand: a five-letter name is a word holding 5, then five bytes.
static int put_name(struct policy_file *fp, const char *name)
{
	return put_entry(name, 1, strlen(name), fp);
}

static int mls_write_level(const struct mls_level *l, struct policy_file *fp)
{
	if (put_words(fp, &l->sens, 1))
		return -EINVAL;
	return ebitmap_write(&l->cat, fp);
}

// Three value words come first and the MLS range follows, the same layout wherever a context is
// embedded in another record.
static int context_write(const struct context *c, struct policy_file *fp)
{
	const u32 buf[] = {c->user, c->role, c->type};

	if (put_words(fp, buf, 3))
		return -EINVAL;
	return mls_write_range_helper(&c->range, fp);
}

// Serves both common and class permission tables. ptr must be the policy_data built in
// policydb_write, because the cast from void checks nothing.
static int perm_write(void *key, void *datum, void *ptr)
{
	const char *name = static_cast<const char *>(key);
	struct policy_file *fp = static_cast<struct policy_data *>(ptr)->fp;
	const u32 buf[] = {(u32)strlen(name), static_cast<struct perm_datum *>(datum)->value};

	if (put_words(fp, buf, 2) || put_name(fp, name))
		return -EINVAL;
	return 0;
}

static int common_write(void *key, void *datum, void *ptr)
{
	const char *name = static_cast<const char *>(key);
	auto *comdatum = static_cast<struct common_datum *>(datum);
	struct policy_file *fp = static_cast<struct policy_data *>(ptr)->fp;
	// nel is the number of permission records that follow the name, while nprim is put beside it
	// as a separate number.
	const u32 buf[] = {(u32)strlen(name), comdatum->value, comdatum->permissions.nprim,
			   comdatum->permissions.table.nel};

	if (put_words(fp, buf, 4) || put_name(fp, name))
		return -EINVAL;
	return hashtab_map(&comdatum->permissions.table, perm_write, ptr);
}

static int type_set_write(const struct type_set *t, struct policy_file *fp)
{
	if (ebitmap_write(&t->types, fp) || ebitmap_write(&t->negset, fp))
		return -EINVAL;
	return put_words(fp, &t->flags, 1);
}

static u32 constraint_count(const struct constraint_node *c)
{
	u32 n = 0;
	for (; c; c = c->next)
		n++;
	return n;
}

// Used for constraints and validatetrans alike; the caller has already put the number of nodes.
// Expressions must keep their list order, since constraint_expr_eval runs them as a postfix
// program: two attribute tests followed by CEXPR_AND mean something else if reordered.
static int write_cons_helper(struct policydb *p, const struct constraint_node *node, struct policy_file *fp)
{
	for (const struct constraint_node *c = node; c; c = c->next) {
		u32 nel = 0;
		for (const struct constraint_expr *e = c->expr; e; e = e->next)
			nel++;
		const u32 head[] = {c->permissions, nel};
		if (put_words(fp, head, 2))
			return -EINVAL;
		for (const struct constraint_expr *e = c->expr; e; e = e->next) {
			const u32 buf[] = {e->expr_type, e->attr, e->op};
			if (put_words(fp, buf, 3))
				return -EINVAL;
			// Other expression kinds end after their three words; just a names expression is
			// followed by a bitmap and, in newer versions, a type set.
			if (e->expr_type != CEXPR_NAMES)
				continue;
			if (ebitmap_write(&e->names, fp))
				return -EINVAL;
			if (p->policyvers >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
				/* A names expression read from an older image has
				 * no type set: an empty one stands for it. */
				struct type_set empty = {};
				if (type_set_write(e->type_names ? e->type_names : &empty, fp))
					return -EINVAL;
			}
		}
	}
	return 0;
}

static int class_write(void *key, void *datum, void *ptr)
{
	const char *name = static_cast<const char *>(key);
	auto *cladatum = static_cast<struct class_datum *>(datum);
	auto *pd = static_cast<struct policy_data *>(ptr);
	struct policydb *p = pd->p;
	struct policy_file *fp = pd->fp;
	// Both name lengths stand in the head, before either name. A class without a common gets
	// length 0 there and no second name.
	const u32 buf[] = {(u32)strlen(name), cladatum->comkey ? (u32)strlen(cladatum->comkey) : 0,
			   cladatum->value, cladatum->permissions.nprim, cladatum->permissions.table.nel,
			   constraint_count(cladatum->constraints)};

	if (put_words(fp, buf, 6) || put_name(fp, name))
		return -EINVAL;
	if (cladatum->comkey && put_name(fp, cladatum->comkey))
		return -EINVAL;
	int rc = hashtab_map(&cladatum->permissions.table, perm_write, ptr);
	if (rc)
		return rc;
	rc = write_cons_helper(p, cladatum->constraints, fp);
	if (rc)
		return rc;
	// This count could not go in the head without changing the layout: it sits between the two
	// lists, and is put even when it is 0.
	const u32 nvt = constraint_count(cladatum->validatetrans);
	if (put_words(fp, &nvt, 1))
		return -EINVAL;
	rc = write_cons_helper(p, cladatum->validatetrans, fp);
	if (rc)
		return rc;
	if (p->policyvers >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS) {
		const u32 defaults[] = {(u32)cladatum->default_user, (u32)cladatum->default_role,
					(u32)cladatum->default_range};
		if (put_words(fp, defaults, 3))
			return -EINVAL;
	}
	// The type default has a version test of its own, so it is put as a separate word and not as a
	// fourth entry of the array above.
	if (p->policyvers >= POLICYDB_VERSION_DEFAULT_TYPE) {
		const u32 dt = cladatum->default_type;
		if (put_words(fp, &dt, 1))
			return -EINVAL;
	}
	return 0;
}

static int role_write(void *key, void *datum, void *ptr)
{
	const char *name = static_cast<const char *>(key);
	auto *role = static_cast<struct role_datum *>(datum);
	auto *pd = static_cast<struct policy_data *>(ptr);
	// bounds stands last so that the older record is simply the first two words of the same array.
	// The version test below picks the length.
	const u32 buf[] = {(u32)strlen(name), role->value, role->bounds};

	if (put_words(pd->fp, buf, pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 3 : 2) || put_name(pd->fp, name))
		return -EINVAL;
	if (ebitmap_write(&role->dominates, pd->fp) || ebitmap_write(&role->types, pd->fp))
		return -EINVAL;
	return 0;
}

static int type_write(void *key, void *datum, void *ptr)
{
	const char *name = static_cast<const char *>(key);
	auto *typdatum = static_cast<struct type_datum *>(datum);
	auto *pd = static_cast<struct policy_data *>(ptr);
	int rc;

	if (pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY) {
		// The two marks share one word: 1 for primary, 2 for attribute, 3 for both. The older form
		// below has room for primary alone, so the attribute mark and bounds do not reach such an
		// image.
		const u32 buf[] = {(u32)strlen(name), typdatum->value,
				   (u32)(typdatum->primary ? 1 : 0) | (typdatum->attribute ? 2 : 0), typdatum->bounds};
		rc = put_words(pd->fp, buf, 4);
	} else {
		const u32 buf[] = {(u32)strlen(name), typdatum->value, typdatum->primary};
		rc = put_words(pd->fp, buf, 3);
	}
	if (rc || put_name(pd->fp, name))
		return -EINVAL;
	return 0;
}

static int user_write(void *key, void *datum, void *ptr)
{
	const char *name = static_cast<const char *>(key);
	auto *usrdatum = static_cast<struct user_datum *>(datum);
	auto *pd = static_cast<struct policy_data *>(ptr);
	// As in role_write, bounds is last so that older versions can leave it off. The roles, the
	// range and the default level follow the name in every version.
	const u32 buf[] = {(u32)strlen(name), usrdatum->value, usrdatum->bounds};

	if (put_words(pd->fp, buf, pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 3 : 2) || put_name(pd->fp, name))
		return -EINVAL;
	if (ebitmap_write(&usrdatum->roles, pd->fp))
		return -EINVAL;
	int rc = mls_write_range_helper(&usrdatum->range, pd->fp);
	if (rc)
		return rc;
	return mls_write_level(&usrdatum->dfltlevel, pd->fp);
}

static int sens_write(void *key, void *datum, void *ptr)
{
	const char *name = static_cast<const char *>(key);
	auto *levdatum = static_cast<struct level_datum *>(datum);
	struct policy_file *fp = static_cast<struct policy_data *>(ptr)->fp;
	// No value word is put here, unlike the other symbol records; the sensitivity number goes out
	// with the level itself.
	const u32 buf[] = {(u32)strlen(name), levdatum->isalias};

	if (put_words(fp, buf, 2) || put_name(fp, name))
		return -EINVAL;
	return mls_write_level(&levdatum->level, fp);
}

static int cat_write(void *key, void *datum, void *ptr)
{
	const char *name = static_cast<const char *>(key);
	auto *catdatum = static_cast<struct cat_datum *>(datum);
	struct policy_file *fp = static_cast<struct policy_data *>(ptr)->fp;
	const u32 buf[] = {(u32)strlen(name), catdatum->value, catdatum->isalias};

	if (put_words(fp, buf, 3) || put_name(fp, name))
		return -EINVAL;
	return 0;
}

// Indexed by symbol table number, so the order must match the SYM_ constants. policydb_write hands
// every entry the same policy_data pointer, and a new table needs its writer at the matching
// place.
static int (*const write_f[SYM_NUM])(void *key, void *datum, void *datap) = {
	common_write, class_write, role_write, type_write, user_write, cond_write_bool, sens_write, cat_write,
};

static int role_trans_write_one(void *key, void *datum, void *ptr)
{
	auto *rtk = static_cast<struct role_trans_key *>(key);
	auto *rtd = static_cast<struct role_trans_datum *>(datum);
	auto *pd = static_cast<struct policy_data *>(ptr);
	// The words are not in key order: tclass comes after new_role so that an older image can take
	// the first three and leave the class off.
	const u32 buf[] = {rtk->role, rtk->type, rtd->new_role, rtk->tclass};

	return put_words(pd->fp, buf, pd->p->policyvers >= POLICYDB_VERSION_ROLETRANS ? 4 : 3) ? -EINVAL : 0;
}

// The list keeps no length, so it is walked once to count and once to write. Both walks must visit
// the same nodes or the count will not match the records.
static int role_allow_write(struct policydb *p, struct policy_file *fp)
{
	u32 nel = 0;
	for (struct role_allow *ra = p->role_allow; ra; ra = ra->next)
		nel++;
	if (put_words(fp, &nel, 1))
		return -EINVAL;
	for (struct role_allow *ra = p->role_allow; ra; ra = ra->next) {
		const u32 buf[] = {ra->role, ra->new_role};
		if (put_words(fp, buf, 2))
			return -EINVAL;
	}
	return 0;
}

/* The older form has one rule per key, new type and source type. */
static int filename_count_rules(void *, void *datum, void *ptr)
{
	for (auto *d = static_cast<struct filename_trans_datum *>(datum); d; d = d->next) {
		struct ebitmap_node *node;
		unsigned int bit;
		ebitmap_for_each_positive_bit(&d->stypes, node, bit)
			(*static_cast<u32 *>(ptr))++;
	}
	return 0;
}

static int filename_write_helper_compat(void *key, void *datum, void *ptr)
{
	auto *ft = static_cast<struct filename_trans_key *>(key);
	struct policy_file *fp = static_cast<struct policy_file *>(ptr);

	for (auto *d = static_cast<struct filename_trans_datum *>(datum); d; d = d->next) {
		struct ebitmap_node *node;
		unsigned int bit;
		ebitmap_for_each_positive_bit(&d->stypes, node, bit) {
			const u32 len = strlen(ft->name);
			// Bitmap positions start at 0 and type values at 1, hence bit + 1. A datum whose
			// stypes holds bits 4 and 9 becomes two full rules, for source types 5 and 10, each
			// repeating the name.
			const u32 buf[] = {bit + 1, ft->ttype, ft->tclass, d->otype};
			if (put_words(fp, &len, 1) || put_name(fp, ft->name) || put_words(fp, buf, 4))
				return -EINVAL;
		}
	}
	return 0;
}

// The grouped form puts the key once, then ndatum pairs of source bitmap and new type. A key with
// two new types is one record with ndatum 2, however many source types the bitmaps hold.
static int filename_write_helper(void *key, void *datum, void *ptr)
{
	auto *ft = static_cast<struct filename_trans_key *>(key);
	struct policy_file *fp = static_cast<struct policy_file *>(ptr);
	u32 ndatum = 0;

	for (auto *d = static_cast<struct filename_trans_datum *>(datum); d; d = d->next)
		ndatum++;
	const u32 len = strlen(ft->name);
	const u32 buf[] = {ft->ttype, ft->tclass, ndatum};
	if (put_words(fp, &len, 1) || put_name(fp, ft->name) || put_words(fp, buf, 3))
		return -EINVAL;
	for (auto *d = static_cast<struct filename_trans_datum *>(datum); d; d = d->next) {
		if (ebitmap_write(&d->stypes, fp) || put_words(fp, &d->otype, 1))
			return -EINVAL;
	}
	return 0;
}

static int filename_trans_write(struct policydb *p, struct policy_file *fp)
{
	u32 nel;

	if (p->policyvers < POLICYDB_VERSION_FILENAME_TRANS)
		return 0;
	if (p->policyvers < POLICYDB_VERSION_COMP_FTRANS) {
		/* The rules held, not the count read: repeated rules the reader
		 * skipped are not written again. */
		nel = 0;
		// Counts set bits, not keys: a key whose two bitmaps hold 3 and 1 bits adds 4, while nel
		// would count it once. The callback returns 0 in every case, so the result needs no check.
		hashtab_map(&p->filename_trans, filename_count_rules, &nel);
		if (put_words(fp, &nel, 1))
			return -EINVAL;
		// Both filename writers cast ptr to policy_file, so fp is passed here and not the
		// policy_data that the symbol writers expect.
		return hashtab_map(&p->filename_trans, filename_write_helper_compat, fp);
	}
	nel = p->filename_trans.nel;
	if (put_words(fp, &nel, 1))
		return -EINVAL;
	return hashtab_map(&p->filename_trans, filename_write_helper, fp);
}

static int ocontext_write(struct policydb *p, const struct policydb_compat_info *info, struct policy_file *fp)
{
	// ocon_num comes from the version's compatibility entry and is also in the header. An empty
	// list still puts its count of 0, which keeps the later lists in place.
	for (unsigned int i = 0; i < info->ocon_num; i++) {
		u32 nel = 0;
		for (struct ocontext *c = p->ocontexts[i]; c; c = c->next)
			nel++;
		if (put_words(fp, &nel, 1))
			return -EINVAL;
		for (struct ocontext *c = p->ocontexts[i]; c; c = c->next) {
			int rc = 0;
			switch (i) {
			case OCON_ISID:
				rc = put_words(fp, &c->sid[0], 1);
				break;
			case OCON_FS:
			case OCON_NETIF: {
				const u32 len = strlen(c->u.name);
				// Joining the calls with || leaves 0 or 1 in rc, not an error code. The check
				// after the switch turns any nonzero value into -EINVAL.
				rc = put_words(fp, &len, 1) || put_name(fp, c->u.name) ||
				     context_write(&c->context[0], fp) || context_write(&c->context[1], fp);
				break;
			}
			case OCON_PORT: {
				const u32 buf[] = {c->u.port.protocol, c->u.port.low_port, c->u.port.high_port};
				rc = put_words(fp, buf, 3);
				break;
			}
			case OCON_NODE:
				/* Addresses and masks are written as held. */
				rc = put_entry(&c->u.node.addr, sizeof(u32), 1, fp) ||
				     put_entry(&c->u.node.mask, sizeof(u32), 1, fp);
				break;
			case OCON_FSUSE: {
				const u32 buf[] = {c->v.behavior, (u32)strlen(c->u.name)};
				rc = put_words(fp, buf, 2) || put_name(fp, c->u.name);
				break;
			}
			case OCON_NODE6:
				rc = put_entry(c->u.node6.addr, sizeof(u32), 4, fp) ||
				     put_entry(c->u.node6.mask, sizeof(u32), 4, fp);
				break;
			case OCON_IBPKEY: {
				// The prefix goes out as one 64-bit big-endian value, while the two key bounds
				// after it are little-endian words.
				__be64 prefix = cpu_to_be64(c->u.ibpkey.subnet_prefix);
				const u32 buf[] = {c->u.ibpkey.low_pkey, c->u.ibpkey.high_pkey};
				rc = put_entry(&prefix, sizeof(prefix), 1, fp) || put_words(fp, buf, 2);
				break;
			}
			case OCON_IBENDPORT: {
				const u32 buf[] = {(u32)strlen(c->u.ibendport.dev_name), c->u.ibendport.port};
				rc = put_words(fp, buf, 2) || put_name(fp, c->u.ibendport.dev_name);
				break;
			}
			}
			if (rc)
				return -EINVAL;
			/* File systems and interfaces put both contexts above. */
			if (i != OCON_FS && i != OCON_NETIF && context_write(&c->context[0], fp))
				return -EINVAL;
		}
	}
	return 0;
}

// Two levels of lists, each with its count first: file systems, and under each its entries of
// path, class and context. List order is kept as held.
static int genfs_write(struct policydb *p, struct policy_file *fp)
{
	u32 nel = 0;

	for (struct genfs *g = p->genfs; g; g = g->next)
		nel++;
	if (put_words(fp, &nel, 1))
		return -EINVAL;
	for (struct genfs *g = p->genfs; g; g = g->next) {
		u32 nentries = 0;
		for (struct ocontext *c = g->head; c; c = c->next)
			nentries++;
		const u32 len = strlen(g->fstype);
		if (put_words(fp, &len, 1) || put_name(fp, g->fstype) || put_words(fp, &nentries, 1))
			return -EINVAL;
		for (struct ocontext *c = g->head; c; c = c->next) {
			const u32 plen = strlen(c->u.name);
			if (put_words(fp, &plen, 1) || put_name(fp, c->u.name) || put_words(fp, &c->v.sclass, 1) ||
			    context_write(&c->context[0], fp))
				return -EINVAL;
		}
	}
	return 0;
}

static int range_write_helper(void *key, void *datum, void *ptr)
{
	auto *rt = static_cast<struct range_trans *>(key);
	auto *pd = static_cast<struct policy_data *>(ptr);
	// target_class is last so that versions before POLICYDB_VERSION_RANGETRANS put just the two
	// types. The datum, the range itself, follows in both forms.
	const u32 buf[] = {rt->source_type, rt->target_type, rt->target_class};

	if (put_words(pd->fp, buf, pd->p->policyvers >= POLICYDB_VERSION_RANGETRANS ? 3 : 2))
		return -EINVAL;
	return mls_write_range_helper(static_cast<struct mls_range *>(datum), pd->fp);
}

extern "C" int policydb_write(struct policydb *p, struct policy_file *fp)
{
	struct policy_data pd = {fp, p};
	int rc;

	if (p->policyvers < POLICYDB_VERSION_AVTAB) {
		pr_err("SEKorvu: refusing to write policy version %d.  Because it is less than version %d\n",
		       p->policyvers, POLICYDB_VERSION_AVTAB);
		return -EINVAL;
	}
	// Supplies how many symbol tables and object lists this version has. Both refusals come before
	// the first put, so an unsupported version leaves the buffer untouched.
	const struct policydb_compat_info *info = policydb_lookup_compat(p->policyvers);
	if (!info) {
		pr_err("SEKorvu: compatibility lookup failed for policy version %d\n", p->policyvers);
		return -EINVAL;
	}

	const u32 config = (p->mls_enabled ? POLICYDB_CONFIG_MLS : 0) | (p->reject_unknown ? REJECT_UNKNOWN : 0) |
			   (p->allow_unknown ? ALLOW_UNKNOWN : 0);
	const u32 head[] = {POLICYDB_MAGIC, (u32)strlen(POLICYDB_STRING)};
	// The header announces the same sym_num and ocon_num that bound the loops over symtab and
	// ocontexts; the two uses must stay in step.
	const u32 counts[] = {p->policyvers, config, info->sym_num, info->ocon_num};
	if (put_words(fp, head, 2) || put_name(fp, POLICYDB_STRING) || put_words(fp, counts, 4))
		return -EINVAL;

	if (p->policyvers >= POLICYDB_VERSION_POLCAP && ebitmap_write(&p->policycaps, fp))
		return -EINVAL;
	if (p->policyvers >= POLICYDB_VERSION_PERMISSIVE && ebitmap_write(&p->permissive_map, fp))
		return -EINVAL;

	for (unsigned int i = 0; i < info->sym_num; i++) {
		const u32 buf[] = {p->symtab[i].nprim, p->symtab[i].table.nel};
		if (put_words(fp, buf, 2))
			return -EINVAL;
		// &pd carries both the output and the policy, since the entry writers need policyvers to
		// choose their layout.
		rc = hashtab_map(&p->symtab[i].table, write_f[i], &pd);
		if (rc)
			return rc;
	}

	// The unconditional rules come first, then the conditional lists, which go through their own
	// writer.
	rc = avtab_write(p, &p->te_avtab, fp);
	if (rc)
		return rc;
	rc = cond_write_list(p, fp);
	if (rc)
		return rc;

	const u32 nrt = p->role_tr.nel;
	if (put_words(fp, &nrt, 1))
		return -EINVAL;
	rc = hashtab_map(&p->role_tr, role_trans_write_one, &pd);
	if (rc)
		return rc;
	rc = role_allow_write(p, fp);
	if (rc)
		return rc;
	rc = filename_trans_write(p, fp);
	if (rc)
		return rc;
	rc = ocontext_write(p, info, fp);
	if (rc)
		return rc;
	rc = genfs_write(p, fp);
	if (rc)
		return rc;

	const u32 nrange = p->range_tr.nel;
	if (put_words(fp, &nrange, 1))
		return -EINVAL;
	rc = hashtab_map(&p->range_tr, range_write_helper, &pd);
	if (rc)
		return rc;

	// One bitmap per type value, with value i + 1 at index i. No count is put before them, as the
	// number follows from the nprim of the types.
	for (u32 i = 0; i < p->p_types.nprim; i++) {
		rc = ebitmap_write(&p->type_attr_map_array[i], fp);
		if (rc)
			return rc;
	}
	return 0;
}
