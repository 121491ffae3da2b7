/*
 * Tests the loading, lookup and writing of a policy database with images made from one sample
 * policy. The path is sample() for a Policy, optional edits to it, write() for an Image, optional
 * edits to its bytes, then Loaded, whose rc, log and db the tests inspect. check_sample() holds
 * the expected values by version and MLS flag, and serves both sample images and images that
 * write_back() got from policydb_write(). Cut or inconsistent images must fail and leave the
 * checked database fields null or zero. check_sample() also evaluates the conditional node, so it
 * changes the database it is given.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <host/log_capture.h>

#include "policy_image.h"

namespace {

using namespace te;

// Arguments follow the key's order: source type, target type, class, rule kind. The result is null
// when no rule matches; otherwise it is the table's own node, so its full key can be examined as
// well as its data.
struct avtab_node *find_rule(struct avtab *t, uint16_t s, uint16_t tt, uint16_t c, uint16_t kind)
{
	struct avtab_key key = {s, tt, c, kind};
	return avtab_search_node(t, &key);
}

// A null head counts as zero, which lets the checks ask for the length of a list that older
// versions do not have.
size_t list_len(const struct ocontext *c)
{
	size_t n = 0;
	for (; c; c = c->next)
		n++;
	return n;
}

// The log has to come from the load that filled db, because one check looks for a message printed
// while loading. A failed ASSERT returns from this function only; the calling test goes on with
// its next step.
void check_sample(struct policydb *db, uint32_t v, bool mls, const std::string &log)
{
	// The helper runs for many versions in a loop, so the trace is what ties a failure to its
	// version and MLS setting.
	SCOPED_TRACE("version " + std::to_string(v) + (mls ? " MLS" : ""));
	EXPECT_EQ(db->policyvers, v);
	EXPECT_EQ(db->mls_enabled, mls ? 1 : 0);

	/* Symbol tables and their indexes. */
	EXPECT_EQ(db->p_commons.nprim, 1u);
	EXPECT_EQ(db->p_classes.nprim, 2u);
	EXPECT_EQ(db->p_roles.nprim, 3u);
	EXPECT_EQ(db->p_types.nprim, 4u);
	EXPECT_EQ(db->p_types.table.nel, 5u); /* the alias is named, not indexed */
	EXPECT_EQ(db->p_users.nprim, 1u);
	EXPECT_EQ(db->p_bools.nprim, v >= 16 ? 2u : 0u);
	EXPECT_EQ(db->p_levels.nprim, mls ? 1u : 0u);
	EXPECT_EQ(db->p_cats.nprim, mls ? 4u : 0u);
	// Values start at 1 and the index arrays at 0, so value n sits in slot n - 1: role value 3 is
	// found at [2] as "staff", and type value 1 at [0] as "t1".
	EXPECT_STREQ(db->sym_val_to_name[SYM_TYPES][0], "t1");
	EXPECT_STREQ(db->sym_val_to_name[SYM_ROLES][0], "object_r");
	EXPECT_STREQ(db->sym_val_to_name[SYM_ROLES][2], "staff");
	EXPECT_STREQ(db->sym_val_to_name[SYM_CLASSES][1], "file");
	EXPECT_STREQ(db->sym_val_to_name[SYM_COMMONS][0], "file_common");
	EXPECT_STREQ(db->sym_val_to_name[SYM_USERS][0], "u");
	if (v >= 16) {
		EXPECT_STREQ(db->sym_val_to_name[SYM_BOOLS][1], "b2");
		EXPECT_EQ(db->bool_val_to_struct[0]->state, 1);
	}
	if (mls) {
		EXPECT_STREQ(db->sym_val_to_name[SYM_LEVELS][0], "s0");
		EXPECT_STREQ(db->sym_val_to_name[SYM_CATS][0], "c0");
		EXPECT_STREQ(db->sym_val_to_name[SYM_CATS][3], "c3");
	}
	auto *alias = static_cast<struct type_datum *>(symtab_search(&db->p_types, "t1_alias"));
	ASSERT_NE(alias, nullptr);
	// The alias is reached by name alone: it has its own datum with primary 0, while slot 0 of the
	// value index must point at the datum found under "t1".
	EXPECT_EQ(alias->primary, 0);
	EXPECT_EQ(db->type_val_to_struct[0], symtab_search(&db->p_types, "t1"));
	EXPECT_EQ(db->type_val_to_struct[2]->attribute, v >= 24 ? 1 : 0);
	// Bounds hold a value, not an index: type 4 is bounded by type 1 and role 3 by role 2. Before
	// version 24 the expected bound is 0, meaning none.
	EXPECT_EQ(db->type_val_to_struct[3]->bounds, v >= 24 ? 1u : 0u);
	EXPECT_EQ(db->role_val_to_struct[2]->bounds, v >= 24 ? 2u : 0u);
	// Bitmaps of types, roles and categories mostly use value - 1 as the bit, so bits 0, 1 and 3
	// here are types 1, 2 and 4. Two maps checked further down use the value itself.
	EXPECT_EQ(bits_of(&db->role_val_to_struct[1]->types), (std::set<uint32_t>{0, 1, 3}));
	EXPECT_EQ(bits_of(&db->role_val_to_struct[1]->dominates), (std::set<uint32_t>{1}));
	EXPECT_EQ(bits_of(&db->user_val_to_struct[0]->roles), (std::set<uint32_t>{0, 1, 2}));
	if (mls) {
		struct user_datum *u = db->user_val_to_struct[0];
		EXPECT_EQ(u->range.level[0].sens, 1u);
		EXPECT_EQ(bits_of(&u->range.level[1].cat), (std::set<uint32_t>{0, 1, 2, 3}));
		EXPECT_EQ(u->dfltlevel.sens, 1u);
	}

	/* Classes, permissions and constraints. */
	EXPECT_EQ(db->process_class, 1);
	// The mask joins two permissions of the process class, transition (0x1) and dyntransition
	// (0x2), giving 0x3.
	EXPECT_EQ(db->process_trans_perms, 0x3u);
	EXPECT_EQ(string_to_security_class(db, "file"), 2);
	EXPECT_EQ(string_to_security_class(db, "socket"), 0);
	EXPECT_EQ(string_to_av_perm(db, 2, "read"), 0x1u);
	EXPECT_EQ(string_to_av_perm(db, 2, "execute"), 0x4u);
	// An unknown permission name yields 0 rather than an error, and so does class 3, which lies
	// just past the two declared classes.
	EXPECT_EQ(string_to_av_perm(db, 2, "fork"), 0u);
	EXPECT_EQ(string_to_av_perm(db, 3, "read"), 0u);
	struct class_datum *file = db->class_val_to_struct[1];
	EXPECT_STREQ(file->comkey, "file_common");
	EXPECT_EQ(file->comdatum, symtab_search(&db->p_commons, "file_common"));
	// Three of the defaults are expected from version 27 and default_type from 28, so version 27
	// is the one case where the first three are set and the type default is still 0.
	EXPECT_EQ(file->default_user, v >= 27 ? 1 : 0);
	EXPECT_EQ(file->default_role, v >= 27 ? 2 : 0);
	EXPECT_EQ(file->default_range, v >= 27 ? 7 : 0);
	EXPECT_EQ(file->default_type, v >= 28 ? 2 : 0);
	struct constraint_node *cons = db->class_val_to_struct[0]->constraints;
	ASSERT_NE(cons, nullptr);
	EXPECT_EQ(cons->permissions, 4u);
	ASSERT_NE(cons->expr, nullptr);
	EXPECT_EQ(cons->expr->attr, 1u);
	// The expression is a linked list in postfix order, operands first: the third node is the AND
	// that joins the two before it. Each link is asserted before it is followed, as a null one
	// would crash the whole test program.
	ASSERT_NE(cons->expr->next, nullptr);
	ASSERT_NE(cons->expr->next->next, nullptr);
	EXPECT_EQ(cons->expr->next->next->expr_type, (u32)CEXPR_AND);
	EXPECT_EQ(cons->next, nullptr);
	if (v >= 19) {
		ASSERT_NE(file->validatetrans, nullptr);
		struct constraint_expr *e = file->validatetrans->expr;
		EXPECT_EQ(e->expr_type, (u32)CEXPR_NAMES);
		EXPECT_EQ(bits_of(&e->names), (std::set<uint32_t>{1}));
		// From version 29 a names expression also carries the set of types as it was written;
		// older images leave the pointer null, so its content is compared only when it is there.
		EXPECT_EQ(e->type_names != nullptr, v >= 29);
		if (e->type_names)
			EXPECT_EQ(bits_of(&e->type_names->types), (std::set<uint32_t>{1}));
	} else {
		EXPECT_EQ(file->validatetrans, nullptr);
	}

	/* Unconditional rules. */
	EXPECT_EQ(db->te_avtab.nel, v >= 30 ? 6u : 5u);
	struct avtab_node *allow = find_rule(&db->te_avtab, 1, 2, 1, AVTAB_ALLOWED);
	ASSERT_NE(allow, nullptr);
	EXPECT_EQ(allow->datum.u.data, 0x1u);
	// Continuing from the found node with the same kind must give nothing: the key has one allow
	// rule, and its neighbours of other kinds, such as auditallow, must not be taken for a second
	// one.
	EXPECT_EQ(avtab_search_node_next(allow, AVTAB_ALLOWED), nullptr);
	struct avtab_node *audit = find_rule(&db->te_avtab, 1, 2, 1, AVTAB_AUDITALLOW);
	ASSERT_NE(audit, nullptr);
	EXPECT_NE(audit, allow);
	struct avtab_node *deny = find_rule(&db->te_avtab, 1, 2, 2, AVTAB_AUDITDENY);
	ASSERT_NE(deny, nullptr);
	// The stored word is the complement, with every bit set except 0x4, so a comparison with 0x4
	// itself would fail.
	EXPECT_EQ(deny->datum.u.data, ~0x4u);
	struct avtab_node *trans = find_rule(&db->te_avtab, 1, 2, 1, AVTAB_TRANSITION);
	ASSERT_NE(trans, nullptr);
	// For a transition the data is a type value and not a permission mask: 4 is the highest type
	// the sample declares.
	EXPECT_EQ(trans->datum.u.data, 4u);
	struct avtab_node *enabled = find_rule(&db->te_avtab, 3, 2, 2, AVTAB_ALLOWED);
	ASSERT_NE(enabled, nullptr);
	// The search asked for AVTAB_ALLOWED alone and still found a node that also has AVTAB_ENABLED
	// set, so the lookup must not demand an exact match of the kind bits.
	EXPECT_EQ(enabled->key.specified, AVTAB_ALLOWED | AVTAB_ENABLED);
	// Source and target are swapped compared with the allow rule for (1, 2, 1), which shows that
	// their order in the key matters.
	EXPECT_EQ(find_rule(&db->te_avtab, 2, 1, 1, AVTAB_ALLOWED), nullptr);
	if (v >= 30) {
		struct avtab_node *x = find_rule(&db->te_avtab, 1, 2, 2, AVTAB_XPERMS_ALLOWED);
		ASSERT_NE(x, nullptr);
		EXPECT_EQ(x->datum.u.xperms->specified, AVTAB_XPERMS_IOCTLFUNCTION);
		EXPECT_EQ(x->datum.u.xperms->driver, 0x54);
		// 0x5 sets bits 0 and 2 of the first word of the permission bitmap.
		EXPECT_EQ(x->datum.u.xperms->perms[0], 0x5u);
	}

	/* The conditional node: b1 && b2, with b1 on and b2 off, stored as true
	 * so that evaluation switches both lists. */
	if (v >= 16) {
		ASSERT_EQ(db->cond_list_len, 1u);
		struct cond_node *node = &db->cond_list[0];
		// Postfix again: b1, b2, then the AND operator, hence three entries for b1 && b2.
		EXPECT_EQ(node->expr.len, 3u);
		ASSERT_EQ(node->true_list.len, 1u);
		ASSERT_EQ(node->false_list.len, 1u);
		EXPECT_EQ(node->true_list.nodes[0]->key.source_type, 1);
		EXPECT_EQ(db->te_cond_avtab.nel, 2u);
		// With b1 = 1 and b2 = 0 the expression is 0 while the stored state is 1. Evaluation
		// therefore sets cur_state to 0, clears AVTAB_ENABLED on the rule of the true list and
		// sets it on that of the false list. This alters db for whatever uses it afterwards.
		evaluate_cond_nodes(db);
		EXPECT_EQ(node->cur_state, 0);
		EXPECT_EQ(node->true_list.nodes[0]->key.specified & AVTAB_ENABLED, 0);
		EXPECT_NE(node->false_list.nodes[0]->key.specified & AVTAB_ENABLED, 0);
	} else {
		EXPECT_EQ(db->cond_list_len, 0u);
	}

	/* Role rules. */
	struct role_trans_key rtk = {2, 2, 1};
	// The key is role 2, type 2 and class 1, and the rule found moves to role 3.
	struct role_trans_datum *rtd = policydb_roletr_search(db, &rtk);
	ASSERT_NE(rtd, nullptr);
	EXPECT_EQ(rtd->new_role, 3u);
	ASSERT_NE(db->role_allow, nullptr);
	EXPECT_EQ(db->role_allow->role, 2u);
	EXPECT_EQ(db->role_allow->new_role, 3u);
	EXPECT_EQ(db->role_allow->next, nullptr);

	/* Filename transitions: both sources of "passwd" share one datum. */
	if (v >= 25) {
		// The source type is not part of the key. Rules that differ only in their source meet in
		// one datum, whose stypes bitmap collects them: sources 1 and 2 become bits 0 and 1.
		struct filename_trans_key fk = {2, 2, "passwd"};
		struct filename_trans_datum *fd = policydb_filenametr_search(db, &fk);
		ASSERT_NE(fd, nullptr);
		EXPECT_EQ(fd->otype, 4u);
		EXPECT_EQ(bits_of(&fd->stypes), (std::set<uint32_t>{0, 1}));
		EXPECT_EQ(fd->next, nullptr);
		fk.name = "shadow";
		fd = policydb_filenametr_search(db, &fk);
		ASSERT_NE(fd, nullptr);
		EXPECT_EQ(fd->otype, 1u);
		// Only the class changes here, "shadow" stays, so the miss shows that a name alone does
		// not select a rule.
		fk.tclass = 1;
		EXPECT_EQ(policydb_filenametr_search(db, &fk), nullptr);
		// This map is indexed by the type value itself: target type 2 is bit 2, unlike stypes
		// above, where type 2 is bit 1.
		EXPECT_EQ(bits_of(&db->filename_trans_ttypes), (std::set<uint32_t>{2}));
		// Before version 33 the count is of single rules, one for each source: two for "passwd"
		// and one for "shadow" make 3. From version 33 on it stays 0.
		EXPECT_EQ(db->compat_filename_trans_count, v < 33 ? 3u : 0u);
	}

	/* Object contexts. */
	ASSERT_EQ(list_len(db->ocontexts[OCON_ISID]), 2u);
	EXPECT_EQ(db->ocontexts[OCON_ISID]->sid[0], 1u);
	EXPECT_EQ(db->ocontexts[OCON_ISID]->context[0].role, 2u);
	EXPECT_EQ(db->ocontexts[OCON_ISID]->next->sid[0], 2u);
	ASSERT_EQ(list_len(db->ocontexts[OCON_PORT]), 1u);
	EXPECT_EQ(db->ocontexts[OCON_PORT]->u.port.protocol, 6);
	EXPECT_EQ(db->ocontexts[OCON_PORT]->u.port.low_port, 80);
	EXPECT_EQ(db->ocontexts[OCON_PORT]->u.port.high_port, 80);
	EXPECT_STREQ(db->ocontexts[OCON_NETIF]->u.name, "eth0");
	EXPECT_EQ(db->ocontexts[OCON_NETIF]->context[1].type, 2u);
	// Addresses are kept in network byte order. Read as a little-endian word, the leading byte
	// 0x7f comes out lowest, and the mask 0xff covers just that byte.
	EXPECT_EQ(db->ocontexts[OCON_NODE]->u.node.addr, 0x0100007fu);
	EXPECT_EQ(db->ocontexts[OCON_NODE]->u.node.mask, 0x000000ffu);
	EXPECT_STREQ(db->ocontexts[OCON_FSUSE]->u.name, "ext4");
	EXPECT_EQ(db->ocontexts[OCON_FSUSE]->v.behavior, 1u);
	EXPECT_STREQ(db->ocontexts[OCON_FS]->u.name, "ext2");
	// The ext2 entry is kept in its list although the loader reports it as deprecated; the message
	// does not make the load fail.
	EXPECT_NE(log.find("SEKorvu:  void and deprecated fs ocon ext2\n"), std::string::npos);
	EXPECT_EQ(list_len(db->ocontexts[OCON_NODE6]), v >= 17 ? 1u : 0u);
	if (v >= 17)
		EXPECT_EQ(db->ocontexts[OCON_NODE6]->u.node6.addr[3], 0x01000000u);
	EXPECT_EQ(list_len(db->ocontexts[OCON_IBPKEY]), v >= 31 ? 1u : 0u);
	if (v >= 31) {
		EXPECT_EQ(db->ocontexts[OCON_IBPKEY]->u.ibpkey.subnet_prefix, 0xfe80000000000000ull);
		EXPECT_EQ(db->ocontexts[OCON_IBPKEY]->u.ibpkey.high_pkey, 0x7fff);
		EXPECT_STREQ(db->ocontexts[OCON_IBENDPORT]->u.ibendport.dev_name, "mlx4_0");
		EXPECT_EQ(db->ocontexts[OCON_IBENDPORT]->u.ibendport.port, 1);
	}

	/* genfs: file systems by name, paths longest first. */
	ASSERT_NE(db->genfs, nullptr);
	EXPECT_STREQ(db->genfs->fstype, "cgroup");
	ASSERT_NE(db->genfs->next, nullptr);
	EXPECT_STREQ(db->genfs->next->fstype, "proc");
	// Joining the paths into one string lets a single comparison cover their number, their names
	// and their order. Each path adds a space after it, hence the one at the end of the expected
	// text.
	std::string paths;
	for (struct ocontext *c = db->genfs->next->head; c; c = c->next)
		paths += std::string(c->u.name) + " ";
	EXPECT_EQ(paths, "/sys/kernel /sys / ");
	EXPECT_EQ(db->genfs->next->head->v.sclass, 2u);

	/* Range transitions. */
	if (mls) {
		struct range_trans rt = {1, 2, 1};
		struct mls_range *r = policydb_rangetr_search(db, &rt);
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(r->level[1].sens, 1u);
		EXPECT_EQ(bits_of(&r->level[1].cat), (std::set<uint32_t>{0}));
		EXPECT_EQ(bits_of(&r->level[0].cat), (std::set<uint32_t>{}));
	}

	/* Every type is in its own attribute set. */
	ASSERT_NE(db->type_attr_map_array, nullptr);
	// Type 1 belongs to attribute type 3 from version 20, so its set is bits 0 and 2; in older
	// versions just its own bit is expected.
	EXPECT_EQ(bits_of(&db->type_attr_map_array[0]), v >= 20 ? (std::set<uint32_t>{0, 2}) : (std::set<uint32_t>{0}));
	EXPECT_EQ(bits_of(&db->type_attr_map_array[3]), (std::set<uint32_t>{3}));

	EXPECT_EQ(bits_of(&db->policycaps), v >= 22 ? (std::set<uint32_t>{0, 8}) : (std::set<uint32_t>{}));
	// Bit 4 is type value 4 itself. Four types are declared, so numbering by value - 1 would end
	// at bit 3.
	EXPECT_EQ(bits_of(&db->permissive_map), v >= 23 ? (std::set<uint32_t>{4}) : (std::set<uint32_t>{}));
}

TEST(Policydb, EveryVersionLoadsAndReadsBackFieldByField)
{
	for (uint32_t v = 15; v <= 33; v++) {
		for (bool mls : {false, true}) {
			// MLS images begin at version 19; the loader refuses the MLS flag on an older one, as
			// the refusal table checks with version 18.
			if (mls && v < 19)
				continue;
			Image img = write(sample(v, mls));
			Loaded l(img);
			ASSERT_EQ(l.rc, 0) << "version " << v << (mls ? " MLS" : "") << "\n" << l.log;
			check_sample(&l.db, v, mls, l.log);
		}
	}
}

TEST(Policydb, HeaderFlagsAndTrailingBytes)
{
	Policy p = sample(33, true);
	// Bit 1 is the MLS flag and has to stay, since the sample is written with MLS data. Bits 2 and
	// 4 must show up as the two unknown-permission flags, and 0x100 is one more bit that must not
	// stop the load.
	p.config = 1 | 2 | 4 | 0x100;
	Image img = write(p);
	img.bytes.u32(0xdeadbeef).u32(1); /* ignored */
	Loaded l(img);
	ASSERT_EQ(l.rc, 0) << l.log;
	EXPECT_EQ(l.db.reject_unknown, 1u);
	EXPECT_EQ(l.db.allow_unknown, 1u);
}

/* Every strict prefix of an image is refused, whichever section it cuts. */
TEST(Policydb, EveryTruncationIsRefused)
{
	// The pairs range from the oldest to the newest version, with and without MLS, so that the
	// cuts fall in differing sets of sections.
	for (auto [v, mls] : {std::pair{15u, false}, {19u, true}, {24u, false}, {30u, true}, {33u, true}}) {
		Image full = write(sample(v, mls));
		for (size_t len = 0; len < full.bytes.size(); len++) {
			// Each round cuts a fresh copy, because truncating full itself would change the bound
			// of the loop. The full length is left out, as that image would load.
			Image img = full;
			img.truncate(len);
			Loaded l(img);
			ASSERT_NE(l.rc, 0) << "version " << v << " cut at " << len;
			EXPECT_EQ(l.db.type_attr_map_array, nullptr);
			EXPECT_EQ(l.db.p_types.table.htable, nullptr);
		}
	}
}

// One refused image and the result expected for it. A row normally uses either change or patch,
// and the one it leaves empty is skipped.
struct Refusal {
	const char *what;
	uint32_t version;
	bool mls;
	// Edits the sample before it is written, for images that are well formed but whose content is
	// inconsistent.
	std::function<void(Policy &)> change;
	// Edits the written bytes, for lengths, counts and header words; section offsets exist only
	// once the image has been written.
	std::function<void(Image &)> patch;
	// The exact error: -EINVAL for bad content or a short image, -ENOMEM where a stored count or
	// length is too big to allocate.
	int rc;
	const char *message; /* nullptr: the loader prints nothing for it */
};

// The fixed offsets follow from the header: magic at 0, identification length at 4, the 8
// identification bytes at 8 to 15, version at 16 and the flags word at 20. Writing 'x' to byte 15
// thus changes the last letter alone. Messages are matched as substrings, so a row may give just
// the start of one, as the avtab count row does.
const Refusal refusals[] = {
	/* The header. */
	{"shorter than the magic and length", 33, false, {}, [](Image &i) { i.truncate(7); }, -EINVAL, nullptr},
	{"ends after the identification length", 33, false, {}, [](Image &i) { i.truncate(8); }, -EINVAL,
	 "SEKorvu:  truncated policydb string identifier\n"},
	{"wrong magic", 33, false, {}, [](Image &i) { i.put32(0, 0xf97cff8d); }, -EINVAL,
	 "SEKorvu:  policydb magic number 0xf97cff8d does not match expected magic number 0xf97cff8c\n"},
	{"identification length 7", 33, false, {}, [](Image &i) { i.put32(4, 7); }, -EINVAL,
	 "SEKorvu:  policydb string length 7 does not match expected length 8\n"},
	{"another identification", 33, false, {}, [](Image &i) { i.bytes.data()[15] = 'x'; }, -EINVAL,
	 "SEKorvu:  policydb string SE Korvx does not match my string SE Korvu\n"},
	{"version 14", 15, false, {}, [](Image &i) { i.put32(16, 14); }, -EINVAL,
	 "SEKorvu:  policydb version 14 does not match my version range 15-33\n"},
	{"version 34", 33, false, {}, [](Image &i) { i.put32(16, 34); }, -EINVAL,
	 "SEKorvu:  policydb version 34 does not match my version range 15-33\n"},
	{"MLS in version 18", 18, false, {}, [](Image &i) { i.put32(20, 1); }, -EINVAL,
	 "SEKorvu: security policydb version 18 (MLS) not backwards compatible\n"},
	{"version 31 with 7 object-context kinds", 31, false, [](Policy &p) { p.ocon_count = 7; }, {}, -EINVAL,
	 "SEKorvu:  policydb table sizes (8,7) do not match mine (8,9)\n"},
	{"version 16 with 5 symbol tables", 16, false, [](Policy &p) { p.sym_count = 5; }, {}, -EINVAL,
	 "SEKorvu:  policydb table sizes (5,6) do not match mine (6,6)\n"},

	/* Required classes and permissions. */
	{"no process class", 33, false, [](Policy &p) { p.classes[0].name = "proc"; }, {}, -EINVAL,
	 "SEKorvu: process class is required, not defined in policy\n"},
	{"process without transition", 33, false, [](Policy &p) { p.classes[0].perms[0].name = "trans"; }, {},
	 -EINVAL, "SEKorvu: process transition permission is required, not defined in policy\n"},
	{"process without dyntransition", 20, false, [](Policy &p) { p.classes[0].perms[1].name = "dyn"; }, {},
	 -EINVAL, "SEKorvu: process dyntransition permission is required, not defined in policy\n"},

	/* Oversized counts. */
	{"rule count past the image", 33, false, {},
	 [](Image &i) { i.put32(i.offset("avtab"), 0xffffffff); }, -EINVAL, "SEKorvu: avtab: "},
	/* Tables are sized from the stored counts before their entries are
	 * read: a count no memory can hold fails the allocation. */
	{"type entries beyond memory", 33, false, {},
	 [](Image &i) { i.put32(i.offset("symtab3") + 4, 0x00ffffff); }, -ENOMEM, nullptr},
	{"declared types beyond memory", 33, false, {},
	 [](Image &i) { i.put32(i.offset("symtab3"), 0xffffffff); }, -ENOMEM, nullptr},
	{"conditional node count past the image", 33, false, {},
	 [](Image &i) { i.put32(i.offset("cond"), 0x1000); }, -EINVAL, nullptr},
	{"genfs count past the image", 33, false, {}, [](Image &i) { i.put32(i.offset("genfs"), 0xfffffff); },
	 -EINVAL, "SEKorvu:  invalid genfs\n"},
	{"object-context count past the image", 33, false, {},
	 [](Image &i) { i.put32(i.offset("ocon2"), 0xfffff); }, -EINVAL, "SEKorvu:  invalid ocon\n"},
	{"role transition count past the image", 33, false, {},
	 [](Image &i) { i.put32(i.offset("role_trans"), 0xffff); }, -EINVAL, nullptr},
	{"range transition count past the image", 33, true, {},
	 [](Image &i) { i.put32(i.offset("range_trans"), 0x1000); }, -EINVAL, "SEKorvu:  invalid range\n"},
	{"name length past the image", 33, false, {},
	 [](Image &i) { i.put32(i.offset("symtab3") + 8, 0x100000); }, -EINVAL, nullptr},
	{"name length beyond memory", 33, false, {},
	 [](Image &i) { i.put32(i.offset("symtab3") + 8, 0x7ffffff0); }, -ENOMEM, nullptr},
	{"empty rule table", 33, false, [](Policy &p) { p.rules.clear(); }, {}, -EINVAL,
	 "SEKorvu: avtab: table is empty\n"},

	/* Values that name nothing declared. */
	{"rule with an undeclared source type", 33, false, {},
	 [](Image &i) { i.put16(i.offset("avtab") + 4, 9); }, -EINVAL, "SEKorvu: avtab: invalid type or class\n"},
	{"rule with class 0", 19, false, [](Policy &p) { p.rules[0].tclass = 0; }, {}, -EINVAL,
	 "SEKorvu: avtab: invalid type or class\n"},
	{"transition to an undeclared type", 33, false, [](Policy &p) { p.rules[3].data = 5; }, {}, -EINVAL,
	 "SEKorvu: avtab: invalid type\n"},
	{"role value above the declared count", 33, false, [](Policy &p) { p.nprim[SYM_ROLES] = 2; }, {}, -EINVAL,
	 nullptr},
	{"role bounded one above the roles", 33, false, [](Policy &p) { p.roles[2].bounds = 4; }, {}, -EINVAL,
	 nullptr},
	{"boolean declared but not defined", 33, false,
	 [](Policy &p) {
		 // Moving the second boolean from value 2 to 3 leaves a gap at 2. The conditions are
		 // dropped because theirs uses boolean 2, and the row is about the gap alone.
		 p.bools[1].value = 3;
		 p.conds.clear();
	 },
	 {}, -EINVAL, "SEKorvu:  boolean 2 is declared but not defined\n"},
	{"condition on an undeclared boolean", 33, false, [](Policy &p) { p.conds[0].expr[1].second = 3; }, {},
	 -EINVAL, "SEKorvu: conditional expressions uses unknown bool.\n"},
	{"condition with an unknown operator", 33, false, [](Policy &p) { p.conds[0].expr[2].first = 8; }, {},
	 -EINVAL, "SEKorvu: conditional expressions uses unknown operator.\n"},
	{"context with a role the user lacks", 33, false,
	 [](Policy &p) { p.users[0].roles = {0, 2}; }, {}, -EINVAL, "SEKorvu:  invalid security context\n"},
	{"context with a type the role lacks", 33, false, [](Policy &p) { p.ocons[0].ctx[0].type = 3; }, {}, -EINVAL,
	 "SEKorvu:  invalid security context\n"},
	{"context with an undeclared user", 33, false, [](Policy &p) { p.genfs[0].entries[0].ctx.user = 2; }, {},
	 -EINVAL, "SEKorvu:  invalid genfs\n"},
	{"context past its user's range", 33, true,
	 [](Policy &p) { p.ocons[0].ctx[0].range.high = {1, {0, 1, 2, 3, 4}}; }, {}, -EINVAL,
	 "SEKorvu:  invalid security context\n"},
	{"context above its sensitivity's categories", 33, true,
	 [](Policy &p) {
		 // The user's range reaches categories 0 to 3, so {0, 1} stays within it; category 1 is
		 // refused because the sensitivity now allows category 0 alone.
		 p.sens[0].level.cats = {0};
		 p.ocons[0].ctx[0].range.high = {1, {0, 1}};
	 },
	 {}, -EINVAL, "SEKorvu:  invalid security context\n"},
	{"range transition whose high level is below its low", 33, true,
	 [](Policy &p) { p.range_trans[0].range = {{1, {0}}, {1, {}}}; }, {}, -EINVAL,
	 "SEKorvu:  rangetrans:  invalid range\n"},
	{"genfs entry of an undeclared class", 33, false, [](Policy &p) { p.genfs[0].entries[0].sclass = 9; }, {},
	 -EINVAL, "SEKorvu:  invalid genfs\n"},
	{"role transition to role 0", 33, false, [](Policy &p) { p.role_trans[0].new_role = 0; }, {}, -EINVAL,
	 nullptr},
	{"role allow from role 0", 33, false, [](Policy &p) { p.role_allow[0].role = 0; }, {}, -EINVAL, nullptr},
	{"filename transition from an undeclared type", 30, false, [](Policy &p) { p.filename_trans[0].stype = 7; },
	 {}, -EINVAL, "SEKorvu:  invalid compat filename transition\n"},
	{"filename transition to an undeclared type", 33, false, [](Policy &p) { p.filename_trans[2].otype = 7; },
	 {}, -EINVAL, "SEKorvu:  invalid filename transition\n"},
};

// Every row starts from a new sample, so edits do not add up. The checks are EXPECTs, which lets
// the remaining rows run after one has failed.
TEST(Policydb, RefusesInconsistentImagesWithAClearError)
{
	for (const Refusal &r : refusals) {
		SCOPED_TRACE(r.what);
		Policy p = sample(r.version, r.mls);
		if (r.change)
			r.change(p);
		Image img = write(p);
		if (r.patch)
			r.patch(img);
		Loaded l(img);
		EXPECT_EQ(l.rc, r.rc) << l.log;
		if (r.message)
			EXPECT_NE(l.log.find(r.message), std::string::npos) << l.log;
		/* A refused image leaves nothing behind. */
		EXPECT_EQ(l.db.te_avtab.htable, nullptr);
		// The sample fills all three of these fields when it loads, so null and zero here mean
		// that the failed load has reset them, including when it failed late.
		EXPECT_EQ(l.db.genfs, nullptr);
		EXPECT_EQ(l.db.policyvers, 0u);
	}
}

/* The database written back as an image, in a buffer of room bytes. */
std::vector<uint8_t> write_back(struct policydb *db, int *rc, size_t room = 1 << 16)
{
	std::vector<uint8_t> buf(room);
	// The writer moves through this buffer and lowers len by what it uses. What remains is
	// subtracted below: with room 65536 and 60000 left, the result is 5536 bytes. After a failed
	// write the bytes mean nothing, and callers look at rc.
	struct policy_file out = {reinterpret_cast<char *>(buf.data()), buf.size()};
	*rc = policydb_write(db, &out);
	buf.resize(buf.size() - out.len);
	return buf;
}

TEST(Policydb, WrittenImagesReadBackTheSame)
{
	// Starts at 20 because the writer refuses older versions, although the loader accepts them.
	for (uint32_t v = 20; v <= 33; v++) {
		for (bool mls : {false, true}) {
			SCOPED_TRACE("version " + std::to_string(v) + (mls ? " MLS" : ""));
			Image img = write(sample(v, mls));
			Loaded l(img);
			ASSERT_EQ(l.rc, 0) << l.log;
			int rc;
			Image again;
			again.bytes.data() = write_back(&l.db, &rc);
			ASSERT_EQ(rc, 0);
			Loaded back(again);
			ASSERT_EQ(back.rc, 0) << back.log;
			/* Written once more, the image does not change. */
			EXPECT_EQ(write_back(&back.db, &rc), again.bytes.data());
			EXPECT_EQ(rc, 0);
			// This has to come after the second write: evaluating the conditional node changes its
			// stored state from 1 to 0, and the image written from back.db would then differ.
			check_sample(&back.db, v, mls, back.log);

			/* Every shorter buffer is refused. */
			for (size_t room = 0; room < again.bytes.size(); room += 1 + room / 8) {
				// The step grows with the size: 0 to 8 one by one, then 10, 12, 14, 16, 19 and so
				// on. Small buffers are tried closely and large ones sparsely, which keeps the
				// number of writes low.
				write_back(&l.db, &rc, room);
				EXPECT_EQ(rc, -EINVAL) << room;
			}
		}
	}
}

TEST(Policydb, WriterRefusesOldVersionsAndCarriesBooleanChanges)
{
	// Version 19 is the newest one the loader takes and the writer refuses, so it tests the
	// writer's limit from just below.
	Image old = write(sample(19, true));
	Loaded l19(old);
	ASSERT_EQ(l19.rc, 0) << l19.log;
	int rc;
	LogCapture log;
	write_back(&l19.db, &rc);
	EXPECT_EQ(rc, -EINVAL);
	EXPECT_NE(log.text().find("SEKorvu: refusing to write policy version 19.  Because it is less than version 20\n"),
		  std::string::npos);

	Image img = write(sample(33, false));
	Loaded l(img);
	ASSERT_EQ(l.rc, 0) << l.log;
	evaluate_cond_nodes(&l.db); /* b1 && b2 with b2 off: false */
	// Setting the state alone moves no rules; the evaluation that follows turns the node from 0 to
	// 1 and switches both lists.
	l.db.bool_val_to_struct[1]->state = 1;
	evaluate_cond_nodes(&l.db);
	Image changed;
	changed.bytes.data() = write_back(&l.db, &rc);
	ASSERT_EQ(rc, 0);
	Loaded back(changed);
	ASSERT_EQ(back.rc, 0) << back.log;
	EXPECT_EQ(back.db.bool_val_to_struct[1]->state, 1);
	// Nothing evaluates back.db in this test, so the node's state and the enabled bits seen here
	// result from the image and its loading alone.
	EXPECT_EQ(back.db.cond_list[0].cur_state, 1);
	EXPECT_NE(back.db.cond_list[0].true_list.nodes[0]->key.specified & AVTAB_ENABLED, 0);
	EXPECT_EQ(back.db.cond_list[0].false_list.nodes[0]->key.specified & AVTAB_ENABLED, 0);
}

/* An older-form image whose rules repeat: the reader keeps one, and the
 * written count is the number of rules written. */
TEST(Policydb, WrittenCompatFilenameRulesCountWhatIsWritten)
{
	Policy p = sample(30, false);
	// Each rule gives name, source type, target type, class and new type. The first two are
	// identical and the third differs in its source, so three rules hold two distinct ones.
	// Version 30 is used because images before 33 list one rule for each source.
	p.filename_trans = {{"a", 1, 2, 2, 4}, {"a", 1, 2, 2, 4}, {"a", 2, 2, 2, 4}};
	Image img = write(p);
	Loaded l(img);
	ASSERT_EQ(l.rc, 0) << l.log;
	// The count taken on reading includes the repeated rule, so it cannot serve as the count of
	// the rules written out again; that one has to be 2.
	EXPECT_EQ(l.db.compat_filename_trans_count, 3u);
	int rc;
	Image again;
	again.bytes.data() = write_back(&l.db, &rc);
	ASSERT_EQ(rc, 0);
	Loaded back(again);
	ASSERT_EQ(back.rc, 0) << back.log;
	EXPECT_EQ(back.db.compat_filename_trans_count, 2u);
	struct filename_trans_key k = {2, 2, "a"};
	// Both sources must survive the round trip: dropping the repeat may not drop source 2, which
	// is bit 1.
	struct filename_trans_datum *d = policydb_filenametr_search(&back.db, &k);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(bits_of(&d->stypes), (std::set<uint32_t>{0, 1}));
}

} // namespace
