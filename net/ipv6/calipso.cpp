// CALIPSO, the IPv6 hop-by-hop label option: the DOI registry, the
// option generated from a label and parsed back, the check of received
// options (checksum and DOI), the editing of a hop-by-hop header when
// the option goes in or comes out, the labels of sockets, connection
// requests and outgoing packets, and the label cache. Labelled networking
// reaches this side through the operations table registered at start-up.
#include <korvu/audit.h>
#include <korvu/calipso.h>
#include <korvu/crc-ccitt.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/sock.h>
#include <korvu/skbuff.h>
#include <korvu/request_sock.h>
#include <korvu/ipv6.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/netlbl_cache.h>
#include <korvu/netlbl_doi.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>
#include <korvu/zaridave.h>
#include <uapi/korvu/ipv6.h>
#include <uapi/korvu/in6.h>

// Turns a security label into a CALIPSO option and back, and puts that option into IPv6 hop-by-hop
// headers or takes it out. Setting a label runs calipso_genopt, by way of calipso_opt_insert for
// sockets and requests and directly for packets, whose header is edited in place; reading goes
// through calipso_opt_getattr, which tries the cache before the DOI list. calipso_opt_find gives
// the editing paths the byte range to replace. Definitions are reference counted and freed after
// an RCU grace period, and the last put also empties the cache. calipso_init must build the cache
// before it registers the operations.
static LIST_HEAD(calipso_doi_list);
static DEFINE_SPINLOCK(calipso_doi_list_lock);

// Both settings are handed to the cache code on each call, so a new value applies from the next
// check or add.
int calipso_cache_enabled = 1;
int calipso_cache_bucketsize = 10;

// Bucket type given, with the entry type below, as a parameter to the shared cache table
// templates.
struct calipso_map_cache_bkt {
	spinlock_t lock;
	u32 size;
	struct list_head list;
};

struct calipso_map_cache_entry {
	u32 hash;
	unsigned char *key;
	size_t key_len;
	struct netlbl_hvk_cache *hvk_data;
	u32 activity;
	struct list_head list;
};

static struct calipso_map_cache_bkt *calipso_cache;

/* Label cache: keyed by the option from its DOI onward. */

static void calipso_cache_invalidate_v6(void)
{
	netlbl_cache_table_invalidate<struct calipso_map_cache_bkt, struct calipso_map_cache_entry>(calipso_cache);
}

static int calipso_cache_check(const unsigned char *key, u32 key_len, struct netlbl_hvk_secattr *secattr)
{
	return netlbl_cache_table_check<struct calipso_map_cache_bkt, struct calipso_map_cache_entry>(
		calipso_cache, calipso_cache_enabled, key, key_len, secattr, NLBL_PROTO_CALIPSO);
}

// The key must be built as in calipso_opt_getattr, from the DOI onward with the option's length
// byte as its length, or lookups would not hit. A 14-byte option has length byte 12 and so a
// 12-byte key.
static int calipso_cache_add_v6(const unsigned char *calipso_ptr, const struct netlbl_hvk_secattr *secattr)
{
	return netlbl_cache_table_add<struct calipso_map_cache_bkt, struct calipso_map_cache_entry>(
		calipso_cache, calipso_cache_enabled, calipso_cache_bucketsize, calipso_ptr + 2, calipso_ptr[1], secattr);
}

#define IPV6_TLV_PAD1 0
#define IPV6_TLV_PADN 1

/* DOI registry. */

static int calipso_doi_add_v6(struct calipso_doi *doi_def, struct netlbl_audit *audit_info)
{
	// Remains the result for DOI 0, which is refused without touching the list but is still
	// audited.
	int ret_val = -EINVAL;
	// Copied before the definition goes on the list, because from then on a concurrent remove
	// could free it before the audit record is written.
	const u32 doi = doi_def->doi;
	const u32 doi_type = doi_def->type;
	struct audit_buffer *audit_buf;

	if (doi_def->doi != 0)
		ret_val = netlbl_doi_append(&calipso_doi_list, &calipso_doi_list_lock, doi_def);
	audit_buf = netlbl_audit_start(1418, audit_info);
	if (audit_buf) {
		audit_log_format(audit_buf, " calipso_doi=%u calipso_type=%s res=%u", doi,
				 doi_type == CALIPSO_MAP_PASS ? "pass" : "(unknown)", ret_val == 0 ? 1 : 0);
		audit_log_end(audit_buf);
	}
	return ret_val;
}

static void calipso_doi_free_v6(struct calipso_doi *doi_def) { kfree(doi_def); }

static void calipso_doi_free_rcu(struct callback_head *entry)
{
	calipso_doi_free_v6(container_of(entry, struct calipso_doi, rcu));
}

// Accepts null. On the last reference the cache is emptied, since a cache hit skips the DOI lookup
// and would go on answering for a removed DOI; the memory is freed after the readers of the list
// are done.
static void calipso_doi_putdef_v6(struct calipso_doi *doi_def)
{
	if (!doi_def || !refcount_dec_and_test(&doi_def->refcount))
		return;
	calipso_cache_invalidate_v6();
	call_rcu(&doi_def->rcu, calipso_doi_free_rcu);
}

static int calipso_doi_remove_v6(u32 doi, struct netlbl_audit *audit_info)
{
	struct calipso_doi *doi_def =
		netlbl_doi_unlink<struct calipso_doi>(&calipso_doi_list, &calipso_doi_list_lock, doi);
	const int ret_val = doi_def ? 0 : -ENOENT;
	struct audit_buffer *audit_buf;

	// Gives up the list's reference. Other holders keep the definition alive until their own put.
	calipso_doi_putdef_v6(doi_def);
	audit_buf = netlbl_audit_start(1419, audit_info);
	if (audit_buf) {
		audit_log_format(audit_buf, " calipso_doi=%u res=%u", doi, ret_val == 0 ? 1 : 0);
		audit_log_end(audit_buf);
	}
	return ret_val;
}

static struct calipso_doi *calipso_doi_getdef_v6(u32 doi)
{
	return netlbl_doi_getdef<struct calipso_doi>(&calipso_doi_list, doi);
}

static int calipso_doi_walk_v6(u32 *skip_cnt, int (*callback)(struct calipso_doi *doi_def, void *arg), void *cb_arg)
{
	return netlbl_doi_walk(&calipso_doi_list, skip_cnt, callback, cb_arg);
}

/* The option. */

/* The checksum: the complement of the CCITT CRC over the option with
 * the checksum field read as zero. */
static u16 calipso_crc(const unsigned char *opt, u32 len)
{
	// Stands in for bytes 8 and 9, so the result is the same whether the checksum field is still
	// blank or already filled in.
	static const u8 zero[2] = {0, 0};
	u16 crc = crc_ccitt(0xffff, opt, 8);

	crc = crc_ccitt(crc, zero, 2);
	if (len > 10)
		crc = crc_ccitt(crc, opt + 10, len - 10);
	return (u16)~crc;
}

/* Writes a pad of len bytes (Pad1 for one, else PadN). */
static void calipso_pad_write(unsigned char *buf, unsigned int offset, unsigned int count)
{
	// A pad only fills up to the next 8-byte boundary, so callers pass 7 at most.
	if (WARN_ON_ONCE(count >= 8))
		return;
	switch (count) {
	case 0:
		break;
	case 1:
		buf[offset] = IPV6_TLV_PAD1;
		break;
	default:
		buf[offset] = IPV6_TLV_PADN;
		// The length byte leaves out the type and length bytes: a pad of 4 is written as 1, 2, 0,
		// 0.
		buf[offset + 1] = (unsigned char)(count - 2);
		if (count > 2)
			memset(buf + offset + 2, 0, count - 2);
		break;
	}
}

extern "C" {

// The caller must have the whole option in memory, with a length byte of at least 8, because the
// checksum at bytes 8 and 9 is read. The length byte leaves out two bytes, so the checksum runs
// over len + 2.
bool calipso_validate(const struct sk_buff *, const unsigned char *option)
{
	const u8 len = option[1];
	struct calipso_doi *doi_def;
	bool ret_val;

	if (calipso_crc(option, (u32)len + 2) != get_unaligned_le16(option + 8))
		return false;
	// Only the presence of the DOI is wanted and no pointer leaves the section, so no reference is
	// taken.
	rcu_read_lock();
	doi_def = netlbl_doi_search<struct calipso_doi>(&calipso_doi_list, get_unaligned_be32(option + 2));
	ret_val = doi_def != nullptr;
	rcu_read_unlock();
	return ret_val;
}

// Returns the bytes written from start, leading pad included, or a negative error. The buffer must
// be zeroed from start on, since category bits are only ever set; after an error it may hold some
// of them, so callers discard it.
int calipso_genopt(unsigned char *buf, u32 start, u32 buf_len, const struct calipso_doi *doi_def,
		   const struct netlbl_hvk_secattr *secattr)
{
	// Indexed by start modulo 4, this brings the option to an offset of 4n + 2, which puts the
	// DOI, two bytes in, on a 4-byte boundary. Start 0 gets 2 bytes of pad, start 5 gets 1 and
	// start 7 gets 3, giving option offsets 2, 6 and 10.
	static const unsigned char padding[4] = {2, 1, 0, 3};
	const u32 pad = padding[start & 3];
	unsigned char *calipso;
	u32 len = CALIPSO_HDR_LEN;

	if (buf_len <= start + pad + CALIPSO_HDR_LEN)
		return -ENOSPC;
	if (!(secattr->flags & NLBL_SECATTR_F_MLS_LVL))
		return -EPERM;
	calipso = buf + start + pad;
	if (secattr->flags & NLBL_SECATTR_F_MLS_CAT) {
		// Counted in bits because each category takes one bit of the space left after the fixed
		// part.
		const u32 room_bits = (buf_len - start - pad - CALIPSO_HDR_LEN) * 8;
		int spot = -1;
		int last = -1;

		for (;;) {
			spot = netlbl_catmap_walk(secattr->attr.mls.cat, (u32)(spot + 1));
			if (spot < 0)
				break;
			if ((u32)spot >= room_bits || spot >= CALIPSO_MAX_CAT)
				return -ENOSPC;
			netlbl_bitmap_setbit(calipso + CALIPSO_HDR_LEN, (u32)spot, 1);
			// The walk goes upward, so this ends as the highest category, which sets the bitmap's
			// size in whole 32-bit words: category 40 gives (40 / 32 + 1) * 4 = 8 bytes.
			last = spot;
		}
		/* An empty map still sends one zero word. */
		len += ((u32)(last < 0 ? 0 : last) / 32 + 1) * 4;
	}
	calipso_pad_write(buf, start, pad);
	calipso[0] = CALIPSO_OPT_TYPE;
	calipso[1] = (unsigned char)(len - 2);
	put_unaligned_be32(doi_def->doi, calipso + 2);
	// Bitmap length in 32-bit words; calipso_opt_getattr multiplies it by 4 again.
	calipso[6] = (unsigned char)((len - CALIPSO_HDR_LEN) / 4);
	calipso[7] = (unsigned char)secattr->attr.mls.lvl;
	// Has to be the last field written, as the checksum covers the others and the bitmap.
	put_unaligned_le16(calipso_crc(calipso, len), calipso + 8);
	return (int)(pad + len);
}

} // extern "C"

// The caller must have checked that the option reaches through its fixed part. Returns -ENOMSG
// when the DOI is not registered.
extern "C" int calipso_opt_getattr(const unsigned char *calipso, struct netlbl_hvk_secattr *secattr)
{
	int ret_val = -ENOMSG;
	const u32 doi = get_unaligned_be32(calipso + 2);
	const u32 cat_len = (u32)calipso[6] * 4;
	struct calipso_doi *doi_def;

	// The fixed fields after the length byte take 8 bytes, so 2 bitmap words need a length byte of
	// at least 8 + 8 = 16.
	if (cat_len + 8 > calipso[1])
		return -EINVAL;
	// A hit fills secattr without looking at the DOI list.
	if (calipso_cache_check(calipso + 2, calipso[1], secattr) == 0)
		return 0;
	rcu_read_lock();
	doi_def = netlbl_doi_search<struct calipso_doi>(&calipso_doi_list, doi);
	if (!doi_def)
		goto out;
	secattr->attr.mls.lvl = calipso[7];
	secattr->flags |= NLBL_SECATTR_F_MLS_LVL;
	if (cat_len) {
		int spot = -1;

		for (;;) {
			spot = netlbl_bitmap_walk(calipso + CALIPSO_HDR_LEN, cat_len * 8, (u32)(spot + 1), 1);
			if (spot < 0)
				break;
			ret_val = netlbl_catmap_setbit(&secattr->attr.mls.cat, (u32)spot, GFP_ATOMIC);
			if (ret_val) {
				// A partly built map is freed and its pointer cleared, so the caller cannot use or
				// free it again.
				netlbl_catmap_free(secattr->attr.mls.cat);
				secattr->attr.mls.cat = nullptr;
				goto out;
			}
		}
		// A bitmap with no bit set leaves the map null, and the label then counts as having no
		// categories.
		if (secattr->attr.mls.cat)
			secattr->flags |= NLBL_SECATTR_F_MLS_CAT;
	}
	secattr->type = NLBL_PROTO_CALIPSO;
	ret_val = 0;
out:
	rcu_read_unlock();
	return ret_val;
}

/* Hop-by-hop header editing. */

extern "C" {

// Returns the full size of the option at offset, type and length bytes included, or -EINVAL if it
// would run past the header. The result is at least 1, so loops that add it to offset always
// advance.
int calipso_tlv_len(struct ipv6_opt_hdr *opt, unsigned int offset)
{
	const unsigned char *tlv = (unsigned char *)opt;
	const unsigned int opt_len = ((unsigned int)opt->hdrlen + 1) * 8;
	unsigned int tlv_len;

	if (offset < sizeof(*opt) || offset >= opt_len)
		return -EINVAL;
	if (tlv[offset] == IPV6_TLV_PAD1)
		return 1;
	// Options other than Pad1 have a length byte, which must itself lie inside the header.
	if (offset + 1 >= opt_len)
		return -EINVAL;
	tlv_len = tlv[offset + 1] + 2u;
	if (offset + tlv_len > opt_len)
		return -EINVAL;
	return (int)tlv_len;
}

// Finds the range that an insert or delete may overwrite: from the end of the last real option
// before the CALIPSO option to the end of the padding after it. For an option in bytes 2 to 5,
// CALIPSO in 6 to 19 and PadN in 20 to 23, start is 6 and end is 24. With no CALIPSO option it
// returns -ENOENT but still sets the range, which then covers the trailing padding. On a malformed
// header neither output is set.
int calipso_opt_find(struct ipv6_opt_hdr *hop, unsigned int *start, unsigned int *end)
{
	int ret_val = -ENOENT;
	unsigned int offset;
	const unsigned int opt_len = ((unsigned int)hop->hdrlen + 1) * 8;
	const unsigned char *opt = (unsigned char *)hop;
	unsigned int start_s = 0, end_e = 0;
	bool have_s = false, have_e = false;

	offset = sizeof(*hop);
	while (offset < opt_len) {
		const int tlv_len = calipso_tlv_len(hop, offset);

		if (tlv_len < 0)
			return tlv_len;
		switch (opt[offset]) {
		case IPV6_TLV_PAD1:
		case IPV6_TLV_PADN:
			// Padding counts only once the CALIPSO option has been seen; earlier padding is taken
			// in because start stays at the last real option.
			if (have_e)
				end_e = offset + (unsigned int)tlv_len;
			break;
		case CALIPSO_OPT_TYPE:
			have_e = true;
			end_e = offset + (unsigned int)tlv_len;
			ret_val = 0;
			break;
		default:
			// The first real option after the CALIPSO option ends the range.
			if (have_e)
				goto done;
			have_s = true;
			start_s = offset + (unsigned int)tlv_len;
			break;
		}
		offset += (unsigned int)tlv_len;
	}
done:
	*start = have_s ? start_s : sizeof(*hop);
	*end = have_e ? end_e : opt_len;
	return ret_val;
}

// Returns a new header for the caller to free, or an error pointer; hop may be null and is not
// changed. An existing CALIPSO option is replaced, as its range is not copied.
struct ipv6_opt_hdr *calipso_opt_insert(struct ipv6_opt_hdr *hop, const struct calipso_doi *doi_def,
					const struct netlbl_hvk_secattr *secattr)
{
	unsigned int start, end, buf_len, pad, hop_len;
	struct ipv6_opt_hdr *new_hop;
	int ret_val;

	if (hop) {
		hop_len = ((unsigned int)hop->hdrlen + 1) * 8;
		ret_val = calipso_opt_find(hop, &start, &end);
		if (ret_val && ret_val != -ENOENT)
			return (struct ipv6_opt_hdr *)ERR_PTR(ret_val);
	} else {
		// With no old header the option goes right after the two fixed bytes, and end equal to
		// hop_len means there is no tail to copy.
		start = sizeof(*hop);
		end = 0;
		hop_len = 0;
	}
	/* The most a 254-byte option needs, with up to 3 bytes of leading
	 * and 7 of trailing pad. */
	buf_len = hop_len + start - end + 264;
	// Zeroed memory is required by calipso_genopt, which only sets category bits.
	new_hop = (struct ipv6_opt_hdr *)kzalloc(buf_len, GFP_ATOMIC);
	if (!new_hop)
		return (struct ipv6_opt_hdr *)ERR_PTR(-ENOMEM);
	if (start > sizeof(*hop))
		memcpy(new_hop, hop, start);
	ret_val = calipso_genopt((unsigned char *)new_hop, start, buf_len, doi_def, secattr);
	if (ret_val < 0) {
		kfree(new_hop);
		return (struct ipv6_opt_hdr *)ERR_PTR(ret_val);
	}
	// The option ends on a multiple of 4. With no tail, an end of 12 gets 4 bytes of pad and a
	// 16-byte header. With a tail whose old offset was 13, an end of 12 gets (4 + 5) & 7 = 1 byte,
	// so the tail starts at 13 again.
	buf_len = start + (unsigned int)ret_val;
	/* The options after the old range keep their offset modulo 8. */
	pad = ((buf_len & 4) + (end & 7)) & 7;
	calipso_pad_write((unsigned char *)new_hop, buf_len, pad);
	buf_len += pad;
	if (end != hop_len) {
		memcpy((char *)new_hop + buf_len, (char *)hop + end, hop_len - end);
		buf_len += hop_len - end;
	}
	new_hop->nexthdr = 0;
	// The field counts 8-byte units beyond the first, so 16 bytes are stored as 1.
	new_hop->hdrlen = (u8)(buf_len / 8 - 1);
	return new_hop;
}

// The old header is left as it was. On success *new_hop is a copy for the caller to free, or null
// if nothing but the CALIPSO option and padding was there; after an error it must not be used.
int calipso_opt_del(struct ipv6_opt_hdr *hop, struct ipv6_opt_hdr **new_hop)
{
	int ret_val;
	unsigned int start, end, delta, pad, hop_len;

	ret_val = calipso_opt_find(hop, &start, &end);
	if (ret_val)
		return ret_val;
	hop_len = ((unsigned int)hop->hdrlen + 1) * 8;
	if (start == sizeof(*hop) && end == hop_len) {
		*new_hop = nullptr;
		return 0;
	}
	// Only whole 8-byte units are removed and the rest turns into padding, so later options keep
	// their alignment. For start 6 and end 24 in a 32-byte header, 16 bytes go, 2 become pad, and
	// the tail moves from 24 to 8.
	delta = (end - start) & ~7u;
	*new_hop = (struct ipv6_opt_hdr *)kzalloc(hop_len - delta, GFP_ATOMIC);
	if (!*new_hop)
		return -ENOMEM;
	memcpy(*new_hop, hop, start);
	(*new_hop)->hdrlen = (u8)((*new_hop)->hdrlen - delta / 8);
	pad = (end - start) & 7;
	calipso_pad_write((unsigned char *)*new_hop, start, pad);
	if (end != hop_len)
		memcpy((char *)*new_hop + start + pad, (char *)hop + end, hop_len - end);
	return 0;
}

} // extern "C"

/* Sockets and connection requests: their transmit options' hop-by-hop
 * header gains or loses the option, the other options kept. */

/* IPv6 information exists only for a full socket with its IPv6 part. */
static struct ipv6_pinfo *calipso_sk_pinfo(struct sock *sk)
{
	return sk_fullsock(sk) ? inet6_sk(sk) : nullptr;
}

/* Installs a copy of the socket's options with hop as its hop-by-hop
 * header (NULL: none). */
static int calipso_opt_update(struct sock *sk, struct ipv6_opt_hdr *hop)
{
	struct ipv6_txoptions *old = txopt_get(inet6_sk(sk));
	struct ipv6_txoptions *txopts = ipv6_renew_options(sk, old, IPV6_HOPOPTS, hop);

	// The renewed options are a separate copy, so the reference on the old ones can go before the
	// result is checked.
	txopt_put(old);
	if (IS_ERR(txopts))
		return (int)PTR_ERR(txopts);
	txopts = ipv6_update_options(sk, txopts);
	// What comes back are the options that were replaced; their size is taken off the socket's
	// option memory before the reference is dropped.
	if (txopts) {
		atomic_sub(txopts->tot_len, &sk->sk_omem_alloc);
		txopt_put(txopts);
	}
	return 0;
}

static int calipso_sock_getattr_v6(struct sock *sk, struct netlbl_hvk_secattr *secattr)
{
	struct ipv6_pinfo *np = calipso_sk_pinfo(sk);

	if (!np)
		return -EAFNOSUPPORT;
	struct ipv6_txoptions *txopts = txopt_get(np);
	if (!txopts || !txopts->hopopt) {
		txopt_put(txopts);
		return -ENOMSG;
	}
	struct ipv6_opt_hdr *hop = txopts->hopopt;
	const unsigned char *opt = (const unsigned char *)hop;
	const unsigned int opt_len = ((unsigned int)hop->hdrlen + 1) * 8;
	int ret_val = -ENOMSG;
	// Only the first CALIPSO option is read. Its size is checked against the fixed part first,
	// because calipso_opt_getattr reads those bytes unchecked.
	for (unsigned int offset = sizeof(*hop); offset < opt_len;) {
		const int tlv_len = calipso_tlv_len(hop, offset);
		if (tlv_len < 0) {
			ret_val = -EINVAL;
			break;
		}
		if (opt[offset] == CALIPSO_OPT_TYPE) {
			ret_val = tlv_len < CALIPSO_HDR_LEN ? -EINVAL : calipso_opt_getattr(opt + offset, secattr);
			break;
		}
		offset += (unsigned int)tlv_len;
	}
	txopt_put(txopts);
	return ret_val;
}

static int calipso_sock_setattr_v6(struct sock *sk, const struct calipso_doi *doi_def,
				   const struct netlbl_hvk_secattr *secattr)
{
	struct ipv6_pinfo *np = calipso_sk_pinfo(sk);

	if (!np)
		return -EAFNOSUPPORT;
	struct ipv6_txoptions *txopts = txopt_get(np);
	struct ipv6_opt_hdr *new_hop = calipso_opt_insert(txopts ? txopts->hopopt : nullptr, doi_def, secattr);
	// The new header is a copy, so the old options are no longer needed here.
	txopt_put(txopts);
	if (IS_ERR(new_hop))
		return (int)PTR_ERR(new_hop);
	const int ret_val = calipso_opt_update(sk, new_hop);
	kfree(new_hop);
	return ret_val;
}

static void calipso_sock_delattr_v6(struct sock *sk)
{
	struct ipv6_pinfo *np = calipso_sk_pinfo(sk);

	if (!np)
		return;
	struct ipv6_txoptions *txopts = txopt_get(np);
	if (!txopts || !txopts->hopopt) {
		txopt_put(txopts);
		return;
	}
	struct ipv6_opt_hdr *new_hop;
	const int ret_val = calipso_opt_del(txopts->hopopt, &new_hop);
	txopt_put(txopts);
	if (ret_val)
		return;
	// A null new_hop removes the hop-by-hop header altogether.
	calipso_opt_update(sk, new_hop);
	kfree(new_hop);
}

/* The socket a request's option memory is charged to: its listener while
 * the handshake runs, else the request's own. */
static struct sock *calipso_req_sk(struct request_sock *req)
{
	struct sock *sk = req_to_sk(req);

	return sk->sk_state == TCP_NEW_SYN_RECV ? req->rsk_listener : sk;
}

/* Exchanges renewed options into the request, releasing the old ones. */
static void calipso_req_install(struct request_sock *req, struct sock *sk, struct ipv6_txoptions *txopts)
{
	struct inet_request_sock *req_inet = inet_rsk(req);
	// Swapping the pointer atomically hands each old set of options to one caller only, so it is
	// uncharged and put once.
	auto *old = (struct ipv6_txoptions *)__atomic_exchange_n(&req_inet->ipv6_opt, (void *)txopts,
								 __ATOMIC_SEQ_CST);
	if (old) {
		atomic_sub(old->tot_len, &sk->sk_omem_alloc);
		txopt_put(old);
	}
}

static int calipso_req_setattr_v6(struct request_sock *req, const struct calipso_doi *doi_def,
				  const struct netlbl_hvk_secattr *secattr)
{
	struct sock *sk = calipso_req_sk(req);
	// A request without a listener has no socket to charge the option memory to.
	if (!sk)
		return -ENOMEM;
	auto *txopts = (struct ipv6_txoptions *)inet_rsk(req)->ipv6_opt;
	struct ipv6_opt_hdr *new_hop = calipso_opt_insert(txopts ? txopts->hopopt : nullptr, doi_def, secattr);
	if (IS_ERR(new_hop))
		return (int)PTR_ERR(new_hop);
	struct ipv6_txoptions *renewed = ipv6_renew_options(sk, txopts, IPV6_HOPOPTS, new_hop);
	// The renewed options carry their own copy of the header, so this one is freed on success and
	// failure alike.
	kfree(new_hop);
	if (IS_ERR(renewed))
		return (int)PTR_ERR(renewed);
	calipso_req_install(req, sk, renewed);
	return 0;
}

static void calipso_req_delattr_v6(struct request_sock *req)
{
	struct sock *sk = calipso_req_sk(req);
	auto *txopts = (struct ipv6_txoptions *)inet_rsk(req)->ipv6_opt;

	if (!sk || !txopts || !txopts->hopopt)
		return;
	struct ipv6_opt_hdr *new_hop;
	if (calipso_opt_del(txopts->hopopt, &new_hop))
		return;
	struct ipv6_txoptions *renewed = ipv6_renew_options(sk, txopts, IPV6_HOPOPTS, new_hop);
	// If the renewal fails, the request keeps its old options.
	if (!IS_ERR(renewed))
		calipso_req_install(req, sk, renewed);
	kfree(new_hop);
}

/* Packets: the hop-by-hop header right after the fixed header. */

extern "C" unsigned char *calipso_skbuff_optptr(const struct sk_buff *skb)
{
	const struct ipv6hdr *ip6_hdr = ipv6_hdr(skb);

	if (ip6_hdr->nexthdr != NEXTHDR_HOP)
		return nullptr;
	// The search gives an offset from the start of the IPv6 header, or a negative value when the
	// option is absent.
	const int offset = ipv6_find_tlv(skb, sizeof(struct ipv6hdr), CALIPSO_OPT_TYPE);
	if (offset >= 0)
		return (unsigned char *)ip6_hdr + offset;
	return nullptr;
}

// Edits the packet in place, so skb->data must be at the IPv6 header. The option is first built in
// a stack buffer, which shows how far the front of the packet has to move before anything is
// changed.
static int calipso_skbuff_setattr_v6(struct sk_buff *skb, const struct calipso_doi *doi_def,
				     const struct netlbl_hvk_secattr *secattr)
{
	struct ipv6hdr *ip6_hdr = ipv6_hdr(skb);
	struct ipv6_opt_hdr *hop = nullptr;
	// Zero for both means there is no hop-by-hop header yet; calipso_opt_find gives a start of at
	// least 2.
	unsigned int start = 0, end = 0;
	int ret_val;

	if (ip6_hdr->nexthdr == NEXTHDR_HOP) {
		hop = (struct ipv6_opt_hdr *)(ip6_hdr + 1);
		ret_val = calipso_opt_find(hop, &start, &end);
		if (ret_val && ret_val != -ENOENT)
			return ret_val;
	}

	/* The largest option and up to 6 bytes of alignment. */
	unsigned char buf[CALIPSO_OPT_LEN_MAX + 6];
	memset(buf, 0, sizeof(buf));
	// Building at start modulo 4 yields the same leading pad as building at start itself, without
	// needing room for the earlier options.
	ret_val = calipso_genopt(buf, start & 3, sizeof(buf), doi_def, secattr);
	if (ret_val < 0)
		return ret_val;

	// The same padding rule as in calipso_opt_insert. A 10-byte option in a new header gives
	// new_end 2 + 10 = 12, pad 4 and len_delta 16; a shorter label replacing a longer one makes
	// len_delta negative.
	const unsigned int new_end = start + (unsigned int)ret_val;
	const unsigned int pad = ((new_end & 4) + (end & 7)) & 7;
	const int len_delta = (int)new_end - (int)end + (int)pad;
	ret_val = skb_cow(skb, skb_headroom(skb) + (len_delta > 0 ? (unsigned int)len_delta : 0));
	if (ret_val < 0)
		return ret_val;

	// skb_cow may have moved the data, so the header pointer is fetched again.
	ip6_hdr = ipv6_hdr(skb);
	if (len_delta) {
		if (len_delta > 0)
			skb_push(skb, (unsigned int)len_delta);
		else
			skb_pull(skb, (unsigned int)-len_delta);
		// Moves the fixed header and the options before start, and leaves the payload where it is.
		// The ranges can overlap, hence memmove.
		memmove((char *)ip6_hdr - len_delta, ip6_hdr, sizeof(*ip6_hdr) + start);
		skb_reset_network_header(skb);
		ip6_hdr = ipv6_hdr(skb);
		ip6_hdr->payload_len = htons((u16)(ntohs(ip6_hdr->payload_len) + len_delta));
	}

	hop = (struct ipv6_opt_hdr *)(ip6_hdr + 1);
	if (start == 0) {
		/* A new header: the option's leading pad becomes its first two
		 * bytes. */
		struct ipv6_opt_hdr *new_hop = (struct ipv6_opt_hdr *)buf;
		// The new header takes over the old next-header value before the fixed header is pointed
		// at it; the other order would lose that value.
		new_hop->nexthdr = ip6_hdr->nexthdr;
		new_hop->hdrlen = (u8)(len_delta / 8 - 1);
		ip6_hdr->nexthdr = NEXTHDR_HOP;
	} else {
		hop->hdrlen = (u8)(hop->hdrlen + len_delta / 8);
	}
	// Skips the buffer's unused front bytes, so the leading pad lands at start.
	memcpy((char *)hop + start, buf + (start & 3), new_end - start);
	calipso_pad_write((unsigned char *)hop, new_end, pad);
	return 0;
}

// Returns 0 for a packet without the option. Otherwise the option is cut out in place and, as in
// calipso_opt_del, only whole 8-byte units are removed.
static int calipso_skbuff_delattr_v6(struct sk_buff *skb)
{
	if (!calipso_skbuff_optptr(skb))
		return 0;
	// Asks for no more headroom than there is; the call is for a private copy of shared data
	// before it is written.
	int ret_val = skb_cow(skb, skb_headroom(skb));
	if (ret_val < 0)
		return ret_val;

	struct ipv6hdr *ip6_hdr = ipv6_hdr(skb);
	auto *old_hop = (struct ipv6_opt_hdr *)(ip6_hdr + 1);
	unsigned int start, end, delta, size = 0;
	ret_val = calipso_opt_find(old_hop, &start, &end);
	if (ret_val)
		return ret_val;

	const unsigned int hop_len = ((unsigned int)old_hop->hdrlen + 1) * 8;
	if (start == sizeof(*old_hop) && end == hop_len) {
		/* Nothing else in the header: it goes whole. */
		delta = hop_len;
		// Only the fixed header has to move, and it takes over the next-header value of the header
		// being removed.
		size = sizeof(*ip6_hdr);
		ip6_hdr->nexthdr = old_hop->nexthdr;
	} else {
		delta = (end - start) & ~7u;
		if (delta)
			old_hop->hdrlen = (u8)(old_hop->hdrlen - delta / 8);
		const unsigned int pad = (end - start) & 7;
		// Counts the bytes to move, up to the end of the pad. With start 6 and end 24 the pad is 2
		// and 40 + 6 + 2 = 48 bytes move up by 16, which brings the pad's end right up to the old
		// end.
		size = sizeof(*ip6_hdr) + start + pad;
		calipso_pad_write((unsigned char *)old_hop, start, pad);
	}
	if (delta) {
		// Done only when whole units go; a range shorter than 8 bytes has simply been overwritten
		// with padding.
		skb_pull(skb, delta);
		memmove((char *)ip6_hdr + delta, ip6_hdr, size);
		skb_reset_network_header(skb);
		ip6_hdr = ipv6_hdr(skb);
		ip6_hdr->payload_len = htons((u16)(ntohs(ip6_hdr->payload_len) - delta));
	}
	return 0;
}

static const struct netlbl_calipso_ops ops = {
	.doi_add = calipso_doi_add_v6,
	.doi_free = calipso_doi_free_v6,
	.doi_remove = calipso_doi_remove_v6,
	.doi_getdef = calipso_doi_getdef_v6,
	.doi_putdef = calipso_doi_putdef_v6,
	.doi_walk = calipso_doi_walk_v6,
	.sock_getattr = calipso_sock_getattr_v6,
	.sock_setattr = calipso_sock_setattr_v6,
	.sock_delattr = calipso_sock_delattr_v6,
	.req_setattr = calipso_req_setattr_v6,
	.req_delattr = calipso_req_delattr_v6,
	.opt_getattr = calipso_opt_getattr,
	.skbuff_optptr = calipso_skbuff_optptr,
	.skbuff_setattr = calipso_skbuff_setattr_v6,
	.skbuff_delattr = calipso_skbuff_delattr_v6,
	.cache_invalidate = calipso_cache_invalidate_v6,
	.cache_add = calipso_cache_add_v6,
};

// The cache comes first, since the operations can be called as soon as they are registered.
extern "C" int calipso_init(void)
{
	const int ret_val = netlbl_cache_table_init(&calipso_cache);

	if (ret_val)
		return ret_val;
	netlbl_calipso_ops_register(&ops);
	return 0;
}

// Undoes calipso_init in reverse: the operations are withdrawn first, then the entries are
// dropped, and then the bucket array is freed.
extern "C" void calipso_exit(void)
{
	netlbl_calipso_ops_register(nullptr);
	calipso_cache_invalidate_v6();
	kfree(calipso_cache);
	calipso_cache = nullptr;
}
