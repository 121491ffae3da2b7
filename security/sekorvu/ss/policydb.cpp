// The policy database: reading a binary policy image into it, the indexes
// from values to names and records, and its release.
//
// policydb_read validates the whole image before anything may use it: every
// value a rule or context names must be declared, every count must be met
// by the records that follow. A failure releases everything read so far and
// leaves the database empty. All allocations sleep; the database is private
// to the loader until the caller publishes it.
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
#include "services.h"
#include "sidtab.h"

// Each row gives the symbol and object-context table counts that an image of that version must
// state in its header. Older images lack the last tables: a base-version image carries SYM_NUM - 3
// symbol tables, read into indexes 0 up to that count, and the rest stay zeroed. A version without
// a row here is refused by policydb_read_header even when it lies inside the accepted range.
static const struct policydb_compat_info policydb_compat[] = {
	{POLICYDB_VERSION_BASE, SYM_NUM - 3, OCON_NUM - 3},
	{POLICYDB_VERSION_BOOL, SYM_NUM - 2, OCON_NUM - 3},
	{POLICYDB_VERSION_IPV6, SYM_NUM - 2, OCON_NUM - 2},
	{POLICYDB_VERSION_NLCLASS, SYM_NUM - 2, OCON_NUM - 2},
	{POLICYDB_VERSION_MLS, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_AVTAB, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_RANGETRANS, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_POLCAP, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_PERMISSIVE, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_BOUNDARY, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_FILENAME_TRANS, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_ROLETRANS, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_NEW_OBJECT_DEFAULTS, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_DEFAULT_TYPE, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_CONSTRAINT_NAMES, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_XPERMS_IOCTL, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_INFINIBAND, SYM_NUM, OCON_NUM},
	{POLICYDB_VERSION_GLBLUB, SYM_NUM, OCON_NUM},
	{POLICYDB_VERSION_COMP_FTRANS, SYM_NUM, OCON_NUM},
};

// Matches the version exactly, with no fallback to a neighbouring row. The result points into
// static storage, so the caller must not free it; null means the version has no row.
const struct policydb_compat_info *policydb_lookup_compat(unsigned int version)
{
	for (const auto &info : policydb_compat)
		if (info.version == version)
			return &info;
	return nullptr;
}

/* --- stream primitives --- */

extern "C" int next_entry(void *buf, struct policy_file *fp, size_t bytes)
{
	// The check comes before the copy and the cursor moves only on success, so a failed read
	// consumes nothing. With 3 bytes left, a request for 4 gives -EINVAL and the 3 bytes remain.
	if (bytes > fp->len)
		return -EINVAL;
	memcpy(buf, fp->data, bytes);
	fp->data += bytes;
	fp->len -= bytes;
	return 0;
}

// The writing counterpart of next_entry: here fp->len counts the room left in the output buffer,
// not the data left to read.
extern "C" int put_entry(const void *buf, size_t bytes, size_t num, struct policy_file *fp)
{
	size_t len;

	// The product is checked for overflow first; a wrapped product would be small, pass the room
	// check and copy only part of the data while reporting success.
	if (__builtin_mul_overflow(bytes, num, &len) || len > fp->len)
		return -EINVAL;
	memcpy(fp->data, buf, len);
	fp->data += len;
	fp->len -= len;
	return 0;
}

// Strings in the image have a length and no terminator, so one byte more is allocated and set to
// zero. On success the caller owns the buffer. On failure the buffer is freed here and *strp is
// left alone, so a caller that started with a null key can hand it to its destroy function.
extern "C" int str_read(char **strp, gfp_t flags, struct policy_file *fp, u32 len)
{
	// For U32_MAX, len + 1 would wrap to 0 and the read would run past the allocation. Empty names
	// are refused as well, so a length of 0 never means "no string" here; class_read tests for
	// that itself.
	if (len == 0 || len == U32_MAX)
		return -EINVAL;
	char *str = static_cast<char *>(kmalloc(len + 1, flags | __GFP_NOWARN));
	if (!str)
		return -ENOMEM;
	int rc = next_entry(str, fp, len);
	if (rc) {
		kfree(str);
		return rc;
	}
	str[len] = '\0';
	*strp = str;
	return 0;
}

/* n little-endian words into host order. */
int read_u32s(u32 *out, struct policy_file *fp, size_t n)
{
	// The stack buffer limits n to 8 words, and nothing here checks it: callers pass a constant or
	// a count they have already bounded. n may be 0, which reads nothing and succeeds;
	// mls_read_range_helper relies on that.
	__le32 buf[8];
	int rc = next_entry(buf, fp, n * sizeof(u32));
	if (rc)
		return rc;
	for (size_t i = 0; i < n; i++)
		out[i] = le32_to_cpu(buf[i]);
	return 0;
}

/* --- destruction --- */

static int perm_destroy(void *key, void *datum, void *)
{
	// Serves both as the table callback and as the error path of perm_read, where key is still
	// null if the name was not read yet; kfree accepts null.
	kfree(key);
	kfree(datum);
	return 0;
}

// The entries go first, while the table can still be walked to reach them; then the table itself.
// The callback frees both key and datum, so nothing may use either afterwards.
static void symtab_release(struct symtab *s, int (*destroy)(void *, void *, void *))
{
	hashtab_map(&s->table, destroy, nullptr);
	hashtab_destroy(&s->table);
}

static int common_destroy(void *key, void *datum, void *)
{
	kfree(key);
	if (datum) {
		// The nested permission table has to be released before the datum that embeds it.
		symtab_release(&static_cast<struct common_datum *>(datum)->permissions, perm_destroy);
		kfree(datum);
	}
	return 0;
}

// type_names exists only on name operands, and only from images new enough to carry it, so it may
// be null on a finished expression as well as on one whose read was cut short.
static void constraint_expr_destroy(struct constraint_expr *expr)
{
	if (!expr)
		return;
	ebitmap_destroy(&expr->names);
	if (expr->type_names) {
		ebitmap_destroy(&expr->type_names->types);
		ebitmap_destroy(&expr->type_names->negset);
		kfree(expr->type_names);
	}
	kfree(expr);
}

// Each next pointer is saved before its node is freed. Lists that read_cons_helper left unfinished
// can be walked too, since it links every zeroed node in before filling it.
static void constraint_list_destroy(struct constraint_node *c)
{
	while (c) {
		struct constraint_expr *e = c->expr;
		while (e) {
			struct constraint_expr *next = e->next;
			constraint_expr_destroy(e);
			e = next;
		}
		struct constraint_node *next = c->next;
		kfree(c);
		c = next;
	}
}

// comkey belongs to the class and is freed, but comdatum is only borrowed from the commons table.
// policydb_destroy releases the commons before the classes, so comdatum already dangles there and
// must not be followed.
static int cls_destroy(void *key, void *datum, void *)
{
	kfree(key);
	if (datum) {
		auto *cladatum = static_cast<struct class_datum *>(datum);
		symtab_release(&cladatum->permissions, perm_destroy);
		constraint_list_destroy(cladatum->constraints);
		constraint_list_destroy(cladatum->validatetrans);
		kfree(cladatum->comkey);
		kfree(datum);
	}
	return 0;
}

static int role_destroy(void *key, void *datum, void *)
{
	kfree(key);
	if (datum) {
		auto *role = static_cast<struct role_datum *>(datum);
		ebitmap_destroy(&role->dominates);
		ebitmap_destroy(&role->types);
		kfree(datum);
	}
	return 0;
}

static int type_destroy(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

static int user_destroy(void *key, void *datum, void *)
{
	kfree(key);
	if (datum) {
		// In images older than the MLS version the range and default level were never read; they
		// are still zeroed from the allocation, so destroying them is harmless.
		auto *usrdatum = static_cast<struct user_datum *>(datum);
		ebitmap_destroy(&usrdatum->roles);
		mls_range_destroy(&usrdatum->range);
		ebitmap_destroy(&usrdatum->dfltlevel.cat);
		kfree(datum);
	}
	return 0;
}

static int sens_destroy(void *key, void *datum, void *)
{
	kfree(key);
	if (datum) {
		ebitmap_destroy(&static_cast<struct level_datum *>(datum)->level.cat);
		kfree(datum);
	}
	return 0;
}

static int cat_destroy(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

// Indexed by symbol table number. The order must match index_f and read_f, because the same index
// selects the record type in all three; a swapped entry would free a datum as the wrong struct.
static int (*const destroy_f[SYM_NUM])(void *key, void *datum, void *datap) = {
	common_destroy, cls_destroy, role_destroy, type_destroy,
	user_destroy, cond_destroy_bool, sens_destroy, cat_destroy,
};

// Also runs on a database whose read stopped anywhere, even in the header, so each step has to
// cope with tables and pointers that are still zero. The caller must make sure nobody uses the
// database any more.
extern "C" void policydb_destroy(struct policydb *p)
{
	for (unsigned int i = 0; i < SYM_NUM; i++) {
		cond_resched();
		symtab_release(&p->symtab[i], destroy_f[i]);
	}

	// The name arrays hold pointers to the symbol tables' keys and the struct arrays point to
	// their datums, all freed above. Only the arrays themselves are released here.
	for (unsigned int i = 0; i < SYM_NUM; i++)
		kvfree(p->sym_val_to_name[i]);
	kfree(p->class_val_to_struct);
	kfree(p->role_val_to_struct);
	kfree(p->user_val_to_struct);
	kvfree(p->type_val_to_struct);

	avtab_destroy(&p->te_avtab);

	for (unsigned int i = 0; i < OCON_NUM; i++) {
		cond_resched();
		struct ocontext *c = p->ocontexts[i];
		while (c) {
			// The link is read before ocontext_destroy, which takes the record away; the index is
			// passed on as the kind of context.
			struct ocontext *next = c->next;
			ocontext_destroy(c, i);
			c = next;
		}
		p->ocontexts[i] = nullptr;
	}

	struct genfs *g = p->genfs;
	while (g) {
		cond_resched();
		struct genfs *next = g->next;
		kfree(g->fstype);
		genfs_entries_destroy(g->head);
		kfree(g);
		g = next;
	}
	p->genfs = nullptr;

	cond_policydb_destroy(p);

	hashtab_map(&p->role_tr, role_tr_destroy, nullptr);
	hashtab_destroy(&p->role_tr);

	for (struct role_allow *ra = p->role_allow; ra;) {
		cond_resched();
		struct role_allow *next = ra->next;
		kfree(ra);
		ra = next;
	}

	hashtab_map(&p->filename_trans, filenametr_destroy, nullptr);
	hashtab_destroy(&p->filename_trans);

	hashtab_map(&p->range_tr, range_tr_destroy, nullptr);
	hashtab_destroy(&p->range_tr);

	// The array is allocated zeroed with one bitmap per type before any of them is read, so all
	// nprim entries can be destroyed even if type_attr_map_read stopped halfway.
	if (p->type_attr_map_array) {
		for (u32 i = 0; i < p->p_types.nprim; i++)
			ebitmap_destroy(&p->type_attr_map_array[i]);
		kvfree(p->type_attr_map_array);
	}

	ebitmap_destroy(&p->filename_trans_ttypes);
	ebitmap_destroy(&p->policycaps);
	ebitmap_destroy(&p->permissive_map);
	// Leaves null pointers and zero counts in place of the freed ones, which is the empty state
	// policydb_read promises after a failure.
	memset(p, 0, sizeof(*p));
}

/* --- values and names --- */

extern "C" int policydb_class_isvalid(const struct policydb *p, unsigned int klass)
{
	// Values are 1-based: with nprim 10, 1 to 10 pass while 0 and 11 do not. Passing means value -
	// 1 is a valid index, but the entry there may still be null if the image declared more values
	// than it defined.
	return klass && klass <= p->p_classes.nprim;
}

extern "C" int policydb_role_isvalid(const struct policydb *p, unsigned int role)
{
	return role && role <= p->p_roles.nprim;
}

extern "C" int policydb_type_isvalid(const struct policydb *p, unsigned int type)
{
	return type && type <= p->p_types.nprim;
}

// Returns 1 or 0, not an error code. The range checks have to come first because the values minus
// one index the arrays below. The index arrays must exist already, so this works only after
// policydb_index.
extern "C" int policydb_context_isvalid(struct policydb *p, struct context *c)
{
	if (!c->role || c->role > p->p_roles.nprim)
		return 0;
	if (!c->user || c->user > p->p_users.nprim)
		return 0;
	if (!c->type || c->type > p->p_types.nprim)
		return 0;

	// Contexts with the object role skip both pairing checks: any declared user and type may go
	// with it. The MLS check at the end still applies to them.
	if (c->role != OBJECT_R_VAL) {
		/* The role must be allowed the type, and the user the role. */
		struct role_datum *role = p->role_val_to_struct[c->role - 1];
		// Bitmaps count from 0 while values count from 1, so type 5 is looked up as bit 4. A null
		// record means a declared role that no entry defined, and the context is refused.
		if (!role || !ebitmap_get_bit(&role->types, c->type - 1))
			return 0;
		struct user_datum *usrdatum = p->user_val_to_struct[c->user - 1];
		if (!usrdatum || !ebitmap_get_bit(&usrdatum->roles, c->role - 1))
			return 0;
	}
	return mls_context_isvalid(p, c);
}

// Returns 0 for an unknown name, which is never a valid class. The narrowing to 16 bits loses
// nothing, since class_read refuses values above 0xffff. It searches the hash table rather than an
// index array, so policydb_read_body can call it before policydb_index.
extern "C" u16 string_to_security_class(struct policydb *p, const char *name)
{
	auto *cladatum = static_cast<struct class_datum *>(symtab_search(&p->p_classes, name));
	return cladatum ? cladatum->value : 0;
}

// Gives the access vector bit of a named permission, or 0 when the class or the permission is
// unknown. Unlike the class lookup it needs class_val_to_struct, so it works only after
// policydb_index.
extern "C" u32 string_to_av_perm(struct policydb *p, u16 tclass, const char *name)
{
	if (!tclass || tclass > p->p_classes.nprim)
		return 0;
	struct class_datum *cladatum = p->class_val_to_struct[tclass - 1];
	if (!cladatum)
		return 0;
	struct perm_datum *perdatum = nullptr;
	/* The common's permissions come first in a class's numbering. */
	if (cladatum->comdatum)
		perdatum = static_cast<struct perm_datum *>(symtab_search(&cladatum->comdatum->permissions, name));
	// The class's own table is tried only if the common has no such name, so the common's
	// permission wins when both define one.
	if (!perdatum)
		perdatum = static_cast<struct perm_datum *>(symtab_search(&cladatum->permissions, name));
	// Permission 1 becomes bit 0 and permission 3 becomes 0x4. perm_read keeps values between 1
	// and PERMS_MAX, which keeps the shift in range.
	return perdatum ? 1U << (perdatum->value - 1) : 0;
}

/* --- indexes --- */

static int common_index(void *key, void *datum, void *datap)
{
	// The index callbacks run from hashtab_map with the database as datap. They check each value
	// against nprim before using it as an array index, and a nonzero result ends up as
	// policydb_index's error. The stored name is the table's own key, not a copy.
	auto *p = static_cast<struct policydb *>(datap);
	auto *comdatum = static_cast<struct common_datum *>(datum);

	if (!comdatum->value || comdatum->value > p->p_commons.nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_COMMONS][comdatum->value - 1] = static_cast<char *>(key);
	return 0;
}

static int class_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *cladatum = static_cast<struct class_datum *>(datum);

	// nprim follows the records in time: policydb_read_symbols sets it after the whole table is
	// read, so class_read cannot do this check and it falls to the index pass.
	if (!cladatum->value || cladatum->value > p->p_classes.nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_CLASSES][cladatum->value - 1] = static_cast<char *>(key);
	p->class_val_to_struct[cladatum->value - 1] = cladatum;
	return 0;
}

static int role_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *role = static_cast<struct role_datum *>(datum);

	// bounds may be 0, meaning no bounding role, but must not exceed nprim, because
	// role_bounds_sanity_check uses bounds - 1 as an index.
	if (!role->value || role->value > p->p_roles.nprim || role->bounds > p->p_roles.nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_ROLES][role->value - 1] = static_cast<char *>(key);
	p->role_val_to_struct[role->value - 1] = role;
	return 0;
}

static int type_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *typdatum = static_cast<struct type_datum *>(datum);

	/* An alias shares its type's value and never names it. */
	if (!typdatum->primary)
		return 0;
	if (!typdatum->value || typdatum->value > p->p_types.nprim || typdatum->bounds > p->p_types.nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_TYPES][typdatum->value - 1] = static_cast<char *>(key);
	p->type_val_to_struct[typdatum->value - 1] = typdatum;
	return 0;
}

static int user_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *usrdatum = static_cast<struct user_datum *>(datum);

	if (!usrdatum->value || usrdatum->value > p->p_users.nprim || usrdatum->bounds > p->p_users.nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_USERS][usrdatum->value - 1] = static_cast<char *>(key);
	p->user_val_to_struct[usrdatum->value - 1] = usrdatum;
	return 0;
}

static int sens_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *levdatum = static_cast<struct level_datum *>(datum);

	if (!levdatum->level.sens || levdatum->level.sens > p->p_levels.nprim)
		return -EINVAL;
	// An alias must carry a valid sensitivity too, but it does not store its name, or the name
	// shown for the level would depend on the order of the hash table.
	if (!levdatum->isalias)
		p->sym_val_to_name[SYM_LEVELS][levdatum->level.sens - 1] = static_cast<char *>(key);
	return 0;
}

static int cat_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *catdatum = static_cast<struct cat_datum *>(datum);

	if (!catdatum->value || catdatum->value > p->p_cats.nprim)
		return -EINVAL;
	if (!catdatum->isalias)
		p->sym_val_to_name[SYM_CATS][catdatum->value - 1] = static_cast<char *>(key);
	return 0;
}

// Same table order as destroy_f and read_f.
static int (*const index_f[SYM_NUM])(void *key, void *datum, void *datap) = {
	common_index, class_index, role_index, type_index, user_index, cond_index_bool, sens_index, cat_index,
};

// Must run once all symbol tables are read and before anything looks up a record by value. On
// failure it returns with some arrays allocated and leaves them to policydb_destroy, which
// policydb_read calls on any error.
extern "C" int policydb_index(struct policydb *p)
{
	int rc;

	if (p->mls_enabled)
		pr_debug("SEKorvu:  %d users, %d roles, %d types, %d bools, %d sens, %d cats\n", p->p_users.nprim,
			 p->p_roles.nprim, p->p_types.nprim, p->p_bools.nprim, p->p_levels.nprim,
			 p->p_cats.nprim);
	else
		pr_debug("SEKorvu:  %d users, %d roles, %d types, %d bools\n", p->p_users.nprim,
			 p->p_roles.nprim, p->p_types.nprim, p->p_bools.nprim);
	pr_debug("SEKorvu:  %d classes, %d rules\n", p->p_classes.nprim, p->te_avtab.nel);

	// The arrays are zeroed so that a value no record defines reads back as null, which the users
	// of these arrays test for. The sizes come from the image, hence the flag against allocation
	// warnings.
	p->class_val_to_struct = static_cast<struct class_datum **>(
		kcalloc(p->p_classes.nprim, sizeof(*p->class_val_to_struct), GFP_KERNEL | __GFP_NOWARN));
	if (!p->class_val_to_struct)
		return -ENOMEM;
	p->role_val_to_struct = static_cast<struct role_datum **>(
		kcalloc(p->p_roles.nprim, sizeof(*p->role_val_to_struct), GFP_KERNEL | __GFP_NOWARN));
	if (!p->role_val_to_struct)
		return -ENOMEM;
	p->user_val_to_struct = static_cast<struct user_datum **>(
		kcalloc(p->p_users.nprim, sizeof(*p->user_val_to_struct), GFP_KERNEL | __GFP_NOWARN));
	if (!p->user_val_to_struct)
		return -ENOMEM;
	p->type_val_to_struct = static_cast<struct type_datum **>(
		kvcalloc(p->p_types.nprim, sizeof(*p->type_val_to_struct), GFP_KERNEL | __GFP_NOWARN));
	if (!p->type_val_to_struct)
		return -ENOMEM;
	// The boolean index has to exist before the loop below reaches the boolean table, whose
	// callback is cond_index_bool, and before the final check reads it.
	rc = cond_init_bool_indexes(p);
	if (rc)
		return rc;

	// Covers all SYM_NUM tables, also those the image's version does not have; their counts are 0,
	// so they get no entries. The name array must be allocated before hashtab_map, since the
	// callbacks write into it.
	for (unsigned int i = 0; i < SYM_NUM; i++) {
		p->sym_val_to_name[i] = static_cast<char **>(
			kvcalloc(p->symtab[i].nprim, sizeof(char *), GFP_KERNEL | __GFP_NOWARN));
		if (!p->sym_val_to_name[i])
			return -ENOMEM;
		rc = hashtab_map(&p->symtab[i].table, index_f[i], p);
		if (rc)
			return rc;
	}

	// Booleans must have no gaps. If nprim is 3 but only booleans 1 and 3 were read, slot 1 is
	// null and the whole policy is refused, reporting boolean 2.
	for (u32 i = 0; i < p->p_bools.nprim; i++) {
		if (!p->bool_val_to_struct[i]) {
			pr_err("SEKorvu:  boolean %u is declared but not defined\n", i + 1);
			return -EINVAL;
		}
	}
	return 0;
}

/* --- contexts and MLS fields --- */

extern "C" int mls_read_level(struct mls_level *lp, struct policy_file *fp)
{
	__le32 buf;
	int rc;

	// Cleared first so that the level can be destroyed even when the read stops before its bitmap.
	// Any categories it held before would be lost, so the caller must pass an empty level.
	memset(lp, 0, sizeof(*lp));
	rc = next_entry(&buf, fp, sizeof(buf));
	if (rc) {
		pr_err("SEKorvu: mls: truncated level\n");
		return rc;
	}
	lp->sens = le32_to_cpu(buf);
	rc = ebitmap_read(&lp->cat, fp);
	if (rc) {
		pr_err("SEKorvu: mls:  error reading level categories\n");
		return rc;
	}
	return 0;
}

// The layout is a count, that many sensitivities, then the low categories and, for a count of 2,
// the high ones. A count of 1 means low and high are the same level. On failure no categories
// remain in the range.
extern "C" int mls_read_range_helper(struct mls_range *r, struct policy_file *fp)
{
	u32 buf[2];
	__le32 nel_le;
	u32 items;
	int rc;

	rc = next_entry(&nel_le, fp, sizeof(u32));
	if (rc)
		return rc;
	items = le32_to_cpu(nel_le);
	// The count comes from the image and sizes the read into a two-word buffer, so it has to be
	// bounded before that read.
	if (items > ARRAY_SIZE(buf)) {
		pr_err("SEKorvu: mls:  range overflow\n");
		return -EINVAL;
	}
	rc = read_u32s(buf, fp, items);
	if (rc) {
		pr_err("SEKorvu: mls:  truncated range\n");
		return rc;
	}

	// Count 1 with sensitivity 4 gives 4 for both levels; count 2 with 4 and 7 gives 4 and 7.
	// Count 0 leaves both at 0, the unset value, and buf is not looked at because nothing was read
	// into it.
	r->level[0].sens = items ? buf[0] : 0;
	r->level[1].sens = items > 1 ? buf[1] : r->level[0].sens;

	rc = ebitmap_read(&r->level[0].cat, fp);
	if (rc) {
		pr_err("SEKorvu: mls:  error reading low categories\n");
		return rc;
	}
	if (items > 1) {
		rc = ebitmap_read(&r->level[1].cat, fp);
		if (rc)
			pr_err("SEKorvu: mls:  error reading high categories\n");
	} else {
		// The high level needs a bitmap of its own: mls_range_destroy frees both levels, so
		// sharing the nodes would free them twice.
		rc = ebitmap_cpy(&r->level[1].cat, &r->level[0].cat);
		if (rc)
			pr_err("SEKorvu: mls:  out of memory\n");
	}
	// The high bitmap failed, so the low one, already read, is released to leave nothing for the
	// caller to clean up.
	if (rc)
		ebitmap_destroy(&r->level[0].cat);
	return rc;
}

// Writes the form mls_read_range_helper reads, and drops the high level when it equals the low
// one. On error, part of the range may already have been written and the cursor has moved.
extern "C" int mls_write_range_helper(const struct mls_range *r, struct policy_file *fp)
{
	__le32 buf[3];
	int eq = mls_level_eq(&r->level[1], &r->level[0]);
	size_t items = eq ? 2 : 3;

	// The leading count excludes itself. Equal levels of sensitivity 4 are written as 1, 4 and one
	// bitmap; levels 4 and 7 as 2, 4, 7 and two bitmaps.
	buf[0] = cpu_to_le32(items - 1);
	buf[1] = cpu_to_le32(r->level[0].sens);
	if (!eq)
		buf[2] = cpu_to_le32(r->level[1].sens);
	if (put_entry(buf, sizeof(u32), items, fp))
		return -EINVAL;
	int rc = ebitmap_write(&r->level[0].cat, fp);
	if (rc)
		return rc;
	if (!eq)
		rc = ebitmap_write(&r->level[1].cat, fp);
	return rc;
}

// Checks against the index arrays, so it may only be called after policydb_index;
// policydb_read_body reads the object contexts after that step. On failure the context holds no
// categories.
extern "C" int context_read_and_validate(struct context *c, struct policydb *p, struct policy_file *fp)
{
	u32 buf[3];
	int rc;

	rc = read_u32s(buf, fp, 3);
	if (rc) {
		pr_err("SEKorvu: context truncated\n");
		return rc;
	}
	c->user = buf[0];
	c->role = buf[1];
	c->type = buf[2];
	// Older images have no range here. The context then keeps the range the caller gave it, so the
	// caller must pass a zeroed one.
	if (p->policyvers >= POLICYDB_VERSION_MLS) {
		rc = mls_read_range_helper(&c->range, fp);
		if (rc) {
			pr_err("SEKorvu: error reading MLS range of context\n");
			return rc;
		}
	}
	if (!policydb_context_isvalid(p, c)) {
		pr_err("SEKorvu:  invalid security context\n");
		// The range may have allocated category bitmaps by now, which would leak if only the error
		// were returned.
		context_destroy(c);
		return -EINVAL;
	}
	return 0;
}

/* --- commons, classes, permissions and constraints --- */

/* The bits of values first to last (1-based); empty when first > last. */
static u32 value_mask(u32 first, u32 last)
{
	u32 mask = 0;
	// value_mask(3, 5) sets bits 2, 3 and 4, giving 0x1c. With first one above last, as for a
	// class that adds nothing to its common, the loop does not run and the mask is 0.
	for (u32 v = first; v <= last && v <= PERMS_MAX; v++)
		mask |= 1U << (v - 1);
	return mask;
}

// Reads one permission into a table whose nprim is already set, and records its value in *seen.
// The caller compares that mask with the expected one to find gaps; duplicates are refused here.
static int perm_read(struct symtab *s, struct policy_file *fp, u32 *seen)
{
	char *key = nullptr;
	u32 buf[2];
	int rc;

	struct perm_datum *perdatum = static_cast<struct perm_datum *>(kzalloc(sizeof(struct perm_datum), GFP_KERNEL));
	if (!perdatum)
		return -ENOMEM;
	rc = read_u32s(buf, fp, 2);
	if (rc)
		goto bad;
	perdatum->value = buf[1];
	rc = -EINVAL;
	// The upper bound PERMS_MAX also keeps the shifts on the next lines within a 32-bit word.
	if (!perdatum->value || perdatum->value > PERMS_MAX || perdatum->value > s->nprim)
		goto bad;
	if (*seen & (1U << (perdatum->value - 1)))
		goto bad;
	*seen |= 1U << (perdatum->value - 1);
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		goto bad;
	rc = symtab_insert(s, key, perdatum);
	if (rc)
		goto bad;
	return 0;
bad:
	// symtab_insert takes over key and datum only when it succeeds, so after a failed insert, for
	// instance of a duplicate name, both are still ours to free.
	perm_destroy(key, perdatum, nullptr);
	return rc;
}

// The record is four words (name length, value, highest permission value, number of permissions),
// then the name and the permissions. The value is only stored here; common_index checks it later.
static int common_read(struct policydb *, struct symtab *s, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[4], nel, seen = 0;
	int rc;

	struct common_datum *comdatum = static_cast<struct common_datum *>(kzalloc(sizeof(struct common_datum), GFP_KERNEL));
	if (!comdatum)
		return -ENOMEM;
	rc = read_u32s(buf, fp, 4);
	if (rc)
		goto bad;
	comdatum->value = buf[1];
	nel = buf[3];
	rc = -EINVAL;
	if (nel > PERMS_MAX)
		goto bad;
	rc = symtab_init(&comdatum->permissions, nel);
	if (rc)
		goto bad;
	// Set before the permissions are read because perm_read checks each value against it. The
	// order differs from the outer tables, whose nprim is set after their records.
	comdatum->permissions.nprim = buf[2];
	rc = -EINVAL;
	if (comdatum->permissions.nprim > PERMS_MAX)
		goto bad;
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		goto bad;
	for (u32 i = 0; i < nel; i++) {
		rc = perm_read(&comdatum->permissions, fp, &seen);
		if (rc)
			goto bad;
	}
	// With nprim 3 the mask must be 0x7. Together with the duplicate check in perm_read this means
	// each value from 1 to nprim is defined exactly once.
	if (seen != value_mask(1, comdatum->permissions.nprim)) {
		pr_err("SEKorvu:  common %s does not define every permission it declares\n", key);
		rc = -EINVAL;
		goto bad;
	}
	rc = symtab_insert(s, key, comdatum);
	if (rc)
		goto bad;
	return 0;
bad:
	common_destroy(key, comdatum, nullptr);
	return rc;
}

static int type_set_read(struct type_set *t, struct policy_file *fp)
{
	__le32 buf;

	if (ebitmap_read(&t->types, fp))
		return -EINVAL;
	if (ebitmap_read(&t->negset, fp))
		return -EINVAL;
	if (next_entry(&buf, fp, sizeof(u32)))
		return -EINVAL;
	t->flags = le32_to_cpu(buf);
	return 0;
}

// Reads ncons constraints, each a permission mask and a postfix expression. On an error it returns
// at once and frees nothing: whatever was read already hangs from *nodep, and cls_destroy releases
// it. allowxtarget is 0 for constraints and 1 for validatetrans rules, the only ones that may
// refer to the third context.
extern "C" int read_cons_helper(struct policydb *p, struct constraint_node **nodep, u32 ncons,
				int allowxtarget, struct policy_file *fp)
{
	struct constraint_node **tail = nodep;
	u32 buf[3];
	int rc;

	for (u32 i = 0; i < ncons; i++) {
		struct constraint_node *c = static_cast<struct constraint_node *>(kzalloc(sizeof(struct constraint_node), GFP_KERNEL));
		if (!c)
			return -ENOMEM;
		*tail = c;
		// tail points at the link to fill next, so nodes are appended in image order. Linking
		// before reading is what lets the error paths simply return.
		tail = &c->next;

		rc = read_u32s(buf, fp, 2);
		if (rc)
			return rc;
		c->permissions = buf[0];
		u32 nexpr = buf[1];
		if (!nexpr)
			return -EINVAL;

		/* Postfix: every operand raises the stack, every binary
		 * operator lowers it; one value must remain. */
		int depth = -1;
		// depth is the index of the top of the evaluation stack, -1 when empty. Attribute,
		// attribute, AND goes -1, 0, 1, 0 and is accepted; two attributes alone end at 1 and are
		// refused.
		struct constraint_expr **etail = &c->expr;
		for (u32 j = 0; j < nexpr; j++) {
			struct constraint_expr *e = static_cast<struct constraint_expr *>(kzalloc(sizeof(struct constraint_expr), GFP_KERNEL));
			if (!e)
				return -ENOMEM;
			*etail = e;
			etail = &e->next;

			rc = read_u32s(buf, fp, 3);
			if (rc)
				return rc;
			e->expr_type = buf[0];
			e->attr = buf[1];
			e->op = buf[2];

			switch (e->expr_type) {
			// NOT replaces the top value, so it needs one operand and leaves the depth as it was.
			case CEXPR_NOT:
				if (depth < 0)
					return -EINVAL;
				break;
			case CEXPR_AND:
			case CEXPR_OR:
				if (depth < 1)
					return -EINVAL;
				depth--;
				break;
			case CEXPR_ATTR:
				// Caps the stack at CEXPR_MAXDEPTH values, so an evaluator with a stack of that
				// size cannot be overrun by an accepted expression.
				if (depth == CEXPR_MAXDEPTH - 1)
					return -EINVAL;
				depth++;
				break;
			case CEXPR_NAMES:
				if (!allowxtarget && (e->attr & CEXPR_XTARGET))
					return -EINVAL;
				if (depth == CEXPR_MAXDEPTH - 1)
					return -EINVAL;
				depth++;
				rc = ebitmap_read(&e->names, fp);
				if (rc)
					return rc;
				// Newer images follow the names bitmap with a second set. It has to be read even
				// if nobody uses it, or the next expression would start at the wrong offset.
				if (p->policyvers >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
					e->type_names = static_cast<struct type_set *>(
						kzalloc(sizeof(struct type_set), GFP_KERNEL));
					if (!e->type_names)
						return -ENOMEM;
					rc = type_set_read(e->type_names, fp);
					if (rc)
						return rc;
				}
				break;
			default:
				return -EINVAL;
			}
		}
		if (depth != 0)
			return -EINVAL;
	}
	return 0;
}

// Reads in image order: fixed words, class name, optional common name, own permissions,
// constraints and, by version, validatetrans rules and object defaults. The commons table must be
// filled already, which the table order ensures. Any failure goes to cls_destroy, which copes with
// a partly filled class.
static int class_read(struct policydb *p, struct symtab *s, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[6], len, len2, ncons, nel, seen = 0, first_own = 1;
	int rc;

	struct class_datum *cladatum = static_cast<struct class_datum *>(kzalloc(sizeof(struct class_datum), GFP_KERNEL));
	if (!cladatum)
		return -ENOMEM;

	rc = read_u32s(buf, fp, 6);
	if (rc)
		goto bad;
	len = buf[0];
	len2 = buf[1];
	nel = buf[4];
	ncons = buf[5];
	rc = -EINVAL;
	// The value is limited to 16 bits because classes are handled as u16 elsewhere, as in
	// string_to_security_class; a larger one would be cut to a different class.
	if (nel > PERMS_MAX || buf[2] > 0xffff)
		goto bad;
	cladatum->value = buf[2];
	rc = symtab_init(&cladatum->permissions, nel);
	if (rc)
		goto bad;
	cladatum->permissions.nprim = buf[3];
	rc = -EINVAL;
	if (cladatum->permissions.nprim > PERMS_MAX)
		goto bad;

	rc = str_read(&key, GFP_KERNEL, fp, len);
	if (rc)
		goto bad;

	// A length of 0 means the class inherits no common; str_read would refuse that length, so it
	// is skipped here.
	if (len2) {
		rc = str_read(&cladatum->comkey, GFP_KERNEL, fp, len2);
		if (rc)
			goto bad;
		cladatum->comdatum = static_cast<struct common_datum *>(symtab_search(&p->p_commons, cladatum->comkey));
		if (!cladatum->comdatum) {
			pr_err("SEKorvu:  unknown common %s\n", cladatum->comkey);
			rc = -EINVAL;
			goto bad;
		}
		if (cladatum->permissions.nprim < cladatum->comdatum->permissions.nprim) {
			pr_err("SEKorvu:  class %s has fewer permissions than common %s\n", key, cladatum->comkey);
			rc = -EINVAL;
			goto bad;
		}
		// The class's own permissions are numbered after the common's. With a common of 2 and a
		// class nprim of 5, the own values must be exactly 3, 4 and 5, so the expected mask is
		// 0x1c.
		first_own = cladatum->comdatum->permissions.nprim + 1;
	}
	for (u32 i = 0; i < nel; i++) {
		rc = perm_read(&cladatum->permissions, fp, &seen);
		if (rc)
			goto bad;
	}
	if (seen != value_mask(first_own, cladatum->permissions.nprim)) {
		pr_err("SEKorvu:  class %s does not define every permission it declares\n", key);
		rc = -EINVAL;
		goto bad;
	}

	rc = read_cons_helper(p, &cladatum->constraints, ncons, 0, fp);
	if (rc)
		goto bad;

	if (p->policyvers >= POLICYDB_VERSION_MLS) {
		rc = read_u32s(buf, fp, 1);
		if (rc)
			goto bad;
		rc = read_cons_helper(p, &cladatum->validatetrans, buf[0], 1, fp);
		if (rc)
			goto bad;
	}

	if (p->policyvers >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS) {
		rc = read_u32s(buf, fp, 3);
		if (rc)
			goto bad;
		// rc is set before the check because a successful read left it at 0; jumping to bad with 0
		// would report success for a freed class.
		rc = -EINVAL;
		if (buf[0] > DEFAULT_TARGET || buf[1] > DEFAULT_TARGET || buf[2] > DEFAULT_GLBLUB)
			goto bad;
		cladatum->default_user = buf[0];
		cladatum->default_role = buf[1];
		cladatum->default_range = buf[2];
	}
	if (p->policyvers >= POLICYDB_VERSION_DEFAULT_TYPE) {
		rc = read_u32s(buf, fp, 1);
		if (rc)
			goto bad;
		rc = -EINVAL;
		if (buf[0] > DEFAULT_TARGET)
			goto bad;
		cladatum->default_type = buf[0];
	}

	// Inserted last, so the table holds only complete classes, and a failure before this point has
	// just one owner to clean up.
	rc = symtab_insert(s, key, cladatum);
	if (rc)
		goto bad;
	return 0;
bad:
	pr_err("SEKorvu:  invalid class\n");
	cls_destroy(key, cladatum, nullptr);
	return rc;
}

/* --- roles, types, users, sensitivities, categories --- */

static int roles_init(struct policydb *p)
{
	struct role_datum *role = static_cast<struct role_datum *>(kzalloc(sizeof(struct role_datum), GFP_KERNEL));
	if (!role)
		return -ENOMEM;
	// object_r is added before any role from the image, so counting up from the empty table should
	// yield OBJECT_R_VAL. Anything else is refused, since the code compares roles with that
	// constant. The count is replaced by the image's own after the table is read.
	role->value = ++p->p_roles.nprim;
	char *key = kstrdup("object_r", GFP_KERNEL);
	int rc = key ? 0 : -ENOMEM;
	if (!rc && role->value != OBJECT_R_VAL)
		rc = -EINVAL;
	if (!rc)
		rc = symtab_insert(&p->p_roles, key, role);
	if (rc)
		role_destroy(key, role, nullptr);
	return rc;
}

static int role_read(struct policydb *p, struct symtab *s, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[3];
	int rc;
	bool bounded = p->policyvers >= POLICYDB_VERSION_BOUNDARY;

	struct role_datum *role = static_cast<struct role_datum *>(kzalloc(sizeof(struct role_datum), GFP_KERNEL));
	if (!role)
		return -ENOMEM;
	rc = read_u32s(buf, fp, bounded ? 3 : 2);
	if (rc)
		goto bad;
	role->value = buf[1];
	if (bounded)
		role->bounds = buf[2];
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		goto bad;
	rc = ebitmap_read(&role->dominates, fp);
	if (rc)
		goto bad;
	rc = ebitmap_read(&role->types, fp);
	if (rc)
		goto bad;

	// This test comes after both bitmaps are read, so the cursor stands at the next role even
	// though this record is dropped.
	if (strcmp(key, "object_r") == 0) {
		/* The built-in record stands; the image's only has to agree. */
		rc = 0;
		if (role->value != OBJECT_R_VAL) {
			pr_err("SEKorvu: Role %s has wrong value %d\n", "object_r", role->value);
			rc = -EINVAL;
		}
		// Reached with rc 0 when the values agree: the shared cleanup frees the duplicate record
		// and the function still reports success.
		goto bad;
	}
	rc = symtab_insert(s, key, role);
	if (rc)
		goto bad;
	return 0;
bad:
	role_destroy(key, role, nullptr);
	return rc;
}

static int type_read(struct policydb *p, struct symtab *s, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[4];
	int rc;
	bool bounded = p->policyvers >= POLICYDB_VERSION_BOUNDARY;

	struct type_datum *typdatum = static_cast<struct type_datum *>(kzalloc(sizeof(struct type_datum), GFP_KERNEL));
	if (!typdatum)
		return -ENOMEM;
	rc = read_u32s(buf, fp, bounded ? 4 : 3);
	if (rc)
		goto bad;
	typdatum->value = buf[1];
	// From the boundary version on, the third word is a set of flags: 1 for a primary name, 2 for
	// an attribute, so 3 means both. Older images use it as a plain yes or no for primary and have
	// no bounds word.
	if (bounded) {
		typdatum->primary = (buf[2] & 1) != 0;
		typdatum->attribute = (buf[2] & 2) != 0;
		typdatum->bounds = buf[3];
	} else {
		typdatum->primary = buf[2] != 0;
	}
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		goto bad;
	rc = symtab_insert(s, key, typdatum);
	if (rc)
		goto bad;
	return 0;
bad:
	type_destroy(key, typdatum, nullptr);
	return rc;
}

static int user_read(struct policydb *p, struct symtab *s, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[3];
	int rc;
	bool bounded = p->policyvers >= POLICYDB_VERSION_BOUNDARY;

	struct user_datum *usrdatum = static_cast<struct user_datum *>(kzalloc(sizeof(struct user_datum), GFP_KERNEL));
	if (!usrdatum)
		return -ENOMEM;
	rc = read_u32s(buf, fp, bounded ? 3 : 2);
	if (rc)
		goto bad;
	usrdatum->value = buf[1];
	if (bounded)
		usrdatum->bounds = buf[2];
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		goto bad;
	rc = ebitmap_read(&usrdatum->roles, fp);
	if (rc)
		goto bad;
	// Read whenever the version has MLS fields, whether or not the policy enables MLS, because the
	// fields are in the image either way.
	if (p->policyvers >= POLICYDB_VERSION_MLS) {
		rc = mls_read_range_helper(&usrdatum->range, fp);
		if (rc)
			goto bad;
		rc = mls_read_level(&usrdatum->dfltlevel, fp);
		if (rc)
			goto bad;
	}
	rc = symtab_insert(s, key, usrdatum);
	if (rc)
		goto bad;
	return 0;
bad:
	user_destroy(key, usrdatum, nullptr);
	return rc;
}

static int sens_read(struct policydb *, struct symtab *s, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[2];
	int rc;

	struct level_datum *levdatum = static_cast<struct level_datum *>(kzalloc(sizeof(struct level_datum), GFP_KERNEL));
	if (!levdatum)
		return -ENOMEM;
	rc = read_u32s(buf, fp, 2);
	if (rc)
		goto bad;
	rc = -EINVAL;
	if (buf[1] > 1)
		goto bad;
	// Only 0 or 1 gets here. The sensitivity value is not in these words but in the level read
	// below, and sens_index checks it.
	levdatum->isalias = buf[1];
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		goto bad;
	rc = mls_read_level(&levdatum->level, fp);
	if (rc)
		goto bad;
	rc = symtab_insert(s, key, levdatum);
	if (rc)
		goto bad;
	return 0;
bad:
	pr_err("SEKorvu:  invalid sensitivity\n");
	sens_destroy(key, levdatum, nullptr);
	return rc;
}

static int cat_read(struct policydb *, struct symtab *s, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[3];
	int rc;

	struct cat_datum *catdatum = static_cast<struct cat_datum *>(kzalloc(sizeof(struct cat_datum), GFP_KERNEL));
	if (!catdatum)
		return -ENOMEM;
	rc = read_u32s(buf, fp, 3);
	if (rc)
		goto bad;
	// Stored unchecked, since the number of categories is not known until the table has been read;
	// cat_index checks the range.
	catdatum->value = buf[1];
	rc = -EINVAL;
	if (buf[2] > 1)
		goto bad;
	catdatum->isalias = buf[2];
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		goto bad;
	rc = symtab_insert(s, key, catdatum);
	if (rc)
		goto bad;
	return 0;
bad:
	pr_err("SEKorvu:  invalid category\n");
	cat_destroy(key, catdatum, nullptr);
	return rc;
}

// Same table order as destroy_f and index_f; the image stores its tables in this order as well,
// and class_read depends on commons coming first.
static int (*const read_f[SYM_NUM])(struct policydb *p, struct symtab *s, struct policy_file *fp) = {
	common_read, class_read, role_read, type_read, user_read, cond_read_bool, sens_read, cat_read,
};

/* --- bounds --- */

/* A bounded record never exceeds the record bounding it, and chains stay
 * short: the fourth step up is refused as too deep or a loop. */
#define POLICYDB_BOUNDS_MAXDEPTH 4

// Walks up the bounds and compares the original user's roles with every user on the way, not just
// the nearest. Needs the indexes and names built by policydb_index.
static int user_bounds_sanity_check(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *user = static_cast<struct user_datum *>(datum);
	struct user_datum *upper = user;
	int depth = 0;

	while (upper->bounds) {
		// Three steps up pass and the fourth is refused, so a loop such as 1 to 2 to 1 ends here
		// too instead of running forever.
		if (++depth == POLICYDB_BOUNDS_MAXDEPTH) {
			pr_err("SEKorvu: user %s: too deep or looped boundary\n", static_cast<char *>(key));
			return -EINVAL;
		}
		upper = p->user_val_to_struct[upper->bounds - 1];
		if (!upper)
			return -EINVAL;
		struct ebitmap_node *node;
		unsigned int bit;
		ebitmap_for_each_positive_bit(&user->roles, node, bit) {
			if (ebitmap_get_bit(&upper->roles, bit))
				continue;
			// The bitmap comes from the image and may hold bits beyond the declared roles, so the
			// name is looked up only within range, and a missing one prints as a question mark.
			const char *role_name = bit < p->p_roles.nprim ? p->sym_val_to_name[SYM_ROLES][bit] : nullptr;
			pr_err("SEKorvu: boundary violated policy: user=%s role=%s bounds=%s\n",
			       p->sym_val_to_name[SYM_USERS][user->value - 1], role_name ? role_name : "?",
			       p->sym_val_to_name[SYM_USERS][upper->value - 1]);
			return -EINVAL;
		}
	}
	return 0;
}

// The same walk for roles: each type the role may take must also be allowed to every role above
// it.
static int role_bounds_sanity_check(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *role = static_cast<struct role_datum *>(datum);
	struct role_datum *upper = role;
	int depth = 0;

	while (upper->bounds) {
		if (++depth == POLICYDB_BOUNDS_MAXDEPTH) {
			pr_err("SEKorvu: role %s: too deep or looped bounds\n", static_cast<char *>(key));
			return -EINVAL;
		}
		upper = p->role_val_to_struct[upper->bounds - 1];
		if (!upper)
			return -EINVAL;
		struct ebitmap_node *node;
		unsigned int bit;
		ebitmap_for_each_positive_bit(&role->types, node, bit) {
			if (ebitmap_get_bit(&upper->types, bit))
				continue;
			const char *type_name = bit < p->p_types.nprim ? p->sym_val_to_name[SYM_TYPES][bit] : nullptr;
			pr_err("SEKorvu: boundary violated policy: role=%s type=%s bounds=%s\n",
			       p->sym_val_to_name[SYM_ROLES][role->value - 1], type_name ? type_name : "?",
			       p->sym_val_to_name[SYM_ROLES][upper->value - 1]);
			return -EINVAL;
		}
	}
	return 0;
}

// Checks only the depth of the chain and that no bounding type is an attribute. Unlike the user
// and role checks it compares no sets.
static int type_bounds_sanity_check(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	struct type_datum *upper = static_cast<struct type_datum *>(datum);
	int depth = 0;

	while (upper->bounds) {
		if (++depth == POLICYDB_BOUNDS_MAXDEPTH) {
			pr_err("SEKorvu: type %s: too deep or looped boundary\n", static_cast<char *>(key));
			return -EINVAL;
		}
		upper = p->type_val_to_struct[upper->bounds - 1];
		if (!upper)
			return -EINVAL;
		if (upper->attribute) {
			pr_err("SEKorvu: type %s: bounded by attribute %s\n", static_cast<char *>(key),
			       p->sym_val_to_name[SYM_TYPES][upper->value - 1]);
			return -EINVAL;
		}
	}
	return 0;
}

static int policydb_bounds_sanity_check(struct policydb *p)
{
	int rc;

	// Older images carry no bounds, so every bounds field is 0 and there is nothing to check.
	if (p->policyvers < POLICYDB_VERSION_BOUNDARY)
		return 0;
	rc = hashtab_map(&p->p_users.table, user_bounds_sanity_check, p);
	if (rc)
		return rc;
	rc = hashtab_map(&p->p_roles.table, role_bounds_sanity_check, p);
	if (rc)
		return rc;
	return hashtab_map(&p->p_types.table, type_bounds_sanity_check, p);
}

/* --- the whole image --- */

static void policydb_init(struct policydb *p)
{
	// The old content is overwritten without being released, so the caller must pass a database
	// that owns nothing. The zeroing also lets policydb_destroy run after a failure at any later
	// point.
	memset(p, 0, sizeof(*p));
	avtab_init(&p->te_avtab);
	cond_policydb_init(p);
	ebitmap_init(&p->filename_trans_ttypes);
	ebitmap_init(&p->policycaps);
	ebitmap_init(&p->permissive_map);
}

// Checks the magic number, the identifying string and the version before reading anything that
// depends on them. On success *info points to the static row for the version, and the cursor
// stands at the first symbol table.
static int policydb_read_header(struct policydb *p, struct policy_file *fp,
				const struct policydb_compat_info **info)
{
	char *policydb_str = nullptr;
	u32 buf[4];
	int rc;

	rc = read_u32s(buf, fp, 2);
	if (rc)
		return rc;
	if (buf[0] != POLICYDB_MAGIC) {
		pr_err("SEKorvu:  policydb magic number 0x%x does not match expected magic number 0x%x\n", buf[0],
		       POLICYDB_MAGIC);
		return -EINVAL;
	}
	u32 len = buf[1];
	// Comparing the length first keeps a wrong image from choosing the size of the allocation in
	// str_read.
	if (len != strlen(POLICYDB_STRING)) {
		pr_err("SEKorvu:  policydb string length %d does not match expected length %zu\n", len,
		       strlen(POLICYDB_STRING));
		return -EINVAL;
	}
	rc = str_read(&policydb_str, GFP_KERNEL, fp, len);
	if (rc) {
		if (rc == -ENOMEM)
			pr_err("SEKorvu:  unable to allocate memory for policydb string of length %d\n", len);
		else
			pr_err("SEKorvu:  truncated policydb string identifier\n");
		return rc;
	}
	if (strcmp(policydb_str, POLICYDB_STRING)) {
		pr_err("SEKorvu:  policydb string %s does not match my string %s\n", policydb_str, POLICYDB_STRING);
		kfree(policydb_str);
		return -EINVAL;
	}
	kfree(policydb_str);

	rc = read_u32s(buf, fp, 4);
	if (rc)
		return rc;
	// Stored early because the readers that follow choose their record layouts by it.
	p->policyvers = buf[0];
	if (p->policyvers < POLICYDB_VERSION_MIN || p->policyvers > POLICYDB_VERSION_MAX) {
		pr_err("SEKorvu:  policydb version %d does not match my version range %d-%d\n", buf[0],
		       POLICYDB_VERSION_MIN, POLICYDB_VERSION_MAX);
		return -EINVAL;
	}
	if (buf[1] & POLICYDB_CONFIG_MLS) {
		p->mls_enabled = 1;
		if (p->policyvers < POLICYDB_VERSION_MLS) {
			pr_err("SEKorvu: security policydb version %d (MLS) not backwards compatible\n",
			       p->policyvers);
			return -EINVAL;
		}
	}
	p->reject_unknown = !!(buf[1] & REJECT_UNKNOWN);
	p->allow_unknown = !!(buf[1] & ALLOW_UNKNOWN);

	if (p->policyvers >= POLICYDB_VERSION_POLCAP) {
		rc = ebitmap_read(&p->policycaps, fp);
		if (rc)
			return rc;
	}
	if (p->policyvers >= POLICYDB_VERSION_PERMISSIVE) {
		rc = ebitmap_read(&p->permissive_map, fp);
		if (rc)
			return rc;
	}

	*info = policydb_lookup_compat(p->policyvers);
	if (!*info) {
		pr_err("SEKorvu:  unable to find policy compat info for version %d\n", p->policyvers);
		return -EINVAL;
	}
	// buf still holds the four header words; the two bitmaps in between were read elsewhere. The
	// counts must match exactly, as they decide how many tables are read next.
	if (buf[2] != (*info)->sym_num || buf[3] != (*info)->ocon_num) {
		pr_err("SEKorvu:  policydb table sizes (%d,%d) do not match mine (%d,%d)\n", buf[2], buf[3],
		       (*info)->sym_num, (*info)->ocon_num);
		return -EINVAL;
	}
	return 0;
}

// Each table starts with its highest value and its number of records. The two may differ, because
// an alias is a record of its own but shares another's value.
static int policydb_read_symbols(struct policydb *p, unsigned int sym_num, struct policy_file *fp)
{
	u32 buf[2];
	int rc;

	for (unsigned int i = 0; i < sym_num; i++) {
		rc = read_u32s(buf, fp, 2);
		if (rc)
			return rc;
		u32 nprim = buf[0], nel = buf[1];
		rc = symtab_init(&p->symtab[i], nel);
		if (rc)
			return rc;
		// Has to follow symtab_init, which sets up the table, and precede the records, so that
		// role_read finds the built-in object_r in place.
		if (i == SYM_ROLES) {
			rc = roles_init(p);
			if (rc)
				return rc;
		}
		for (u32 j = 0; j < nel; j++) {
			rc = read_f[i](p, &p->symtab[i], fp);
			if (rc)
				return rc;
		}
		// Set only now: for roles it replaces the count roles_init made. The readers of later
		// sections and policydb_index take it as the upper limit for values.
		p->symtab[i].nprim = nprim;
	}
	return 0;
}

static int type_attr_map_read(struct policydb *p, struct policy_file *fp)
{
	int rc;

	p->type_attr_map_array = static_cast<struct ebitmap *>(
		kvcalloc(p->p_types.nprim, sizeof(*p->type_attr_map_array), GFP_KERNEL | __GFP_NOWARN));
	if (!p->type_attr_map_array)
		return -ENOMEM;
	for (u32 i = 0; i < p->p_types.nprim; i++) {
		struct ebitmap *e = &p->type_attr_map_array[i];
		// Images older than this version have no map, so there each bitmap gets only the type's
		// own bit.
		if (p->policyvers >= POLICYDB_VERSION_AVTAB) {
			rc = ebitmap_read(e, fp);
			if (rc)
				return rc;
		}
		/* Every type belongs to its own attribute set. */
		rc = ebitmap_set_bit(e, i, 1);
		if (rc)
			return rc;
	}
	return 0;
}

// The order is that of the image and cannot be changed freely. policydb_index sits between the
// rules, which need only the counts, and the contexts, which are validated through the index
// arrays. Errors return directly, because policydb_read does the cleanup.
static int policydb_read_body(struct policydb *p, struct policy_file *fp)
{
	const struct policydb_compat_info *info;
	int rc;

	rc = policydb_read_header(p, fp, &info);
	if (rc)
		return rc;
	rc = policydb_read_symbols(p, info->sym_num, fp);
	if (rc)
		return rc;

	// Looked up before the rules are read, by name through the hash table, as the index arrays do
	// not exist yet.
	p->process_class = string_to_security_class(p, "process");
	if (!p->process_class) {
		pr_err("SEKorvu: process class is required, not defined in policy\n");
		return -EINVAL;
	}

	rc = avtab_read(&p->te_avtab, fp, p);
	if (rc)
		return rc;
	if (p->policyvers >= POLICYDB_VERSION_BOOL) {
		rc = cond_read_list(p, fp);
		if (rc)
			return rc;
	}
	rc = role_trans_read(p, fp);
	if (rc)
		return rc;
	rc = role_allow_read(p, fp);
	if (rc)
		return rc;
	rc = filename_trans_read(p, fp);
	if (rc)
		return rc;
	rc = policydb_index(p);
	if (rc)
		return rc;

	// Needs class_val_to_struct and so has to wait for policydb_index. The two bits are combined
	// into process_trans_perms; with the values 2 and 5, for example, that would be 0x2 | 0x10 =
	// 0x12.
	u32 transition = string_to_av_perm(p, p->process_class, "transition");
	if (!transition) {
		pr_err("SEKorvu: process transition permission is required, not defined in policy\n");
		return -EINVAL;
	}
	u32 dyntransition = string_to_av_perm(p, p->process_class, "dyntransition");
	if (!dyntransition) {
		pr_err("SEKorvu: process dyntransition permission is required, not defined in policy\n");
		return -EINVAL;
	}
	p->process_trans_perms = transition | dyntransition;

	rc = ocontext_read(p, info->ocon_num, fp);
	if (rc)
		return rc;
	rc = genfs_read(p, fp);
	if (rc)
		return rc;
	rc = range_read(p, fp);
	if (rc)
		return rc;
	rc = type_attr_map_read(p, fp);
	if (rc)
		return rc;
	// Comes last, once all sections are in; it only reads what policydb_index built.
	return policydb_bounds_sanity_check(p);
}

extern "C" int policydb_read(struct policydb *p, struct policy_file *fp)
{
	policydb_init(p);
	int rc = policydb_read_body(p, fp);
	// The single cleanup point for all the readers above: whatever they attached to the database
	// is released here, and p ends up zeroed.
	if (rc)
		policydb_destroy(p);
	return rc;
}

/* Gives the initial SIDs of a fresh table their contexts from the policy. */
extern "C" int policydb_load_isids(struct policydb *p, struct sidtab *s)
{
	// On a failure after this point the table is destroyed here, so the caller must not destroy it
	// again.
	int rc = sidtab_init(s);
	if (rc) {
		pr_err("SEKorvu:  out of memory on SID table init\n");
		return rc;
	}

	/* Without the capability "init" is not the policy's to name: it
	 * carries the kernel's context. */
	bool own_init = ebitmap_get_bit(&p->policycaps, POLICYDB_CAP_USERSPACE_INITIAL_CONTEXT);

	for (struct ocontext *c = p->ocontexts[OCON_ISID]; c; c = c->next) {
		u32 sid = c->sid[0];
		const char *name = security_get_initial_sid_context(sid);

		// SID 0 is refused outright rather than skipped, so a policy that assigns it a context
		// does not load.
		if (sid == 0) {
			pr_err("SEKorvu:  SID 0 was assigned a context.\n");
			sidtab_destroy(s);
			return -EINVAL;
		}
		/* SIDs the kernel has no name for are left alone. */
		if (!name)
			continue;
		// The policy's own entry is ignored here, because the kernel entry's context is given to
		// this SID below; which of the two comes first in the list does not matter.
		if (sid == SECINITSID_INIT && !own_init)
			continue;

		rc = sidtab_set_initial(s, sid, &c->context[0]);
		if (!rc && sid == SECINITSID_KERNEL && !own_init) {
			// name is changed along with the SID so that a failure is reported for the one that
			// was being set.
			name = security_get_initial_sid_context(SECINITSID_INIT);
			rc = sidtab_set_initial(s, SECINITSID_INIT, &c->context[0]);
		}
		if (rc) {
			pr_err("SEKorvu:  unable to load initial SID %s.\n", name);
			sidtab_destroy(s);
			return rc;
		}
	}
	return 0;
}
