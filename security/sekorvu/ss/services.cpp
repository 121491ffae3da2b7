// The security server: the map from the kernel's classes and permissions
// to a loaded policy's, built at every load and used on every decision.
#include <korvu/audit.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "policydb.h"
#include "services.h"

/* Caller owns pol privately (a load in progress); the map is built with
 * non-sleeping allocation. */
extern "C" int sekorvu_set_mapping(struct policydb *pol, const struct security_class_mapping *map,
				   struct sekorvu_map *out_map)
{
	u16 n = 0;
	bool print_unknown = false;

	if (!map)
		return -EINVAL;
	// A null name ends the array. An entry whose name is merely empty does not: it is counted and
	// keeps its class number.
	while (map[n].name)
		n++;

	// Kernel class j uses slot j, so three classes need four slots and slot 0 stays unused.
	// kcalloc zeroes them, and the code below relies on that: a value or permission left alone
	// reads as 0, meaning no policy counterpart.
	out_map->mapping = static_cast<struct sekorvu_mapping *>(
		kcalloc(n + 1, sizeof(*out_map->mapping), GFP_ATOMIC));
	if (!out_map->mapping)
		return -ENOMEM;

	for (u16 j = 1; j <= n; j++) {
		const struct security_class_mapping *p_in = &map[j - 1];
		struct sekorvu_mapping *p_out = &out_map->mapping[j];

		// A placeholder class is neither looked up nor reported as unknown, so it cannot trip
		// reject_unknown.
		if (!p_in->name[0]) {
			p_out->num_perms = 0;
			continue;
		}
		p_out->value = string_to_security_class(pol, p_in->name);
		if (!p_out->value) {
			pr_info("SEKorvu:  Class %s not defined in policy.\n", p_in->name);
			// With reject_unknown set, the first missing class or permission fails the whole
			// mapping. Otherwise the class keeps value 0 and no permissions, and the loop goes on
			// so that every missing name is logged.
			if (pol->reject_unknown)
				goto err;
			p_out->num_perms = 0;
			print_unknown = true;
			continue;
		}

		u16 k = 0;
		for (; p_in->perms[k]; k++) {
			/* An empty name holds its bit's place without a meaning. */
			if (!p_in->perms[k][0])
				continue;
			// Position k is the kernel's bit number and the stored mask is the policy's bit for
			// the same name. map_decision translates through this pair.
			p_out->perms[k] = string_to_av_perm(pol, p_out->value, p_in->perms[k]);
			if (!p_out->perms[k]) {
				pr_info("SEKorvu:  Permission %s in class %s not defined in policy.\n",
					p_in->perms[k], p_in->name);
				if (pol->reject_unknown)
					goto err;
				print_unknown = true;
			}
		}
		// k counts positions, not names found, so placeholders and unknown permissions are
		// included and later bits keep their numbers.
		p_out->num_perms = k;
	}

	if (print_unknown)
		pr_info("SEKorvu: the above unknown classes and permissions will be %s\n",
			pol->allow_unknown ? "allowed" : "denied");
	// Set on success alone, and one more than the number of classes, so tclass < size is the range
	// test used by the lookups below.
	out_map->size = n + 1;
	return 0;
err:
	// The pointer is cleared after the free so that out_map does not keep a dangling one.
	kfree(out_map->mapping);
	out_map->mapping = nullptr;
	return -EINVAL;
}

// Turns a kernel class into the policy's value. A class in the map without a policy counterpart
// gives 0; a number outside the map comes back unchanged.
extern "C" u16 unmap_class(const struct sekorvu_map *map, u16 tclass)
{
	if (tclass < map->size)
		return map->mapping[tclass].value;
	return tclass;
}

// The reverse of unmap_class, by linear search. Slot 0 is skipped because class numbers start at
// 1, which leaves 0 free to mean not found.
u16 map_class(const struct sekorvu_map *map, u16 pol_value)
{
	for (u16 i = 1; i < map->size; i++)
		if (map->mapping[i].value == pol_value)
			return i;
	return 0;
}

// Rewrites a decision in place from policy bits to kernel bits. With perms {0x4, 0} and a policy
// allowing 0x4, allowed becomes 0x1, or 0x3 when allow_unknown is set, because the second
// permission has no policy bit. Without allow_unknown that second bit is set in auditdeny instead.
extern "C" void map_decision(const struct sekorvu_map *map, u16 tclass, struct av_decision *avd, int allow_unknown)
{
	// The decision is left as it came, in line with unmap_class passing such a number through
	// unchanged.
	if (tclass >= map->size)
		return;
	const struct sekorvu_mapping *mapping = &map->mapping[tclass];
	u16 n = mapping->num_perms;
	u32 allowed = 0, auditallow = 0, auditdeny = 0;

	for (u16 i = 0; i < n; i++) {
		if ((mapping->perms[i] & avd->allowed) || (allow_unknown && !mapping->perms[i]))
			allowed |= 1U << i;
		if (mapping->perms[i] & avd->auditallow)
			auditallow |= 1U << i;
		if ((mapping->perms[i] & avd->auditdeny) || (!allow_unknown && !mapping->perms[i]))
			auditdeny |= 1U << i;
	}
	/* Bits the class does not have are denied and audited. */
	for (u16 i = n; i < 32; i++)
		auditdeny |= 1U << i;
	// Stored after the loops because these read the policy's bits from the same fields; writing
	// earlier would mix the two numberings.
	avd->allowed = allowed;
	avd->auditallow = auditallow;
	avd->auditdeny = auditdeny;
}

extern "C" const char *security_get_initial_sid_context(u32 sid)
{
	// The limit is inclusive, so SECINITSID_NUM itself is a valid index into the table.
	if (sid > SECINITSID_NUM)
		return nullptr;
	return initial_sid_to_string[sid];
}

extern "C" bool security_is_socket_class(u16 kern_tclass)
{
	if (!kern_tclass || kern_tclass > SECCLASS_NUM)
		return false;
	// Class numbers start at 1 and the table at 0. The range test above keeps class 0 from
	// becoming index -1.
	const char *name = secclass_map[kern_tclass - 1].name;
	size_t len = strlen(name);
	// Tests the last six characters, so a name ending in "socket" matches, as does "socket" alone.
	// The length test must come first, or the subtraction would point before the name.
	return len >= 6 && !strcmp(name + len - 6, "socket");
}

/* Never sleeps: callers may hold the SID table's locks. */
extern "C" int context_struct_to_string(struct policydb *p, struct context *context, char **scontext,
					u32 *scontext_len)
{
	if (scontext)
		*scontext = nullptr;
	*scontext_len = 0;

	/* A context the policy does not know prints as it was given. */
	if (context->len) {
		*scontext_len = context->len;
		if (scontext) {
			*scontext = kstrdup(context->str, GFP_ATOMIC);
			if (!*scontext)
				return -ENOMEM;
		}
		return 0;
	}

	// Policy values start at 1 and these arrays at 0. The context must therefore hold nonzero
	// values that the policy knows.
	const char *user = p->sym_val_to_name[SYM_USERS][context->user - 1];
	const char *role = p->sym_val_to_name[SYM_ROLES][context->role - 1];
	const char *type = p->sym_val_to_name[SYM_TYPES][context->type - 1];
	*scontext_len = strlen(user) + 1 + strlen(role) + 1 + strlen(type) + 1 + mls_compute_context_len(p, context);
	// A null scontext asks for the length alone, with nothing allocated.
	if (!scontext)
		return 0;

	// The three added ones cover two colons and the final NUL. With one-letter names and no MLS
	// part the size is 6: five characters of "u:r:t" and the NUL. On success the caller owns the
	// buffer.
	char *text = static_cast<char *>(kmalloc(*scontext_len, GFP_ATOMIC));
	if (!text)
		return -ENOMEM;
	// scnprintf returns the characters stored without the NUL, so at points at the NUL, where the
	// MLS part is appended and at is moved on.
	char *at = text + scnprintf(text, *scontext_len, "%s:%s:%s", user, role, type);
	mls_sid_to_context(p, context, &at);
	*at = '\0';
	*scontext = text;
	return 0;
}

/* Cuts scontext at the next ':' from *at; the separator found (0 at the
 * end) is returned and *at moves past it. */
static char next_field(char **at)
{
	char *p = *at;
	while (*p && *p != ':')
		p++;
	char sep = *p;
	if (sep)
		*p++ = '\0';
	*at = p;
	return sep;
}

extern "C" int string_to_context_struct(struct policydb *pol, struct sidtab *sidtabp, char *scontext,
					struct context *ctx, u32 def_sid)
{
	// Parsing cuts the caller's string in place, so scontext must be writable and does not survive
	// intact. ctx is usable just when 0 is returned; every failure passes through context_destroy.
	char *at = scontext, *name;
	int rc = -EINVAL;

	context_init(ctx);

	name = at;
	// A missing separator means the string ended too early, since a role and a type must still
	// follow. rc is still -EINVAL from its initial value.
	if (!next_field(&at))
		goto out;
	{
		auto *usrdatum = static_cast<struct user_datum *>(symtab_search(&pol->p_users, name));
		if (!usrdatum)
			goto out;
		ctx->user = usrdatum->value;
	}

	name = at;
	if (!next_field(&at))
		goto out;
	{
		auto *role = static_cast<struct role_datum *>(symtab_search(&pol->p_roles, name));
		if (!role)
			goto out;
		ctx->role = role->value;
	}

	name = at;
	{
		// The type may be the last field, so a 0 separator is no error here. It is handed on so
		// that the MLS parser can tell "u:r:t" from a string with a level after the type.
		char oldc = next_field(&at);
		auto *typdatum = static_cast<struct type_datum *>(symtab_search(&pol->p_types, name));
		// Attributes share the table with types but cannot label anything, so such a name is
		// refused like an unknown one.
		if (!typdatum || typdatum->attribute)
			goto out;
		ctx->type = typdatum->value;

		rc = mls_context_to_sid(pol, oldc, at, ctx, sidtabp, def_sid);
		if (rc)
			goto out;
	}

	// rc is 0 after the MLS step and has to be set again. Each part may be known by itself while
	// the combination is not valid under the policy.
	rc = -EINVAL;
	if (!policydb_context_isvalid(pol, ctx))
		goto out;
	return 0;
out:
	context_destroy(ctx);
	return rc;
}

extern "C" void services_compute_xperms_drivers(struct extended_perms *xperms, struct avtab_node *node)
{
	const struct avtab_extended_perms *x = node->datum.u.xperms;

	// The meaning of perms depends on the kind of rule. In a driver rule it is a bitmap of drivers
	// and is merged whole; in a function rule it lists functions of x->driver, so just that
	// driver's bit is set.
	if (x->specified == AVTAB_XPERMS_IOCTLDRIVER) {
		for (unsigned int i = 0; i < ARRAY_SIZE(xperms->drivers.p); i++)
			xperms->drivers.p[i] |= x->perms[i];
	} else if (x->specified == AVTAB_XPERMS_IOCTLFUNCTION) {
		security_xperm_set(xperms->drivers.p, x->driver);
	}
	xperms->len = 1;
}

/* All 256 functions for a whole-driver rule, the rule's functions else. */
static void xperms_fill(struct extended_perms_data *set, const struct avtab_extended_perms *x)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(set->p); i++)
		set->p[i] |= x->specified == AVTAB_XPERMS_IOCTLDRIVER ? ~0U : x->perms[i];
}

extern "C" void services_compute_xperms_decision(struct extended_perms_decision *xpermd, struct avtab_node *node)
{
	const struct avtab_extended_perms *x = node->datum.u.xperms;

	// The decision is for one driver, and rules that do not concern it are dropped here. A
	// function rule must name that driver; a driver rule must have its bit set.
	if (x->specified == AVTAB_XPERMS_IOCTLFUNCTION) {
		if (xpermd->driver != x->driver)
			return;
	} else if (x->specified == AVTAB_XPERMS_IOCTLDRIVER) {
		if (!security_xperm_test(x->perms, xpermd->driver))
			return;
	} else {
		pr_warn_once("SEKorvu: unknown extended permission (%u) will be ignored\n", x->specified);
		return;
	}

	// The key tells which of the three sets the rule feeds. Bits are only ORed in, so calls for
	// several nodes accumulate in xpermd, and used records which sets have received anything.
	switch (node->key.specified & AVTAB_XPERMS) {
	case AVTAB_XPERMS_ALLOWED:
		xpermd->used |= XPERMS_ALLOWED;
		xperms_fill(xpermd->allowed, x);
		break;
	case AVTAB_XPERMS_AUDITALLOW:
		xpermd->used |= XPERMS_AUDITALLOW;
		xperms_fill(xpermd->auditallow, x);
		break;
	case AVTAB_XPERMS_DONTAUDIT:
		xpermd->used |= XPERMS_DONTAUDIT;
		xperms_fill(xpermd->dontaudit, x);
		break;
	default:
		pr_warn_once("SEKorvu: unknown specified key (%u)\n", node->key.specified);
		break;
	}
}

/* --- access decisions on policy values --- */

/* Caller knows both contexts are valid under p. */
extern "C" int constraint_expr_eval(struct policydb *p, struct context *scontext, struct context *tcontext,
				    struct context *xcontext, struct constraint_expr *cexpr)
{
	int s[CEXPR_MAXDEPTH];
	// The expression list is a postfix program and sp is the top of its stack, -1 when empty. For
	// test, test, CEXPR_AND it goes 0, 1 and back to 0, with the combined result in s[0].
	int sp = -1;

	for (struct constraint_expr *e = cexpr; e; e = e->next) {
		switch (e->expr_type) {
		case CEXPR_NOT:
			s[sp] = !s[sp];
			continue;
		case CEXPR_AND:
			sp--;
			s[sp] = s[sp] && s[sp + 1];
			continue;
		case CEXPR_OR:
			sp--;
			s[sp] = s[sp] || s[sp + 1];
			continue;
		case CEXPR_ATTR:
		case CEXPR_NAMES:
			// A test needs one free place. With the stack full the evaluation gives 0, which the
			// caller treats as a constraint not met.
			if (sp == CEXPR_MAXDEPTH - 1)
				return 0;
			break;
		default:
			return 0;
		}

		int result = 0;
		if (e->expr_type == CEXPR_ATTR) {
			u32 v1 = 0, v2 = 0;
			const struct mls_level *l1 = nullptr, *l2 = nullptr;
			switch (e->attr) {
			case CEXPR_USER:
				v1 = scontext->user;
				v2 = tcontext->user;
				break;
			case CEXPR_TYPE:
				v1 = scontext->type;
				v2 = tcontext->type;
				break;
			case CEXPR_ROLE: {
				v1 = scontext->role;
				v2 = tcontext->role;
				struct role_datum *r1 = p->role_val_to_struct[v1 - 1];
				struct role_datum *r2 = p->role_val_to_struct[v2 - 1];
				// Dominance is a lookup in a role's bitmap, where role value v is bit v - 1. Roles
				// that dominate in neither direction are incomparable. CEXPR_EQ and CEXPR_NEQ
				// leave this block for the plain value comparison.
				if (e->op == CEXPR_DOM)
					result = ebitmap_get_bit(&r1->dominates, v2 - 1);
				else if (e->op == CEXPR_DOMBY)
					result = ebitmap_get_bit(&r2->dominates, v1 - 1);
				else if (e->op == CEXPR_INCOMP)
					result = !ebitmap_get_bit(&r1->dominates, v2 - 1) &&
						 !ebitmap_get_bit(&r2->dominates, v1 - 1);
				else
					goto compare_values;
				goto push;
			}
			case CEXPR_L1L2:
				l1 = &scontext->range.level[0];
				l2 = &tcontext->range.level[0];
				break;
			case CEXPR_L1H2:
				l1 = &scontext->range.level[0];
				l2 = &tcontext->range.level[1];
				break;
			case CEXPR_H1L2:
				l1 = &scontext->range.level[1];
				l2 = &tcontext->range.level[0];
				break;
			case CEXPR_H1H2:
				l1 = &scontext->range.level[1];
				l2 = &tcontext->range.level[1];
				break;
			case CEXPR_L1H1:
				l1 = &scontext->range.level[0];
				l2 = &scontext->range.level[1];
				break;
			case CEXPR_L2H2:
				l1 = &tcontext->range.level[0];
				l2 = &tcontext->range.level[1];
				break;
			default:
				return 0;
			}
			// l1 is set just by the level pairs. For users and types it is null, and control falls
			// through to compare_values.
			if (l1) {
				switch (e->op) {
				case CEXPR_EQ:
					result = mls_level_eq(l1, l2);
					break;
				case CEXPR_NEQ:
					result = !mls_level_eq(l1, l2);
					break;
				case CEXPR_DOM:
					result = mls_level_dom(l1, l2);
					break;
				case CEXPR_DOMBY:
					result = mls_level_dom(l2, l1);
					break;
				case CEXPR_INCOMP:
					result = !mls_level_dom(l1, l2) && !mls_level_dom(l2, l1);
					break;
				default:
					return 0;
				}
				goto push;
			}
compare_values:
			if (e->op == CEXPR_EQ)
				result = v1 == v2;
			else if (e->op == CEXPR_NEQ)
				result = v1 != v2;
			else
				return 0;
		} else {
			struct context *c = scontext;
			if (e->attr & CEXPR_TARGET)
				c = tcontext;
			else if (e->attr & CEXPR_XTARGET)
				c = xcontext;
			// xcontext may be null, as when context_struct_compute_av_core evaluates ordinary
			// constraints. An expression that refers to it then yields 0.
			if (!c)
				return 0;
			u32 val;
			if (e->attr & CEXPR_USER)
				val = c->user;
			else if (e->attr & CEXPR_ROLE)
				val = c->role;
			else if (e->attr & CEXPR_TYPE)
				val = c->type;
			else
				return 0;
			int in = ebitmap_get_bit(&e->names, val - 1);
			if (e->op == CEXPR_EQ)
				result = in;
			else if (e->op == CEXPR_NEQ)
				result = !in;
			else
				return 0;
		}
push:
		s[++sp] = result;
	}
	// Exactly one result must remain. An empty list leaves sp at -1 and yields 0, as do leftover
	// operands.
	return sp == 0 ? s[0] : 0;
}

// Declared ahead because this function and type_attribute_bounds_av call each other.
static void context_struct_compute_av_core(struct policydb *policydb, struct context *scontext,
					   struct context *tcontext, u16 tclass, struct av_decision *avd,
					   struct extended_perms *xperms, int depth);

static int perm_name_of(void *key, void *datum, void *args)
{
	auto **names = static_cast<const char **>(args);
	// Permission value v is bit v - 1 of an access vector, so names can be indexed by bit. The
	// strings are the table's own keys, not copies.
	names[static_cast<struct perm_datum *>(datum)->value - 1] = static_cast<const char *>(key);
	return 0;
}

/* Reports permissions a rule would grant but the policy masks; nothing
 * when either context cannot be printed. Never sleeps. */
extern "C" void security_dump_masked_av(struct policydb *policydb, struct context *scontext,
					struct context *tcontext, u16 tclass, u32 permissions, const char *reason)
{
	struct class_datum *tclass_datum = policydb->class_val_to_struct[tclass - 1];
	const char *tclass_name = policydb->sym_val_to_name[SYM_CLASSES][tclass - 1];
	const char *names[PERMS_MAX] = {};
	char *scontext_name = nullptr, *tcontext_name = nullptr;
	u32 length;

	// Permissions inherited from the common are filled in first, then the class's own, into one
	// array for the whole vector.
	if (tclass_datum->comdatum)
		hashtab_map(&tclass_datum->comdatum->permissions.table, perm_name_of, names);
	hashtab_map(&tclass_datum->permissions.table, perm_name_of, names);

	if (context_struct_to_string(policydb, scontext, &scontext_name, &length) ||
	    context_struct_to_string(policydb, tcontext, &tcontext_name, &length))
		goto out;

	{
		struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, AUDIT_SEKORVU_ERR);
		if (!ab)
			goto out;
		audit_log_format(ab, "op=security_compute_av reason=%s scontext=%s tcontext=%s tclass=%s perms=", reason,
				 scontext_name, tcontext_name, tclass_name);
		bool need_comma = false;
		for (u32 i = 0; i < PERMS_MAX; i++) {
			if (!(permissions & (1U << i)))
				continue;
			// For permissions 0x5 this prints names[0] and names[2] with a comma between. A bit
			// for which neither table has a name is shown as question marks.
			audit_log_format(ab, "%s%s", need_comma ? "," : "", names[i] ? names[i] : "????");
			need_comma = true;
		}
		audit_log_end(ab);
	}
out:
	// Reached on success and failure alike. kfree accepts null, so it does not matter how many of
	// the two strings were made.
	kfree(tcontext_name);
	kfree(scontext_name);
}

/* Permissions a bounded source type has here but its bounding type (against
 * the target's bounding type, if any) has not are masked. */
extern "C" void type_attribute_bounds_av(struct policydb *policydb, struct context *scontext,
					 struct context *tcontext, u16 tclass, struct av_decision *avd)
{
	struct type_datum *source = policydb->type_val_to_struct[scontext->type - 1];
	if (!source || !source->bounds)
		return;
	struct type_datum *target = policydb->type_val_to_struct[tcontext->type - 1];

	struct context lo_scontext = *scontext, lo_tcontext = *tcontext;
	// Just the type changes in the copies; user, role and range stay, so the bounding type is
	// judged under the same conditions. The target copy keeps its own type when that has no
	// bounds.
	lo_scontext.type = source->bounds;
	if (target && target->bounds)
		lo_tcontext.type = target->bounds;

	struct av_decision lo_avd = {};
	// The nested computation applies the bounding type's own bounds in turn, so a permission has
	// to be held all the way up. The recursion ends at a source type without bounds.
	context_struct_compute_av_core(policydb, &lo_scontext, &lo_tcontext, tclass, &lo_avd, nullptr, 1);
	// If the bounded type has 0x7 and its bounding type 0x5, masked is 0x2 and 0x5 remains.
	// Permissions held by the bounding type alone are not added.
	u32 masked = ~lo_avd.allowed & avd->allowed;
	if (likely(!masked))
		return;
	avd->allowed &= ~masked;
	security_dump_masked_av(policydb, scontext, tcontext, tclass, masked, "bounds");
}

static void context_struct_compute_av_core(struct policydb *policydb, struct context *scontext,
					   struct context *tcontext, u16 tclass, struct av_decision *avd,
					   struct extended_perms *xperms, int depth)
{
	// The starting point is to grant nothing and audit every denial. Allow and auditallow rules
	// add bits, while auditdeny rules can just clear them, hence all ones here.
	avd->allowed = 0;
	avd->auditallow = 0;
	avd->auditdeny = 0xffffffff;
	if (xperms) {
		memset(&xperms->drivers, 0, sizeof(xperms->drivers));
		xperms->len = 0;
	}

	// Must precede the lookup below, which uses tclass - 1 as an index. The caller is left with
	// the defaults: nothing allowed, all denials audited.
	if (unlikely(!tclass || tclass > policydb->p_classes.nprim)) {
		pr_warn_ratelimited("SEKorvu:  Invalid class %u\n", tclass);
		return;
	}
	struct class_datum *tclass_datum = policydb->class_val_to_struct[tclass - 1];

	/* Rules of every attribute of the source against every attribute of
	 * the target. */
	struct avtab_key avkey;
	avkey.target_class = tclass;
	avkey.specified = AVTAB_AV | AVTAB_XPERMS;
	struct ebitmap *sattr = &policydb->type_attr_map_array[scontext->type - 1];
	struct ebitmap *tattr = &policydb->type_attr_map_array[tcontext->type - 1];
	struct ebitmap_node *snode, *tnode;
	unsigned int i, j;
	// Each pair of set bits is one lookup, so 3 bits for the source and 4 for the target make 12.
	// Bits start at 0 and type values at 1, hence the + 1 in the key.
	ebitmap_for_each_positive_bit(sattr, snode, i) {
		ebitmap_for_each_positive_bit(tattr, tnode, j) {
			avkey.source_type = i + 1;
			avkey.target_type = j + 1;
			for (struct avtab_node *node = avtab_search_node(&policydb->te_avtab, &avkey); node;
			     node = avtab_search_node_next(node, avkey.specified)) {
				/* One stored with the enabled bit counts for none. */
				if (node->key.specified == AVTAB_ALLOWED)
					avd->allowed |= node->datum.u.data;
				else if (node->key.specified == AVTAB_AUDITALLOW)
					avd->auditallow |= node->datum.u.data;
				else if (node->key.specified == AVTAB_AUDITDENY)
					avd->auditdeny &= node->datum.u.data;
				else if (xperms && (node->key.specified & AVTAB_XPERMS))
					services_compute_xperms_drivers(xperms, node);
			}
			// Conditional rules sit in a table of their own and are added for the same key. This
			// has to happen before the constraints, which must see the full set of allowed
			// permissions.
			cond_compute_av(&policydb->te_cond_avtab, &avkey, avd, xperms);
		}
	}

	// Constraints remove and never grant. One whose permissions are not currently allowed is
	// skipped; one that evaluates to 0 takes away all the permissions it covers.
	for (struct constraint_node *constraint = tclass_datum->constraints; constraint;
	     constraint = constraint->next) {
		if ((constraint->permissions & avd->allowed) &&
		    !constraint_expr_eval(policydb, scontext, tcontext, nullptr, constraint->expr))
			avd->allowed &= ~constraint->permissions;
	}

	/* A change of role on a transition needs a role-allow rule. */
	if (tclass == policydb->process_class && (avd->allowed & policydb->process_trans_perms) &&
	    scontext->role != tcontext->role) {
		struct role_allow *ra;
		for (ra = policydb->role_allow; ra; ra = ra->next)
			if (scontext->role == ra->role && tcontext->role == ra->new_role)
				break;
		// ra is null just when the walk ended without a rule for this pair of roles. The other
		// process permissions stay allowed.
		if (!ra)
			avd->allowed &= ~policydb->process_trans_perms;
	}

	/* Bounds chains are at most three deep (the reader checked). */
	if (depth < 4)
		type_attribute_bounds_av(policydb, scontext, tcontext, tclass, avd);
}

extern "C" void context_struct_compute_av(struct policydb *policydb, struct context *scontext,
					  struct context *tcontext, u16 tclass, struct av_decision *avd,
					  struct extended_perms *xperms)
{
	context_struct_compute_av_core(policydb, scontext, tcontext, tclass, avd, xperms, 0);
}
