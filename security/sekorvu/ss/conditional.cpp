// Booleans and conditional rules: their stored forms, validation and the
// evaluation that switches rules on and off.
#include <korvu/byteorder.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "conditional.h"
#include "policydb.h"
#include "services.h"

/* The expression's value: 1, 0, or -1 when it cannot be evaluated. */
static int cond_evaluate_expr(struct policydb *p, const struct cond_expr *expr)
{
	int s[COND_EXPR_MAXDEPTH];
	int sp = -1;

	if (!expr->len)
		return -1;
	for (u32 i = 0; i < expr->len; i++) {
		const struct cond_expr_node *node = &expr->nodes[i];
		switch (node->expr_type) {
		case COND_BOOL:
			if (sp == COND_EXPR_MAXDEPTH - 1)
				return -1;
			s[++sp] = p->bool_val_to_struct[node->boolean - 1]->state;
			break;
		case COND_NOT:
			if (sp < 0)
				return -1;
			s[sp] = !s[sp];
			break;
		case COND_OR:
		case COND_AND:
		case COND_XOR:
		case COND_EQ:
		case COND_NEQ: {
			if (sp < 1)
				return -1;
			int top = s[sp--];
			switch (node->expr_type) {
			case COND_OR:
				s[sp] |= top;
				break;
			case COND_AND:
				s[sp] &= top;
				break;
			case COND_XOR:
				s[sp] ^= top;
				break;
			case COND_EQ:
				s[sp] = s[sp] == top;
				break;
			default:
				s[sp] = s[sp] != top;
				break;
			}
			break;
		}
		default:
			return -1;
		}
	}
	return s[0];
}

static void set_enabled(const struct cond_av_list *list, bool on)
{
	for (u32 i = 0; i < list->len; i++) {
		if (on)
			list->nodes[i]->key.specified |= AVTAB_ENABLED;
		else
			list->nodes[i]->key.specified &= ~AVTAB_ENABLED;
	}
}

/* Caller owns p privately: it is not published yet. */
extern "C" void evaluate_cond_nodes(struct policydb *p)
{
	for (u32 i = 0; i < p->cond_list_len; i++) {
		struct cond_node *node = &p->cond_list[i];
		int new_state = cond_evaluate_expr(p, &node->expr);
		if (new_state == node->cur_state)
			continue;
		node->cur_state = new_state;
		if (new_state == -1)
			pr_err("SEKorvu: expression result was undefined - disabling all rules.\n");
		set_enabled(&node->true_list, new_state > 0);
		set_enabled(&node->false_list, new_state == 0);
	}
}

extern "C" void cond_policydb_init(struct policydb *p)
{
	p->bool_val_to_struct = nullptr;
	p->cond_list = nullptr;
	p->cond_list_len = 0;
	avtab_init(&p->te_cond_avtab);
}

static void cond_node_destroy(struct cond_node *node)
{
	kfree(node->expr.nodes);
	/* The rules themselves belong to the conditional table. */
	kfree(node->true_list.nodes);
	kfree(node->false_list.nodes);
}

static void cond_list_destroy(struct policydb *p)
{
	for (u32 i = 0; i < p->cond_list_len; i++)
		cond_node_destroy(&p->cond_list[i]);
	kfree(p->cond_list);
	p->cond_list = nullptr;
	p->cond_list_len = 0;
}

extern "C" void cond_policydb_destroy(struct policydb *p)
{
	kfree(p->bool_val_to_struct);
	p->bool_val_to_struct = nullptr;
	avtab_destroy(&p->te_cond_avtab);
	cond_list_destroy(p);
}

extern "C" int cond_init_bool_indexes(struct policydb *p)
{
	kfree(p->bool_val_to_struct);
	p->bool_val_to_struct = static_cast<struct cond_bool_datum **>(
		kmalloc_array(p->p_bools.nprim, sizeof(*p->bool_val_to_struct), GFP_KERNEL | __GFP_ZERO));
	if (!p->bool_val_to_struct)
		return -ENOMEM;
	return 0;
}

extern "C" int cond_destroy_bool(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

extern "C" int cond_index_bool(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *booldatum = static_cast<struct cond_bool_datum *>(datum);

	if (!booldatum->value || booldatum->value > p->p_bools.nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_BOOLS][booldatum->value - 1] = static_cast<char *>(key);
	p->bool_val_to_struct[booldatum->value - 1] = booldatum;
	return 0;
}

extern "C" int cond_read_bool(struct policydb *p, struct symtab *s, struct policy_file *fp)
{
	char *key = nullptr;
	__le32 buf[3];
	u32 len;
	int rc;

	(void)p;
	struct cond_bool_datum *booldatum = static_cast<struct cond_bool_datum *>(kzalloc(sizeof(struct cond_bool_datum), GFP_KERNEL));
	if (!booldatum)
		return -ENOMEM;

	rc = next_entry(buf, fp, sizeof(buf));
	if (rc)
		goto err;
	booldatum->value = le32_to_cpu(buf[0]);
	booldatum->state = le32_to_cpu(buf[1]);
	rc = -EINVAL;
	if ((u32)booldatum->state > 1)
		goto err;
	len = le32_to_cpu(buf[2]);
	rc = str_read(&key, GFP_KERNEL, fp, len);
	if (rc)
		goto err;
	rc = symtab_insert(s, key, booldatum);
	if (rc)
		goto err;
	return 0;
err:
	pr_err("SEKorvu: conditional: failed to read boolean\n");
	cond_destroy_bool(key, booldatum, nullptr);
	return rc;
}

struct cond_insertf_data {
	struct policydb *p;
	struct avtab_node **dst;
	struct cond_av_list *other;
};

static int cond_insertf(struct avtab *a, const struct avtab_key *k, const struct avtab_datum *d, void *ptr)
{
	auto *data = static_cast<struct cond_insertf_data *>(ptr);
	struct policydb *p = data->p;
	struct cond_av_list *other = data->other;
	struct avtab_node *node_ptr;
	u32 i;

	/* A type rule decides one label: it may exist once outside the
	 * conditional policy or, inside it, once per list of one node. */
	if (k->specified & AVTAB_TYPE) {
		if (avtab_search_node(&p->te_avtab, k)) {
			pr_err("SEKorvu: type rule already exists outside of a conditional.\n");
			return -EINVAL;
		}
		if (other) {
			node_ptr = avtab_search_node(&p->te_cond_avtab, k);
			if (node_ptr) {
				if (avtab_search_node_next(node_ptr, k->specified)) {
					pr_err("SEKorvu: too many conflicting type rules.\n");
					return -EINVAL;
				}
				bool found = false;
				for (i = 0; i < other->len; i++) {
					if (other->nodes[i] == node_ptr) {
						found = true;
						break;
					}
				}
				if (!found) {
					pr_err("SEKorvu: conflicting type rules.\n");
					return -EINVAL;
				}
			}
		} else if (avtab_search_node(&p->te_cond_avtab, k)) {
			pr_err("SEKorvu: conflicting type rules when adding type rule for true.\n");
			return -EINVAL;
		}
	}

	node_ptr = avtab_insert_nonunique(&p->te_cond_avtab, k, d);
	if (!node_ptr) {
		pr_err("SEKorvu: could not insert rule.\n");
		return -ENOMEM;
	}
	(void)a;
	*data->dst = node_ptr;
	return 0;
}

static int cond_read_av_list(struct policydb *p, struct policy_file *fp, struct cond_av_list *list,
			     struct cond_av_list *other)
{
	struct cond_insertf_data data;
	__le32 buf;
	u32 len;
	int rc;

	rc = next_entry(&buf, fp, sizeof(u32));
	if (rc)
		return rc;
	len = le32_to_cpu(buf);
	if (!len)
		return 0;

	list->nodes = static_cast<struct avtab_node **>(kcalloc(len, sizeof(*list->nodes), GFP_KERNEL));
	if (!list->nodes)
		return -ENOMEM;

	data.p = p;
	data.other = other;
	for (u32 i = 0; i < len; i++) {
		data.dst = &list->nodes[i];
		rc = avtab_read_item(&p->te_cond_avtab, fp, p, cond_insertf, &data);
		if (rc) {
			kfree(list->nodes);
			list->nodes = nullptr;
			return rc;
		}
	}
	list->len = len;
	return 0;
}

static int expr_node_isvalid(struct policydb *p, const struct cond_expr_node *expr)
{
	if (expr->expr_type <= 0 || expr->expr_type > COND_LAST) {
		pr_err("SEKorvu: conditional expressions uses unknown operator.\n");
		return 0;
	}
	if (expr->expr_type == COND_BOOL && (!expr->boolean || expr->boolean > p->p_bools.nprim)) {
		pr_err("SEKorvu: conditional expressions uses unknown bool.\n");
		return 0;
	}
	return 1;
}

static int cond_read_node(struct policydb *p, struct cond_node *node, struct policy_file *fp)
{
	__le32 buf[2];
	u32 len;
	int rc;

	rc = next_entry(buf, fp, sizeof(u32) * 2);
	if (rc)
		return rc;
	node->cur_state = le32_to_cpu(buf[0]);
	len = le32_to_cpu(buf[1]);

	node->expr.nodes = static_cast<struct cond_expr_node *>(
		kcalloc(len, sizeof(*node->expr.nodes), GFP_KERNEL));
	if (!node->expr.nodes)
		return -ENOMEM;
	node->expr.len = len;

	for (u32 i = 0; i < len; i++) {
		struct cond_expr_node *expr = &node->expr.nodes[i];
		rc = next_entry(buf, fp, sizeof(u32) * 2);
		if (rc)
			return rc;
		expr->expr_type = le32_to_cpu(buf[0]);
		expr->boolean = le32_to_cpu(buf[1]);
		if (!expr_node_isvalid(p, expr))
			return -EINVAL;
	}

	rc = cond_read_av_list(p, fp, &node->true_list, nullptr);
	if (rc)
		return rc;
	return cond_read_av_list(p, fp, &node->false_list, &node->true_list);
}

extern "C" int cond_read_list(struct policydb *p, struct policy_file *fp)
{
	__le32 buf;
	u32 len;
	int rc;

	rc = next_entry(&buf, fp, sizeof(buf));
	if (rc)
		return rc;
	len = le32_to_cpu(buf);

	p->cond_list = static_cast<struct cond_node *>(kcalloc(len, sizeof(*p->cond_list), GFP_KERNEL));
	if (!p->cond_list)
		return -ENOMEM;

	/* Sized like the unconditional table: the conditional rule count is
	 * only known once every list has been read. */
	rc = avtab_alloc(&p->te_cond_avtab, p->te_avtab.nel);
	if (rc)
		goto err;

	p->cond_list_len = len;
	for (u32 i = 0; i < len; i++) {
		rc = cond_read_node(p, &p->cond_list[i], fp);
		if (rc)
			goto err;
	}
	return 0;
err:
	cond_list_destroy(p);
	return rc;
}

/* --- the private copy a boolean change works on --- */

static int cond_bools_destroy(void *, void *datum, void *)
{
	/* Names stay shared with the source policy. */
	kfree(datum);
	return 0;
}

static int cond_bools_copy(struct hashtab_node *new_node, const struct hashtab_node *orig_node, void *)
{
	auto *datum = static_cast<struct cond_bool_datum *>(
		kmemdup(orig_node->datum, sizeof(struct cond_bool_datum), GFP_KERNEL));
	if (!datum)
		return -ENOMEM;
	new_node->key = orig_node->key;
	new_node->datum = datum;
	return 0;
}

static int cond_bools_index(void *, void *datum, void *args)
{
	auto *booldatum = static_cast<struct cond_bool_datum *>(datum);
	auto **index = static_cast<struct cond_bool_datum **>(args);
	index[booldatum->value - 1] = booldatum;
	return 0;
}

static int cond_dup_av_list(struct cond_av_list *new_list, const struct cond_av_list *orig, struct avtab *avtab)
{
	new_list->nodes = static_cast<struct avtab_node **>(kcalloc(orig->len, sizeof(*orig->nodes), GFP_KERNEL));
	if (!new_list->nodes)
		return -ENOMEM;
	for (u32 i = 0; i < orig->len; i++) {
		struct avtab_node *n = avtab_insert_nonunique(avtab, &orig->nodes[i]->key, &orig->nodes[i]->datum);
		if (!n)
			return -ENOMEM;
		new_list->nodes[i] = n;
		new_list->len++;
	}
	return 0;
}

extern "C" void cond_policydb_destroy_dup(struct policydb *p)
{
	hashtab_map(&p->p_bools.table, cond_bools_destroy, nullptr);
	hashtab_destroy(&p->p_bools.table);
	cond_policydb_destroy(p);
}

/* newp starts as a plain copy of origp's record; it gets conditional rules,
 * boolean records and an index of its own, sharing everything else. */
extern "C" int cond_policydb_dup(struct policydb *newp, const struct policydb *origp)
{
	int rc;

	newp->bool_val_to_struct = nullptr;
	newp->cond_list = nullptr;
	newp->cond_list_len = 0;
	avtab_init(&newp->te_cond_avtab);
	newp->p_bools.table.htable = nullptr;
	newp->p_bools.table.size = 0;
	newp->p_bools.table.nel = 0;

	newp->bool_val_to_struct = static_cast<struct cond_bool_datum **>(
		kcalloc(origp->p_bools.nprim, sizeof(*newp->bool_val_to_struct), GFP_KERNEL));
	if (!newp->bool_val_to_struct)
		goto error;
	rc = hashtab_duplicate(&newp->p_bools.table, &origp->p_bools.table, cond_bools_copy, cond_bools_destroy,
			       nullptr);
	if (rc)
		goto error;
	hashtab_map(&newp->p_bools.table, cond_bools_index, newp->bool_val_to_struct);
	newp->p_bools.nprim = origp->p_bools.nprim;

	if (avtab_alloc_dup(&newp->te_cond_avtab, &origp->te_cond_avtab))
		goto error;

	newp->cond_list = static_cast<struct cond_node *>(kcalloc(origp->cond_list_len, sizeof(struct cond_node), GFP_KERNEL));
	if (!newp->cond_list)
		goto error;
	for (u32 i = 0; i < origp->cond_list_len; i++) {
		struct cond_node *newn = &newp->cond_list[i];
		const struct cond_node *orign = &origp->cond_list[i];

		newp->cond_list_len++;
		newn->cur_state = orign->cur_state;
		if (orign->expr.len) {
			newn->expr.nodes = static_cast<struct cond_expr_node *>(
				kmemdup(orign->expr.nodes, orign->expr.len * sizeof(*orign->expr.nodes), GFP_KERNEL));
			if (!newn->expr.nodes)
				goto error;
			newn->expr.len = orign->expr.len;
		}
		if (cond_dup_av_list(&newn->true_list, &orign->true_list, &newp->te_cond_avtab) ||
		    cond_dup_av_list(&newn->false_list, &orign->false_list, &newp->te_cond_avtab))
			goto error;
	}
	return 0;
error:
	cond_policydb_destroy_dup(newp);
	return -ENOMEM;
}

/* --- writing --- */

extern "C" int cond_write_bool(void *key, void *datum, void *ptr)
{
	auto *booldatum = static_cast<struct cond_bool_datum *>(datum);
	struct policy_file *fp = static_cast<struct policy_data *>(ptr)->fp;
	const char *name = static_cast<const char *>(key);
	size_t len = strlen(name);
	__le32 buf[3];

	buf[0] = cpu_to_le32(booldatum->value);
	buf[1] = cpu_to_le32(booldatum->state);
	buf[2] = cpu_to_le32(len);
	if (put_entry(buf, sizeof(u32), 3, fp) || put_entry(name, 1, len, fp))
		return -EINVAL;
	return 0;
}

static int cond_write_av_list(struct policydb *p, const struct cond_av_list *list, struct policy_file *fp)
{
	__le32 buf = cpu_to_le32(list->len);

	if (put_entry(&buf, sizeof(u32), 1, fp))
		return -EINVAL;
	for (u32 i = 0; i < list->len; i++) {
		int rc = avtab_write_item(p, list->nodes[i], fp);
		if (rc)
			return rc;
	}
	return 0;
}

extern "C" int cond_write_list(struct policydb *p, struct policy_file *fp)
{
	__le32 buf[2];

	buf[0] = cpu_to_le32(p->cond_list_len);
	if (put_entry(buf, sizeof(u32), 1, fp))
		return -EINVAL;
	for (u32 i = 0; i < p->cond_list_len; i++) {
		const struct cond_node *node = &p->cond_list[i];
		buf[0] = cpu_to_le32(node->cur_state);
		buf[1] = cpu_to_le32(node->expr.len);
		if (put_entry(buf, sizeof(u32), 2, fp))
			return -EINVAL;
		for (u32 j = 0; j < node->expr.len; j++) {
			buf[0] = cpu_to_le32(node->expr.nodes[j].expr_type);
			buf[1] = cpu_to_le32(node->expr.nodes[j].boolean);
			if (put_entry(buf, sizeof(u32), 2, fp))
				return -EINVAL;
		}
		int rc = cond_write_av_list(p, &node->true_list, fp);
		if (rc)
			return rc;
		rc = cond_write_av_list(p, &node->false_list, fp);
		if (rc)
			return rc;
	}
	return 0;
}

/* --- the conditional part of a decision --- */

static bool enabled_kind(const struct avtab_node *node, u16 kind)
{
	return (node->key.specified & (kind | AVTAB_ENABLED)) == (kind | AVTAB_ENABLED);
}

/* Runs under the policy's read-side protection. */
extern "C" void cond_compute_av(struct avtab *ctab, struct avtab_key *key, struct av_decision *avd,
				struct extended_perms *xperms)
{
	if (!ctab || !key || !avd)
		return;
	for (struct avtab_node *node = avtab_search_node(ctab, key); node;
	     node = avtab_search_node_next(node, key->specified)) {
		if (enabled_kind(node, AVTAB_ALLOWED))
			avd->allowed |= node->datum.u.data;
		if (enabled_kind(node, AVTAB_AUDITDENY))
			avd->auditdeny &= node->datum.u.data;
		if (enabled_kind(node, AVTAB_AUDITALLOW))
			avd->auditallow |= node->datum.u.data;
		if (xperms && (node->key.specified & AVTAB_ENABLED) && (node->key.specified & AVTAB_XPERMS))
			services_compute_xperms_drivers(xperms, node);
	}
}

extern "C" void cond_compute_xperms(struct avtab *ctab, struct avtab_key *key, struct extended_perms_decision *xpermd)
{
	if (!ctab || !key || !xpermd)
		return;
	for (struct avtab_node *node = avtab_search_node(ctab, key); node;
	     node = avtab_search_node_next(node, key->specified)) {
		if (node->key.specified & AVTAB_ENABLED)
			services_compute_xperms_decision(xpermd, node);
	}
}
