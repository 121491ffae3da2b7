// Reading a policy stream: self-describing elements (a code byte, then a
// little-endian, unaligned payload), optionally named by a preceding tag.
// aa_unpack turns a stream into one load entry per profile; nothing of a
// failed load survives it.
//
// Every reader leaves the cursor where it was when it fails, so that an
// optional element may be tried and, when absent, the next one read from
// the same place.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

#include "include/audit.h"
#include "include/capability.h"
#include "include/policy.h"
#include "include/policy_unpack.h"

// Decodes a policy stream into a list of load entries, with one shared cursor in struct aa_ext
// moving from start to end. Small readers check bounds, match a code byte and an optional tag, and
// build on each other up to unpack_profile, which reads its elements in a fixed order. aa_unpack
// drives the loop: verify_header, unpack_profile, verify_profile, an optional digest, then an
// entry on the caller's list. Strings and blobs returned without copying point into the stream
// buffer, so whatever must outlive it is duplicated. The first error ends the loop and empties the
// list.
static inline char *pos_of(struct aa_ext *e)
{
	return static_cast<char *>(e->pos);
}

static inline size_t ext_offset(struct aa_ext *e)
{
	return size_t(pos_of(e) - static_cast<char *>(e->start));
}

// The size is compared with the bytes that remain rather than added to the cursor, so a huge
// length from the stream cannot wrap the pointer. With 10 bytes left, 10 passes and 11 fails. This
// relies on the cursor never being past end.
extern "C" bool aa_inbounds(struct aa_ext *e, size_t size)
{
	return size <= size_t(static_cast<char *>(e->end) - pos_of(e));
}

extern "C" bool aa_unpack_X(struct aa_ext *e, enum aa_code code)
{
	if (!aa_inbounds(e, 1))
		return false;
	if (*reinterpret_cast<u8 *>(e->pos) != code)
		return false;
	e->pos = pos_of(e) + 1;
	return true;
}

// A chunk is a 16-bit length followed by that many bytes. The result 0 stands both for a failure,
// with the cursor unmoved, and for an empty chunk, with the cursor past its length. The chunk is
// not copied.
extern "C" size_t aa_unpack_u16_chunk(struct aa_ext *e, char **chunk)
{
	void *pos = e->pos;
	if (!aa_inbounds(e, sizeof(u16)))
		return 0;
	size_t size = get_unaligned_le16(e->pos);
	e->pos = pos_of(e) + sizeof(u16);
	// The cursor is already past the length here, so it has to be put back by hand.
	if (!aa_inbounds(e, size)) {
		e->pos = pos;
		return 0;
	}
	*chunk = pos_of(e);
	e->pos = pos_of(e) + size;
	return size;
}

// With a name, the element must carry a tag equal to it; without one, a tag is optional and is
// skipped. Only the tag and the code byte are consumed, which leaves the cursor on the payload for
// the calling reader.
extern "C" bool aa_unpack_nameX(struct aa_ext *e, enum aa_code code, const char *name)
{
	void *pos = e->pos;
	if (aa_unpack_X(e, AA_NAME)) {
		char *tag = nullptr;
		size_t size = aa_unpack_u16_chunk(e, &tag);
		// The last byte of the tag must be NUL before strcmp may run, or the comparison could read
		// on past the chunk.
		if (name && (!size || tag[size - 1] != '\0' || strcmp(name, tag) != 0))
			goto fail;
	} else if (name) {
		goto fail;
	}
	if (aa_unpack_X(e, code))
		return true;
fail:
	e->pos = pos;
	return false;
}

/* A fixed-width little-endian number of the given element code. */
template <typename T> static bool unpack_number(struct aa_ext *e, enum aa_code code, T *data, const char *name)
{
	// This is taken before the tag is read, so a number whose payload is cut short rewinds over
	// its tag and code as well.
	void *pos = e->pos;
	if (aa_unpack_nameX(e, code, name)) {
		if (!aa_inbounds(e, sizeof(T)))
			goto fail;
		// A null data pointer skips the value but still moves the cursor over it.
		if (data) {
			T v = 0;
			__builtin_memcpy(&v, e->pos, sizeof(T));
			*data = v;
		}
		e->pos = pos_of(e) + sizeof(T);
		return true;
	}
fail:
	e->pos = pos;
	return false;
}

extern "C" bool unpack_u8(struct aa_ext *e, u8 *data, const char *name)
{
	return unpack_number(e, AA_U8, data, name);
}

extern "C" bool aa_unpack_u32(struct aa_ext *e, u32 *data, const char *name)
{
	return unpack_number(e, AA_U32, data, name);
}

extern "C" bool aa_unpack_u64(struct aa_ext *e, u64 *data, const char *name)
{
	return unpack_number(e, AA_U64, data, name);
}

// Assigns the whole 64-bit set, which clears the upper half, so it has to run before
// aa_unpack_cap_high on the same set.
extern "C" bool aa_unpack_cap_low(struct aa_ext *e, kernel_cap_t *data, const char *name)
{
	u32 val;
	if (!aa_unpack_u32(e, &val, name))
		return false;
	data->val = val;
	return true;
}

extern "C" bool aa_unpack_cap_high(struct aa_ext *e, kernel_cap_t *data, const char *name)
{
	u32 val;
	if (!aa_unpack_u32(e, &val, name))
		return false;
	// Only the upper half is replaced. A low half of 0x80000000 followed by a high word of 0x1
	// gives 0x180000000.
	data->val = (u64(val) << 32) | (data->val & 0xffffffffu);
	return true;
}

// Reads only the element count. The caller reads the elements themselves and then the AA_ARRAYEND
// that closes them.
extern "C" bool aa_unpack_array(struct aa_ext *e, const char *name, u16 *size)
{
	void *pos = e->pos;
	if (aa_unpack_nameX(e, AA_ARRAY, name)) {
		if (!aa_inbounds(e, sizeof(u16)))
			goto fail;
		*size = get_unaligned_le16(e->pos);
		e->pos = pos_of(e) + sizeof(u16);
		return true;
	}
fail:
	e->pos = pos;
	return false;
}

// The length is 32 bits wide here, unlike that of strings and tags. The blob stays inside the
// stream buffer, and 0 is returned both for a missing blob and for an empty one, though only the
// empty one moves the cursor.
extern "C" size_t aa_unpack_blob(struct aa_ext *e, char **blob, const char *name)
{
	void *pos = e->pos;
	if (aa_unpack_nameX(e, AA_BLOB, name)) {
		if (!aa_inbounds(e, sizeof(u32)))
			goto fail;
		size_t size = get_unaligned_le32(e->pos);
		e->pos = pos_of(e) + sizeof(u32);
		if (aa_inbounds(e, size)) {
			*blob = pos_of(e);
			e->pos = pos_of(e) + size;
			return size;
		}
	}
fail:
	e->pos = pos;
	return 0;
}

// The result counts the terminating NUL: "abc" is stored with length 4 and returns 4, and an empty
// string returns 1. So 0 can only mean that no valid string was there. The string points into the
// stream and lives no longer than it does.
extern "C" int aa_unpack_str(struct aa_ext *e, const char **string, const char *name)
{
	void *pos = e->pos;
	*string = nullptr;
	if (aa_unpack_nameX(e, AA_STRING, name)) {
		char *src = nullptr;
		size_t size = aa_unpack_u16_chunk(e, &src);
		if (size && src[size - 1] == '\0') {
			*string = src;
			return int(size);
		}
	}
	e->pos = pos;
	return 0;
}

// The copied size includes the NUL, so the copy is terminated. Running out of memory looks the
// same to the caller as an absent string: 0, a null pointer and the cursor back where it was.
extern "C" int aa_unpack_strdup(struct aa_ext *e, char **string, const char *name)
{
	void *pos = e->pos;
	const char *tmp;
	int res = aa_unpack_str(e, &tmp, name);
	*string = nullptr;
	if (!res)
		return 0;
	*string = static_cast<char *>(kmemdup(tmp, size_t(res), GFP_KERNEL));
	if (!*string) {
		e->pos = pos;
		return 0;
	}
	return res;
}

extern "C" struct aa_load_ent *aa_load_ent_alloc(void)
{
	auto *ent = static_cast<struct aa_load_ent *>(kzalloc(sizeof(struct aa_load_ent), GFP_KERNEL));
	if (ent)
		INIT_LIST_HEAD(&ent->list);
	return ent;
}

// The entry owns a reference on each of its profiles as well as the namespace name, so freeing it
// also lets go of a profile that was never installed.
extern "C" void aa_load_ent_free(struct aa_load_ent *ent)
{
	if (!ent)
		return;
	aa_put_profile(ent->rename);
	aa_put_profile(ent->old);
	aa_put_profile(ent->new_);
	kfree(ent->ns_name);
	kfree_sensitive(ent);
}

/* One unpacking failure, reported as a status record. */
static int audit_iface(struct aa_profile *new_profile, const char *ns_name, const char *name, const char *info,
		       struct aa_ext *e, int error)
{
	struct aa_iface_failure f = {};
	// Once a profile exists its own name is reported; before that, the name the caller could read,
	// which may be null.
	f.name = new_profile ? new_profile->base.hname : name;
	f.ns_name = ns_name;
	f.info = info;
	f.error = error;
	f.pos = e ? long(ext_offset(e)) : 0;
	aa_audit_iface(&f);
	return error;
}

/* Profile element: name, attachment, flags, capabilities, limits, marks,
 * the two databases and opaque data, in this order. */
static bool unpack_xattrs(struct aa_ext *e, struct aa_profile *profile)
{
	void *pos = e->pos;
	if (aa_unpack_nameX(e, AA_STRUCT, "xattrs")) {
		// From here on the struct is known to be present, so errors are real failures. When the
		// struct is absent, the function succeeds without touching the profile.
		u16 size;
		if (!aa_unpack_array(e, nullptr, &size))
			goto fail;
		profile->attach.xattrs = static_cast<char **>(kcalloc(size, sizeof(char *), GFP_KERNEL));
		if (size && !profile->attach.xattrs)
			goto fail;
		profile->attach.xattr_count = size;
		for (u16 i = 0; i < size; i++)
			if (!aa_unpack_strdup(e, &profile->attach.xattrs[i], nullptr))
				goto fail;
		if (!aa_unpack_nameX(e, AA_ARRAYEND, nullptr) || !aa_unpack_nameX(e, AA_STRUCTEND, nullptr))
			goto fail;
	}
	return true;
fail:
	e->pos = pos;
	return false;
}

static bool unpack_secmark(struct aa_ext *e, struct aa_ruleset *rules)
{
	void *pos = e->pos;
	if (aa_unpack_nameX(e, AA_STRUCT, "secmark")) {
		u16 size;
		if (!aa_unpack_array(e, nullptr, &size))
			goto fail;
		rules->secmark = static_cast<struct aa_secmark *>(kcalloc(size, sizeof(struct aa_secmark), GFP_KERNEL));
		if (size && !rules->secmark)
			goto fail;
		// Set before the loop so that the cleanup below covers entries read only in part. kcalloc
		// zeroed the array, so labels not yet reached are null and kfree_sensitive ignores them.
		rules->secmark_count = size;
		for (u16 i = 0; i < size; i++) {
			if (!unpack_u8(e, &rules->secmark[i].audit, nullptr) ||
			    !unpack_u8(e, &rules->secmark[i].deny, nullptr) ||
			    !aa_unpack_strdup(e, &rules->secmark[i].label, nullptr))
				goto fail;
		}
		if (!aa_unpack_nameX(e, AA_ARRAYEND, nullptr) || !aa_unpack_nameX(e, AA_STRUCTEND, nullptr))
			goto fail;
	}
	return true;
fail:
	if (rules->secmark) {
		for (int i = 0; i < rules->secmark_count; i++)
			kfree_sensitive(rules->secmark[i].label);
		kfree_sensitive(rules->secmark);
		// The pointer and the count are cleared together, so that freeing the profile later does
		// not release the array again.
		rules->secmark = nullptr;
		rules->secmark_count = 0;
	}
	e->pos = pos;
	return false;
}

static bool unpack_rlimits(struct aa_ext *e, struct aa_ruleset *rules)
{
	void *pos = e->pos;
	if (aa_unpack_nameX(e, AA_STRUCT, "rlimits")) {
		u32 mask;
		u16 size;
		if (!aa_unpack_u32(e, &mask, nullptr))
			goto fail;
		rules->rlimits.mask = mask;
		// The bound keeps the index given to aa_map_resource below RLIM_NLIMITS_AA, whatever count
		// the stream claims.
		if (!aa_unpack_array(e, nullptr, &size) || size > RLIM_NLIMITS_AA)
			goto fail;
		for (u16 i = 0; i < size; i++) {
			u64 limit;
			if (!aa_unpack_u64(e, &limit, nullptr))
				goto fail;
			// The position in the stream is translated to the resource number used here, so the
			// two numberings may differ.
			rules->rlimits.limits[aa_map_resource(i)] = limit;
		}
		if (!aa_unpack_nameX(e, AA_ARRAYEND, nullptr) || !aa_unpack_nameX(e, AA_STRUCTEND, nullptr))
			goto fail;
	}
	return true;
fail:
	e->pos = pos;
	return false;
}

static struct aa_data *find_data(struct aa_profile *profile, const char *key)
{
	for (struct aa_data *d = profile->data; d; d = d->next)
		if (strcmp(d->key, key) == 0)
			return d;
	return nullptr;
}

// Returns a new profile or an error pointer, never null. On success the caller owns both the
// profile and *ns_name, which is null when the name carries no namespace. Before each step info
// and error are set to what a failure there should report, so a new step must keep both up to
// date.
extern "C" struct aa_profile *unpack_profile(struct aa_ext *e, char **ns_name)
{
	struct aa_profile *profile = nullptr;
	struct aa_ruleset *rules;
	const char *tmpname, *tmpns = nullptr, *name = nullptr;
	const char *info = "failed to unpack profile";
	size_t ns_len;
	int error = -EPROTO;
	u32 tmp;

	*ns_name = nullptr;
	if (!aa_unpack_nameX(e, AA_STRUCT, "profile"))
		goto fail;
	if (!aa_unpack_str(e, &name, nullptr))
		goto fail;
	if (*name == '\0')
		goto fail;

	// The namespace part comes back as a pointer and a length inside the same string, hence
	// kstrndup. From here name is the part without the namespace, still pointing into the stream.
	tmpname = aa_splitn_fqname(name, strlen(name), &tmpns, &ns_len);
	if (tmpns) {
		if (!tmpname) {
			info = "empty profile name";
			goto fail;
		}
		*ns_name = kstrndup(tmpns, ns_len, GFP_KERNEL);
		if (!*ns_name) {
			info = "out of memory";
			error = -ENOMEM;
			goto fail;
		}
		name = tmpname;
	}

	profile = aa_alloc_profile(name, nullptr, GFP_KERNEL);
	if (!profile) {
		info = "out of memory";
		error = -ENOMEM;
		goto fail;
	}
	rules = aa_first_ruleset(profile);

	{
		char *s;
		// The result is ignored because the string is optional: when it is absent, s is null and
		// so is the field.
		aa_unpack_strdup(e, &s, "rename");
		profile->rename = s;
		aa_unpack_strdup(e, &s, "attach");
		profile->attach.xmatch_str = s;
	}

	error = unpack_pdb(e, &profile->attach.xmatch, false, false, &info);
	if (error) {
		info = "bad xmatch";
		goto fail;
	}
	if (profile->attach.xmatch->dfa) {
		if (!aa_unpack_u32(e, &tmp, nullptr)) {
			info = "missing xmatch len";
			error = -EPROTO;
			goto fail;
		}
		// The length is in the stream only when there is a match table, so reading it in the other
		// case would consume the next element.
		profile->attach.xmatch_len = tmp;
		profile->attach.xmatch->start[AA_CLASS_XMATCH] = DFA_START;
		if (!profile->attach.xmatch->perms) {
			error = aa_compat_map_xmatch(profile->attach.xmatch);
			if (error) {
				info = "failed to convert xmatch permission table";
				goto fail;
			}
		}
	} else {
		/* Nothing to attach by: match through the database that never
		 * matches rather than one without tables. */
		aa_put_pdb(profile->attach.xmatch);
		// nullpdb is shared, so a counted reference is taken and the profile can drop it like any
		// other database.
		profile->attach.xmatch = aa_get_pdb(nullpdb);
	}
	// A successful unpack_pdb left error at 0. It is set again so that the plain jumps below
	// report a malformed stream.
	error = -EPROTO;

	{
		char *s;
		aa_unpack_strdup(e, &s, "disconnected");
		profile->disconnected = s;
	}

	info = "profile missing flags";
	if (!aa_unpack_nameX(e, AA_STRUCT, "flags"))
		goto fail;
	info = "failed to unpack profile flags";
	if (!aa_unpack_u32(e, &tmp, nullptr))
		goto fail;
	if (tmp & 0x1)
		profile->label.flags |= FLAG_HAT;
	if (tmp & 0x2)
		profile->label.flags |= FLAG_DEBUG1;
	if (tmp & 0x4)
		profile->label.flags |= FLAG_DEBUG2;
	if (!aa_unpack_u32(e, &tmp, nullptr))
		goto fail;
	// The forced flag in the version word is tested first, so it overrides whatever mode the
	// profile itself names. Without it, an unknown mode value fails the load.
	if (tmp == AVERMOR_COMPLAIN || (e->version & FORCE_COMPLAIN_FLAG)) {
		profile->mode = AVERMOR_COMPLAIN;
	} else if (tmp == AVERMOR_ENFORCE) {
		profile->mode = AVERMOR_ENFORCE;
	} else if (tmp == AVERMOR_KILL) {
		profile->mode = AVERMOR_KILL;
	} else if (tmp == AVERMOR_UNCONFINED) {
		profile->mode = AVERMOR_UNCONFINED;
		profile->label.flags |= FLAG_UNCONFINED;
	} else if (tmp == AVERMOR_USER) {
		profile->mode = AVERMOR_USER;
	} else {
		goto fail;
	}
	if (!aa_unpack_u32(e, &tmp, nullptr))
		goto fail;
	if (tmp)
		profile->audit = AUDIT_ALL;
	if (!aa_unpack_nameX(e, AA_STRUCTEND, nullptr))
		goto fail;

	if (aa_unpack_u32(e, &profile->path_flags, "path_flags"))
		; /* the value as written, 0 included */
	else
		profile->path_flags = PATH_MEDIATE_DELETED;

	{
		// The stream carries four capability sets but only three are kept. The fourth must still
		// be read, or every later element would be taken from the wrong place.
		kernel_cap_t discarded = {};
		info = "failed to unpack profile capabilities";
		if (!aa_unpack_cap_low(e, &rules->caps.allow, nullptr) ||
		    !aa_unpack_cap_low(e, &rules->caps.audit, nullptr) ||
		    !aa_unpack_cap_low(e, &rules->caps.quiet, nullptr) || !aa_unpack_cap_low(e, &discarded, nullptr))
			goto fail;
		info = "failed to unpack upper profile capabilities";
		// The upper halves come in a struct of their own, after the low words, and are merged into
		// them. A stream without it leaves bits 32 and up clear.
		if (aa_unpack_nameX(e, AA_STRUCT, "caps64")) {
			if (!aa_unpack_cap_high(e, &rules->caps.allow, nullptr) ||
			    !aa_unpack_cap_high(e, &rules->caps.audit, nullptr) ||
			    !aa_unpack_cap_high(e, &rules->caps.quiet, nullptr) ||
			    !aa_unpack_cap_high(e, &discarded, nullptr) || !aa_unpack_nameX(e, AA_STRUCTEND, nullptr))
				goto fail;
		}
		info = "failed to unpack extended profile capabilities";
		if (aa_unpack_nameX(e, AA_STRUCT, "capsx")) {
			if (!aa_unpack_cap_low(e, &rules->caps.extended, nullptr) ||
			    !aa_unpack_cap_high(e, &rules->caps.extended, nullptr) ||
			    !aa_unpack_nameX(e, AA_STRUCTEND, nullptr))
				goto fail;
		}
	}

	if (!unpack_xattrs(e, profile)) {
		info = "failed to unpack profile xattrs";
		goto fail;
	}
	if (!unpack_rlimits(e, rules)) {
		info = "failed to unpack profile rlimits";
		goto fail;
	}
	if (!unpack_secmark(e, rules)) {
		info = "failed to unpack profile secmark rules";
		goto fail;
	}

	if (aa_unpack_nameX(e, AA_STRUCT, "policydb")) {
		info = "failed to unpack policydb";
		error = unpack_pdb(e, &rules->policy, true, false, &info);
		if (error)
			goto fail;
		error = -EPROTO;
		// One step from the general start state on the file class. A nonzero state means this
		// database holds file rules, and it is recorded as their start; the fallback for the file
		// database below depends on it.
		aa_state_t file = aa_dfa_next(rules->policy->dfa, rules->policy->start[0], AA_CLASS_FILE);
		if (file)
			rules->policy->start[AA_CLASS_FILE] = file;
		if (!aa_unpack_nameX(e, AA_STRUCTEND, nullptr))
			goto fail;
		// A database without a permission table has one derived from its older encoding. The
		// version is passed along because the policy conversion depends on it.
		if (!rules->policy->perms) {
			error = aa_compat_map_policy(rules->policy, e->version);
			if (error) {
				info = "failed to remap policydb permission table";
				goto fail;
			}
		}
	} else {
		rules->policy = aa_get_pdb(nullpdb);
	}

	error = unpack_pdb(e, &rules->file, false, true, &info);
	if (error)
		goto fail;
	if (rules->file->dfa) {
		if (!rules->file->perms) {
			error = aa_compat_map_file(rules->file);
			if (error) {
				info = "failed to remap file permission table";
				goto fail;
			}
		}
	} else {
		aa_put_pdb(rules->file);
		// Without a file database of its own, the profile uses the policy database if that has a
		// file start state, and otherwise nullpdb. A separate reference is taken, so file and
		// policy are each released once even when they are the same object.
		if (rules->policy->dfa && rules->policy->start[AA_CLASS_FILE])
			rules->file = aa_get_pdb(rules->policy);
		else
			rules->file = aa_get_pdb(nullpdb);
	}
	error = -EPROTO;

	if (aa_unpack_nameX(e, AA_STRUCT, "data")) {
		char *key;
		// The loop ends at the first element that is not a string, or when the key cannot be
		// copied. The AA_STRUCTEND check after it tells a proper end from the other cases.
		while (aa_unpack_strdup(e, &key, nullptr)) {
			auto *data = static_cast<struct aa_data *>(kzalloc(sizeof(struct aa_data), GFP_KERNEL));
			if (!data) {
				kfree_sensitive(key);
				info = "out of memory";
				error = -ENOMEM;
				goto fail;
			}
			// From here the record owns the key, so the error paths free the record and not the
			// key separately.
			data->key = key;
			char *blob = nullptr;
			data->size = u32(aa_unpack_blob(e, &blob, nullptr));
			if (data->size) {
				data->data = static_cast<char *>(kvmemdup(blob, data->size, GFP_KERNEL));
				if (!data->data) {
					aa_free_data(data);
					info = "out of memory";
					error = -ENOMEM;
					goto fail;
				}
			}
			// The lookup has to come before linking, or it would find the new record itself. A
			// repeated key fails the whole profile.
			if (find_data(profile, key)) {
				aa_free_data(data);
				info = "failed to insert data to table";
				goto fail;
			}
			data->next = profile->data;
			profile->data = data;
		}
		if (!aa_unpack_nameX(e, AA_STRUCTEND, nullptr)) {
			info = "failed to unpack end of key, value data table";
			goto fail;
		}
	}

	if (!aa_unpack_nameX(e, AA_STRUCTEND, nullptr)) {
		info = "failed to unpack end of profile";
		goto fail;
	}
	return profile;

fail:
	// ERR_PTR(0) would be a null pointer, which IS_ERR does not recognise as an error.
	if (error == 0)
		error = -EPROTO;
	// The report reads the profile's name and the namespace, so it has to precede the freeing of
	// both.
	audit_iface(profile, *ns_name, name ? name : "unknown", info, e, error);
	kfree(*ns_name);
	*ns_name = nullptr;
	aa_free_profile(profile);
	return static_cast<struct aa_profile *>(ERR_PTR(error));
}

// The version is required only at the start of the stream. A later profile may omit it, and
// e->version then keeps the value read earlier. The namespace is optional, and the first one met
// is duplicated for the caller.
static int verify_header(struct aa_ext *e, int required, const char **ns)
{
	int error = -EPROTONOSUPPORT;
	const char *name = nullptr;

	if (!aa_unpack_u32(e, &e->version, "version")) {
		if (required) {
			audit_iface(nullptr, nullptr, nullptr, "invalid profile format", e, error);
			return error;
		}
	}
	u32 abi = e->version & VERSION_MASK;
	if (abi < ABI_MIN || abi > ABI_MAX) {
		audit_iface(nullptr, nullptr, nullptr, "unsupported interface version", e, error);
		return error;
	}
	if (aa_unpack_str(e, &name, "namespace")) {
		if (*name == '\0') {
			audit_iface(nullptr, nullptr, nullptr, "invalid namespace name", e, error);
			return error;
		}
		if (*ns && strcmp(*ns, name) != 0) {
			audit_iface(nullptr, nullptr, nullptr, "invalid ns change", e, error);
		} else if (!*ns) {
			*ns = kstrdup(name, GFP_KERNEL);
			if (!*ns)
				return -ENOMEM;
		}
	}
	return 0;
}

/* Every accept entry of a database names a record of its table. */
static bool verify_dfa_accept_index(struct aa_dfa *dfa, u32 table_size)
{
	u32 states = aa_dfa_state_count(dfa);
	u32 *accept = ACCEPT_TABLE(dfa);
	// Indexes start at 0, so with a table of 3 records 0 to 2 pass and 3 is refused.
	for (u32 i = 0; i < states; i++)
		if (accept[i] >= table_size)
			return false;
	return true;
}

// Checks indexes that come from the stream before the profile is put on the list, so that later
// lookups need not check them. There is no cursor to report, so the recorded position is 0.
static int verify_profile(struct aa_profile *profile)
{
	struct aa_ruleset *rules = aa_first_ruleset(profile);
	const char *info = nullptr;

	if (rules->file->dfa && !verify_dfa_accept_index(rules->file->dfa, rules->file->size))
		info = "Unpack: file Invalid named transition";
	else if (rules->policy->dfa && !verify_dfa_accept_index(rules->policy->dfa, rules->policy->size))
		info = "Unpack: policy Invalid named transition";
	else if (!verify_perms(rules->file) || !verify_perms(rules->policy) || !verify_perms(profile->attach.xmatch))
		info = "Unpack: Invalid perm index";
	if (info) {
		audit_iface(profile, nullptr, nullptr, info, nullptr, -EPROTO);
		return -EPROTO;
	}
	return 0;
}

static void empty_list(struct list_head *lh)
{
	struct aa_load_ent *ent, *tmp;
	// The safe form has fetched the next entry already, since the current one is freed in the
	// body.
	list_for_each_entry_safe (ent, tmp, lh, list) {
		list_del_init(&ent->list);
		aa_load_ent_free(ent);
	}
}

extern "C" int aa_unpack(struct aa_loaddata *udata, struct list_head *lh, const char **ns)
{
	struct aa_ext e = {};
	e.start = udata->data;
	e.end = udata->data + udata->size;
	e.pos = udata->data;
	int error;

	*ns = nullptr;
	while (pos_of(&e) < static_cast<char *>(e.end)) {
		char *ns_name = nullptr;
		error = verify_header(&e, e.pos == e.start, ns);
		if (error)
			goto fail;

		// Taken after the header, so the digest covers the profile alone; the version is handed
		// over separately.
		void *start = e.pos;
		struct aa_profile *profile = unpack_profile(&e, &ns_name);
		if (IS_ERR(profile)) {
			error = PTR_ERR(profile);
			goto fail;
		}
		error = verify_profile(profile);
		if (error)
			goto fail_profile;
		if (aa_g_hash_policy) {
			error = aa_calc_profile_hash(profile, e.version, start, size_t(pos_of(&e) - static_cast<char *>(start)));
			if (error)
				goto fail_profile;
		}
		{
			struct aa_load_ent *ent = aa_load_ent_alloc();
			if (!ent) {
				error = -ENOMEM;
				goto fail_profile;
			}
			// The entry now owns the profile and the namespace name. Nothing after this may jump
			// to fail_profile, which would release them a second time.
			ent->new_ = profile;
			ent->ns_name = ns_name;
			list_add_tail(&ent->list, lh);
		}
		continue;
	// Reached only by the jumps above, for a profile that unpacked but is not yet on the list. A
	// failed unpack_profile has already cleaned up and goes straight to fail.
	fail_profile:
		kfree(ns_name);
		aa_put_profile(profile);
		goto fail;
	}
	udata->abi = int(e.version & VERSION_MASK);
	if (aa_g_hash_policy) {
		udata->hash = aa_calc_hash(udata->data, udata->size);
		if (IS_ERR(udata->hash)) {
			error = PTR_ERR(udata->hash);
			// An error pointer must not stay in the field, because aa_loaddata_kref frees whatever
			// it holds.
			udata->hash = nullptr;
			goto fail;
		}
	}
	/* The stream is kept as written: compressed_size stays equal to
	 * size until the kernel has a zstd compressor. */
	udata->compressed_size = udata->size;
	return 0;

fail:
	empty_list(lh);
	return error;
}
