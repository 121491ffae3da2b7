// Conversions between integers and unsigned big-endian byte strings, in
// flat buffers and in scatterlists. No reader takes a value of more than
// MAX_EXTERN_MPI_BITS significant bits.
#include <korvu/err.h>
#include <korvu/export.h>
#include <korvu/printk.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "mpi-internal.h"

// Turns big-endian bytes into limbs stored least significant first, and back. The readers skip
// leading zero bytes, check the size, let raw_alloc set the length and bit count, and then fill
// the limbs from the top down. mpi_read_from_buffer adds a two-byte bit count in front of
// mpi_read_raw_data, and mpi_get_buffer wraps mpi_read_buffer with an allocation. Writers give the
// sign separately, since the bytes hold only the magnitude.
#define MAX_EXTERN_MPI_BITS 16384

// The byte is widened to 32 bits, hence the 24: 0x1f has 27 leading zeros, so 3 within the byte
// and 5 significant bits. b must be non-zero, as the builtin is undefined for 0.
static unsigned int byte_bits(u8 b) { return 8 - (unsigned int)(__builtin_clz(b) - 24); }

// A non-negative integer for nbytes significant bytes, the first being
// first; its limbs are left for the caller to fill.
static MPI raw_alloc(size_t nbytes, u8 first)
{
	unsigned int nlimbs = (unsigned int)DIV_ROUND_UP(nbytes, BYTES_PER_MPI_LIMB);
	MPI val = mpi_alloc(nlimbs);

	if (!val)
		return nullptr;
	// Ten bytes starting with 0x1f give 9 * 8 + 5 = 77 bits. The count is right only if leading
	// zero bytes were stripped by the caller.
	val->nbits = nbytes ? (int)((nbytes - 1) * 8 + byte_bits(first)) : 0;
	val->sign = 0;
	val->nlimbs = (int)nlimbs;
	return val;
}

extern "C" {

// Null means either a value over the limit or a failed allocation. Leading zeros don't count
// towards the limit, and an empty or all-zero buffer gives an integer of no limbs.
MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes)
{
	const u8 *buffer = (const u8 *)xbuffer;
	unsigned int nlimbs;
	MPI val;

	while (nbytes > 0 && buffer[0] == 0) {
		buffer++;
		nbytes--;
	}
	if (nbytes > MAX_EXTERN_MPI_BITS / 8) {
		pr_info("MPI: mpi too large (%u bits)\n", (unsigned int)(nbytes * 8));
		return nullptr;
	}
	val = raw_alloc(nbytes, nbytes ? buffer[0] : 0);
	if (!val)
		return nullptr;
	nlimbs = (unsigned int)val->nlimbs;

	if (nbytes > 0) {
		// The top limb may be partial: ten bytes make two limbs, i starts at 6, and two bytes go
		// to d[1] before eight go to d[0]. The modulo turns 8 into 0 when the length is a multiple
		// of 8.
		unsigned int i = BYTES_PER_MPI_LIMB - (unsigned int)(nbytes % BYTES_PER_MPI_LIMB);

		i %= BYTES_PER_MPI_LIMB;
		for (int j = (int)nlimbs; j > 0; j--) {
			mpi_limb_t a = 0;

			for (; i < BYTES_PER_MPI_LIMB; i++)
				a = (a << 8) | *buffer++;
			i = 0;
			val->d[j - 1] = a;
		}
	}
	return val;
}
EXPORT_SYMBOL(mpi_read_raw_data);

// The input is a two-byte big-endian bit count followed by the value. ret_nread holds the buffer's
// length on entry and the bytes consumed on success; errors leave it unchanged and come back as
// ERR_PTR values, not null.
MPI mpi_read_from_buffer(const void *xbuffer, unsigned int *ret_nread)
{
	const u8 *buffer = (const u8 *)xbuffer;
	unsigned int nbits, nbytes;
	MPI val;

	if (*ret_nread < 2)
		return (MPI)ERR_PTR(-EINVAL);
	nbits = (unsigned int)buffer[0] << 8 | buffer[1];
	if (nbits > MAX_EXTERN_MPI_BITS) {
		pr_info("MPI: mpi too large (%u bits)\n", nbits);
		return (MPI)ERR_PTR(-EINVAL);
	}
	nbytes = DIV_ROUND_UP(nbits, 8);
	if (nbytes + 2 > *ret_nread) {
		pr_info("MPI: mpi larger than buffer nbytes=%u ret_nread=%u\n", nbytes, *ret_nread);
		return (MPI)ERR_PTR(-EINVAL);
	}

	val = mpi_read_raw_data(buffer + 2, nbytes);
	if (!val)
		return (MPI)ERR_PTR(-ENOMEM);
	*ret_nread = nbytes + 2;
	return val;
}
EXPORT_SYMBOL(mpi_read_from_buffer);

// Bytes the minimal big-endian form of a takes.
static unsigned int mpi_get_size_bytes(MPI a)
{
	int n = a->nlimbs;

	while (n > 0 && a->d[n - 1] == 0)
		n--;
	if (!n)
		return 0;
	// A top limb of 0x1ff has 55 leading zeros, 6 whole zero bytes, and so takes 2 bytes.
	return (unsigned int)((n - 1) * BYTES_PER_MPI_LIMB) + (unsigned int)(BYTES_PER_MPI_LIMB - count_leading_zeros(a->d[n - 1]) / 8);
}

// nbytes is set before the length check, so after -EOVERFLOW it tells the caller how much room is
// needed. Zero takes no bytes and writes nothing.
int mpi_read_buffer(MPI a, u8 *buf, unsigned int buf_len, unsigned int *nbytes, int *sign)
{
	unsigned int n;
	u8 *p = buf;
	bool leading = true;

	if (!buf || !nbytes)
		return -EINVAL;
	if (sign)
		*sign = a->sign;

	n = mpi_get_size_bytes(a);
	*nbytes = n;
	if (buf_len < n)
		return -EOVERFLOW;

	for (int i = a->nlimbs - 1; i >= 0; i--) {
		mpi_limb_t alimb = a->d[i];

		for (int b = BYTES_PER_MPI_LIMB - 1; b >= 0; b--) {
			u8 byte = (u8)(alimb >> (8 * b));

			// Zero bytes stand in front of the value until its first
			// non-zero byte.
			if (leading && byte == 0)
				continue;
			leading = false;
			*p++ = byte;
		}
	}
	return 0;
}
EXPORT_SYMBOL(mpi_read_buffer);

// The caller owns the returned buffer and frees it with kfree. nbytes is the length of the value,
// which can be less than the allocation.
void *mpi_get_buffer(MPI a, unsigned int *nbytes, int *sign)
{
	unsigned int n;
	u8 *buf;

	if (!nbytes)
		return nullptr;
	n = (unsigned int)a->nlimbs * BYTES_PER_MPI_LIMB;
	// Zero has no limbs, but still gets a one-byte buffer so that success differs from null.
	if (!n)
		n = 1;
	buf = (u8 *)kmalloc(n, GFP_KERNEL);
	if (!buf)
		return nullptr;
	if (mpi_read_buffer(a, buf, n, nbytes, sign)) {
		kfree(buf);
		return nullptr;
	}
	return buf;
}
EXPORT_SYMBOL(mpi_get_buffer);

// Fills exactly nbytes, padding with zeros in front, so the value is right-aligned in the field.
int mpi_write_to_sgl(MPI a, struct scatterlist *sgl, unsigned int nbytes, int *sign)
{
	struct sg_mapping_iter miter;
	unsigned int nlimbs = (unsigned int)a->nlimbs, pad, written = 0;
	int i;

	if (sign)
		*sign = a->sign;
	// Room is counted in whole limbs: a value of one byte still needs eight.
	if (nbytes < nlimbs * BYTES_PER_MPI_LIMB)
		return -EOVERFLOW;
	if (sg_nents_for_len(sgl, nbytes) < 0)
		return -EINVAL;

	pad = nbytes - nlimbs * BYTES_PER_MPI_LIMB;
	i = (int)nlimbs - 1;
	// Byte k of the field: a pad byte, or byte k - pad of the limbs,
	// most significant limb first.
	sg_miter_start(&miter, sgl, (unsigned int)sg_nents_for_len(sgl, nbytes), SGL_ITER_ATOMIC | SGL_ITER_TO_LIST);
	while (written < nbytes && sg_miter_next(&miter)) {
		u8 *p = (u8 *)miter.addr;
		size_t len = min_t(size_t, miter.length, nbytes - written);

		for (size_t k = 0; k < len; k++, written++) {
			if (written < pad) {
				p[k] = 0;
			} else {
				unsigned int off = written - pad;

				// With two limbs in a 20-byte field pad is 4: byte 4 is the top byte of d[1], and
				// byte 12, at off 8, is the top byte of d[0].
				i = (int)nlimbs - 1 - (int)(off / BYTES_PER_MPI_LIMB);
				p[k] = (u8)(a->d[i] >> (8 * (BYTES_PER_MPI_LIMB - 1 - off % BYTES_PER_MPI_LIMB)));
			}
		}
		miter.consumed = len;
	}
	sg_miter_stop(&miter);
	return 0;
}
EXPORT_SYMBOL(mpi_write_to_sgl);

// Works in two walks: the first counts the leading zero bytes, which fixes the limb count, and the
// second fills the limbs. Null stands for a list shorter than nbytes, a value over the limit or a
// failed allocation.
MPI mpi_read_raw_from_sgl(struct scatterlist *sgl, unsigned int nbytes)
{
	struct sg_mapping_iter miter;
	unsigned int nlimbs, lzeros = 0, seen = 0, remaining, got;
	int ents = sg_nents_for_len(sgl, nbytes);
	u8 first = 0;
	MPI val;

	if (ents < 0)
		return nullptr;

	sg_miter_start(&miter, sgl, (unsigned int)ents, SGL_ITER_ATOMIC | SGL_ITER_FROM_LIST);
	while (seen < nbytes && sg_miter_next(&miter)) {
		const u8 *p = (const u8 *)miter.addr;
		size_t len = min_t(size_t, miter.length, nbytes - seen);
		size_t k = 0;

		while (k < len && p[k] == 0)
			k++;
		lzeros += (unsigned int)k;
		seen += (unsigned int)len;
		// A non-zero byte ends the count; a segment of zeros alone lets it run on into the next
		// one.
		if (k < len) {
			first = p[k];
			miter.consumed = k;
			break;
		}
		miter.consumed = len;
	}

	remaining = nbytes - lzeros;
	if (remaining > MAX_EXTERN_MPI_BITS / 8) {
		sg_miter_stop(&miter);
		pr_info("MPI: mpi too large (%u bits)\n", remaining * 8);
		return nullptr;
	}
	// Stopped before raw_alloc, so no mapping is held across the allocation.
	sg_miter_stop(&miter);

	val = raw_alloc(remaining, first);
	if (!val)
		return nullptr;
	nlimbs = (unsigned int)val->nlimbs;
	if (!remaining)
		return val;

	// The walk starts again just after the zero bytes; the top limb takes
	// remaining mod 8 bytes, each lower limb 8.
	sg_miter_start(&miter, sgl, (unsigned int)ents, SGL_ITER_ATOMIC | SGL_ITER_FROM_LIST);
	sg_miter_skip(&miter, lzeros);
	got = 0;
	// x counts the bytes already in the current limb. Starting it at 6 for ten bytes completes the
	// top limb after two. Both x and a live outside the loop, as a limb may straddle two segments.
	unsigned int x = (BYTES_PER_MPI_LIMB - remaining % BYTES_PER_MPI_LIMB) % BYTES_PER_MPI_LIMB;
	int j = (int)nlimbs - 1;
	mpi_limb_t a = 0;

	while (got < remaining && sg_miter_next(&miter)) {
		const u8 *p = (const u8 *)miter.addr;
		size_t len = min_t(size_t, miter.length, remaining - got);

		for (size_t k = 0; k < len; k++) {
			a = (a << 8) | p[k];
			if (++x == BYTES_PER_MPI_LIMB) {
				val->d[j--] = a;
				a = 0;
				x = 0;
			}
		}
		got += (unsigned int)len;
		miter.consumed = len;
	}
	sg_miter_stop(&miter);
	return val;
}
EXPORT_SYMBOL(mpi_read_raw_from_sgl);

} // extern "C"
