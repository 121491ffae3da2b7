// The buffer layouts of the self-tests: each vector runs several times,
// its data in one piece or split over scatterlist entries, aligned or
// not, crossing page boundaries, each entry in a two-page buffer of its
// own followed by poison bytes that the algorithm must leave alone.
#include <crypto/hash.h>
#include <korvu/bug.h>
#include <korvu/gfp.h>
#include <korvu/hex.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "testmgr.h"

// Turns a testvec_config into real memory and checks that memory afterwards. The config tables
// give each piece's share and offset; build_test_sglist cuts the total length by those shares,
// places the pieces in the preallocated buffers of a test_sglist and keeps a copy of the finished
// list. The cipher variant prepares a source and a destination that may share memory. Buffers must
// be allocated before the first build and can then be built over again; after the algorithm has
// run, verify_correct_output reads the bytes and is_test_sglist_corrupted compares the list with
// its copy.
#define DIV(p, o) {.proportion_of_total = (p), .offset = (o)}
#define DIV_FLUSH(p, o, f) {.proportion_of_total = (p), .offset = (o), .flush_type = (f)}
// The real offset becomes o + alignmask: with alignmask 15 and o = 1 the data starts at byte 16,
// aligned to 16 but not to 32.
#define DIV_MASK(p, o) {.proportion_of_total = (p), .offset = (o), .offset_relative_to_alignmask = true}

extern "C" {

// The shares of each layout add up to 10000. Layouts with a flush end in final, not digest,
// because valid_testvec_config refuses a flush in a one-call digest.
const struct testvec_config default_hash_testvec_configs[HASH_TESTVEC_CONFIGS] = {
	{
		.name = "init+update+final aligned buffer",
		.src_divs = {DIV(10000, 0)},
		.finalization_type = FINALIZATION_TYPE_FINAL,
	},
	{
		.name = "init+finup aligned buffer",
		.src_divs = {DIV(10000, 0)},
		.finalization_type = FINALIZATION_TYPE_FINUP,
	},
	{
		.name = "digest aligned buffer",
		.src_divs = {DIV(10000, 0)},
		.finalization_type = FINALIZATION_TYPE_DIGEST,
	},
	{
		.name = "init+update+final misaligned buffer",
		.src_divs = {DIV(10000, 1)},
		.key_offset = 1,
		.finalization_type = FINALIZATION_TYPE_FINAL,
	},
	{
		.name = "digest misaligned buffer",
		.src_divs = {DIV(10000, 1)},
		.key_offset = 1,
		.finalization_type = FINALIZATION_TYPE_DIGEST,
	},
	{
		.name = "init+update+update+final two even splits",
		.src_divs = {DIV(5000, 0), DIV_FLUSH(5000, 0, FLUSH_TYPE_FLUSH)},
		.finalization_type = FINALIZATION_TYPE_FINAL,
	},
	{
		.name = "digest uneven misaligned splits, may sleep",
		.req_flags = CRYPTO_TFM_REQ_MAY_SLEEP,
		.src_divs = {DIV(1900, 33), DIV(3300, 7), DIV(4800, 18)},
		.finalization_type = FINALIZATION_TYPE_DIGEST,
	},
	{
		.name = "digest misaligned splits crossing pages",
		.src_divs = {DIV(7500, PAGE_SIZE - 32), DIV(2500, PAGE_SIZE - 7)},
		.finalization_type = FINALIZATION_TYPE_DIGEST,
	},
	{
		.name = "import/export",
		.src_divs = {DIV_FLUSH(6500, 0, FLUSH_TYPE_REIMPORT), DIV_FLUSH(3500, 0, FLUSH_TYPE_REIMPORT)},
		.finalization_type = FINALIZATION_TYPE_FINAL,
	},
};

// A layout without dst_divs has its out-of-place destination cut like its source.
const struct testvec_config default_cipher_testvec_configs[CIPHER_TESTVEC_CONFIGS] = {
	{
		.name = "in-place (one sglist)",
		.inplace_mode = INPLACE_ONE_SGLIST,
		.src_divs = {DIV(10000, 0)},
	},
	{
		.name = "in-place (two sglists)",
		.inplace_mode = INPLACE_TWO_SGLISTS,
		.src_divs = {DIV(10000, 0)},
	},
	{
		.name = "out-of-place",
		.inplace_mode = OUT_OF_PLACE,
		.src_divs = {DIV(10000, 0)},
	},
	{
		.name = "unaligned buffer, offset=1",
		.src_divs = {DIV(10000, 1)},
		.iv_offset = 1,
		.key_offset = 1,
	},
	{
		.name = "buffer aligned only to alignmask",
		.src_divs = {DIV_MASK(10000, 1)},
		.iv_offset = 1,
		.key_offset = 1,
		.iv_offset_relative_to_alignmask = true,
		.key_offset_relative_to_alignmask = true,
	},
	{
		.name = "two even aligned splits",
		.src_divs = {DIV(5000, 0), DIV(5000, 0)},
	},
	{
		.name = "one src, two even splits dst",
		.inplace_mode = OUT_OF_PLACE,
		.src_divs = {DIV(10000, 0)},
		.dst_divs = {DIV(5000, 0), DIV(5000, 0)},
	},
	{
		.name = "uneven misaligned splits, may sleep",
		.req_flags = CRYPTO_TFM_REQ_MAY_SLEEP,
		.src_divs = {DIV(1900, 33), DIV(3300, 7), DIV(4800, 18)},
		.iv_offset = 3,
		.key_offset = 3,
	},
	{
		.name = "misaligned splits crossing pages, inplace",
		.inplace_mode = INPLACE_ONE_SGLIST,
		.src_divs = {DIV(7500, PAGE_SIZE - 32), DIV(2500, PAGE_SIZE - 7)},
	},
};

// Gives each of the XBUFSIZE slots 2^order contiguous pages, or leaves nothing allocated on
// failure.
int __testmgr_alloc_buf(char *buf[XBUFSIZE], int order)
{
	int i;

	for (i = 0; i < XBUFSIZE; i++) {
		buf[i] = (char *)__get_free_pages(GFP_KERNEL, order);
		if (!buf[i])
			goto err_free_buf;
	}
	return 0;

err_free_buf:
	// i is the slot that failed, so the decrement comes first and only the slots before it are
	// freed.
	while (i-- > 0)
		free_pages((unsigned long)buf[i], order);
	return -ENOMEM;
}

// The order must be the one the buffers were allocated with.
void __testmgr_free_buf(char *buf[XBUFSIZE], int order)
{
	for (int i = 0; i < XBUFSIZE; i++)
		free_pages((unsigned long)buf[i], order);
}

// Order 1 means two pages, the 2 * PAGE_SIZE limit that build_test_sglist keeps every entry
// within.
int init_test_sglist(struct test_sglist *tsgl) { return __testmgr_alloc_buf(tsgl->bufs, 1); }

void destroy_test_sglist(struct test_sglist *tsgl) { __testmgr_free_buf(tsgl->bufs, 1); }

// Only the page buffers are ready on return; the lists themselves are uninitialized until
// build_cipher_test_sglists fills them.
struct cipher_test_sglists *alloc_cipher_test_sglists(void)
{
	struct cipher_test_sglists *tsgls = (struct cipher_test_sglists *)kmalloc(sizeof(*tsgls), GFP_KERNEL);

	if (!tsgls)
		return nullptr;
	if (init_test_sglist(&tsgls->src) != 0)
		goto fail_kfree;
	if (init_test_sglist(&tsgls->dst) != 0)
		goto fail_destroy_src;
	return tsgls;

// The labels fall through, undoing the steps in reverse. A failed init_test_sglist has already
// freed its own pages, so a failure on dst leaves only src to destroy.
fail_destroy_src:
	destroy_test_sglist(&tsgls->src);
fail_kfree:
	kfree(tsgls);
	return nullptr;
}

void free_cipher_test_sglists(struct cipher_test_sglists *tsgls)
{
	if (tsgls) {
		destroy_test_sglist(&tsgls->src);
		destroy_test_sglist(&tsgls->dst);
		kfree(tsgls);
	}
}

} // extern "C"

// Counts divisions until their shares use up TEST_SG_TOTAL exactly; unused slots after that are
// not read.
static unsigned int count_test_sg_divisions(const struct test_sg_division *divs)
{
	unsigned int remaining = TEST_SG_TOTAL;
	unsigned int ndivs;

	for (ndivs = 0; ndivs < XBUFSIZE && remaining; ndivs++)
		remaining -= divs[ndivs].proportion_of_total;
	/* More than fit: the caller refuses it. */
	return remaining ? XBUFSIZE + 1 : ndivs;
}

/* Sequential reads over an array of input pieces. */
struct input_cursor {
	const struct test_input *pieces;
	unsigned int nr;
	// The next byte to read is pieces[idx] at off; idx == nr means the input is used up.
	unsigned int idx;
	size_t off;
};

// Copies up to len bytes across piece boundaries and returns the number copied, which is smaller
// only when the input runs out.
static size_t input_copy(struct input_cursor *c, char *dst, size_t len)
{
	size_t done = 0;

	while (done < len && c->idx < c->nr) {
		const struct test_input *p = &c->pieces[c->idx];
		size_t n = min(len - done, p->len - c->off);

		memcpy(dst + done, (const char *)p->addr + c->off, n);
		done += n;
		c->off += n;
		// An empty piece also lands here with n = 0, so it is stepped over and cannot stall the
		// loop.
		if (c->off == p->len) {
			c->idx++;
			c->off = 0;
		}
	}
	return done;
}

static size_t input_left(const struct input_cursor *c)
{
	size_t left = 0;

	for (unsigned int i = c->idx; i < c->nr; i++)
		left += c->pieces[i].len - (i == c->idx ? c->off : 0);
	return left;
}

extern "C" {

int build_test_sglist(struct test_sglist *tsgl, const struct test_sg_division *divs, unsigned int alignmask,
		      unsigned int total_len, const struct test_input *data, unsigned int nr_data,
		      const struct test_sg_division *out_divs[XBUFSIZE])
{
	struct {
		const struct test_sg_division *div;
		unsigned int length;
	} partitions[XBUFSIZE];
	const unsigned int ndivs = count_test_sg_divisions(divs);
	struct input_cursor cursor = {data, nr_data, 0, 0};
	unsigned int len_remaining = total_len;
	unsigned int i;

	if (WARN_ON(ndivs > ARRAY_SIZE(partitions)))
		return -EINVAL;

	/* Each division's share, rounded to nearest; what rounding leaves
	 * over goes to the last entry. */
	tsgl->nents = 0;
	for (i = 0; i < ndivs; i++) {
		// The product is 64-bit because total_len times a share can exceed 32 bits. The cap at
		// len_remaining stops rounding up from handing out too much: 3 bytes over two halves give
		// 2, then 1.
		unsigned int len_this_sg = (unsigned int)min_t(
			u64, len_remaining,
			((u64)total_len * divs[i].proportion_of_total + TEST_SG_TOTAL / 2) / TEST_SG_TOTAL);

		// Shares that round to nothing get no entry, so entry i need not belong to division i;
		// out_divs reports the match.
		if (len_this_sg) {
			partitions[tsgl->nents].div = &divs[i];
			partitions[tsgl->nents].length = len_this_sg;
			tsgl->nents++;
			len_remaining -= len_this_sg;
		}
	}
	// Reached for empty data, but also when every share rounds to zero: 1 byte over 1900, 3300 and
	// 4800 gives no entry, so the first division takes it through the leftover added below.
	if (tsgl->nents == 0) {
		partitions[0].div = &divs[0];
		partitions[0].length = 0;
		tsgl->nents = 1;
	}
	partitions[tsgl->nents - 1].length += len_remaining;

	sg_init_table(tsgl->sgl, tsgl->nents);
	for (i = 0; i < tsgl->nents; i++) {
		unsigned int offset = partitions[i].div->offset;
		unsigned int length = partitions[i].length;
		char *addr;

		if (partitions[i].div->offset_relative_to_alignmask)
			offset += alignmask;
		// Long data cannot keep a large offset, so the offset is halved until data and poison fit.
		// With 4096-byte pages, offset 4064 and length 5000 pass 8192, and 2032 is tried next. At
		// offset 0 nothing is left to give up.
		while (offset + length + TESTMGR_POISON_LEN > 2 * PAGE_SIZE) {
			if (WARN_ON(offset == 0))
				return -EINVAL;
			offset /= 2;
		}
		addr = &tsgl->bufs[i][offset];
		sg_set_buf(&tsgl->sgl[i], addr, length);
		if (out_divs)
			out_divs[i] = partitions[i].div;

		if (data) {
			// The input may be shorter than the list, as when an in-place buffer is sized for a
			// longer output; the rest is then poisoned.
			size_t want = min_t(size_t, length, input_left(&cursor));

			if (WARN_ON(input_copy(&cursor, addr, want) != want))
				return -EINVAL;
			memset(addr + want, TESTMGR_POISON_BYTE, length - want + TESTMGR_POISON_LEN);
		} else {
			memset(addr, TESTMGR_POISON_BYTE, length + TESTMGR_POISON_LEN);
		}
	}
	sg_mark_end(&tsgl->sgl[tsgl->nents - 1]);
	tsgl->sgl_ptr = tsgl->sgl;
	// The copy must follow the last change to sgl, or is_test_sglist_corrupted would blame the
	// algorithm for it.
	memcpy(tsgl->sgl_saved, tsgl->sgl, tsgl->nents * sizeof(tsgl->sgl[0]));
	return 0;
}

int build_cipher_test_sglists(struct cipher_test_sglists *tsgls, const struct testvec_config *cfg,
			      unsigned int alignmask, unsigned int src_total_len, unsigned int dst_total_len,
			      const struct test_input *inputs, unsigned int nr_inputs)
{
	int err;

	// In place, the output lands in the source buffers, so they are sized for the longer of the
	// two lengths.
	err = build_test_sglist(&tsgls->src, cfg->src_divs, alignmask,
				cfg->inplace_mode != OUT_OF_PLACE ? max(dst_total_len, src_total_len) : src_total_len,
				inputs, nr_inputs, nullptr);
	if (err)
		return err;

	// dst.sgl and dst.sgl_saved are not filled in this mode, so only src can be passed to
	// is_test_sglist_corrupted.
	if (cfg->inplace_mode == INPLACE_ONE_SGLIST) {
		tsgls->dst.sgl_ptr = tsgls->src.sgl;
		tsgls->dst.nents = tsgls->src.nents;
		return 0;
	}
	if (cfg->inplace_mode == INPLACE_TWO_SGLISTS) {
		/* A second list with the same entries over the same memory. */
		memcpy(tsgls->dst.sgl, tsgls->src.sgl, tsgls->src.nents * sizeof(tsgls->src.sgl[0]));
		memcpy(tsgls->dst.sgl_saved, tsgls->src.sgl, tsgls->src.nents * sizeof(tsgls->src.sgl[0]));
		tsgls->dst.sgl_ptr = tsgls->dst.sgl;
		tsgls->dst.nents = tsgls->src.nents;
		return 0;
	}
	/* Out of place: the destination all poison. */
	return build_test_sglist(&tsgls->dst, cfg->dst_divs[0].proportion_of_total ? cfg->dst_divs : cfg->src_divs,
				 alignmask, dst_total_len, nullptr, 0, nullptr);
}

// Compares the list built here, not sgl_ptr, and only the three fields that locate the data;
// changes to other fields go unnoticed.
bool is_test_sglist_corrupted(const struct test_sglist *tsgl)
{
	for (unsigned int i = 0; i < tsgl->nents; i++) {
		if (tsgl->sgl[i].page_link != tsgl->sgl_saved[i].page_link)
			return true;
		if (tsgl->sgl[i].offset != tsgl->sgl_saved[i].offset)
			return true;
		if (tsgl->sgl[i].length != tsgl->sgl_saved[i].length)
			return true;
	}
	return false;
}

// Returns -EINVAL for wrong bytes and -EOVERFLOW for damaged poison. Reading through sgl_ptr makes
// it work on a destination that borrows the source's list.
int verify_correct_output(const struct test_sglist *tsgl, const char *expected, unsigned int len_to_check,
			  unsigned int unchecked_prefix_len, bool check_poison)
{
	for (unsigned int i = 0; i < tsgl->nents; i++) {
		struct scatterlist *sg = &tsgl->sgl_ptr[i];
		unsigned int len = sg->length;
		unsigned int offset = sg->offset;
		const char *actual;

		// The prefix may span entries: with two entries of 5 bytes and a prefix of 7, the first is
		// skipped whole and checking starts at byte 2 of the second. Poison after a skipped entry
		// is not checked.
		if (unchecked_prefix_len) {
			if (unchecked_prefix_len >= len) {
				unchecked_prefix_len -= len;
				continue;
			}
			offset += unchecked_prefix_len;
			len -= unchecked_prefix_len;
			unchecked_prefix_len = 0;
		}
		len = min(len, len_to_check);
		actual = (const char *)page_address(sg_page(sg)) + offset;
		if (memcmp(expected, actual, len) != 0)
			return -EINVAL;
		// The check starts right after the expected bytes, even inside an entry, so check_poison
		// only suits lists whose unused tail was poisoned and not left holding input.
		if (check_poison && memchr_inv(actual + len, TESTMGR_POISON_BYTE, TESTMGR_POISON_LEN))
			return -EOVERFLOW;
		len_to_check -= len;
		expected += len;
	}
	if (WARN_ON(len_to_check != 0))
		return -EINVAL;
	return 0;
}

// Flags are only added to *flags_ret, so the caller clears it once and can collect source and
// destination together.
bool valid_sg_divisions(const struct test_sg_division *divs, unsigned int count, int *flags_ret)
{
	unsigned int total = 0;
	unsigned int i;

	for (i = 0; i < count && total != TEST_SG_TOTAL; i++) {
		const struct test_sg_division *div = &divs[i];

		// Comparing with what is left of the total keeps the running sum from ever passing
		// TEST_SG_TOTAL.
		if (div->proportion_of_total <= 0 || div->proportion_of_total > TEST_SG_TOTAL - total)
			return false;
		total += div->proportion_of_total;
		if (div->flush_type != FLUSH_TYPE_NONE)
			*flags_ret |= SGDIVS_HAVE_FLUSHES;
		if (div->nosimd)
			*flags_ret |= SGDIVS_HAVE_NOSIMD;
	}
	// Every slot after the one completing the total must be all zero, so stray settings there are
	// refused.
	return total == TEST_SG_TOTAL && !memchr_inv(&divs[i], 0, (count - i) * sizeof(divs[0]));
}

bool valid_testvec_config(const struct testvec_config *cfg)
{
	int flags = 0;

	if (!cfg->name)
		return false;
	if (!valid_sg_divisions(cfg->src_divs, ARRAY_SIZE(cfg->src_divs), &flags))
		return false;
	if (cfg->dst_divs[0].proportion_of_total) {
		if (!valid_sg_divisions(cfg->dst_divs, ARRAY_SIZE(cfg->dst_divs), &flags))
			return false;
	} else if (memchr_inv(cfg->dst_divs, 0, sizeof(cfg->dst_divs))) {
		return false;
	}
	// An offset relative to the alignmask can be at most 1, a plain one at most
	// MAX_ALGAPI_ALIGNMASK_TEST + 1.
	if (cfg->iv_offset + (cfg->iv_offset_relative_to_alignmask ? MAX_ALGAPI_ALIGNMASK_TEST : 0) >
	    MAX_ALGAPI_ALIGNMASK_TEST + 1)
		return false;
	if ((flags & (SGDIVS_HAVE_FLUSHES | SGDIVS_HAVE_NOSIMD)) &&
	    cfg->finalization_type == FINALIZATION_TYPE_DIGEST)
		return false;
	if ((cfg->nosimd || cfg->nosimd_setkey || (flags & SGDIVS_HAVE_NOSIMD)) &&
	    (cfg->req_flags & CRYPTO_TFM_REQ_MAY_SLEEP))
		return false;
	return true;
}

// The caller frees *keybuf_ret, not *keyptr_ret, which may point into the middle of the buffer.
// With no offset the buffer is null and the key pointer is the caller's own key. On -ENOMEM
// neither is set.
int prepare_keybuf(const u8 *key, unsigned int ksize, const struct testvec_config *cfg, unsigned int alignmask,
		   const u8 **keybuf_ret, const u8 **keyptr_ret)
{
	unsigned int key_offset = cfg->key_offset;
	u8 *keybuf = nullptr;
	const u8 *keyptr = key;

	if (key_offset != 0) {
		if (cfg->key_offset_relative_to_alignmask)
			key_offset += alignmask;
		keybuf = (u8 *)kmalloc(key_offset + ksize, GFP_KERNEL);
		if (!keybuf)
			return -ENOMEM;
		memcpy(keybuf + key_offset, key, ksize);
		keyptr = keybuf + key_offset;
	}
	*keybuf_ret = keybuf;
	*keyptr_ret = keyptr;
	return 0;
}

void hexdump(const unsigned char *buf, unsigned int len)
{
	print_hex_dump(KERN_CONT, "", DUMP_PREFIX_OFFSET, 16, 1, buf, len, false);
}

} // extern "C"
