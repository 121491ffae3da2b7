/*
 * Checks which policies the loader accepts and what it makes of them. Tables of variants each
 * change one thing in the sample, and run() writes the result, loads it and compares the error,
 * the printed text and, after a successful load, the database. Later tests work on conditional
 * evaluation and on the access vector table directly, and write parts of a loaded policy out to
 * read them back. Objects allocated under a HeapObjects scope must be released under one too,
 * which decides where those scopes begin and end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <host/log_capture.h>
#include <korvu/slab.h>

#include "../ss/services.h"
#include "policy_image.h"

namespace {

using namespace te;

// Counts overlapping matches as well, because the search resumes one character after the last
// match: "aa" occurs twice in "aaa".
size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

/* A policy of the sample with one change, read; the check runs when it
 * loads. */
struct Variant {
	const char *what;
	uint32_t version;
	bool mls;
	std::function<void(Policy &)> change;
	// The value policydb_read must return: 0, or a negative errno that has to match exactly.
	int rc;
	const char *message; /* printed at least once, or nullptr */
	// Called only after a load that returned 0. The database still belongs to the fixture, so a
	// check must not destroy it.
	std::function<void(struct policydb *, const std::string &log)> check = {};
};

// The change is made to the model before writing, so the image is well formed around it. l lives
// until the end of the function, which keeps the database valid while the check looks at it.
void run(const Variant &c)
{
	SCOPED_TRACE(c.what);
	Policy p = sample(c.version, c.mls);
	c.change(p);
	Image img = write(p);
	Loaded l(img);
	EXPECT_EQ(l.rc, c.rc) << l.log;
	if (c.message)
		EXPECT_NE(l.log.find(c.message), std::string::npos) << l.log;
	if (!l.rc && c.check)
		c.check(&l.db, l.log);
	// A failed load must have dropped its rule table itself, since the Loaded destructor skips a
	// database that did not load.
	if (l.rc)
		EXPECT_EQ(l.db.te_avtab.htable, nullptr);
}

/* The sample's types grown to n, all primary and unbounded, each in role r. */
void more_types(Policy &p, uint32_t n)
{
	// Values 1 to 4 are taken by the sample, whose fifth entry is an alias. So the type with value
	// v lands at index v of p.types, and x5 is p.types[5]. The role's set counts from zero and
	// therefore gets v - 1.
	for (uint32_t v = 5; v <= n; v++) {
		p.types.push_back({"x" + std::to_string(v), v});
		p.roles[1].types.push_back(v - 1);
	}
}

// classes[0] is process and classes[1] is file, which inherits read (1) and write (2) from
// file_common. The permissions of file itself therefore start at value 3, and its nprim counts the
// inherited ones too.
const Variant classes_and_perms[] = {
	{"common with a repeated value", 33, false,
	 [](Policy &p) { p.commons[0] = {"file_common", 1, 3, {{"read", 1}, {"write", 2}, {"append", 2}}}; }, -EINVAL,
	 nullptr},
	{"common with a value above its count", 33, false,
	 [](Policy &p) { p.commons[0] = {"file_common", 1, 3, {{"read", 1}, {"write", 2}, {"append", 4}}}; }, -EINVAL,
	 nullptr},
	{"common that leaves a value undefined", 33, false,
	 [](Policy &p) {
		 // The common now declares three values but defines two. The class moves up to four values
		 // with execute as the fourth, so that it fits the larger common and only the gap in the
		 // common can be refused.
		 p.commons[0].nprim = 3;
		 p.classes[1].nprim = 4;
		 p.classes[1].perms = {{"execute", 4}};
	 },
	 -EINVAL, "SEKorvu:  common file_common does not define every permission it declares\n"},
	{"class completing a common of twenty", 33, false,
	 [](Policy &p) {
		 p.commons[0].perms.clear();
		 for (uint32_t v = 1; v <= 20; v++)
			 p.commons[0].perms.push_back({"c" + std::to_string(v), v});
		 // The counts of common and class have to grow together: 20 inherited values plus own21
		 // and own22 make 22.
		 p.commons[0].nprim = 20;
		 p.classes[1].nprim = 22;
		 p.classes[1].perms = {{"own21", 21}, {"own22", 22}};
	 },
	 0, nullptr,
	 [](struct policydb *db, const std::string &) {
		 // A permission with value v is bit v - 1, so own22 gives 1 << 21. c20 is found through
		 // the common and gives 1 << 19.
		 EXPECT_EQ(string_to_av_perm(db, 2, "own22"), 1u << 21);
		 EXPECT_EQ(string_to_av_perm(db, 2, "c20"), 1u << 19);
	 }},
	{"class redefining a value of its common", 33, false,
	 [](Policy &p) { p.classes[1].perms = {{"execute", 3}, {"again", 2}}; }, -EINVAL, "SEKorvu:  invalid class\n"},
	{"class leaving its own value undefined", 33, false, [](Policy &p) { p.classes[1].nprim = 4; }, -EINVAL,
	 "SEKorvu:  class file does not define every permission it declares\n"},
	{"class with only its common's permissions", 33, false,
	 [](Policy &p) {
		 // Equal to the common's count, which is the smallest a class with this common may have.
		 // The next but one case lowers it to 1 and is refused.
		 p.classes[1].nprim = 2;
		 p.classes[1].perms.clear();
	 },
	 0, nullptr,
	 [](struct policydb *db, const std::string &) { EXPECT_EQ(string_to_av_perm(db, 2, "write"), 0x2u); }},
	{"class with fewer permissions than its common", 33, false,
	 [](Policy &p) {
		 p.classes[1].nprim = 1;
		 p.classes[1].perms.clear();
	 },
	 -EINVAL, "SEKorvu:  class file has fewer permissions than common file_common\n"},
	{"class of an unknown common", 33, false, [](Policy &p) { p.classes[1].common = "dir_common"; }, -EINVAL,
	 "SEKorvu:  unknown common dir_common\n"},
	{"own permission named like the common's", 33, false,
	 [](Policy &p) { p.classes[1].perms = {{"read", 3}}; }, 0, nullptr,
	 [](struct policydb *db, const std::string &) { EXPECT_EQ(string_to_av_perm(db, 2, "read"), 0x1u); }},
	{"constraint: comparison then AND", 33, false,
	 [](Policy &p) { p.classes[0].constraints = {{4, {{4, 1, 1}, {2}}}}; }, -EINVAL, "SEKorvu:  invalid class\n"},
	{"constraint: two comparisons, no operator", 33, false,
	 [](Policy &p) { p.classes[0].constraints = {{4, {{4, 1, 1}, {4, 2, 1}}}}; }, -EINVAL,
	 "SEKorvu:  invalid class\n"},
	{"constraint: NOT of nothing", 33, false, [](Policy &p) { p.classes[0].constraints = {{4, {{1}}}}; }, -EINVAL,
	 nullptr},
	{"constraint: five operands deep", 33, false,
	 [](Policy &p) {
		 // Five comparisons raise the stack to five and four two-operand operators bring it back
		 // to 5 - 4 = 1, the single result an expression must leave. Five is the deepest stack
		 // accepted.
		 Constraint c{4, {}};
		 for (int i = 0; i < 5; i++)
			 c.exprs.push_back({4, 1, 1});
		 for (int i = 0; i < 4; i++)
			 c.exprs.push_back({3});
		 p.classes[0].constraints = {c};
	 },
	 0, nullptr},
	{"constraint: six operands deep", 33, false,
	 [](Policy &p) {
		 // Balanced like the case before, 6 - 5 = 1, so the depth of six is the only reason left
		 // to refuse it.
		 Constraint c{4, {}};
		 for (int i = 0; i < 6; i++)
			 c.exprs.push_back({4, 1, 1});
		 for (int i = 0; i < 5; i++)
			 c.exprs.push_back({3});
		 p.classes[0].constraints = {c};
	 },
	 -EINVAL, "SEKorvu:  invalid class\n"},
	{"constraint with no expression", 33, false, [](Policy &p) { p.classes[0].constraints = {{4, {}}}; }, -EINVAL,
	 nullptr},
	{"constraint naming the third context", 33, false,
	 [](Policy &p) { p.classes[0].constraints = {{4, {{5, 0x10 | 8, 1, {1}}}}}; }, -EINVAL,
	 "SEKorvu:  invalid class\n"},
	{"attribute comparison with the third-context bit", 33, false,
	 [](Policy &p) { p.classes[0].constraints = {{4, {{4, 0x10 | 1, 1}}}}; }, 0, nullptr},
	{"default range above 7", 33, false, [](Policy &p) { p.classes[1].default_range = 8; }, -EINVAL,
	 "SEKorvu:  invalid class\n"},
	{"default type 3", 33, false, [](Policy &p) { p.classes[1].default_type = 3; }, -EINVAL,
	 "SEKorvu:  invalid class\n"},
};

TEST(PolicyRules, ClassesPermissionsAndConstraints)
{
	// An ASSERT that fails inside a check returns from that lambda alone, so the remaining
	// variants still run. The trace set in run() tells which one failed.
	for (const Variant &c : classes_and_perms)
		run(c);
}

// The roles are object_r, r and staff at indexes 0 to 2, and the types t1, t2, attr, t3 and
// t1_alias at 0 to 4. A bounds field holds the value of the parent, counted from 1, while role and
// type sets count from 0.
const Variant symbols[] = {
	{"object_r stored with value 2", 33, false, [](Policy &p) { p.roles[0].value = 2; }, -EINVAL,
	 "SEKorvu: Role object_r has wrong value 2\n"},
	{"type bounds three deep", 33, false,
	 [](Policy &p) {
		 more_types(p, 8);
		 p.types[5].bounds = 6; /* x5 -> x6 -> x7 -> x8 */
		 p.types[6].bounds = 7;
		 p.types[7].bounds = 8;
	 },
	 0, nullptr},
	{"type bounds four deep", 33, false,
	 [](Policy &p) {
		 // One step more than the accepted chain: x5 -> x6 -> x7 -> x8 -> x9. The message names
		 // x5, the only type with four parents above it; x6 has three and passes.
		 more_types(p, 9);
		 p.types[5].bounds = 6;
		 p.types[6].bounds = 7;
		 p.types[7].bounds = 8;
		 p.types[8].bounds = 9;
	 },
	 -EINVAL, "SEKorvu: type x5: too deep or looped boundary\n"},
	{"type bounds in a loop", 33, false,
	 [](Policy &p) {
		 // x5 and x6 bound each other, so a walk up the parents would never end without a limit on
		 // its depth. The expected text leaves out the name, as either type may be the one
		 // reported.
		 more_types(p, 6);
		 p.types[5].bounds = 6;
		 p.types[6].bounds = 5;
	 },
	 -EINVAL, ": too deep or looped boundary\n"},
	{"type bounded by an attribute", 33, false, [](Policy &p) { p.types[3].bounds = 3; }, -EINVAL,
	 "SEKorvu: type t3: bounded by attribute attr\n"},
	{"bounded role with an extra type", 33, false, [](Policy &p) { p.roles[2].types = {0, 2}; }, -EINVAL,
	 "SEKorvu: boundary violated policy: role=staff type=attr bounds=r\n"},
	{"bounded user with an extra role", 33, false,
	 [](Policy &p) {
		 // v has the roles {0, 1} and u has {0, 1, 2}. With v as its parent, u holds one role too
		 // many: index 2, which is staff.
		 p.users.push_back({"v", 2, 0, {0, 1}});
		 p.users[0].bounds = 2;
	 },
	 -EINVAL, "SEKorvu: boundary violated policy: user=u role=staff bounds=v\n"},
	{"bounds checked only from version 24", 23, false, [](Policy &p) { p.roles[2].types = {0, 2}; }, 0, nullptr},
	{"type alias with an out-of-range value", 33, false, [](Policy &p) { p.types[4].value = 40; }, 0, nullptr},
	{"sensitivity alias with an out-of-range level", 33, true, [](Policy &p) {
		 // The declared count is held at 1 so that level 2 lies above it. Unlike the type alias
		 // two cases earlier, whose value 40 is accepted, an alias of a sensitivity is checked
		 // against the count.
		 p.sens[1].level.sens = 2;
		 p.nprim[SYM_LEVELS] = 1;
	 }, -EINVAL,
	 nullptr},
	{"sensitivity alias flag 2", 33, true, [](Policy &p) { p.sens[1].isalias = 2; }, -EINVAL,
	 "SEKorvu:  invalid sensitivity\n"},
	{"category alias flag 2", 33, true, [](Policy &p) { p.cats[4].isalias = 2; }, -EINVAL,
	 "SEKorvu:  invalid category\n"},
	{"category alias with an out-of-range value", 33, true, [](Policy &p) {
		 // The same arrangement for categories: value 9 with only 4 declared.
		 p.cats[4].value = 9;
		 p.nprim[SYM_CATS] = 4;
	 }, -EINVAL,
	 nullptr},
	{"boolean state 2", 33, false, [](Policy &p) { p.bools[0].state = 2; }, -EINVAL,
	 "SEKorvu: conditional: failed to read boolean\n"},
	{"repeated type name", 33, false, [](Policy &p) { p.types[4].name = "t2"; }, -EEXIST, nullptr},
};

TEST(PolicyRules, RolesTypesUsersAndMlsSymbols)
{
	for (const Variant &c : symbols)
		run(c);
}

const Variant transitions[] = {
	{"identical compat filename rules", 30, false,
	 [](Policy &p) { p.filename_trans = {{"a", 1, 2, 2, 4}, {"a", 1, 2, 2, 4}}; }, 0, nullptr,
	 [](struct policydb *db, const std::string &) {
		 // The key is target type, class and name; the source type is not part of it but a bit in
		 // the datum's stypes.
		 struct filename_trans_key k = {2, 2, "a"};
		 struct filename_trans_datum *d = policydb_filenametr_search(db, &k);
		 ASSERT_NE(d, nullptr);
		 // Source type 1 is bit 0. The repeated rule adds neither a bit nor a second datum, yet
		 // the compat count below still goes up for both rules.
		 EXPECT_EQ(bits_of(&d->stypes), (std::set<uint32_t>{0}));
		 EXPECT_EQ(d->next, nullptr);
		 EXPECT_EQ(db->compat_filename_trans_count, 2u);
	 }},
	{"compat rules grouped by new type", 30, false,
	 [](Policy &p) {
		 // The rules below use types up to 11 and class 7, so the sample is extended until those
		 // values are declared.
		 more_types(p, 11);
		 p.classes.push_back({"c3", 3, "", 1, {{"p", 1}}});
		 for (uint32_t v = 4; v <= 7; v++)
			 p.classes.push_back({"c" + std::to_string(v), v, "", 1, {{"p", 1}}});
		 // Sources 3 and 4 lead to the same new type 10 and must share one datum, with bits 2 and
		 // 3. Source 6 leads to 11 and needs a second datum under the same key, with bit 5.
		 p.filename_trans = {{"a", 3, 5, 7, 10}, {"a", 4, 5, 7, 10}, {"a", 6, 5, 7, 11}};
	 },
	 0, nullptr,
	 [](struct policydb *db, const std::string &) {
		 struct filename_trans_key k = {5, 7, "a"};
		 struct filename_trans_datum *d = policydb_filenametr_search(db, &k);
		 ASSERT_NE(d, nullptr);
		 EXPECT_EQ(d->otype, 10u);
		 EXPECT_EQ(bits_of(&d->stypes), (std::set<uint32_t>{2, 3}));
		 ASSERT_NE(d->next, nullptr);
		 EXPECT_EQ(d->next->otype, 11u);
		 EXPECT_EQ(bits_of(&d->next->stypes), (std::set<uint32_t>{5}));
		 // This set holds the target type's value itself, so type 5 is bit 5 here, while in stypes
		 // source type 6 is bit 5.
		 EXPECT_EQ(bits_of(&db->filename_trans_ttypes), (std::set<uint32_t>{5}));
	 }},
	{"compat rule giving a source type a second new type", 30, false,
	 [](Policy &p) { p.filename_trans = {{"a", 1, 2, 2, 4}, {"a", 1, 2, 2, 3}}; }, 0, nullptr,
	 [](struct policydb *db, const std::string &) {
		 // Both rules have source type 1 but differ in the new type, 4 and then 3. The first one
		 // stays in force, the second is dropped without an error, and no second datum is made.
		 struct filename_trans_key k = {2, 2, "a"};
		 struct filename_trans_datum *d = policydb_filenametr_search(db, &k);
		 ASSERT_NE(d, nullptr);
		 EXPECT_EQ(d->otype, 4u);
		 EXPECT_EQ(d->next, nullptr);
	 }},
	{"compact key with no datum", 33, false,
	 [](Policy &p) { p.filename_trans.clear(); p.type_attr.clear(); }, 0, nullptr},
	{"role transition of an undeclared class", 33, false, [](Policy &p) { p.role_trans[0].tclass = 3; }, -EINVAL,
	 nullptr},
	{"repeated role transition", 33, false, [](Policy &p) { p.role_trans.push_back(p.role_trans[0]); }, -EEXIST,
	 nullptr},
	{"role transitions before version 26 are for processes", 25, false, [](Policy &p) {}, 0, nullptr,
	 [](struct policydb *db, const std::string &) {
		 // Role 2, type 2, class 1. Class 1 is process, which is where a transition from an older
		 // version has to be found.
		 struct role_trans_key k = {2, 2, 1};
		 EXPECT_NE(policydb_roletr_search(db, &k), nullptr);
	 }},
	{"range transitions before version 21 are for processes", 20, true, [](Policy &p) {}, 0, nullptr,
	 [](struct policydb *db, const std::string &) {
		 struct range_trans k = {1, 2, 1};
		 EXPECT_NE(policydb_rangetr_search(db, &k), nullptr);
	 }},
	{"repeated range transition", 33, true, [](Policy &p) { p.range_trans.push_back(p.range_trans[0]); },
	 -EEXIST, "SEKorvu:  invalid range\n"},
};

TEST(PolicyRules, RoleFilenameAndRangeTransitions)
{
	for (const Variant &c : transitions)
		run(c);
}

// These two faults cannot be expressed in the model, so a valid image is written first and then
// patched in place. The offsets depend on the one-letter names: a longer name would shift
// everything behind it.
TEST(PolicyRules, CompactFilenameKeyWithoutDatumIsNotFound)
{
	Policy p = sample(33, false);
	p.filename_trans = {{"a", 1, 2, 2, 4}};
	Image img = write(p);
	/* The key's datum count is the last word before its datum. */
	size_t at = img.offset("filename_trans") + 4 + 4 + 1 + 8;
	// 4 bytes precede the first key, then come 4 of name length, 1 of name and 8 for target type
	// and class. The count is therefore at byte 17 of the section.
	img.put32(at, 0);
	Loaded l(img);
	EXPECT_EQ(l.rc, -ENOENT);
	EXPECT_NE(l.log.find("SEKorvu:  Filename transition key with no datum\n"), std::string::npos);
	EXPECT_NE(l.log.find("SEKorvu:  invalid filename transition\n"), std::string::npos);

	p.filename_trans = {{"a", 1, 2, 2, 4}, {"b", 1, 2, 2, 4}};
	// Up to the second name there are 4 bytes before the keys, 4 + 1 + 12 = 17 for the first key,
	// 24 + 4 = 28 for its datum and 4 for the second name's length. That makes byte 53, where 'b'
	// becomes 'a'.
	Image dup = write(p);
	/* Rename the second key to the first. */
	dup.bytes.data()[dup.offset("filename_trans") + 4 + (4 + 1 + 12) + (24 + 4) + 4] = 'a';
	Loaded d(dup);
	EXPECT_EQ(d.rc, -EEXIST);
	EXPECT_NE(d.log.find("SEKorvu:  Duplicate filename transition key\n"), std::string::npos);
}

// The limits are tried from both sides. A port range may neither start at 0 nor run backwards as
// in 20-10. An end port is refused at 0 and 256 but accepted at 255. A partition key of 0x10000 is
// the first that does not fit 16 bits.
const Variant object_contexts[] = {
	{"port 0-10", 33, false, [](Policy &p) { p.ocons[3].b = 0, p.ocons[3].c = 10; }, -EINVAL,
	 "SEKorvu:  invalid ocon\n"},
	{"port 20-10", 33, false, [](Policy &p) { p.ocons[3].b = 20, p.ocons[3].c = 10; }, -EINVAL,
	 "SEKorvu:  invalid ocon\n"},
	{"port protocol 256", 33, false, [](Policy &p) { p.ocons[3].a = 256; }, -EINVAL, "SEKorvu:  invalid ocon\n"},
	{"fs_use behaviour 6", 33, false, [](Policy &p) { p.ocons[6].a = 6; }, -EINVAL, "SEKorvu:  invalid ocon\n"},
	{"fs_use behaviour 8", 33, false, [](Policy &p) { p.ocons[6].a = 8; }, -EINVAL, "SEKorvu:  invalid ocon\n"},
	{"fs_use behaviour 0", 33, false, [](Policy &p) { p.ocons[6].a = 0; }, 0, nullptr},
	{"end port 0", 33, false, [](Policy &p) { p.ocons.back().a = 0; }, -EINVAL, "SEKorvu:  invalid ocon\n"},
	{"end port 256", 33, false, [](Policy &p) { p.ocons.back().a = 256; }, -EINVAL, "SEKorvu:  invalid ocon\n"},
	{"end port 255", 33, false, [](Policy &p) { p.ocons.back().a = 255; }, 0, nullptr},
	{"partition key above 16 bits", 33, false, [](Policy &p) { p.ocons[p.ocons.size() - 2].b = 0x10000; },
	 -EINVAL, "SEKorvu:  invalid ocon\n"},
	{"genfs paths in any order", 33, false,
	 [](Policy &p) {
		 Context obj = p.genfs[0].entries[0].ctx;
		 p.genfs = {{"proc", {{"/proc", 0, obj}, {"/", 0, obj}, {"/proc/self", 0, obj}}}};
	 },
	 0, nullptr,
	 [](struct policydb *db, const std::string &) {
		 std::string paths;
		 for (struct ocontext *c = db->genfs->head; c; c = c->next)
			 paths += std::string(c->u.name) + " ";
		 // The list is ordered by falling path length, here 10, 5 and 1 characters, whatever the
		 // order in the image. A walk from the head thus meets the most specific path first.
		 EXPECT_EQ(paths, "/proc/self /proc / ");
	 }},
	{"genfs path repeated for any class", 33, false,
	 [](Policy &p) {
		 Context obj = p.genfs[0].entries[0].ctx;
		 // Class 0 stands for any class, so it clashes with the entry for class 2 on the same
		 // path, even though the two numbers differ.
		 p.genfs = {{"proc", {{"/proc", 2, obj}, {"/proc", 0, obj}}}};
	 },
	 -EINVAL, "SEKorvu:  dup genfs entry (proc,/proc)\n"},
	{"genfs path for two classes", 33, false,
	 [](Policy &p) {
		 Context obj = p.genfs[0].entries[0].ctx;
		 p.genfs = {{"proc", {{"/proc", 1, obj}, {"/proc", 2, obj}, {"/pro", 0, obj}}}};
	 },
	 0, nullptr,
	 [](struct policydb *db, const std::string &) {
		 // Entries for classes 1 and 2 may share a path. Being equally long, they keep the order
		 // of the image, and the shorter "/pro" goes behind both although it is a prefix of them.
		 struct ocontext *c = db->genfs->head;
		 EXPECT_EQ(c->v.sclass, 1u);
		 EXPECT_EQ(c->next->v.sclass, 2u);
		 EXPECT_STREQ(c->next->next->u.name, "/pro");
	 }},
	{"genfs file system repeated", 33, false, [](Policy &p) { p.genfs[1].fstype = "proc"; }, -EINVAL,
	 "SEKorvu:  dup genfs fstype proc\n"},
};

TEST(PolicyRules, ObjectContextsAndGenfs)
{
	for (const Variant &c : object_contexts)
		run(c);
}

/* --- conditional rules --- */

Rule type_rule(uint16_t s, uint16_t t, uint16_t c, uint32_t newtype)
{
	// The last field of a type rule is the value of the new type, not a mask of permissions.
	return {s, t, c, AVTAB_TRANSITION, newtype};
}

// The sample has one unconditional type rule, for the key (1, 2, 1), and one conditional node with
// an allow rule in each list. The cases using the key (2, 2, 1) therefore conflict only with what
// they add themselves.
const Variant conditionals[] = {
	{"conditional type rule also outside", 33, false,
	 [](Policy &p) { p.conds[0].true_list.push_back(type_rule(1, 2, 1, 2)); }, -EINVAL,
	 "SEKorvu: type rule already exists outside of a conditional.\n"},
	{"one type rule in both lists of a node", 33, false,
	 [](Policy &p) {
		 // Allowed, because a node never has both of its lists enabled: only one of the new types
		 // 1 and 4 can apply at a time.
		 p.conds[0].true_list.push_back(type_rule(2, 2, 1, 1));
		 p.conds[0].false_list.push_back(type_rule(2, 2, 1, 4));
	 },
	 0, nullptr},
	{"one type rule in two nodes", 33, false,
	 [](Policy &p) {
		 // Two nodes are switched independently, so both rules could be enabled together with
		 // different new types, 1 and 4.
		 p.conds[0].true_list.push_back(type_rule(2, 2, 1, 1));
		 p.conds.push_back({0, {{1, 2}}, {type_rule(2, 2, 1, 4)}, {}});
	 },
	 -EINVAL, "SEKorvu: conflicting type rules when adding type rule for true.\n"},
	{"a false-list type rule of another node", 33, false,
	 [](Policy &p) {
		 // Here the rule sits in the second node's false list, which no more excludes the first
		 // node's true list than a true list would. The message differs from the case above.
		 p.conds[0].true_list.push_back(type_rule(2, 2, 1, 1));
		 p.conds.push_back({0, {{1, 2}}, {}, {type_rule(2, 2, 1, 4)}});
	 },
	 -EINVAL, "SEKorvu: conflicting type rules.\n"},
	{"three unconditional rules, a thousand conditional ones", 33, false,
	 [](Policy &p) {
		 p.rules.resize(3);
		 more_types(p, 40);
		 for (uint16_t s = 1; s <= 40; s++)
			 for (uint16_t t = 1; t <= 25; t++)
				 p.conds[0].true_list.push_back({s, t, 2, AVTAB_ALLOWED, 1});
		 // Indexing the map creates an empty attribute set for each type that has none and leaves
		 // the sample's two entries as they are.
		 for (uint32_t t = 0; t < 40; t++)
			 p.type_attr[t];
	 },
	 0, nullptr,
	 [](struct policydb *db, const std::string &) {
		 // Two slots are what three unconditional rules give; a table sized for its own 1002
		 // entries would have at least 256. The entries are 40 * 25 = 1000 plus the sample's two,
		 // so the repeated allow rule for (1, 1, 2) is stored again, not merged.
		 EXPECT_EQ(db->te_cond_avtab.nslot, 2u);
		 EXPECT_EQ(db->te_cond_avtab.nel, 1002u);
	 }},
};

TEST(PolicyRules, ConditionalTypeRulesAndTableSize)
{
	for (const Variant &c : conditionals)
		run(c);
}

/* Expressions over b1 (on) and b2 (off): the node's state after
 * evaluation, and which list it enables. */
TEST(PolicyRules, ConditionalExpressionsSwitchTheirLists)
{
	const struct {
		const char *what;
		// Postfix pairs of an operation and a boolean's value; operation 1 pushes that boolean.
		// With two pushes and no operator the result is the bottom of the stack: b1, so 1. Ten
		// pushes still fit and give b2, so 0, while an eleventh makes the result undefined.
		std::vector<std::pair<uint32_t, uint32_t>> expr;
		// 1 enables the true list and 0 the false list; -1 means undefined and enables neither.
		int state;
	} cases[] = {
		{"b1 AND b2", {{1, 1}, {1, 2}, {4, 0}}, 0},
		{"b1 OR b2", {{1, 1}, {1, 2}, {3, 0}}, 1},
		{"b1 XOR b2", {{1, 1}, {1, 2}, {5, 0}}, 1},
		{"b1 == b2", {{1, 1}, {1, 2}, {6, 0}}, 0},
		{"b1 != b2", {{1, 1}, {1, 2}, {7, 0}}, 1},
		{"NOT b1", {{1, 1}, {2, 0}}, 0},
		{"NOT b2", {{1, 2}, {2, 0}}, 1},
		{"two pushes, no operator", {{1, 1}, {1, 2}}, 1},
		{"an operator short of operands", {{1, 1}, {4, 0}}, -1},
		{"NOT of nothing", {{2, 0}}, -1},
		{"eleven pushes", std::vector<std::pair<uint32_t, uint32_t>>(11, {1, 1}), -1},
		{"ten pushes", std::vector<std::pair<uint32_t, uint32_t>>(10, {1, 2}), 0},
		{"empty", {}, -1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Policy p = sample(33, false);
		p.conds[0].expr = c.expr;
		p.conds[0].cur_state = 7; /* neither outcome: evaluation always stores */
		Image img = write(p);
		Loaded l(img);
		ASSERT_EQ(l.rc, 0) << l.log;
		struct cond_node *node = &l.db.cond_list[0];
		// Started after the load, so the message count below covers the evaluation alone.
		LogCapture log;
		evaluate_cond_nodes(&l.db);
		EXPECT_EQ(node->cur_state, c.state);
		// The lists point at entries of the conditional table, and switching a list only sets or
		// clears AVTAB_ENABLED in their keys. Looking at the first entry is enough, since the
		// sample has one in each list.
		bool t = node->true_list.nodes[0]->key.specified & AVTAB_ENABLED;
		bool f = node->false_list.nodes[0]->key.specified & AVTAB_ENABLED;
		EXPECT_EQ(t, c.state > 0);
		EXPECT_EQ(f, c.state == 0);
		EXPECT_EQ(count(log.text(), "SEKorvu: expression result was undefined - disabling all rules.\n"),
			  c.state == -1 ? 1u : 0u);
		/* A second evaluation finds nothing changed and says nothing. */
		log.clear();
		evaluate_cond_nodes(&l.db);
		EXPECT_EQ(log.text().find("SEKorvu"), std::string::npos);
	}
}

/* --- the access vector table itself --- */

struct Avtab {
	// Zeroed, so a table that was never allocated can be searched and destroyed too; the first
	// test below does both.
	struct avtab t {};
	Avtab() { sekorvu_test_caches(); }
	~Avtab() { avtab_destroy(&t); }
};

TEST(PolicyRules, AvtabChainCountsFollowTheRuleCount)
{
	// From four rules on, the slots are half the rule count rounded down to a power of two: 7
	// gives 3 and then 2, 1000 gives 500 and then 256. Fewer rules still get two slots, none at
	// all get no slots, and 65536 is the most.
	const struct {
		u32 rules, slots;
	} cases[] = {{0, 0}, {1, 2}, {3, 2}, {4, 2}, {7, 2}, {8, 4}, {1000, 256}, {10000000, 65536}};
	for (auto c : cases) {
		Avtab a;
		ASSERT_EQ(avtab_alloc(&a.t, c.rules), 0);
		EXPECT_EQ(a.t.nslot, c.slots) << c.rules;
		// With a power of two, slots - 1 keeps exactly the low bits of a hash that number the
		// chains.
		EXPECT_EQ(a.t.mask, c.slots ? c.slots - 1 : 0) << c.rules;
	}
	// Without any chain an insertion has to fail and a search has to find nothing, rather than
	// follow the null table.
	Avtab none;
	struct avtab_key k = {1, 1, 1, AVTAB_ALLOWED};
	struct avtab_datum d = {};
	EXPECT_EQ(avtab_insertf(&none.t, &k, &d), -EINVAL);
	EXPECT_EQ(avtab_insert_nonunique(&none.t, &k, &d), nullptr);
	EXPECT_EQ(avtab_search_node(&none.t, &k), nullptr);
}

TEST(PolicyRules, AvtabKeepsKindsApartAndExtendedRulesTogether)
{
	Avtab a;
	ASSERT_EQ(avtab_alloc(&a.t, 1), 0); /* two chains: keys collide often */
	struct avtab_key allow = {3, 4, 5, AVTAB_ALLOWED};
	struct avtab_key audit = {3, 4, 5, AVTAB_AUDITALLOW};
	struct avtab_datum d1 = {}, d2 = {};
	d1.u.data = 1;
	d2.u.data = 2;
	ASSERT_EQ(avtab_insertf(&a.t, &allow, &d1), 0);
	ASSERT_EQ(avtab_insertf(&a.t, &audit, &d2), 0);
	EXPECT_EQ(avtab_insertf(&a.t, &allow, &d2), -EEXIST);
	// The enabled bit does not make a key different: an enabled allow rule is a duplicate of the
	// plain one.
	struct avtab_key enabled_allow = {3, 4, 5, AVTAB_ALLOWED | AVTAB_ENABLED};
	EXPECT_EQ(avtab_insertf(&a.t, &enabled_allow, &d2), -EEXIST);

	struct avtab_node *n = avtab_search_node(&a.t, &allow);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->datum.u.data, 1u);
	EXPECT_EQ(avtab_search_node_next(n, AVTAB_ALLOWED), nullptr);
	struct avtab_node *au = avtab_search_node(&a.t, &audit);
	ASSERT_NE(au, nullptr);
	EXPECT_EQ(au->datum.u.data, 2u);

	// Extended rules are the exception to uniqueness. Several may have the same key, as one record
	// covers only part of the permissions, so the second insertion below succeeds too.
	struct avtab_extended_perms x1 = {AVTAB_XPERMS_IOCTLFUNCTION, 1, {1}}, x2 = {AVTAB_XPERMS_IOCTLDRIVER, 0, {2}};
	struct avtab_key xk = {3, 4, 5, AVTAB_XPERMS_ALLOWED};
	struct avtab_datum xd = {};
	xd.u.xperms = &x1;
	ASSERT_EQ(avtab_insertf(&a.t, &xk, &xd), 0);
	xd.u.xperms = &x2;
	ASSERT_EQ(avtab_insertf(&a.t, &xk, &xd), 0);
	struct avtab_node *first = avtab_search_node(&a.t, &xk);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->datum.u.xperms->specified, AVTAB_XPERMS_IOCTLDRIVER); /* the later one */
	EXPECT_NE(first->datum.u.xperms, &x2);                                  /* a copy */
	struct avtab_node *second = avtab_search_node_next(first, AVTAB_XPERMS_ALLOWED);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(second->datum.u.xperms->driver, 1);
	// allow, auditallow and the two extended rules; the refused insertions must not have been
	// counted.
	EXPECT_EQ(a.t.nel, 4u);

	/* Many keys: each found with its datum, none that was not added. */
	Avtab big;
	// 20 * 15 = 300 keys, more than the 128 slots this count gives, so some chains must hold
	// several entries.
	ASSERT_EQ(avtab_alloc(&big.t, 300), 0);
	for (u16 s = 1; s <= 20; s++)
		for (u16 c = 1; c <= 15; c++) {
			struct avtab_key k = {s, (u16)(s + 1), c, AVTAB_ALLOWED};
			struct avtab_datum d = {};
			// Different for every pair, because c stays below 100: source 2 with class 15 gives
			// 215.
			d.u.data = s * 100u + c;
			ASSERT_EQ(avtab_insertf(&big.t, &k, &d), 0);
		}
	// Both ranges go one past what was inserted, so source 21 and class 16 have to come back as
	// not found.
	for (u16 s = 1; s <= 21; s++)
		for (u16 c = 1; c <= 16; c++) {
			struct avtab_key k = {s, (u16)(s + 1), c, AVTAB_ALLOWED};
			struct avtab_node *f = avtab_search_node(&big.t, &k);
			if (s <= 20 && c <= 15) {
				ASSERT_NE(f, nullptr);
				EXPECT_EQ(f->datum.u.data, s * 100u + c);
			} else {
				EXPECT_EQ(f, nullptr);
			}
		}
}

/* One stored rule read into a table of a minimal database with five types
 * and three classes. */
struct ItemCase {
	const char *what;
	uint32_t version;
	Bytes item;
	int rc;
	const char *message;
	std::vector<std::pair<uint16_t, uint32_t>> entries; /* specified, datum */
};

TEST(PolicyRules, AvtabEntriesInBothStoredForms)
{
	// The old form begins with the number of words that follow it: source, target, class and mask,
	// plus one per datum, so {7, 9} gives 6. A single record may hold several kinds, one for each
	// bit of the mask.
	auto old5 = [](uint32_t mask, std::vector<uint32_t> datums) {
		Bytes b;
		b.u32(4 + (uint32_t)datums.size()).u32(1).u32(2).u32(3).u32(mask);
		for (uint32_t d : datums)
			b.u32(d);
		return b;
	};
	// The newer form has no count and holds one kind: four 16-bit fields and the datum, 12 bytes
	// in all.
	auto item = [](uint16_t specified, uint32_t datum) {
		return Bytes().u16(1).u16(2).u16(3).u16(specified).u32(datum);
	};
	// Old datums come in a fixed order of kinds, not in bit order: mask 0x7 with {7, 9, 11} gives
	// 7 to 0x1, 9 to 0x4 and 11 to 0x2. The enabled flag is the mask's top bit and becomes 0x8000
	// in the key. The count must match the mask: 0x3 with one datum is one word short, 0x1 with
	// two has one left over.
	const ItemCase cases[] = {
		{"old: allow and dontaudit", 19, old5(0x5, {7, 9}), 0, nullptr, {{0x1, 7}, {0x4, 9}}},
		{"old: three kinds in their fixed order", 19, old5(0x7, {7, 9, 11}), 0, nullptr,
		 {{0x1, 7}, {0x4, 9}, {0x2, 11}}},
		{"old: enabled bit", 19, old5(0x80000001, {7}), 0, nullptr, {{0x8001, 7}}},
		{"old: transition and change", 19, old5(0x50, {2, 3}), 0, nullptr, {{0x10, 2}, {0x40, 3}}},
		{"old: item count 4", 19, Bytes().u32(4).u32(1).u32(2).u32(3).u32(1), -EINVAL,
		 "SEKorvu: avtab: invalid item count\n", {}},
		{"old: item count 9", 19, Bytes().u32(9), -EINVAL, "SEKorvu: avtab: invalid item count\n", {}},
		{"old: no kind", 19, old5(0x80000000, {1}), -EINVAL, "SEKorvu: avtab: null entry\n", {}},
		{"old: access vector and type", 19, old5(0x11, {1, 2}), -EINVAL,
		 "SEKorvu: avtab: entry has both access vectors and types\n", {}},
		{"old: extended kind", 19, old5(0x101, {1, 2}), -EINVAL,
		 "SEKorvu: avtab: entry has extended permissions\n", {}},
		{"old: too few datums", 19, old5(0x3, {1}), -EINVAL, "SEKorvu: avtab: entry has too many items (6/5)\n",
		 {}},
		{"old: datums left over", 19, old5(0x1, {1, 2}), -EINVAL,
		 "SEKorvu: avtab: entry only had 6 items, expected 5\n", {}},
		{"old: source type above 16 bits", 19, Bytes().u32(5).u32(0x10001).u32(2).u32(3).u32(1).u32(1),
		 -EINVAL, "SEKorvu: avtab: truncated source type\n", {}},
		{"old: class above 16 bits", 19, Bytes().u32(5).u32(1).u32(2).u32(0x10003).u32(1).u32(1), -EINVAL,
		 "SEKorvu: avtab: truncated target class\n", {}},
		{"old: truncated items", 19, Bytes().u32(5).u32(1).u32(2), -EINVAL,
		 "SEKorvu: avtab: truncated entry\n", {}},
		{"new: enabled allow", 20, item(0x8001, 5), 0, nullptr, {{0x8001, 5}}},
		{"new: two kinds", 20, item(0x0003, 5), -EINVAL, "SEKorvu:  avtab:  not exactly one specifier\n", {}},
		{"new: an invalid bit alone", 20, item(0x0008, 5), -EINVAL, nullptr, {}},
		{"new: an invalid bit with a kind", 20, item(0x0801, 5), -EINVAL,
		 "SEKorvu:  avtab:  invalid specifier\n", {}},
		{"new: type 6 of 5", 20, item(0x0010, 6), -EINVAL, "SEKorvu: avtab: invalid type\n", {}},
		{"new: target type 0", 20, Bytes().u16(1).u16(0).u16(3).u16(1).u32(1), -EINVAL,
		 "SEKorvu: avtab: invalid type or class\n", {}},
		{"new: class 4 of 3", 20, Bytes().u16(1).u16(2).u16(4).u16(1).u32(1), -EINVAL,
		 "SEKorvu: avtab: invalid type or class\n", {}},
		{"new: extended before version 30", 29, Bytes().u16(1).u16(2).u16(3).u16(0x100).u8(1).u8(0), -EINVAL,
		 "SEKorvu:  avtab:  policy version 29 does not support extended permissions rules and one was specified\n",
		 {}},
		{"new: extended record cut short", 30, Bytes().u16(1).u16(2).u16(3).u16(0x100).u8(1).u8(0).u32(0),
		 -EINVAL, "SEKorvu: avtab: truncated entry\n", {}},
		{"new: datum cut short", 20, Bytes().u16(1).u16(2).u16(3).u16(1).u16(0), -EINVAL,
		 "SEKorvu: avtab: truncated entry\n", {}},
	};
	for (const ItemCase &c : cases) {
		SCOPED_TRACE(c.what);
		struct policydb db = {};
		db.policyvers = c.version;
		// The reader checks types and classes against these counts, so the rule (1, 2, 3) passes
		// while type 6 and class 4 are refused.
		db.p_types.nprim = 5;
		db.p_classes.nprim = 3;
		Avtab a;
		ASSERT_EQ(avtab_alloc(&a.t, 8), 0);
		Bytes b = c.item;
		struct policy_file fp = b.file();
		LogCapture log;
		// The callback runs once per kind found in the record, so one old record can add several
		// entries to the table.
		int rc = avtab_read_item(
			&a.t, &fp, &db,
			[](struct avtab *t, const struct avtab_key *k, const struct avtab_datum *d, void *) {
				return avtab_insertf(t, k, d);
			},
			nullptr);
		EXPECT_EQ(rc, c.rc);
		if (c.message)
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		if (rc)
			continue;
		// len is what remains to be read: an accepted record must have been consumed to its last
		// byte.
		EXPECT_EQ(fp.len, 0u);
		EXPECT_EQ(a.t.nel, c.entries.size());
		for (auto [specified, datum] : c.entries) {
			struct avtab_key k = {1, 2, 3, specified};
			struct avtab_node *n = avtab_search_node(&a.t, &k);
			ASSERT_NE(n, nullptr) << specified;
			EXPECT_EQ(n->key.specified, specified);
			EXPECT_EQ(n->datum.u.data, datum);
		}
	}
}

TEST(PolicyRules, UnsupportedExtendedSpecifierWarnsOncePerImage)
{
	Policy p = sample(33, false);
	Rule x{2, 2, 2, AVTAB_XPERMS_DONTAUDIT};
	// Neither of the two known kinds of extended record. Such a rule is reported but does not stop
	// the load.
	x.xspecified = 3;
	p.rules.push_back(x);
	x.specified = AVTAB_XPERMS_AUDITALLOW;
	p.rules.push_back(x);
	Image img = write(p);
	// Each load meets two such rules and must print one message. The second load shows that the
	// message is limited per image and not for the life of the process.
	for (int load = 0; load < 2; load++) {
		Loaded l(img);
		ASSERT_EQ(l.rc, 0) << l.log;
		EXPECT_EQ(count(l.log, "SEKorvu: avtab: unsupported xperm specifier 0x3\n"), 1u);
	}
}

/* The written table reads back as the same rules. */
TEST(PolicyRules, AvtabWritesWhatItRead)
{
	Image img = write(sample(33, false));
	Loaded l(img);
	ASSERT_EQ(l.rc, 0) << l.log;
	std::vector<char> buf(4096);
	struct policy_file out = {buf.data(), buf.size()};
	ASSERT_EQ(avtab_write(&l.db, &l.db.te_avtab, &out), 0);
	// out.len counts down as bytes are written, so the difference is the length of the table just
	// written.
	struct policy_file in = {buf.data(), buf.size() - out.len};
	Avtab back;
	// Declared after back and so destroyed before it. The entries read here must be released while
	// this scope is still open, which is why the test ends with its own avtab_destroy; the one in
	// ~Avtab then finds an empty table.
	HeapObjects heap;
	ASSERT_EQ(avtab_read(&back.t, &in, &l.db), 0);
	EXPECT_EQ(in.len, 0u);
	EXPECT_EQ(back.t.nel, l.db.te_avtab.nel);
	for (u32 i = 0; i < l.db.te_avtab.nslot; i++)
		for (struct avtab_node *n = l.db.te_avtab.htable[i]; n; n = n->next) {
			struct avtab_node *m = avtab_search_node(&back.t, &n->key);
			ASSERT_NE(m, nullptr);
			EXPECT_EQ(m->key.specified, n->key.specified);
			// The datum of an extended rule is a pointer to a separate copy in each table, so the
			// contents are compared and not the pointers.
			if (n->key.specified & AVTAB_XPERMS)
				EXPECT_EQ(0, memcmp(m->datum.u.xperms, n->datum.u.xperms, sizeof(*m->datum.u.xperms)));
			else
				EXPECT_EQ(m->datum.u.data, n->datum.u.data);
		}
	// 20 bytes cannot hold the table; the writer has to report that instead of running past the
	// end.
	struct policy_file small = {buf.data(), 20};
	EXPECT_EQ(avtab_write(&l.db, &l.db.te_avtab, &small), -EINVAL);
	avtab_destroy(&back.t);
}

} // namespace

namespace {

/* A boolean change works on a copy: the copy's rules switch, the loaded
 * policy's stay as they were. */
TEST(PolicyRules, BooleanChangesWorkOnAPrivateCopy)
{
	Image img = write(sample(33, false));
	Loaded l(img);
	ASSERT_EQ(l.rc, 0) << l.log;
	HeapObjects heap;
	evaluate_cond_nodes(&l.db);
	// The sample's node is b1 AND b2 with b1 on and b2 off, so the false list is the enabled one.
	ASSERT_EQ(l.db.cond_list[0].cur_state, 0);

	// A plain assignment shares every pointer with the loaded policy. cond_policydb_dup then has
	// to replace the conditional part with objects of the copy's own, which the comparisons below
	// confirm.
	struct policydb copy = l.db;
	ASSERT_EQ(cond_policydb_dup(&copy, &l.db), 0);
	EXPECT_NE(copy.bool_val_to_struct[1], l.db.bool_val_to_struct[1]);
	EXPECT_EQ(copy.te_cond_avtab.nel, l.db.te_cond_avtab.nel);
	EXPECT_EQ(copy.te_cond_avtab.nslot, l.db.te_cond_avtab.nslot);
	EXPECT_NE(copy.cond_list[0].true_list.nodes[0], l.db.cond_list[0].true_list.nodes[0]);
	EXPECT_EQ(copy.cond_list[0].true_list.nodes[0]->key.specified,
		  l.db.cond_list[0].true_list.nodes[0]->key.specified);
	auto *b2 = static_cast<struct cond_bool_datum *>(symtab_search(&copy.p_bools, "b2"));
	ASSERT_NE(b2, nullptr);
	// The lookup by name and the index by value (b2 has value 2, so index 1) must lead to the same
	// object. Otherwise the state set below would never reach the evaluation.
	EXPECT_EQ(b2, copy.bool_val_to_struct[1]);

	b2->state = 1;
	evaluate_cond_nodes(&copy);
	EXPECT_EQ(copy.cond_list[0].cur_state, 1);
	EXPECT_NE(copy.cond_list[0].true_list.nodes[0]->key.specified & AVTAB_ENABLED, 0);
	EXPECT_EQ(copy.cond_list[0].false_list.nodes[0]->key.specified & AVTAB_ENABLED, 0);
	EXPECT_EQ(l.db.bool_val_to_struct[1]->state, 0);
	EXPECT_EQ(l.db.cond_list[0].cur_state, 0);
	EXPECT_EQ(l.db.cond_list[0].true_list.nodes[0]->key.specified & AVTAB_ENABLED, 0);
	EXPECT_NE(l.db.cond_list[0].false_list.nodes[0]->key.specified & AVTAB_ENABLED, 0);
	// Releases only what was duplicated. Everything else still belongs to l, whose destructor
	// frees it later.
	cond_policydb_destroy_dup(&copy);
}

/* Booleans and the conditional list written out read back the same. */
TEST(PolicyRules, ConditionalPartWritesWhatItRead)
{
	Policy p = sample(33, false);
	// The second node is NOT b2 with an empty true list, so the round trip also covers a list of
	// length zero.
	p.conds.push_back({1, {{1, 2}, {2, 0}}, {}, {{2, 1, 1, AVTAB_AUDITALLOW, 4}}});
	Image img = write(p);
	Loaded l(img);
	ASSERT_EQ(l.rc, 0) << l.log;
	HeapObjects heap;

	std::vector<char> buf(4096);
	struct policy_file out = {buf.data(), buf.size()};
	struct policy_data pd = {&out, &l.db};
	ASSERT_EQ(hashtab_map(&l.db.p_bools.table, cond_write_bool, &pd), 0);
	// Booleans and list go into the same buffer one after the other; this offset is where the
	// first part ends and the second begins.
	size_t bools_len = buf.size() - out.len;
	ASSERT_EQ(cond_write_list(&l.db, &out), 0);

	struct policy_file in = {buf.data(), bools_len};
	struct symtab bools;
	ASSERT_EQ(symtab_init(&bools, 2), 0);
	for (int i = 0; i < 2; i++)
		ASSERT_EQ(cond_read_bool(&l.db, &bools, &in), 0);
	EXPECT_EQ(in.len, 0u);
	auto *b1 = static_cast<struct cond_bool_datum *>(symtab_search(&bools, "b1"));
	ASSERT_NE(b1, nullptr);
	EXPECT_EQ(b1->value, 1u);
	EXPECT_EQ(b1->state, 1);
	// The map call frees the booleans themselves, and only then may the table that leads to them
	// go.
	hashtab_map(&bools.table, cond_destroy_bool, nullptr);
	hashtab_destroy(&bools.table);

	// Reading the list needs the policy's other tables, so back borrows them. Clearing its
	// conditional part first keeps the read from touching the nodes and entries that l owns.
	struct policydb back = l.db;
	cond_policydb_init(&back);
	in = {buf.data() + bools_len, buf.size() - out.len - bools_len};
	ASSERT_EQ(cond_read_list(&back, &in), 0);
	EXPECT_EQ(in.len, 0u);
	ASSERT_EQ(back.cond_list_len, 2u);
	for (u32 i = 0; i < 2; i++) {
		struct cond_node *a = &l.db.cond_list[i], *b = &back.cond_list[i];
		EXPECT_EQ(a->cur_state, b->cur_state);
		ASSERT_EQ(a->expr.len, b->expr.len);
		EXPECT_EQ(0, memcmp(a->expr.nodes, b->expr.nodes, a->expr.len * sizeof(*a->expr.nodes)));
		ASSERT_EQ(a->true_list.len, b->true_list.len);
		ASSERT_EQ(a->false_list.len, b->false_list.len);
		// Both nodes have one rule in their false list, while the second has none in its true
		// list.
		for (u32 j = 0; j < a->false_list.len; j++) {
			EXPECT_EQ(a->false_list.nodes[j]->key.specified, b->false_list.nodes[j]->key.specified);
			EXPECT_EQ(a->false_list.nodes[j]->datum.u.data, b->false_list.nodes[j]->datum.u.data);
		}
	}
	/* back shares all but its conditional part with the loaded policy. */
	cond_policydb_destroy(&back);
}

} // namespace

namespace {

/* The enabled conditional entries of a key join a decision; disabled ones
 * do not. */
TEST(PolicyRules, ConditionalEntriesJoinADecision)
{
	sekorvu_test_caches();
	HeapObjects heap;
	struct avtab t;
	avtab_init(&t);
	ASSERT_EQ(avtab_alloc(&t, 16), 0);
	// x is gone when the lambda returns, so this relies on the insertion storing a copy of the
	// extended permissions.
	auto add = [&](u16 specified, u32 data, u8 xspec = 0, u8 driver = 0, std::vector<u8> bits = {}) {
		struct avtab_key k = {1, 2, 3, specified};
		struct avtab_extended_perms x = {xspec, driver, {}};
		for (u8 b : bits)
			security_xperm_set(x.perms, b);
		struct avtab_datum d = {};
		if (specified & AVTAB_XPERMS)
			d.u.xperms = &x;
		else
			d.u.data = data;
		ASSERT_NE(avtab_insert_nonunique(&t, &k, &d), nullptr);
	};
	const u16 on = AVTAB_ENABLED;
	add(AVTAB_ALLOWED | on, 0x1);
	add(AVTAB_ALLOWED, 0x2); /* switched off */
	add(AVTAB_AUDITDENY | on, ~0x4u);
	add(AVTAB_AUDITALLOW | on, 0x8);
	add(AVTAB_XPERMS_ALLOWED | on, 0, AVTAB_XPERMS_IOCTLFUNCTION, 0x54, {0, 2});
	// In a record of the driver kind the bits name whole drivers, so this one covers all of 0x89.
	// In the function kind above they name single functions of the driver 0x54.
	add(AVTAB_XPERMS_DONTAUDIT | on, 0, AVTAB_XPERMS_IOCTLDRIVER, 0, {0x89});
	add(AVTAB_XPERMS_ALLOWED, 0, AVTAB_XPERMS_IOCTLDRIVER, 0, {0x10}); /* off */

	struct avtab_key key = {1, 2, 3, AVTAB_AV | AVTAB_XPERMS};
	// allowed and auditallow gather bits and start at zero. auditdeny loses bits and starts with
	// all of them set, so the entry ~0x4 takes away just that one.
	struct av_decision avd = {0, 0, ~0u, 0, 0};
	struct extended_perms xp = {};
	cond_compute_av(&t, &key, &avd, &xp);
	EXPECT_EQ(avd.allowed, 0x1u);
	EXPECT_EQ(avd.auditdeny, ~0x4u);
	EXPECT_EQ(avd.auditallow, 0x8u);
	EXPECT_EQ(xp.len, 1);
	// Drivers are marked whichever kind of rule names them: 0x54 comes from an allow rule and 0x89
	// from a dontaudit rule. 0x10 appears only in a disabled entry and stays clear.
	EXPECT_TRUE(security_xperm_test(xp.drivers.p, 0x54));
	EXPECT_TRUE(security_xperm_test(xp.drivers.p, 0x89));
	EXPECT_FALSE(security_xperm_test(xp.drivers.p, 0x10));
	cond_compute_av(&t, &key, nullptr, &xp); /* nothing to fill: nothing happens */

	// 0x54 gets just its functions 0 and 2, and 0x89 gets all 256 in dontaudit. 0x8a has no rule
	// and 0x10 only a disabled one, so for both used stays 0.
	const struct {
		u8 driver;
		u8 used;
		std::vector<u8> allowed;
		bool all_dontaudit;
	} cases[] = {
		{0x54, XPERMS_ALLOWED, {0, 2}, false},
		{0x89, XPERMS_DONTAUDIT, {}, true},
		{0x8a, 0, {}, false},
		{0x10, 0, {}, false},
	};
	struct avtab_key xkey = {1, 2, 3, AVTAB_XPERMS};
	for (auto &c : cases) {
		SCOPED_TRACE(c.driver);
		struct extended_perms_data allowed = {}, auditallow = {}, dontaudit = {};
		// The decision only points at the three sets, so each case starts with fresh zeroed ones
		// and sees nothing from the driver before it.
		struct extended_perms_decision d = {0, c.driver, &allowed, &auditallow, &dontaudit};
		cond_compute_xperms(&t, &xkey, &d);
		EXPECT_EQ(d.used, c.used);
		for (unsigned b = 0; b < 256; b++) {
			bool want = std::find(c.allowed.begin(), c.allowed.end(), b) != c.allowed.end();
			EXPECT_EQ(security_xperm_test(allowed.p, b), want) << b;
			EXPECT_EQ(security_xperm_test(dontaudit.p, b), c.all_dontaudit) << b;
		}
	}
	// Has to come before heap goes out of scope, so that the entries return to the allocator they
	// came from.
	avtab_destroy(&t);
}

} // namespace
