// CIPSO, the IPv4 label option: the registry of domains of
// interpretation (DOIs), the option generated from a label and parsed
// back, its validation for the IPv4 option parser, and a cache that maps
// the bytes of a received option to a security module's prepared label.
//
// The DOI list changes under cipso_v4_doi_list_lock and is read under
// RCU; a DOI whose count reached 0 is invisible to lookups. Each cache
// bucket has its own lock, taken with bottom halves off: parsing runs in
// soft-interrupt context too, so nothing on these paths sleeps.
#include <korvu/audit.h>
#include <korvu/cipso_ipv4.h>
#include <korvu/netlbl_cache.h>
#include <korvu/errno.h>
#include <korvu/icmp.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_sock.h>
#include <korvu/init.h>
#include <korvu/ip.h>
#include <korvu/jhash.h>
#include <korvu/kernel.h>
#include <korvu/netdevice.h>
#include <korvu/netlbl_doi.h>
#include <korvu/panic.h>
#include <korvu/rculist.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>
#include <korvu/zaridave.h>
#include <uapi/korvu/if.h>
#include <uapi/korvu/ip.h>

extern "C" {
// Handed to both the lookup and the add helper, so one switch governs whether received options are
// looked up in the cache and whether new ones enter it.
int cipso_v4_cache_enabled = 1;
int cipso_v4_cache_bucketsize = 10;
// When nonzero, cipso_v4_gentag_rbm sends any category bitmap of one to ten bytes as a full ten,
// giving a tag of 14 bytes whatever the highest category is.
int cipso_v4_rbm_optfmt = 0;
// When zero, cipso_v4_validate checks only the length of a restricted bitmap tag. A level or
// category without a mapping then shows up later, as an error from cipso_v4_parsetag_rbm.
int cipso_v4_rbm_strictvalid = 1;
}

static LIST_HEAD(cipso_v4_doi_list);
static DEFINE_SPINLOCK(cipso_v4_doi_list_lock);


struct cipso_v4_map_cache_bkt {
	spinlock_t lock;
	u32 size;
	struct list_head list;
};

// One cached option with its prepared label data. This type and the bucket type are template
// arguments of the netlbl cache helpers, and no code here reads the fields directly.
struct cipso_v4_map_cache_entry {
	u32 hash;
	unsigned char *key;
	size_t key_len;
	struct netlbl_hvk_cache *hvk_data;
	u32 activity;
	struct list_head list;
};

static struct cipso_v4_map_cache_bkt *cipso_v4_cache;

/* The option header: type, length, DOI. */
#define CIPSO_V4_HDR_LEN 6
/* A tag's fixed part: type, length, alignment octet, level. */
#define CIPSO_V4_TAG_RBM_BLEN 4
#define CIPSO_V4_TAG_ENUM_BLEN 4
#define CIPSO_V4_TAG_RNG_BLEN 4
#define CIPSO_V4_TAG_LOC_BLEN 6
/* Categories a restricted bitmap can carry: 30 bytes. */
#define CIPSO_V4_MAX_REM_CATS 240
#define CIPSO_V4_TAG_RNG_CAT_MAX 8

/* Label cache. */

int cipso_v4_cache_init(void) { return netlbl_cache_table_init(&cipso_v4_cache); }

extern "C" void cipso_v4_cache_invalidate(void)
{
	netlbl_cache_table_invalidate<struct cipso_v4_map_cache_bkt, struct cipso_v4_map_cache_entry>(cipso_v4_cache);
}

/* Looks the whole option up; on a hit the label takes a reference to
 * the prepared data. */
static int cipso_v4_cache_check(const unsigned char *key, u32 key_len, struct netlbl_hvk_secattr *secattr)
{
	// The key is the whole option, DOI included, so equal tags sent under two different DOIs do
	// not share an entry.
	return netlbl_cache_table_check<struct cipso_v4_map_cache_bkt, struct cipso_v4_map_cache_entry>(
		cipso_v4_cache, cipso_v4_cache_enabled, key, key_len, secattr, NLBL_PROTO_CIPSOV4);
}

// The key length comes from the option's own length byte, so cipso_ptr must point at a complete
// option whose length byte has already been checked.
extern "C" int cipso_v4_cache_add(const unsigned char *cipso_ptr, const struct netlbl_hvk_secattr *secattr)
{
	return netlbl_cache_table_add<struct cipso_v4_map_cache_bkt, struct cipso_v4_map_cache_entry>(
		cipso_v4_cache, cipso_v4_cache_enabled, cipso_v4_cache_bucketsize, cipso_ptr, cipso_ptr[1], secattr);
}

/* DOI registry. */

/* Whether the tag list is allowed for the DOI's mapping type. */
static bool cipso_v4_tags_ok(const struct cipso_v4_doi *doi_def)
{
	// The loop does not stop at the first unused slot: a tag placed after CIPSO_V4_TAG_INVALID
	// must still suit the mapping type.
	for (u32 iter = 0; iter < CIPSO_V4_TAG_MAXCNT; iter++) {
		switch (doi_def->tags[iter]) {
		case CIPSO_V4_TAG_RBITMAP:
			break;
		case CIPSO_V4_TAG_RANGE:
		case CIPSO_V4_TAG_ENUM:
			// Range and enumerated tags carry host category numbers unchanged, as neither their
			// generators nor their parsers translate categories. They therefore fit only a
			// pass-through DOI.
			if (doi_def->type != CIPSO_V4_MAP_PASS)
				return false;
			break;
		case CIPSO_V4_TAG_LOCAL:
			if (doi_def->type != CIPSO_V4_MAP_LOCAL)
				return false;
			break;
		case CIPSO_V4_TAG_INVALID:
			// Unused slots are allowed after the first one, but an empty list is refused: a DOI
			// needs at least one tag for cipso_v4_genopt to try.
			if (iter == 0)
				return false;
			break;
		default:
			return false;
		}
	}
	return true;
}

// Takes no reference. The result may be used only inside the caller's RCU read section;
// cipso_v4_doi_getdef is the variant for holding a DOI longer.
static struct cipso_v4_doi *cipso_v4_doi_search(u32 doi)
{
	return netlbl_doi_search<struct cipso_v4_doi>(&cipso_v4_doi_list, doi);
}

static const char *cipso_v4_type_name(u32 type)
{
	switch (type) {
	case CIPSO_V4_MAP_TRANS:
		return "trans";
	case CIPSO_V4_MAP_PASS:
		return "pass";
	case CIPSO_V4_MAP_LOCAL:
		return "local";
	default:
		return "(unknown)";
	}
}

extern "C" {

int cipso_v4_doi_add(struct cipso_v4_doi *doi_def, struct netlbl_audit *audit_info)
{
	int ret_val = -EINVAL;
	u32 doi;
	u32 doi_type;
	struct audit_buffer *audit_buf;

	// Number and type are copied before the append. Once the DOI is on the list another thread can
	// remove it, so the audit record below must not read doi_def again.
	doi = doi_def->doi;
	doi_type = doi_def->type;
	if (doi_def->doi == 0 || !cipso_v4_tags_ok(doi_def))
		goto out;
	ret_val = netlbl_doi_append(&cipso_v4_doi_list, &cipso_v4_doi_list_lock, doi_def);
out:
	// Failed attempts are audited too, with res=0, which is why the argument check jumps here and
	// does not return directly.
	audit_buf = netlbl_audit_start(1407, audit_info);
	if (audit_buf) {
		audit_log_format(audit_buf, " cipso_doi=%u cipso_type=%s res=%u", doi, cipso_v4_type_name(doi_type),
				 ret_val == 0 ? 1 : 0);
		audit_log_end(audit_buf);
	}
	return ret_val;
}

// Frees at once, without waiting for readers, so it suits only a DOI that lookups cannot reach. A
// published one goes through cipso_v4_doi_putdef. The mapping tables belong to the DOI and exist
// only for the translating type.
void cipso_v4_doi_free(struct cipso_v4_doi *doi_def)
{
	if (!doi_def)
		return;
	if (doi_def->type == CIPSO_V4_MAP_TRANS && doi_def->map.std) {
		kfree(doi_def->map.std->lvl.cipso);
		kfree(doi_def->map.std->lvl.local);
		kfree(doi_def->map.std->cat.cipso);
		kfree(doi_def->map.std->cat.local);
		kfree(doi_def->map.std);
	}
	kfree(doi_def);
}

} // extern "C"

static void cipso_v4_doi_free_rcu(struct callback_head *entry)
{
	cipso_v4_doi_free(container_of(entry, struct cipso_v4_doi, rcu));
}

extern "C" {

void cipso_v4_doi_putdef(struct cipso_v4_doi *doi_def)
{
	if (!doi_def)
		return;
	if (!refcount_dec_and_test(&doi_def->refcount))
		return;
	// Cached labels may have been derived from this DOI, and a cache hit skips the DOI lookup.
	// Without the flush, options of the removed DOI would still be accepted from the cache.
	cipso_v4_cache_invalidate();
	// Readers that found the DOI before it went away may still be using its tables, so the free
	// waits for a grace period.
	call_rcu(&doi_def->rcu, cipso_v4_doi_free_rcu);
}

int cipso_v4_doi_remove(u32 doi, struct netlbl_audit *audit_info)
{
	int ret_val;
	struct cipso_v4_doi *doi_def;
	struct audit_buffer *audit_buf;

	doi_def = netlbl_doi_unlink<struct cipso_v4_doi>(&cipso_v4_doi_list, &cipso_v4_doi_list_lock, doi);
	ret_val = doi_def ? 0 : -ENOENT;
	// Drops the reference the list held; on a failed unlink the pointer is null and nothing
	// happens. If someone else still holds the DOI, its memory and the cache flush wait for their
	// put.
	cipso_v4_doi_putdef(doi_def);
	audit_buf = netlbl_audit_start(1408, audit_info);
	if (audit_buf) {
		audit_log_format(audit_buf, " cipso_doi=%u res=%u", doi, ret_val == 0 ? 1 : 0);
		audit_log_end(audit_buf);
	}
	return ret_val;
}

struct cipso_v4_doi *cipso_v4_doi_getdef(u32 doi)
{
	return netlbl_doi_getdef<struct cipso_v4_doi>(&cipso_v4_doi_list, doi);
}

int cipso_v4_doi_walk(u32 *skip_cnt, int (*callback)(struct cipso_v4_doi *doi_def, void *arg), void *cb_arg)
{
	return netlbl_doi_walk(&cipso_v4_doi_list, skip_cnt, callback, cb_arg);
}

} // extern "C"

/* Level and category mapping. */

static int cipso_v4_map_lvl_valid(const struct cipso_v4_doi *doi_def, u8 level)
{
	// A local DOI matches no case and gets -EFAULT, since it defines no levels.
	switch (doi_def->type) {
	case CIPSO_V4_MAP_PASS:
		return 0;
	case CIPSO_V4_MAP_TRANS:
		// The size test has to come first, because the level is a byte from the packet and indexes
		// the table directly. An entry of CIPSO_V4_INV_LVL or more marks a level with no host
		// equivalent.
		if (level < doi_def->map.std->lvl.cipso_size && doi_def->map.std->lvl.cipso[level] < CIPSO_V4_INV_LVL)
			return 0;
		break;
	}
	return -EFAULT;
}

// Host to wire. The lvl.local table is indexed by host level and holds wire levels; lvl.cipso is
// the reverse and serves cipso_v4_map_lvl_ntoh. An unmapped level gives -EPERM, a DOI type without
// levels -EINVAL.
static int cipso_v4_map_lvl_hton(const struct cipso_v4_doi *doi_def, u32 host_lvl, u32 *net_lvl)
{
	switch (doi_def->type) {
	case CIPSO_V4_MAP_PASS:
		*net_lvl = host_lvl;
		return 0;
	case CIPSO_V4_MAP_TRANS:
		if (host_lvl < doi_def->map.std->lvl.local_size &&
		    doi_def->map.std->lvl.local[host_lvl] < CIPSO_V4_INV_LVL) {
			*net_lvl = doi_def->map.std->lvl.local[host_lvl];
			return 0;
		}
		return -EPERM;
	}
	return -EINVAL;
}

static int cipso_v4_map_lvl_ntoh(const struct cipso_v4_doi *doi_def, u32 net_lvl, u32 *host_lvl)
{
	switch (doi_def->type) {
	case CIPSO_V4_MAP_PASS:
		*host_lvl = net_lvl;
		return 0;
	case CIPSO_V4_MAP_TRANS:
		if (net_lvl < doi_def->map.std->lvl.cipso_size &&
		    doi_def->map.std->lvl.cipso[net_lvl] < CIPSO_V4_INV_LVL) {
			*host_lvl = doi_def->map.std->lvl.cipso[net_lvl];
			return 0;
		}
		return -EPERM;
	}
	return -EINVAL;
}

/* Whether every set bit of a received bitmap has a host category. */
static int cipso_v4_map_cat_rbm_valid(const struct cipso_v4_doi *doi_def, const unsigned char *bitmap,
				      u32 bitmap_len)
{
	int cat = -1;
	const u32 bitmap_len_bits = bitmap_len * 8;

	switch (doi_def->type) {
	case CIPSO_V4_MAP_PASS:
		return 0;
	case CIPSO_V4_MAP_TRANS: {
		const u32 cipso_cat_size = doi_def->map.std->cat.cipso_size;
		const u32 *cipso_array = doi_def->map.std->cat.cipso;

		for (;;) {
			// Each search starts one bit past the last hit; cat begins at -1, so the first starts
			// at bit 0.
			cat = netlbl_bitmap_walk(bitmap, bitmap_len_bits, (u32)(cat + 1), 1);
			if (cat < 0)
				break;
			if ((u32)cat >= cipso_cat_size || cipso_array[cat] >= CIPSO_V4_INV_CAT)
				return -EFAULT;
		}
		// -1 means the walk ran out of set bits, so every one had a mapping. Any other negative
		// result falls through to the error.
		if (cat == -1)
			return 0;
		break;
	}
	}
	return -EFAULT;
}

// Sets one wire bit for each host category and returns the number of bitmap bytes used, or a
// negative error. The caller must pass a zeroed net_cat, because bits are only ever set here, and
// must have mapped the level first, which turns away DOI types other than pass and translate.
static int cipso_v4_map_cat_rbm_hton(const struct cipso_v4_doi *doi_def, const struct netlbl_hvk_secattr *secattr,
				     unsigned char *net_cat, u32 net_cat_len)
{
	int host_spot = -1;
	u32 net_spot = CIPSO_V4_INV_CAT;
	u32 net_spot_max = 0;
	const u32 net_clen_bits = net_cat_len * 8;
	u32 host_cat_size = 0;
	const u32 *host_cat_array = nullptr;

	if (doi_def->type == CIPSO_V4_MAP_TRANS) {
		host_cat_size = doi_def->map.std->cat.local_size;
		host_cat_array = doi_def->map.std->cat.local;
	}
	for (;;) {
		host_spot = netlbl_catmap_walk(secattr->attr.mls.cat, (u32)(host_spot + 1));
		if (host_spot < 0)
			break;
		switch (doi_def->type) {
		case CIPSO_V4_MAP_PASS:
			net_spot = (u32)host_spot;
			break;
		case CIPSO_V4_MAP_TRANS:
			if ((u32)host_spot >= host_cat_size)
				return -EPERM;
			net_spot = host_cat_array[host_spot];
			if (net_spot >= CIPSO_V4_INV_CAT)
				return -EPERM;
			break;
		}
		// Also keeps the bit write inside the buffer. With 30 bytes the highest wire category that
		// fits is 239.
		if (net_spot >= net_clen_bits)
			return -ENOSPC;
		netlbl_bitmap_setbit(net_cat, net_spot, 1);
		if (net_spot > net_spot_max)
			net_spot_max = net_spot;
	}
	// Length up to the byte holding the highest bit: category 17 gives 17 / 8 + 1 = 3 bytes. A
	// category map with no bits set still yields one zero byte.
	return (int)(net_spot_max / 8 + 1);
}

// Adds the host category of each set wire bit to the label. On failure the categories added so far
// stay in the map, and cipso_v4_parsetag_rbm releases them.
static int cipso_v4_map_cat_rbm_ntoh(const struct cipso_v4_doi *doi_def, const unsigned char *net_cat,
				     u32 net_cat_len, struct netlbl_hvk_secattr *secattr)
{
	int ret_val;
	int net_spot = -1;
	u32 host_spot = CIPSO_V4_INV_CAT;
	const u32 net_clen_bits = net_cat_len * 8;
	u32 net_cat_size = 0;
	const u32 *net_cat_array = nullptr;

	if (doi_def->type == CIPSO_V4_MAP_TRANS) {
		net_cat_size = doi_def->map.std->cat.cipso_size;
		net_cat_array = doi_def->map.std->cat.cipso;
	}
	for (;;) {
		net_spot = netlbl_bitmap_walk(net_cat, net_clen_bits, (u32)(net_spot + 1), 1);
		if (net_spot < 0)
			return 0;
		switch (doi_def->type) {
		case CIPSO_V4_MAP_PASS:
			host_spot = (u32)net_spot;
			break;
		case CIPSO_V4_MAP_TRANS:
			if ((u32)net_spot >= net_cat_size)
				return -EPERM;
			host_spot = net_cat_array[net_spot];
			if (host_spot >= CIPSO_V4_INV_CAT)
				return -EPERM;
			break;
		}
		// GFP_ATOMIC because parsing may run in soft-interrupt context under the RCU read lock.
		ret_val = netlbl_catmap_setbit(&secattr->attr.mls.cat, host_spot, GFP_ATOMIC);
		if (ret_val != 0)
			return ret_val;
	}
}

/* Tag generation: each writes its tag at buffer and gives its length. */

static int cipso_v4_gentag_rbm(const struct cipso_v4_doi *doi_def, const struct netlbl_hvk_secattr *secattr,
			       unsigned char *buffer, u32 buffer_len)
{
	int ret_val;
	u32 tag_len;
	u32 level;

	// A bitmap tag has no way to say that the level is absent, so a label without one is refused
	// and cipso_v4_genopt moves on to the DOI's next tag type.
	if ((secattr->flags & NLBL_SECATTR_F_MLS_LVL) == 0)
		return -EPERM;
	ret_val = cipso_v4_map_lvl_hton(doi_def, secattr->attr.mls.lvl, &level);
	if (ret_val != 0)
		return ret_val;
	if (secattr->flags & NLBL_SECATTR_F_MLS_CAT) {
		ret_val = cipso_v4_map_cat_rbm_hton(doi_def, secattr, &buffer[4], buffer_len - 4);
		if (ret_val < 0)
			return ret_val;
		/* The optimised form pads a short bitmap to ten bytes. */
		if (cipso_v4_rbm_optfmt && ret_val > 0 && ret_val <= 10)
			tag_len = 14;
		else
			tag_len = 4 + (u32)ret_val;
	} else {
		// Level only, no bitmap bytes. For comparison, a highest wire category of 20 needs 3
		// bitmap bytes and gives a tag of 7, or of 14 in the padded form.
		tag_len = 4;
	}
	// Octet 2, the alignment octet, is not written; it is zero because cipso_v4_genopt clears the
	// buffer before each attempt.
	buffer[0] = CIPSO_V4_TAG_RBITMAP;
	buffer[1] = (unsigned char)tag_len;
	buffer[3] = (unsigned char)level;
	return (int)tag_len;
}

// Lists each category as a 16-bit big-endian number. The catmap walk goes upwards, which yields
// the strictly ascending order cipso_v4_validate demands.
static int cipso_v4_gentag_enum(const struct cipso_v4_doi *doi_def, const struct netlbl_hvk_secattr *secattr,
				unsigned char *buffer, u32 buffer_len)
{
	int ret_val;
	u32 tag_len;
	u32 level;

	if (!(secattr->flags & NLBL_SECATTR_F_MLS_LVL))
		return -EPERM;
	ret_val = cipso_v4_map_lvl_hton(doi_def, secattr->attr.mls.lvl, &level);
	if (ret_val != 0)
		return ret_val;
	tag_len = 4;
	if (secattr->flags & NLBL_SECATTR_F_MLS_CAT) {
		int cat = -1;

		for (;;) {
			cat = netlbl_catmap_walk(secattr->attr.mls.cat, (u32)(cat + 1));
			if (cat < 0)
				break;
			// Checked before each write, so a label with too many categories ends in -ENOSPC and
			// another tag type can be tried.
			if (tag_len + 2 > buffer_len)
				return -ENOSPC;
			put_unaligned_be16((u16)cat, &buffer[tag_len]);
			tag_len += 2;
		}
	}
	buffer[0] = CIPSO_V4_TAG_ENUM;
	buffer[1] = (unsigned char)tag_len;
	buffer[3] = (unsigned char)level;
	return (int)tag_len;
}

// Writes the categories as runs, highest run first, each as its end and then its start. Categories
// 3 to 5 and 10 are collected as 3, 5, 10, 10 and sent as 10, 10, 5, 3, giving a tag of 4 + 8 = 12
// bytes.
static int cipso_v4_gentag_rng(const struct cipso_v4_doi *doi_def, const struct netlbl_hvk_secattr *secattr,
			       unsigned char *buffer, u32 buffer_len)
{
	int ret_val;
	u32 tag_len;
	u32 level;

	if (!(secattr->flags & NLBL_SECATTR_F_MLS_LVL))
		return -EPERM;
	ret_val = cipso_v4_map_lvl_hton(doi_def, secattr->attr.mls.lvl, &level);
	if (ret_val != 0)
		return ret_val;
	tag_len = 4;
	if (secattr->flags & NLBL_SECATTR_F_MLS_CAT) {
		/* Each run's start then end; 30 bytes hold eight runs at most. */
		u16 array[CIPSO_V4_TAG_RNG_CAT_MAX * 2];
		u32 array_cnt = 0;
		u32 cat_size = 0;
		int iter = -1;

		for (;;) {
			iter = netlbl_catmap_walk(secattr->attr.mls.cat, (u32)(iter + 1));
			if (iter < 0)
				break;
			// A run starting at category 0 costs nothing here, since its start is left out of the
			// tag. That is how an eighth run can fit: 15 numbers fill the 30 bytes and the unsent
			// 0 takes the sixteenth array slot.
			cat_size += iter == 0 ? 0 : 2;
			if (cat_size > CIPSO_V4_TAG_RNG_CAT_MAX * 4 - 2)
				return -ENOSPC;
			array[array_cnt++] = (u16)iter;
			// Moves iter to the last category of the run, so the next search begins just past it.
			iter = netlbl_catmap_walkrng(secattr->attr.mls.cat, (u32)iter);
			if (iter < 0)
				return -EFAULT;
			cat_size += 2;
			if (cat_size > CIPSO_V4_TAG_RNG_CAT_MAX * 4 - 2)
				return -ENOSPC;
			array[array_cnt++] = (u16)iter;
		}
		// Goes backwards through the end and start pairs to get the descending order that
		// validation expects.
		for (int i = (int)array_cnt - 1; i >= 0; i -= 2) {
			put_unaligned_be16(array[i], &buffer[tag_len]);
			tag_len += 2;
			// Only the lowest run can start at 0 and it is written last, so the omitted number is
			// the tag's final one. The parser reads a missing start as 0: categories 0 to 2 are
			// sent as the single number 2.
			if (array[i - 1] != 0) {
				put_unaligned_be16(array[i - 1], &buffer[tag_len]);
				tag_len += 2;
			}
		}
	}
	buffer[0] = CIPSO_V4_TAG_RANGE;
	buffer[1] = (unsigned char)tag_len;
	buffer[3] = (unsigned char)level;
	return (int)tag_len;
}

// Carries the host's own security identifier in host byte order, which is enough because
// validation accepts this tag only from a loopback device. cipso_v4_getattr copies it back the
// same way.
static int cipso_v4_gentag_loc(const struct cipso_v4_doi *, const struct netlbl_hvk_secattr *secattr,
			       unsigned char *buffer, u32)
{
	if (!(secattr->flags & NLBL_SECATTR_F_SECID))
		return -EPERM;
	buffer[0] = CIPSO_V4_TAG_LOCAL;
	buffer[1] = CIPSO_V4_TAG_LOC_BLEN;
	memcpy(&buffer[2], &secattr->attr.secid, sizeof(u32));
	return CIPSO_V4_TAG_LOC_BLEN;
}

int cipso_v4_genopt(unsigned char *buf, u32 buf_len, const struct cipso_v4_doi *doi_def,
		    const struct netlbl_hvk_secattr *secattr)
{
	int ret_val = -EPERM;
	u32 iter;

	// Needs room for more than the header, which also keeps buf_len - CIPSO_V4_HDR_LEN from
	// wrapping below.
	if (buf_len <= CIPSO_V4_HDR_LEN)
		return -ENOSPC;
	/* The first tag of the DOI's list that can carry the label is the
	 * only one written. */
	iter = 0;
	do {
		// Cleared on each round: a failed attempt may have left category bits behind, and the
		// generators count on zeroed octets.
		memset(buf, 0, buf_len);
		switch (doi_def->tags[iter]) {
		case CIPSO_V4_TAG_RBITMAP:
			ret_val = cipso_v4_gentag_rbm(doi_def, secattr, &buf[CIPSO_V4_HDR_LEN],
						      buf_len - CIPSO_V4_HDR_LEN);
			break;
		case CIPSO_V4_TAG_ENUM:
			ret_val = cipso_v4_gentag_enum(doi_def, secattr, &buf[CIPSO_V4_HDR_LEN],
						       buf_len - CIPSO_V4_HDR_LEN);
			break;
		case CIPSO_V4_TAG_RANGE:
			ret_val = cipso_v4_gentag_rng(doi_def, secattr, &buf[CIPSO_V4_HDR_LEN],
						      buf_len - CIPSO_V4_HDR_LEN);
			break;
		case CIPSO_V4_TAG_LOCAL:
			ret_val = cipso_v4_gentag_loc(doi_def, secattr, &buf[CIPSO_V4_HDR_LEN],
						      buf_len - CIPSO_V4_HDR_LEN);
			break;
		default:
			return -EPERM;
		}
		iter++;
	} while (ret_val < 0 && iter < CIPSO_V4_TAG_MAXCNT && doi_def->tags[iter] != CIPSO_V4_TAG_INVALID);
	if (ret_val < 0)
		return ret_val;
	// The header is written last, when the tag length is known. A tag of 7 bytes makes an option
	// of 13; padding to a multiple of four is left to the callers.
	buf[0] = IPOPT_CIPSO;
	buf[1] = (unsigned char)(CIPSO_V4_HDR_LEN + ret_val);
	put_unaligned_be32(doi_def->doi, &buf[2]);
	return CIPSO_V4_HDR_LEN + ret_val;
}

/* Tag parsing into the label. */

static int cipso_v4_parsetag_rbm(const struct cipso_v4_doi *doi_def, const unsigned char *tag,
				 struct netlbl_hvk_secattr *secattr)
{
	int ret_val;
	const u8 tag_len = tag[1];
	u32 level;

	ret_val = cipso_v4_map_lvl_ntoh(doi_def, tag[3], &level);
	if (ret_val != 0)
		return ret_val;
	secattr->attr.mls.lvl = level;
	secattr->flags |= NLBL_SECATTR_F_MLS_LVL;
	if (tag_len > 4) {
		ret_val = cipso_v4_map_cat_rbm_ntoh(doi_def, &tag[4], tag_len - 4, secattr);
		if (ret_val != 0) {
			// Drops a partly built map and clears the pointer, so the label does not refer to
			// freed memory or carry half of the categories.
			netlbl_catmap_free(secattr->attr.mls.cat);
			secattr->attr.mls.cat = nullptr;
			return ret_val;
		}
		// A bitmap of zeros allocates no map, and the label then has no category flag.
		if (secattr->attr.mls.cat)
			secattr->flags |= NLBL_SECATTR_F_MLS_CAT;
	}
	return 0;
}

static int cipso_v4_parsetag_enum(const struct cipso_v4_doi *doi_def, const unsigned char *tag,
				  struct netlbl_hvk_secattr *secattr)
{
	int ret_val;
	const u8 tag_len = tag[1];
	u32 level;

	ret_val = cipso_v4_map_lvl_ntoh(doi_def, tag[3], &level);
	if (ret_val != 0)
		return ret_val;
	secattr->attr.mls.lvl = level;
	secattr->flags |= NLBL_SECATTR_F_MLS_LVL;
	if (tag_len > 4) {
		// Each step takes two bytes; the iter + 1 test keeps the second byte inside the tag.
		for (u32 iter = 4; iter + 1 < tag_len; iter += 2) {
			ret_val = netlbl_catmap_setbit(&secattr->attr.mls.cat, get_unaligned_be16(&tag[iter]),
						       GFP_ATOMIC);
			if (ret_val != 0) {
				netlbl_catmap_free(secattr->attr.mls.cat);
				secattr->attr.mls.cat = nullptr;
				return ret_val;
			}
		}
		secattr->flags |= NLBL_SECATTR_F_MLS_CAT;
	}
	return 0;
}

static int cipso_v4_parsetag_rng(const struct cipso_v4_doi *doi_def, const unsigned char *tag,
				 struct netlbl_hvk_secattr *secattr)
{
	int ret_val;
	const u8 tag_len = tag[1];
	u32 level;

	ret_val = cipso_v4_map_lvl_ntoh(doi_def, tag[3], &level);
	if (ret_val != 0)
		return ret_val;
	secattr->attr.mls.lvl = level;
	secattr->flags |= NLBL_SECATTR_F_MLS_LVL;
	if (tag_len > 4) {
		for (u32 iter = 4; iter + 1 < tag_len; iter += 4) {
			const u16 high = get_unaligned_be16(&tag[iter]);
			// A last run without a start reaches down to category 0. With a tag length of 10 the
			// second pair begins at offset 8, its start would need offset 11, and so low becomes
			// 0.
			const u16 low = iter + 3 < tag_len ? get_unaligned_be16(&tag[iter + 2]) : 0;

			ret_val = netlbl_catmap_setrng(&secattr->attr.mls.cat, low, high, GFP_ATOMIC);
			if (ret_val != 0) {
				netlbl_catmap_free(secattr->attr.mls.cat);
				secattr->attr.mls.cat = nullptr;
				return ret_val;
			}
		}
		if (secattr->attr.mls.cat)
			secattr->flags |= NLBL_SECATTR_F_MLS_CAT;
	}
	return 0;
}

// Turns an option into a label, first through the cache and then through the DOI. The option must
// have passed cipso_v4_validate, since the offsets read here are not checked again. An unknown DOI
// or tag type gives -ENOMSG.
extern "C" int cipso_v4_getattr(const unsigned char *cipso, struct netlbl_hvk_secattr *secattr)
{
	int ret_val = -ENOMSG;
	u32 doi;
	struct cipso_v4_doi *doi_def;

	if (cipso_v4_cache_check(cipso, cipso[1], secattr) == 0)
		return 0;
	doi = get_unaligned_be32(&cipso[2]);
	rcu_read_lock();
	doi_def = cipso_v4_doi_search(doi);
	if (!doi_def)
		goto out;
	/* Only the first tag is read. */
	switch (cipso[6]) {
	case CIPSO_V4_TAG_RBITMAP:
		ret_val = cipso_v4_parsetag_rbm(doi_def, &cipso[6], secattr);
		break;
	case CIPSO_V4_TAG_ENUM:
		ret_val = cipso_v4_parsetag_enum(doi_def, &cipso[6], secattr);
		break;
	case CIPSO_V4_TAG_RANGE:
		ret_val = cipso_v4_parsetag_rng(doi_def, &cipso[6], secattr);
		break;
	case CIPSO_V4_TAG_LOCAL:
		// The tag starts at offset 6, so its value follows the type and length bytes at offset 8.
		memcpy(&secattr->attr.secid, &cipso[8], sizeof(u32));
		secattr->flags |= NLBL_SECATTR_F_SECID;
		ret_val = 0;
		break;
	}
	if (ret_val == 0)
		secattr->type = NLBL_PROTO_CIPSOV4;
out:
	rcu_read_unlock();
	return ret_val;
}

/* Validation. */

extern "C" int cipso_v4_validate(const struct sk_buff *skb, unsigned char **option)
{
	unsigned char *opt = *option;
	unsigned char *tag;
	unsigned char opt_iter;
	unsigned char err_offset = 0;
	u8 opt_len;
	u8 tag_len;
	struct cipso_v4_doi *doi_def = nullptr;
	u32 tag_iter;

	opt_len = opt[1];
	// Six header bytes and at least a tag's type and length are needed before anything further may
	// be read.
	if (opt_len < 8) {
		err_offset = 1;
		goto validate_return;
	}
	rcu_read_lock();
	doi_def = cipso_v4_doi_search(get_unaligned_be32(&opt[2]));
	if (!doi_def) {
		err_offset = 2;
		goto validate_return_locked;
	}
	opt_iter = CIPSO_V4_HDR_LEN;
	tag = opt + opt_iter;
	// Each accepted tag is at least four bytes long and no longer than what is left, so the loop
	// advances every time and opt_iter cannot pass opt_len.
	while (opt_iter < opt_len) {
		bool allowed = false;

		for (tag_iter = 0; tag_iter < CIPSO_V4_TAG_MAXCNT && doi_def->tags[tag_iter] != CIPSO_V4_TAG_INVALID;
		     tag_iter++)
			if (doi_def->tags[tag_iter] == tag[0]) {
				allowed = true;
				break;
			}
		if (!allowed) {
			err_offset = opt_iter;
			goto validate_return_locked;
		}
		// The tag's type is the option's last byte, so there is no length byte to read.
		if (opt_iter + 1 == opt_len) {
			err_offset = opt_iter;
			goto validate_return_locked;
		}
		tag_len = tag[1];
		if (tag_len > (opt_len - opt_iter)) {
			err_offset = opt_iter + 1;
			goto validate_return_locked;
		}
		switch (tag[0]) {
		case CIPSO_V4_TAG_RBITMAP:
			if (tag_len < CIPSO_V4_TAG_RBM_BLEN) {
				err_offset = opt_iter + 1;
				goto validate_return_locked;
			}
			if (cipso_v4_rbm_strictvalid) {
				if (cipso_v4_map_lvl_valid(doi_def, tag[3]) < 0) {
					err_offset = opt_iter + 3;
					goto validate_return_locked;
				}
				if (tag_len > CIPSO_V4_TAG_RBM_BLEN &&
				    cipso_v4_map_cat_rbm_valid(doi_def, &tag[4], tag_len - 4) < 0) {
					err_offset = opt_iter + 4;
					goto validate_return_locked;
				}
			}
			break;
		case CIPSO_V4_TAG_ENUM:
			if (tag_len < CIPSO_V4_TAG_ENUM_BLEN) {
				err_offset = opt_iter + 1;
				goto validate_return_locked;
			}
			if (cipso_v4_map_lvl_valid(doi_def, tag[3]) < 0) {
				err_offset = opt_iter + 3;
				goto validate_return_locked;
			}
			if (tag_len > CIPSO_V4_TAG_ENUM_BLEN) {
				// Categories are 16-bit numbers, so an odd number of bytes after the fixed part
				// cannot be right.
				bool ok = doi_def->type == CIPSO_V4_MAP_PASS && (tag_len - 4) % 2 == 0;
				int last = -1;

				for (u32 i = 4; ok && i + 1 < tag_len; i += 2) {
					const int cat = get_unaligned_be16(&tag[i]);

					// Strictly ascending: 3, 7 passes while 7, 7 does not. Starting last at -1
					// lets category 0 come first.
					ok = cat > last;
					last = cat;
				}
				if (!ok) {
					err_offset = opt_iter + 4;
					goto validate_return_locked;
				}
			}
			break;
		case CIPSO_V4_TAG_RANGE:
			if (tag_len < CIPSO_V4_TAG_RNG_BLEN) {
				err_offset = opt_iter + 1;
				goto validate_return_locked;
			}
			if (cipso_v4_map_lvl_valid(doi_def, tag[3]) < 0) {
				err_offset = opt_iter + 3;
				goto validate_return_locked;
			}
			if (tag_len > CIPSO_V4_TAG_RNG_BLEN) {
				bool ok = doi_def->type == CIPSO_V4_MAP_PASS && (tag_len - 4) % 2 == 0;
				// The highest possible number, so the first run may end anywhere. Each later run
				// must end at or below the start of the one before: 10 to 9 followed by 5 to 3
				// passes, the reverse order fails.
				u32 prev_low = 65535;

				for (u32 i = 4; ok && i + 1 < tag_len; i += 4) {
					const u32 high = get_unaligned_be16(&tag[i]);
					const u32 low = i + 3 < tag_len ? get_unaligned_be16(&tag[i + 2]) : 0;

					ok = high <= prev_low;
					prev_low = low;
				}
				if (!ok) {
					err_offset = opt_iter + 4;
					goto validate_return_locked;
				}
			}
			break;
		case CIPSO_V4_TAG_LOCAL:
			/* Only a packet that came in on a loopback device may
			 * carry the host's own security identifier. */
			if (!skb || !skb->dev || !(skb->dev->flags & IFF_LOOPBACK)) {
				err_offset = opt_iter;
				goto validate_return_locked;
			}
			if (tag_len != CIPSO_V4_TAG_LOC_BLEN) {
				err_offset = opt_iter + 1;
				goto validate_return_locked;
			}
			break;
		default:
			err_offset = opt_iter;
			goto validate_return_locked;
		}
		tag += tag_len;
		opt_iter += tag_len;
	}
validate_return_locked:
	rcu_read_unlock();
validate_return:
	*option = opt + err_offset;
	return err_offset;
}

// Finds the option by walking the header's raw bytes, without needing parsed options. A length of
// zero, which would stall the walk, or one beyond the remaining bytes ends the search with null.
extern "C" unsigned char *cipso_v4_optptr(const struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	unsigned char *optptr = (unsigned char *)&(ip_hdr(skb)[1]);
	int optlen;
	int taglen;

	// Stops with one byte left, because any option other than end and no-operation needs a second
	// byte for its length.
	for (optlen = iph->ihl * 4 - (int)sizeof(struct iphdr); optlen > 1;) {
		switch (optptr[0]) {
		case IPOPT_END:
			return nullptr;
		case IPOPT_NOOP:
			taglen = 1;
			break;
		default:
			taglen = optptr[1];
		}
		if (!taglen || taglen > optlen)
			return nullptr;
		if (optptr[0] == IPOPT_CIPSO)
			return optptr;
		optlen -= taglen;
		optptr += taglen;
	}
	return nullptr;
}

// Reports a packet refused for its label to the sender. Only -EACCES counts, and ICMP packets get
// no answer, so that errors do not provoke further errors.
extern "C" void cipso_v4_error(struct sk_buff *skb, int error, u32 gateway)
{
	// 40 bytes is the most an IPv4 header can hold in options: 15 * 4 - 20.
	unsigned char optbuf[sizeof(struct ip_options) + 40];
	struct ip_options *opt = (struct ip_options *)optbuf;
	int res;

	if (ip_hdr(skb)->protocol == IPPROTO_ICMP || error != -EACCES)
		return;
	memset(opt, 0, sizeof(struct ip_options));
	opt->optlen = (unsigned char)(ip_hdr(skb)->ihl * 4 - sizeof(struct iphdr));
	rcu_read_lock();
	// The options are parsed from the header into the local record and that is handed to
	// __icmp_send, so the packet's control block is not relied upon.
	res = __ip_options_compile(dev_net(skb->dev), opt, skb, nullptr);
	rcu_read_unlock();
	if (res)
		return;
	if (gateway)
		__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_NET_ANO, 0, opt);
	else
		__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_ANO, 0, opt);
}

static int __init cipso_v4_init(void)
{
	const int ret_val = cipso_v4_cache_init();

	if (ret_val != 0)
		panic("Failed to initialize the CIPSO/IPv4 cache (%d)\n", ret_val);
	return 0;
}
subsys_initcall(cipso_v4_init);

/* Labels of sockets and connection requests: their IP options become
 * the CIPSO option alone. */

static void cipso_v4_opt_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct ip_options_rcu, rcu));
}

/* An options record holding only the label's option. */
static struct ip_options_rcu *cipso_v4_build_opt(const struct cipso_v4_doi *doi_def,
						 const struct netlbl_hvk_secattr *secattr, int *err)
{
	unsigned char *buf;
	int buf_len;
	u32 opt_len;
	struct ip_options_rcu *opt;

	// Built in a scratch buffer first, because the size of the final record depends on the
	// generated length.
	buf = (unsigned char *)kmalloc(CIPSO_V4_OPT_LEN_MAX, GFP_ATOMIC);
	if (!buf) {
		*err = -ENOMEM;
		return nullptr;
	}
	buf_len = cipso_v4_genopt(buf, CIPSO_V4_OPT_LEN_MAX, doi_def, secattr);
	if (buf_len < 0) {
		kfree(buf);
		*err = buf_len;
		return nullptr;
	}
	// IP options fill whole 32-bit words: 13 bytes become 16. The zeroed allocation leaves the
	// padding as end-of-options bytes.
	opt_len = ((u32)buf_len + 3) & ~3u;
	opt = (struct ip_options_rcu *)kzalloc(sizeof(*opt) + opt_len, GFP_ATOMIC);
	if (!opt) {
		kfree(buf);
		*err = -ENOMEM;
		return nullptr;
	}
	memcpy(opt->opt.__data, buf, (size_t)buf_len);
	opt->opt.optlen = (unsigned char)opt_len;
	// Offsets in an options record count from the start of the IP header, so the first option sits
	// at 20.
	opt->opt.cipso = sizeof(struct iphdr);
	kfree(buf);
	*err = 0;
	return opt;
}

/* Removes the CIPSO option from a published options record; gives how
 * many bytes the options shrank by. */
static int cipso_v4_delopt(struct ip_options_rcu __rcu **opt_ptr)
{
	// The constant 1 means no lock is checked here; the caller has to keep other writers of this
	// pointer away.
	struct ip_options_rcu *opt = rcu_dereference_protected(*opt_ptr, 1);
	int hdr_delta = 0;

	if (!opt || opt->opt.cipso == 0)
		return 0;
	// Other options are present, so the record stays and only the label is cut out. Otherwise the
	// whole record goes.
	if (opt->opt.srr || opt->opt.rr || opt->opt.ts || opt->opt.router_alert) {
		u8 cipso_len;
		u8 cipso_off;
		unsigned char *cipso_ptr;
		int iter;
		int optlen_new;

		cipso_off = (u8)(opt->opt.cipso - sizeof(struct iphdr));
		cipso_ptr = &opt->opt.__data[cipso_off];
		cipso_len = cipso_ptr[1];
		// Options behind the label move down by its length: with the label at 20 and 12 bytes
		// long, a record-route option at 32 ends up at 20.
		if (opt->opt.srr > opt->opt.cipso)
			opt->opt.srr = (unsigned char)(opt->opt.srr - cipso_len);
		if (opt->opt.rr > opt->opt.cipso)
			opt->opt.rr = (unsigned char)(opt->opt.rr - cipso_len);
		if (opt->opt.ts > opt->opt.cipso)
			opt->opt.ts = (unsigned char)(opt->opt.ts - cipso_len);
		if (opt->opt.router_alert > opt->opt.cipso)
			opt->opt.router_alert = (unsigned char)(opt->opt.router_alert - cipso_len);
		opt->opt.cipso = 0;
		memmove(cipso_ptr, cipso_ptr + cipso_len, (size_t)(opt->opt.optlen - cipso_off - cipso_len));
		/* The used length: up to the end of the last real option. */
		iter = 0;
		optlen_new = 0;
		while (iter < opt->opt.optlen)
			if (opt->opt.__data[iter] == IPOPT_END) {
				break;
			} else if (opt->opt.__data[iter] == IPOPT_NOOP) {
				iter++;
			} else {
				// A zero length would keep the walk on the same byte forever.
				if (!opt->opt.__data[iter + 1])
					break;
				iter += opt->opt.__data[iter + 1];
				optlen_new = iter;
			}
		hdr_delta = opt->opt.optlen;
		opt->opt.optlen = (unsigned char)((optlen_new + 3) & ~3);
		hdr_delta -= opt->opt.optlen;
	} else {
		*opt_ptr = nullptr;
		hdr_delta = opt->opt.optlen;
		// Readers such as cipso_v4_sock_getattr may still hold the old pointer, so the record
		// outlives the grace period.
		call_rcu(&opt->rcu, cipso_v4_opt_free_rcu);
	}
	return hdr_delta;
}

/* A connection's segment size makes room for its options. */
static bool cipso_v4_counts_options(const struct sock *sk) { return inet_test_bit(INET_FLAGS_IS_ICSK, sk); }

extern "C" {

int cipso_v4_sock_setattr(struct sock *sk, const struct cipso_v4_doi *doi_def, const struct netlbl_hvk_secattr *secattr,
			  bool sk_locked)
{
	int ret_val;
	struct ip_options_rcu *old, *opt;
	struct inet_sock *sk_inet;

	(void)sk_locked;
	if (!sk)
		return 0;
	// Built before the socket is touched, so a failure leaves its present options and sizes as
	// they were.
	opt = cipso_v4_build_opt(doi_def, secattr, &ret_val);
	if (!opt)
		return ret_val;
	sk_inet = inet_sk(sk);
	old = rcu_dereference_protected(sk_inet->inet_opt, 1);
	if (cipso_v4_counts_options(sk)) {
		struct inet_connection_sock *sk_conn = inet_csk(sk);

		// The header length counts the old options, so these come off before the new ones go on:
		// from 12 to 16 bytes the net change is 4. The segment size is then recomputed from the
		// result.
		if (old)
			sk_conn->icsk_ext_hdr_len = (u16)(sk_conn->icsk_ext_hdr_len - old->opt.optlen);
		sk_conn->icsk_ext_hdr_len = (u16)(sk_conn->icsk_ext_hdr_len + opt->opt.optlen);
		sk_conn->icsk_sync_mss(sk, sk_conn->icsk_pmtu_cookie);
	}
	// Published only once the record is complete, as readers follow this pointer under RCU alone.
	rcu_assign_pointer(sk_inet->inet_opt, opt);
	if (old)
		call_rcu(&old->rcu, cipso_v4_opt_free_rcu);
	return 0;
}

void cipso_v4_sock_delattr(struct sock *sk)
{
	struct inet_sock *sk_inet = inet_sk(sk);
	const int hdr_delta = cipso_v4_delopt(&sk_inet->inet_opt);

	// Segment sizes are recomputed only if the options really shrank; a socket without a label is
	// left alone.
	if (cipso_v4_counts_options(sk) && hdr_delta > 0) {
		struct inet_connection_sock *sk_conn = inet_csk(sk);

		sk_conn->icsk_ext_hdr_len = (u16)(sk_conn->icsk_ext_hdr_len - hdr_delta);
		sk_conn->icsk_sync_mss(sk, sk_conn->icsk_pmtu_cookie);
	}
}

int cipso_v4_sock_getattr(struct sock *sk, struct netlbl_hvk_secattr *secattr)
{
	struct ip_options_rcu *opt;
	int res = -ENOMSG;

	rcu_read_lock();
	opt = rcu_dereference(inet_sk(sk)->inet_opt);
	// The stored offset counts from the IP header, while __data begins right after it, hence the
	// subtraction of the header size.
	if (opt && opt->opt.cipso)
		res = cipso_v4_getattr(opt->opt.__data + opt->opt.cipso - sizeof(struct iphdr), secattr);
	rcu_read_unlock();
	return res;
}

int cipso_v4_req_setattr(struct request_sock *req, const struct cipso_v4_doi *doi_def,
			 const struct netlbl_hvk_secattr *secattr)
{
	int ret_val;
	struct ip_options_rcu *opt = cipso_v4_build_opt(doi_def, secattr, &ret_val);

	if (!opt)
		return ret_val;
	// The exchange installs the new record and fetches the old one in a single step, so the old
	// one is released by exactly one caller.
	opt = xchg((struct ip_options_rcu **)&inet_rsk(req)->ireq_opt, opt);
	if (opt)
		call_rcu(&opt->rcu, cipso_v4_opt_free_rcu);
	return 0;
}

// The byte count is ignored, because no header length is updated for a request here.
void cipso_v4_req_delattr(struct request_sock *req) { cipso_v4_delopt(&inet_rsk(req)->ireq_opt); }

} // extern "C"

/* Labels of single outgoing packets. */

/* The used length of an option area: up to the end of its last real
 * option. */
static u32 cipso_v4_used_optlen(const unsigned char *opts, u32 len)
{
	u32 iter = 0;
	u32 used = 0;

	while (iter < len) {
		if (opts[iter] == IPOPT_END)
			break;
		if (opts[iter] == IPOPT_NOOP) {
			iter++;
			continue;
		}
		if (iter + 1 >= len || !opts[iter + 1])
			break;
		iter += opts[iter + 1];
		used = iter > len ? len : iter;
	}
	return used;
}

static void cipso_v4_set_tot_len(struct iphdr *iph, const struct sk_buff *skb)
{
	// The field has 16 bits, so a packet of 65536 bytes or more stores 0 in place of a truncated
	// length.
	iph->tot_len = skb->len < 65536 ? htons((u16)skb->len) : 0;
}

extern "C" {

// The label replaces whatever options the packet had. For a packet without options and a 13-byte
// label, opt_len is 16, the header moves down by 16 and ihl becomes 5 + 4 = 9.
int cipso_v4_skbuff_setattr(struct sk_buff *skb, const struct cipso_v4_doi *doi_def,
			    const struct netlbl_hvk_secattr *secattr)
{
	int ret_val;
	struct iphdr *iph;
	struct ip_options *opt = &IPCB(skb)->opt;
	unsigned char buf[CIPSO_V4_OPT_LEN_MAX];
	u32 buf_len;
	u32 opt_len;
	int len_delta;

	ret_val = cipso_v4_genopt(buf, sizeof(buf), doi_def, secattr);
	if (ret_val < 0)
		return ret_val;
	buf_len = (u32)ret_val;
	opt_len = (buf_len + 3) & ~3u;
	len_delta = (int)opt_len - opt->optlen;
	// Gives a private copy of the header with room for the growth, which skb_push below depends
	// on. iph is read only afterwards, since the data may have moved.
	ret_val = skb_cow(skb, (unsigned int)((int)skb_headroom(skb) + (len_delta > 0 ? len_delta : 0)));
	if (ret_val < 0)
		return ret_val;
	iph = ip_hdr(skb);
	if (len_delta > 0) {
		const unsigned int hdr_len = iph->ihl << 2;

		skb_push(skb, (unsigned int)len_delta);
		// Moves the header and old options towards the front. The gap this opens, together with
		// the old option area, is exactly opt_len bytes.
		memmove((unsigned char *)iph - len_delta, iph, hdr_len);
		skb_reset_network_header(skb);
		iph = ip_hdr(skb);
	} else if (len_delta < 0) {
		/* The header keeps its length: the surplus of the old
		 * option area stays as no-operation bytes. */
		memset(iph + 1, IPOPT_NOOP, opt->optlen);
	}
	// The recorded offsets describe options that the label overwrites, so they are all forgotten.
	if (opt->optlen > 0)
		memset(opt, 0, sizeof(*opt));
	opt->optlen = (unsigned char)opt_len;
	opt->cipso = sizeof(struct iphdr);
	opt->is_changed = 1;
	memcpy(iph + 1, buf, buf_len);
	// Fills up to the word boundary with end-of-options bytes.
	if (opt_len > buf_len)
		memset((unsigned char *)(iph + 1) + buf_len, 0, opt_len - buf_len);
	if (len_delta > 0) {
		iph->ihl = (unsigned char)(5 + (opt_len >> 2));
		cipso_v4_set_tot_len(iph, skb);
	}
	// The option bytes are covered by the header checksum, so it is needed even when the length
	// did not change.
	ip_send_check(iph);
	return 0;
}

int cipso_v4_skbuff_delattr(struct sk_buff *skb)
{
	int ret_val;
	struct iphdr *iph;
	struct ip_options *opt = &IPCB(skb)->opt;
	unsigned char *cipso_ptr;
	u32 cipso_len;
	u32 old_hdr_len, actual, new_actual_hdr, new_hdr, delta;

	if (opt->cipso == 0)
		return 0;
	// No extra headroom is requested; the call is there to make the header writable before it is
	// edited in place.
	ret_val = skb_cow(skb, skb_headroom(skb));
	if (ret_val < 0)
		return ret_val;
	iph = ip_hdr(skb);
	old_hdr_len = iph->ihl << 2;
	cipso_ptr = (unsigned char *)iph + opt->cipso;
	cipso_len = cipso_ptr[1];
	// Works from the real end of the options, so old padding is not carried over. Example: a
	// 12-byte label, a 7-byte option and one padding byte make a header of 40; actual is 19,
	// new_actual_hdr 27, new_hdr 28 and delta 12.
	actual = cipso_v4_used_optlen((unsigned char *)(iph + 1), old_hdr_len - sizeof(struct iphdr));
	new_actual_hdr = sizeof(struct iphdr) + actual - cipso_len;
	new_hdr = (new_actual_hdr + 3) & ~3u;
	delta = old_hdr_len - new_hdr;
	// Closes the gap first, while the offsets still refer to the old header position; in the
	// example the 7 bytes behind the label move up to its place.
	memmove(cipso_ptr, cipso_ptr + cipso_len, sizeof(struct iphdr) + actual - opt->cipso - cipso_len);
	// Then the shortened header slides towards the payload, so the freed bytes lie in front and
	// skb_pull can drop them. The areas may overlap, hence memmove.
	memmove((unsigned char *)iph + delta, iph, new_actual_hdr);
	skb_pull(skb, delta);
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	// Refills the padding at the new position, one byte in the example, because the moves leave
	// stale bytes there.
	memset((unsigned char *)iph + new_actual_hdr, IPOPT_END, new_hdr - new_actual_hdr);
	opt->optlen = (unsigned char)(opt->optlen - delta);
	opt->cipso = 0;
	opt->is_changed = 1;
	if (delta) {
		iph->ihl = (unsigned char)(new_hdr >> 2);
		cipso_v4_set_tot_len(iph, skb);
	}
	ip_send_check(iph);
	return 0;
}

} // extern "C"
