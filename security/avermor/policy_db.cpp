// Policy databases: a DFA with the permission records its accept entries
// index, the start state of each rule class, and the transition table of
// named exec targets. Streams without a permission table pack permissions
// into the accept words; the compatibility mappings turn those into records
// once, at load time, so that every lookup afterwards is one indexed access.
#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "include/perms.h"
#include "include/policy.h"
#include "include/policy_unpack.h"

// Builds, checks and releases policy databases. unpack_pdb reads permission records, DFA, start
// states and transition names in that stream order and on failure rewinds the stream and drops the
// partial result. When a stream brought no records, one of the aa_compat_map functions decodes the
// accept words and remap_accept replaces them with record indexes, so each database may be mapped
// only once. verify_perms compares records with the transition table and so needs both in place.
// Databases are reference counted, including the shared nullpdb.
extern "C" const struct aa_perms allperms = {0xffffffff, 0, 0, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, 0, 0, 0};
extern "C" const struct aa_perms default_perms = {};
extern "C" const struct aa_perms nullperms = {};
struct aa_policydb *nullpdb;

// Returns a zeroed database with a count of one, owned by the caller. Zeroed members let the
// failure paths release a half-filled one.
extern "C" struct aa_policydb *aa_alloc_pdb(gfp_t gfp)
{
	auto *pdb = static_cast<struct aa_policydb *>(kzalloc(sizeof(struct aa_policydb), gfp));
	if (pdb)
		kref_init(&pdb->count);
	return pdb;
}

// Runs when the last reference goes. The DFA has a count of its own and only loses this reference,
// while the records and names belong to the database alone.
extern "C" void aa_pdb_free_kref(struct kref *kref)
{
	struct aa_policydb *pdb = container_of(kref, struct aa_policydb, count);
	aa_put_dfa(pdb->dfa);
	kvfree(pdb->perms);
	aa_free_str_table(&pdb->trans);
	kfree(pdb);
}

static bool unpack_perm(struct aa_ext *e, struct aa_perms *perm)
{
	// The first word of each record is read to keep the stream in step, then discarded. The order
	// of the reads is the stream format.
	u32 reserved;
	return aa_unpack_u32(e, &reserved, nullptr) && aa_unpack_u32(e, &perm->allow, nullptr) &&
	       aa_unpack_u32(e, &perm->deny, nullptr) && aa_unpack_u32(e, &perm->subtree, nullptr) &&
	       aa_unpack_u32(e, &perm->cond, nullptr) && aa_unpack_u32(e, &perm->kill, nullptr) &&
	       aa_unpack_u32(e, &perm->complain, nullptr) && aa_unpack_u32(e, &perm->prompt, nullptr) &&
	       aa_unpack_u32(e, &perm->audit, nullptr) && aa_unpack_u32(e, &perm->quiet, nullptr) &&
	       aa_unpack_u32(e, &perm->hide, nullptr) && aa_unpack_u32(e, &perm->xindex, nullptr) &&
	       aa_unpack_u32(e, &perm->tag, nullptr) && aa_unpack_u32(e, &perm->label, nullptr);
}

/* The "perms" struct: -EPROTO for a malformed one, -ENOMEM, or the count
 * of records read (0 also when absent; present tells them apart). */
static int unpack_perms_table(struct aa_ext *e, struct aa_perms **perms, bool *present)
{
	void *pos = e->pos;
	*present = false;
	if (!aa_unpack_nameX(e, AA_STRUCT, "perms"))
		return 0;
	u32 version;
	u16 size;
	if (!aa_unpack_u32(e, &version, "version") || !aa_unpack_array(e, nullptr, &size))
		goto fail;
	*perms = static_cast<struct aa_perms *>(kvcalloc(size, sizeof(struct aa_perms), GFP_KERNEL));
	// An empty table is valid, so a null pointer counts as out of memory only when records were
	// expected.
	if (size && !*perms) {
		e->pos = pos;
		return -ENOMEM;
	}
	// Only version 1 records can be decoded; for an empty table the version does not matter.
	if (size && version != 1)
		goto fail;
	for (u16 i = 0; i < size; i++)
		if (!unpack_perm(e, &(*perms)[i]))
			goto fail;
	if (!aa_unpack_nameX(e, AA_ARRAYEND, nullptr) || !aa_unpack_nameX(e, AA_STRUCTEND, nullptr))
		goto fail;
	*present = true;
	return size;
fail:
	// Frees through the caller's pointer, so *perms must be null on entry; unpack_pdb passes a
	// member of a freshly zeroed database.
	kvfree(*perms);
	*perms = nullptr;
	e->pos = pos;
	return -EPROTO;
}

/* Table strings: no leading white space; a name ":ns:profile" travels with
 * a NUL in place of its second colon, which is given back here. */
static bool unpack_trans_table(struct aa_ext *e, struct aa_str_table *strs)
{
	void *pos = e->pos;
	char **table = nullptr;
	u16 size = 0;

	// The table is optional: when absent, the function succeeds and strs stays as it was.
	if (aa_unpack_nameX(e, AA_STRUCT, "xtable")) {
		if (!aa_unpack_array(e, nullptr, &size))
			goto fail;
		table = static_cast<char **>(kcalloc(size, sizeof(char *), GFP_KERNEL));
		if (size && !table)
			goto fail;
		for (u16 i = 0; i < size; i++) {
			char *str;
			int n = aa_unpack_strdup(e, &str, nullptr);
			if (!n)
				goto fail;
			// Stored before it is checked, so that the failure path frees this string along with
			// the others.
			table[i] = str;
			if (isspace(*str))
				goto fail;
			int inner = 0;
			// Counts NULs inside the string, leaving out the terminator that is its last byte. The
			// 9 bytes of ":ns", NUL, "prof", NUL give one.
			for (int c = 0; c < n - 1; c++)
				if (str[c] == '\0')
					inner++;
			if (*str == ':') {
				if (str[1] == '\0' || inner > 1)
					goto fail;
				// strlen stops at the inner NUL, which is exactly the byte to replace: index 3 in
				// ":ns", giving ":ns:prof".
				if (inner == 1)
					str[strlen(str)] = ':';
			} else if (inner) {
				// Without a leading colon there is no namespace part, so an inner NUL would hide
				// the rest of the name and is rejected.
				goto fail;
			}
		}
		if (!aa_unpack_nameX(e, AA_ARRAYEND, nullptr) || !aa_unpack_nameX(e, AA_STRUCTEND, nullptr))
			goto fail;
		// Handed over only once the whole table has been accepted, so a failure leaves strs
		// unchanged.
		strs->table = table;
		strs->size = size;
	}
	return true;
fail:
	if (table) {
		struct aa_str_table t = {size, table};
		aa_free_str_table(&t);
	}
	e->pos = pos;
	return false;
}

extern "C" int unpack_pdb(struct aa_ext *e, struct aa_policydb **policy, bool required_dfa, bool required_trans,
			  const char **info)
{
	void *pos = e->pos;
	struct aa_policydb *pdb = aa_alloc_pdb(GFP_KERNEL);
	int error;
	bool has_table;
	char *blob = nullptr;
	size_t size;

	if (!pdb)
		return -ENOMEM;

	error = unpack_perms_table(e, &pdb->perms, &has_table);
	if (error < 0) {
		*info = "failed to unpack - perms";
		goto fail;
	}
	pdb->size = u32(error);

	size = aa_unpack_blob(e, &blob, "aadfa");
	if (size) {
		/* The tables start 8-byte aligned from the stream's start. */
		size_t b = size_t(blob - static_cast<char *>(e->start));
		size_t end = b + size;
		// Leading bytes to pass over so that what remains is a multiple of 8. With b = 20 and size
		// = 66, end is 86 and end % 8 is 6; -(20 - 6) & 7 is 2, which leaves 64.
		size_t skip = size_t(-(long(b) - long(end % 8))) & 7;
		int flags = TO_ACCEPT1_FLAG(YYTD_DATA32);
		// Without records the permissions are packed in the accept words, and the audit and quiet
		// bits are in the second accept table, so its type is specified too.
		if (!has_table)
			flags |= TO_ACCEPT2_FLAG(YYTD_DATA32);
		if (aa_g_paranoid_load)
			flags |= DFA_FLAG_VERIFY_STATES;
		struct aa_dfa *dfa = skip <= size ? aa_dfa_unpack(blob + skip, size - skip, flags)
						  : static_cast<struct aa_dfa *>(ERR_PTR(-EPROTO));
		if (IS_ERR(dfa)) {
			error = PTR_ERR(dfa);
			*info = "failed to unpack - dfa";
			goto fail;
		}
		pdb->dfa = dfa;
	} else if (required_dfa) {
		*info = "missing required dfa";
		error = -EPROTO;
		goto fail;
	}

	if (pdb->dfa) {
		// Both start states are optional in the stream and fall back to DFA_START.
		u32 start;
		if (!aa_unpack_u32(e, &start, "start"))
			start = DFA_START;
		pdb->start[0] = start;
		if (!aa_unpack_u32(e, &start, "dfa_start"))
			start = DFA_START;
		pdb->start[AA_CLASS_FILE] = start;
		u32 states = aa_dfa_state_count(pdb->dfa);
		// Must come before the loop below: these numbers come from the stream, and aa_dfa_next
		// would use a bad one as an index into the tables.
		if (pdb->start[0] >= states || pdb->start[AA_CLASS_FILE] >= states) {
			*info = "invalid dfa start state";
			error = -EPROTO;
			goto fail;
		}
		// Each later class begins where its class byte leads from the general start state. A class
		// the policy has no rules for ends in state 0, which aa_profile_af_perm in net.cpp takes
		// as not mediated.
		for (int c = AA_CLASS_FILE + 1; c <= AA_CLASS_LAST; c++)
			pdb->start[c] = aa_dfa_next(pdb->dfa, pdb->start[0], char(c));
	}

	// A bad table is tolerated when the caller does not require one; the stream is back at the
	// table's start and the database keeps no names.
	if (!unpack_trans_table(e, &pdb->trans) && required_trans) {
		*info = "failed to unpack profile transition table";
		error = -EPROTO;
		goto fail;
	}
	// Names are reached through permission records found by the DFA, so without one they are of no
	// use.
	if (!pdb->dfa && pdb->trans.table)
		aa_free_str_table(&pdb->trans);

	*policy = pdb;
	return 0;

fail:
	// Drops the only reference, which frees whatever was unpacked so far.
	aa_put_pdb(pdb);
	e->pos = pos;
	return error;
}

// Rejects records that contradict themselves, such as a bit both allowed and denied, and indexes
// past the transition table, so that later lookups can use them unchecked.
extern "C" bool verify_perms(struct aa_policydb *pdb)
{
	u32 tsize = u32(pdb->trans.size);
	for (u32 i = 0; i < pdb->size; i++) {
		const struct aa_perms *p = &pdb->perms[i];
		if (p->allow & p->deny)
			return false;
		if (p->subtree & ~p->allow)
			return false;
		if (p->cond & (p->allow | p->deny))
			return false;
		if (p->kill & p->allow)
			return false;
		if (p->complain & (p->allow | p->deny))
			return false;
		if (p->prompt & (p->allow | p->deny | p->complain))
			return false;
		if (p->hide & p->allow)
			return false;
		// With an empty table tsize is 0, so any record of the table type fails.
		if ((p->xindex & AA_X_TYPE_MASK) == AA_X_TABLE && (p->xindex & AA_X_INDEX_MASK) >= tsize)
			return false;
		// Zero means no tag, so it passes even with an empty table; label below follows the same
		// rule.
		if (p->tag && p->tag >= tsize)
			return false;
		if (p->label && p->label >= tsize)
			return false;
	}
	return true;
}

/* Value maps of the packed permission words. */
static u32 map_old_file(u32 x)
{
	u32 perm = x & 0xf;
	if (x & AA_MAY_READ)
		perm |= AA_MAY_GETATTR | AA_MAY_OPEN;
	if (x & AA_MAY_WRITE)
		perm |= AA_MAY_CREATE | AA_MAY_DELETE | AA_MAY_OPEN | AA_MAY_SETATTR | AA_MAY_CHMOD | AA_MAY_CHOWN;
	if (x & 0x10)
		perm |= AA_MAY_LINK;
	if (x & 0x20)
		perm |= AA_MAY_LOCK;
	if (x & 0x40)
		perm |= AA_EXEC_MMAP;
	return perm;
}

static u32 map_other(u32 x)
{
	// Spreads seven packed bits: 0 and 1 go to 8 and 9, 2 to 4 go to 20 to 22, 5 and 6 go to 24
	// and 25. So 0x08 becomes bit 21, which net.cpp prints as bind.
	return ((x & 0x3) << 8) | ((x & 0x1c) << 18) | ((x & 0x60) << 19);
}

static u32 map_xbits(u32 x)
{
	// Bit 0 goes to bit 7 and bits 1 to 6 go to 10 to 15, the places map_other leaves free.
	return ((x & 0x1) << 7) | ((x & 0x7e) << 9);
}

static u32 map_xindex(u32 m)
{
	u32 x = 0;
	if (m & 0x100)
		x |= AA_X_UNSAFE;
	if (m & 0x200)
		x |= AA_X_INHERIT;
	if (m & 0x80)
		x |= AA_X_UNCONFINED;
	// The caller passes 14 bits, so this is 0 to 15. Values 1 to 3 are fixed kinds of target and 4
	// upwards count table entries: 0x1800 gives 6, which is entry 2.
	u32 old = m >> 10;
	if (old == 1)
		x |= AA_X_UNCONFINED;
	else if (old == 2)
		x |= AA_X_NAME;
	else if (old == 3)
		x |= AA_X_NAME | AA_X_CHILD;
	else if (old >= 4)
		x |= AA_X_TABLE | ((old - 4) & AA_X_INDEX_MASK);
	return x;
}

/* Rewrites accept to hold record indexes and drops accept2. */
static void remap_accept(struct aa_policydb *pdb, struct aa_perms *perms, u32 records, u32 factor)
{
	u32 states = aa_dfa_state_count(pdb->dfa);
	u32 *accept = ACCEPT_TABLE(pdb->dfa);
	for (u32 s = 0; s < states; s++)
		accept[s] = s * factor;
	kvfree(pdb->dfa->tables[YYTD_ID_ACCEPT2]);
	pdb->dfa->tables[YYTD_ID_ACCEPT2] = nullptr;
	pdb->perms = perms;
	pdb->size = records;
}

static u32 accept2_of(struct aa_dfa *dfa, u32 s)
{
	return dfa->tables[YYTD_ID_ACCEPT2] ? ACCEPT_TABLE2(dfa)[s] : 0;
}

extern "C" int aa_compat_map_policy(struct aa_policydb *policy, u32 version)
{
	struct aa_dfa *dfa = policy->dfa;
	u32 states = aa_dfa_state_count(dfa);
	u32 abi = version & VERSION_MASK;
	auto *perms = static_cast<struct aa_perms *>(kvcalloc(states, sizeof(struct aa_perms), GFP_KERNEL));
	if (!perms)
		return -ENOMEM;
	// State 0 is the no-match state; its record stays zeroed and grants nothing.
	for (u32 s = 1; s < states; s++) {
		u32 a = ACCEPT_TABLE(dfa)[s];
		u32 a2 = accept2_of(dfa, s);
		struct aa_perms *p = &perms[s];
		p->allow = (a & 0x8000007f) | map_other((a >> 14) & 0x7f);
		// Up to ABI 8 these bits carry no usable lock permission, so it is granted outright; from
		// 9 on they are decoded instead.
		if (abi <= 8)
			p->allow |= AA_MAY_LOCK;
		else
			p->allow |= map_xbits((a >> 7) & 0x7f);
		p->audit = (a2 & 0x7f) | map_other((a2 >> 14) & 0x7f);
		p->quiet = ((a2 >> 7) & 0x7f) | map_other((a2 >> 21) & 0x7f);
		if (abi >= 9)
			p->quiet |= map_xbits((a >> 21) & 0x7f);
	}
	remap_accept(policy, perms, states, 1);
	return 0;
}

static struct aa_perms compat_file_perm(u32 a, u32 a2, u32 quiet)
{
	struct aa_perms p = {};
	// Getattr is always allowed, since this format has no bit of its own to refuse it.
	p.allow = map_old_file(a & 0x7f) | AA_MAY_GETATTR;
	p.audit = map_old_file(a2 & 0x7f);
	p.quiet = map_old_file(quiet & 0x7f);
	p.xindex = map_xindex(a & 0x3fff);
	return p;
}

extern "C" int aa_compat_map_file(struct aa_policydb *policy)
{
	struct aa_dfa *dfa = policy->dfa;
	u32 states = aa_dfa_state_count(dfa);
	auto *perms = static_cast<struct aa_perms *>(kvcalloc(size_t(states) * 2, sizeof(struct aa_perms), GFP_KERNEL));
	if (!perms)
		return -ENOMEM;
	// State 0 is included, unlike in the policy mapping, so a path that matches nothing still gets
	// the getattr that compat_file_perm adds.
	for (u32 s = 0; s < states; s++) {
		u32 a = ACCEPT_TABLE(dfa)[s];
		u32 a2 = accept2_of(dfa, s);
		u32 extra = 0;
		if (a & 0x80000000u)
			extra |= AA_MAY_CHANGE_PROFILE;
		if (a & 0x40000000u)
			extra |= AA_MAY_ONEXEC;
		// Each accept word holds two 14-bit permission sets and becomes two neighbouring records:
		// state 5 fills records 10 and 11, and its accept entry becomes 10.
		perms[2 * s] = compat_file_perm(a, a2, a2 >> 7);
		perms[2 * s].allow |= extra;
		perms[2 * s + 1] = compat_file_perm(a >> 14, a2 >> 14, a2 >> 21);
		// The two top bits lie outside both sets and apply to each alike.
		perms[2 * s + 1].allow |= extra;
	}
	remap_accept(policy, perms, states * 2, 2);
	return 0;
}

extern "C" int aa_compat_map_xmatch(struct aa_policydb *policy)
{
	struct aa_dfa *dfa = policy->dfa;
	u32 states = aa_dfa_state_count(dfa);
	auto *perms = static_cast<struct aa_perms *>(kvcalloc(states, sizeof(struct aa_perms), GFP_KERNEL));
	if (!perms)
		return -ENOMEM;
	// Only the allow bits are taken; audit, quiet and exec targets are left zero.
	for (u32 s = 1; s < states; s++)
		perms[s].allow = ACCEPT_TABLE(dfa)[s] & 0x8000007f;
	remap_accept(policy, perms, states, 1);
	return 0;
}

extern "C" int aa_setup_nullpdb(void)
{
	struct aa_policydb *pdb = aa_alloc_pdb(GFP_KERNEL);
	if (!pdb)
		return -ENOMEM;
	pdb->dfa = aa_get_dfa(aa_dfa_null());
	// Two zeroed records, so a lookup through either one grants nothing.
	pdb->perms = static_cast<struct aa_perms *>(kvcalloc(2, sizeof(struct aa_perms), GFP_KERNEL));
	if (!pdb->dfa || !pdb->perms) {
		aa_put_pdb(pdb);
		return -ENOMEM;
	}
	pdb->size = 2;
	// Published only when complete; the global holds the reference from aa_alloc_pdb.
	nullpdb = pdb;
	return 0;
}

extern "C" void aa_teardown_nullpdb(void)
{
	// Gives up only the global's reference; anyone still holding the database keeps it alive.
	aa_put_pdb(nullpdb);
	nullpdb = nullptr;
}
