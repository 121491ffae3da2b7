// Host tests of the integer library: every operation against tables
// computed with Python's integers (gen_mpi_vectors.py), at the limb counts
// where the schoolbook and Karatsuba forms meet and where unbalanced
// products leave pieces over; results aliased with operands; the byte
// formats with their size limits; and the sign rules of zero.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/err.h>
#include <korvu/mpi.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>

#include "../mpi-internal.h"
#include "../../tests/hex.h"
#include "mpi_vectors.h"

namespace {

// A handle freed at the end of the test.
struct Mpi {
	// Owned here: the conversion below lends the bare pointer to library calls, and the destructor
	// frees it. mpi_free returns at once on null, so a handle from a failed read needs no special
	// care.
	MPI m;
	explicit Mpi(MPI p) : m(p) {}
	// Starts as a zero without limb storage, so an operation that writes its result here has to
	// allocate the room itself.
	Mpi() : m(mpi_alloc(0)) {}
	~Mpi() { mpi_free(m); }
	operator MPI() const { return m; }
	MPI operator->() const { return m; }
};

// Parses a sign and magnitude, so "-10" is minus sixteen. The caller owns the result.
MPI from_hex(const char *s)
{
	bool neg = *s == '-';
	// Adding the bool skips the minus sign when there is one.
	std::string digits = s + neg;

	// Bytes are made of digit pairs, so "100" has to become "0100".
	if (digits.size() & 1)
		digits = "0" + digits;
	std::vector<u8> b = unhex(digits.c_str());
	MPI m = mpi_read_raw_data(b.data(), b.size());
	// The sign is set only on a non-zero value; "-0" gives a plain zero.
	if (m)
		m->sign = neg && m->nlimbs;
	return m;
}

// Gives the form the tables use: no leading zeros, and "0" for zero. The sign of a zero is
// dropped, so tests that care about it read the sign field directly.
std::string to_hex(MPI m)
{
	unsigned int n;
	int sign;
	u8 buf[4096];

	// EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
	// cannot be used in a function that returns a string.
	EXPECT_EQ(mpi_read_buffer(m, buf, sizeof(buf), &n, &sign), 0);
	std::string s = hex(buf, n);
	size_t z = s.find_first_not_of('0');
	// Zero is written as no bytes at all, so the string is empty and the search finds nothing. The
	// value 1 comes out as "01" and is cut to "1".
	s = z == std::string::npos ? "0" : s.substr(z);
	return (sign && s != "0" ? "-" : "") + s;
}

TEST(MpiArith, AddSubMulTable)
{
	for (const auto &t : mpi_binop_vecs) {
		SCOPED_TRACE(std::string(t.u) + " , " + t.v);
		// w takes all three results in turn, so each operation must also replace whatever length
		// and sign the one before it left.
		Mpi u(from_hex(t.u)), v(from_hex(t.v)), w;

		ASSERT_EQ(mpi_add(w, u, v), 0);
		EXPECT_EQ(to_hex(w), t.sum);
		ASSERT_EQ(mpi_sub(w, u, v), 0);
		EXPECT_EQ(to_hex(w), t.diff);
		ASSERT_EQ(mpi_mul(w, u, v), 0);
		EXPECT_EQ(to_hex(w), t.prod);

		// The result may be either operand.
		Mpi a(mpi_copy(u)), b(mpi_copy(v));
		ASSERT_EQ(mpi_add(a, a, v), 0);
		EXPECT_EQ(to_hex(a), t.sum);
		// The result replaces the subtrahend here, where swapped operands would show up as a wrong
		// sign.
		ASSERT_EQ(mpi_sub(b, u, b), 0);
		EXPECT_EQ(to_hex(b), t.diff);
		Mpi c(mpi_copy(u)), d(mpi_copy(v));
		ASSERT_EQ(mpi_mul(c, c, v), 0);
		EXPECT_EQ(to_hex(c), t.prod);
		ASSERT_EQ(mpi_mul(d, u, d), 0);
		EXPECT_EQ(to_hex(d), t.prod);
	}
}

TEST(MpiArith, SquareIntoOwnOperand)
{
	for (const auto &t : mpi_binop_vecs) {
		Mpi u(from_hex(t.u)), w, ref;

		ASSERT_EQ(mpi_mul(ref, u, u), 0);
		// Large enough already, and too small: one temporary serves both.
		ASSERT_EQ(mpi_resize(u, (unsigned int)u->nlimbs * 2 + 1), 0);
		// mpi_copy allocates only the limbs in use, so the room given to u is not inherited and
		// big has to be enlarged itself.
		Mpi big(mpi_copy(u));
		ASSERT_EQ(mpi_resize(big, (unsigned int)big->nlimbs * 2 + 1), 0);
		ASSERT_EQ(mpi_mul(big, big, big), 0);
		EXPECT_EQ(to_hex(big), to_hex(ref));
		// Left at nlimbs limbs, while a square can need twice as many, so the multiplication may
		// have to replace the array it is reading.
		Mpi small(mpi_copy(u));
		ASSERT_EQ(mpi_mul(small, small, small), 0);
		EXPECT_EQ(to_hex(small), to_hex(ref));
	}
}

TEST(MpiArith, DivisionTable)
{
	for (const auto &t : mpi_div_vecs) {
		SCOPED_TRACE(std::string(t.n) + " / " + t.d);
		Mpi n(from_hex(t.n)), d(from_hex(t.d)), q, r;

		// t.q and t.r are the quotient rounded toward zero and its remainder; t.fr is the
		// remainder of the division rounded down. They differ when the signs differ and the
		// remainder is not zero: for -7 and 2, t.r would be -1 and t.fr 1.
		ASSERT_EQ(mpi_tdiv_qr(q, r, n, d), 0);
		EXPECT_EQ(to_hex(q), t.q);
		EXPECT_EQ(to_hex(r), t.r);
		ASSERT_EQ(mpi_fdiv_r(r, n, d), 0);
		EXPECT_EQ(to_hex(r), t.fr);

		// Quotient into the numerator, remainder into the divisor.
		Mpi n2(mpi_copy(n)), d2(mpi_copy(d)), r2;
		ASSERT_EQ(mpi_tdiv_qr(n2, r2, n2, d), 0);
		EXPECT_EQ(to_hex(n2), t.q);
		EXPECT_EQ(to_hex(r2), t.r);
		// The remainder lands in the divisor, which the division needs until its last step.
		ASSERT_EQ(mpi_tdiv_r(d2, n, d2), 0);
		EXPECT_EQ(to_hex(d2), t.r);
		Mpi d3(mpi_copy(d));
		ASSERT_EQ(mpi_mod(d3, n, d3), 0);
		EXPECT_EQ(to_hex(d3), t.fr);
		Mpi n3(mpi_copy(n));
		ASSERT_EQ(mpi_tdiv_r(n3, n3, d), 0);
		EXPECT_EQ(to_hex(n3), t.r);
	}
}

TEST(MpiArith, PowmTable)
{
	for (const auto &t : mpi_powm_vecs) {
		SCOPED_TRACE(std::string(t.b) + " ^ " + t.e + " mod " + t.m);
		Mpi b(from_hex(t.b)), e(from_hex(t.e)), m(from_hex(t.m)), r, s;

		ASSERT_EQ(mpi_powm(r, b, e, m), 0);
		EXPECT_EQ(to_hex(r), t.r);
		// Both exponentiation routines must agree with the same table entry.
		ASSERT_EQ(mpi_powm_sec(s, b, e, m), 0);
		EXPECT_EQ(to_hex(s), t.r);

		// The result may be the base or the exponent.
		Mpi b2(mpi_copy(b)), e2(mpi_copy(e));
		ASSERT_EQ(mpi_powm(b2, b2, e, m), 0);
		EXPECT_EQ(to_hex(b2), t.r);
		// Works only if the exponent's bits are not overwritten by the result while they are still
		// being read.
		ASSERT_EQ(mpi_powm(e2, b, e2, m), 0);
		EXPECT_EQ(to_hex(e2), t.r);
	}
}

TEST(MpiArith, PowmEdgeCases)
{
	Mpi zero(from_hex("0")), one(from_hex("1")), seven(from_hex("7")), five(from_hex("5")), r;

	// Everything is 0 modulo 1, so even a zero exponent must not give 1 here.
	ASSERT_EQ(mpi_powm(r, seven, zero, one), 0);
	EXPECT_EQ(r->nlimbs, 0);
	ASSERT_EQ(mpi_powm(r, five, zero, seven), 0);
	EXPECT_EQ(to_hex(r), "1");
	// A zero modulus is refused with an error.
	EXPECT_EQ(mpi_powm(r, five, one, zero), -EINVAL);
	ASSERT_EQ(mpi_powm(r, zero, seven, five), 0);
	EXPECT_EQ(r->nlimbs, 0);
	EXPECT_EQ(r->sign, 0);

	Mpi m2(from_hex("-2")), three(from_hex("3")), two(from_hex("2"));
	// (-2)^3 is -8, and the result is brought into the range of the modulus: -8 + 10 = 2. The even
	// power below gives 4 with the sign clear.
	ASSERT_EQ(mpi_powm(r, m2, three, five), 0);
	EXPECT_EQ(to_hex(r), "2");
	ASSERT_EQ(mpi_powm(r, m2, two, five), 0);
	EXPECT_EQ(to_hex(r), "4");
	EXPECT_EQ(r->sign, 0);

	// A base longer than the modulus gives what the reduced base gives.
	Mpi big(from_hex("123456789abcdef0fedcba9876543210112233445566778899aabbccddeeff00")),
		mod(from_hex("fffffffffffffffc5")), red, a, b;
	ASSERT_EQ(mpi_mod(red, big, mod), 0);
	ASSERT_EQ(mpi_powm(a, big, seven, mod), 0);
	ASSERT_EQ(mpi_powm(b, red, seven, mod), 0);
	EXPECT_EQ(to_hex(a), to_hex(b));
}

TEST(MpiArith, SignRules)
{
	Mpi m7(from_hex("-7")), two(from_hex("2")), one(from_hex("1")), q, r;

	// Truncation gives -7 = -3 * 2 - 1; rounding down, as mpi_fdiv_r does, gives -7 = -4 * 2 + 1.
	ASSERT_EQ(mpi_tdiv_qr(q, r, m7, two), 0);
	EXPECT_EQ(to_hex(q), "-3");
	EXPECT_EQ(to_hex(r), "-1");
	ASSERT_EQ(mpi_fdiv_r(r, m7, two), 0);
	EXPECT_EQ(to_hex(r), "1");
	// mpi_mulm keeps the truncated remainder, so it can return a negative value where mpi_mod
	// returns 1.
	ASSERT_EQ(mpi_mulm(r, m7, one, two), 0);
	EXPECT_EQ(to_hex(r), "-1");
	ASSERT_EQ(mpi_mod(r, m7, two), 0);
	EXPECT_EQ(to_hex(r), "1");

	// -5 + 5 is a zero that keeps the sign of the first operand, and it
	// compares below a plain zero.
	Mpi m5(from_hex("-5")), p5(from_hex("5")), z(from_hex("0")), w;
	ASSERT_EQ(mpi_add(w, m5, p5), 0);
	EXPECT_EQ(w->nlimbs, 0);
	EXPECT_EQ(w->sign, 1);
	EXPECT_LT(mpi_cmp(w, z), 0);

	// The rows cover a result that changes sign (3 - 7), magnitudes that add up (-3 - 7), a borrow
	// that empties the top limb, and a carry out of a full limb that needs a new one.
	struct {
		const char *u;
		unsigned long v;
		const char *want;
	} sub_ui[] = {{"0", 7, "-7"}, {"3", 7, "-4"}, {"-3", 7, "-a"}, {"10000000000000000", 1, "ffffffffffffffff"},
		      {"ffffffffffffffffffffffffffffffff", 0xffffffffffffffff, "ffffffffffffffff0000000000000000"},
		      {"0", 0, "0"}, {"-ffffffffffffffff", 1, "-10000000000000000"}};
	for (auto &t : sub_ui) {
		Mpi u(from_hex(t.u));
		ASSERT_EQ(mpi_sub_ui(w, u, t.v), 0);
		EXPECT_EQ(to_hex(w), t.want) << t.u << " - " << t.v;
	}

	// The magnitude is shifted and the sign kept, so -5 >> 1 is -2 and not the -3 of an arithmetic
	// shift. The long value has 73 bits: 64 moves whole limbs only, 68 a limb and four bits, and
	// 200 leaves nothing.
	struct {
		const char *a;
		unsigned int n;
		const char *want;
	} shifts[] = {{"-5", 1, "-2"}, {"123456789abcdef0123", 4, "123456789abcdef012"},
		      {"123456789abcdef0123", 64, "123"}, {"123456789abcdef0123", 68, "12"},
		      {"123456789abcdef0123", 0, "123456789abcdef0123"}, {"123456789abcdef0123", 200, "0"}};
	for (auto &t : shifts) {
		Mpi a(from_hex(t.a)), x;
		ASSERT_EQ(mpi_rshift(x, a, t.n), 0);
		EXPECT_EQ(to_hex(x), t.want) << t.a << " >> " << t.n;
		ASSERT_EQ(mpi_rshift(a, a, t.n), 0);
		EXPECT_EQ(to_hex(a), t.want) << t.a << " >>= " << t.n;
	}
	Mpi neg(from_hex("-5"));
	ASSERT_EQ(mpi_rshift(neg, neg, 64), 0);
	// to_hex would print a plain "0" here, so the limb count and the kept sign are checked
	// directly.
	EXPECT_EQ(neg->nlimbs, 0);
	EXPECT_EQ(neg->sign, 1);
}

TEST(MpiArith, CompareAndBits)
{
	struct {
		const char *u, *v;
		int sign;
	} cmps[] = {{"-10000000000000000", "-1", -1}, {"-1", "-10000000000000000", 1}, {"5", "-5", 1},
		    {"-5", "5", -1}, {"10000000000000000", "ffffffffffffffff", 1}, {"0", "0", 0},
		    {"abcdef0123456789abcdef", "abcdef0123456789abcdef", 0}, {"-3", "-2", -1}};
	for (auto &t : cmps) {
		Mpi u(from_hex(t.u)), v(from_hex(t.v));
		int c = mpi_cmp(u, v);
		// Only the sign is compared, since operands of different length yield the difference of
		// their limb counts.
		EXPECT_EQ((c > 0) - (c < 0), t.sign) << t.u << " <> " << t.v;
	}

	Mpi two64(from_hex("10000000000000000")), z(from_hex("0")), m1(from_hex("-1")), nine(from_hex("9"));
	EXPECT_EQ(mpi_cmp_ui(two64, 5), 1);
	EXPECT_EQ(mpi_cmp_ui(z, 0), 0);
	EXPECT_EQ(mpi_cmp_ui(z, 1), -1);
	EXPECT_EQ(mpi_cmp_ui(m1, 0), -1);
	EXPECT_EQ(mpi_cmp_ui(nine, 9), 0);
	EXPECT_EQ(mpi_cmp_ui(nine, 10), -1);

	// Top limbs in use that are zero are dropped by normalising readers.
	ASSERT_EQ(mpi_resize(nine, 4), 0);
	// Builds a 9 that claims three limbs. mpi_get_nbits must return 4, for binary 1001, and write
	// the stripped count back to the handle.
	nine->d[1] = nine->d[2] = 0;
	nine->nlimbs = 3;
	EXPECT_EQ(mpi_get_nbits(nine), 4u);
	EXPECT_EQ(nine->nlimbs, 1);

	Mpi a(mpi_alloc(0));
	// Bit 130 is bit 2 of the third limb, as 130 = 2 * 64 + 2. The handle starts without storage,
	// so this also covers growth from nothing, with the two lower limbs zero.
	ASSERT_EQ(mpi_set_bit(a, 130), 0);
	EXPECT_EQ(a->nlimbs, 3);
	EXPECT_EQ(to_hex(a), "4" + std::string(32, '0'));
	EXPECT_EQ(mpi_test_bit(a, 130), 1);
	EXPECT_EQ(mpi_test_bit(a, 129), 0);
	// Bits beyond the limbs in use read as 0.
	EXPECT_EQ(mpi_test_bit(a, 500), 0);
	EXPECT_EQ(mpi_get_nbits(a), 131u);
}

// Balanced products by the Karatsuba form against the schoolbook loop,
// at odd and even sizes around the threshold and well above it.
TEST(MpiLimbs, KaratsubaMatchesSchoolbook)
{
	// A fixed seed keeps the operands the same in every run, so a failure can be repeated.
	u64 x = 88172645463325252ull;
	auto next = [&] {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		return x;
	};
	for (mpi_size_t size : {16, 17, 31, 32, 33, 64, 65, 100}) {
		// A product of two size-limb numbers fills 2 * size limbs. The scratch space ts is used by
		// both mul_n and mih_sqr_n without being cleared between them.
		std::vector<mpi_limb_t> u(size), v(size), p1(2 * size), p2(2 * size), s1(2 * size), s2(2 * size),
			ts(2 * size);
		for (auto &l : u)
			l = next();
		for (auto &l : v)
			l = next();
		// Limbs of all ones drive every carry through.
		u[size / 2] = v[size / 3] = ~0ull;
		// The plain loop is the reference; the whole product is compared, so a lost carry in any
		// limb shows.
		mul_n_basecase(p1.data(), u.data(), v.data(), size);
		mul_n(p2.data(), u.data(), v.data(), size, ts.data());
		EXPECT_EQ(p1, p2) << size;
		mpih_sqr_n_basecase(s1.data(), u.data(), size);
		mpih_sqr_n(s2.data(), u.data(), size, ts.data());
		EXPECT_EQ(s1, s2) << size;
	}
}

TEST(MpiCoder, RawDataLimits)
{
	std::vector<u8> b(2049, 0xab);

	// The limit counts significant bits: 2048 bytes starting with 0xab are exactly 16384 bits, or
	// 256 limbs, despite the zero byte in front. With 1 in that byte the value has 16385 bits and
	// is refused.
	b[0] = 0;
	Mpi ok(mpi_read_raw_data(b.data(), b.size()));
	ASSERT_NE(ok.m, nullptr);
	EXPECT_EQ(ok->nbits, 16384);
	EXPECT_EQ(ok->nlimbs, 256);
	b[0] = 1;
	EXPECT_EQ(mpi_read_raw_data(b.data(), b.size()), nullptr);

	// Leading zeros are skipped, and the bit length comes from the first
	// non-zero byte; the top limb takes the odd bytes.
	const u8 v[] = {0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
	// Nine bytes remain after the zeros, the first of them 1: 8 * 8 + 1 = 65 bits, with that one
	// byte alone in the top limb.
	Mpi m(mpi_read_raw_data(v, sizeof(v)));
	EXPECT_EQ(m->nbits, 65);
	EXPECT_EQ(m->nlimbs, 2);
	EXPECT_EQ(m->d[1], 1u);
	EXPECT_EQ(m->d[0], 0x0203040506070809u);
	// Only the two zero bytes are passed. The result is a valid handle for zero without storage,
	// not a null pointer.
	Mpi z(mpi_read_raw_data(v, 2));
	EXPECT_EQ(z->nlimbs, 0);
	EXPECT_EQ(z->d, nullptr);
	EXPECT_EQ(z->nbits, 0);
}

TEST(MpiCoder, ReadFromBuffer)
{
	// The input is a two-byte big-endian bit count followed by the bytes it implies, rounded up.
	// 0x0011 is 17 bits, hence 3 bytes and 5 read in all; 0x4001 is 16385, one over the limit.
	struct {
		std::vector<u8> buf;
		int err;
		unsigned int nread;
		const char *value;
	} cases[] = {
		{{0x40, 0x01}, -EINVAL, 0, nullptr},		    // 16385 bits
		{{0x00, 0x00}, 0, 2, "0"},			    // zero
		{{0x00, 0x11, 0x01}, -EINVAL, 0, nullptr},	    // needs 3 bytes, has 1
		{{0x00}, -EINVAL, 0, nullptr},			    // no prefix
		{{0x00, 0x11, 0x01, 0x02, 0x03, 0xff}, 0, 5, "10203"}, // trailing byte not read
		{{0x00, 0x10, 0x00, 0x05}, 0, 4, "5"},		    // leading zero in the field
	};
	for (auto &c : cases) {
		unsigned int n = (unsigned int)c.buf.size();
		// n goes in as the size of the buffer and comes back as the number of bytes used, prefix
		// included.
		MPI m = mpi_read_from_buffer(c.buf.data(), &n);
		if (c.err) {
			// Failure is an error pointer here, not null as in mpi_read_raw_data.
			ASSERT_TRUE(IS_ERR(m));
			EXPECT_EQ(PTR_ERR(m), c.err);
			continue;
		}
		ASSERT_FALSE(IS_ERR_OR_NULL(m));
		EXPECT_EQ(n, c.nread);
		EXPECT_EQ(to_hex(m), c.value);
		// This handle is a bare MPI and not an Mpi, so it is freed by hand.
		mpi_free(m);
	}
}

TEST(MpiCoder, ReadBufferAndGetBuffer)
{
	Mpi z(from_hex("0")), v(from_hex("100")), big(from_hex("-10000000000000000"));
	u8 buf[16];
	// Values no call should produce, so that a result which was never written is noticed.
	unsigned int n = 99;
	int sign = 7;

	memset(buf, 0xee, sizeof(buf));
	ASSERT_EQ(mpi_read_buffer(z, buf, sizeof(buf), &n, &sign), 0);
	EXPECT_EQ(n, 0u);
	// Zero has no bytes, so the buffer must stay as it was filled.
	EXPECT_EQ(buf[0], 0xee);
	ASSERT_EQ(mpi_read_buffer(v, buf, sizeof(buf), &n, nullptr), 0);
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(buf[0], 1);
	EXPECT_EQ(buf[1], 0);
	// 2^64 takes 9 bytes. The call fails, yet still reports the size needed and the sign, so a
	// caller can retry with a larger buffer.
	EXPECT_EQ(mpi_read_buffer(big, buf, 8, &n, &sign), -EOVERFLOW);
	EXPECT_EQ(n, 9u);
	EXPECT_EQ(sign, 1);
	EXPECT_EQ(mpi_read_buffer(v, nullptr, 4, &n, nullptr), -EINVAL);
	EXPECT_EQ(mpi_read_buffer(v, buf, 4, nullptr, nullptr), -EINVAL);

	u8 *p = (u8 *)mpi_get_buffer(big, &n, &sign);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(hex(p, n), "010000000000000000");
	kfree(p);
	// Even for zero the buffer returned is not null, and the caller has to free it.
	p = (u8 *)mpi_get_buffer(z, &n, nullptr);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(n, 0u);
	kfree(p);
	EXPECT_EQ(mpi_get_buffer(z, nullptr, nullptr), nullptr);
}

// Scatterlists of uneven pieces, so values and leading zeros cross
// entries.
struct SgList {
	// The scatterlist entries point into these bytes, so the pieces must keep their size and
	// outlive any use of sg.
	std::vector<std::vector<u8>> pieces;
	std::vector<struct scatterlist> sg;

	explicit SgList(std::vector<size_t> sizes)
	{
		// The filler 0xcc marks bytes that nothing has written.
		for (size_t s : sizes)
			pieces.emplace_back(s, 0xcc);
		sg.resize(sizes.size());
		sg_init_table(sg.data(), (unsigned int)sg.size());
		for (size_t i = 0; i < sizes.size(); i++)
			sg_set_buf(&sg[i], pieces[i].data(), (unsigned int)sizes[i]);
	}
	std::vector<u8> bytes(size_t n) const
	{
		std::vector<u8> out;
		for (auto &p : pieces)
			out.insert(out.end(), p.begin(), p.end());
		out.resize(n);
		return out;
	}
	// Spreads b over the pieces in order; room beyond its end gets the filler again.
	void fill(const std::vector<u8> &b)
	{
		size_t k = 0;
		for (auto &p : pieces)
			for (auto &c : p)
				c = k < b.size() ? b[k++] : 0xcc;
	}
};

TEST(MpiCoder, WriteToSgl)
{
	Mpi one(from_hex("1")), v(from_hex("123456789abcdef0fedcba9876543210"));
	SgList seven({7}), ten({3, 7}), wide({5, 1, 30});

	// The value 1 would fit in one byte, but a 7-byte field is refused: room is needed for the
	// whole 8-byte limb.
	EXPECT_EQ(mpi_write_to_sgl(one, seven.sg.data(), 7, nullptr), -EOVERFLOW);
	ASSERT_EQ(mpi_write_to_sgl(one, ten.sg.data(), 10, nullptr), 0);
	EXPECT_EQ(hex(ten.bytes(10).data(), 10), "00000000000000000001");
	// The 16-byte value is right-aligned in 20 bytes. Its four leading zeros and first byte fill
	// the 5-byte piece, so the rest crosses two boundaries.
	ASSERT_EQ(mpi_write_to_sgl(v, wide.sg.data(), 20, nullptr), 0);
	std::vector<u8> got = wide.bytes(36);
	EXPECT_EQ(hex(got.data(), 20), "00000000123456789abcdef0fedcba9876543210");
	EXPECT_EQ(got[20], 0xcc); // nothing past the field
	// One byte more than the 5 + 1 + 30 the list holds.
	EXPECT_EQ(mpi_write_to_sgl(v, wide.sg.data(), 37, nullptr), -EINVAL);
}

TEST(MpiCoder, ReadRawFromSgl)
{
	// Leading zeros end inside the second piece, run through two whole pieces, or make up the
	// entire input. The last row reads 10 of 11 bytes, so the final 0xaa must not appear in the
	// value.
	struct {
		std::vector<size_t> layout;
		std::vector<u8> bytes;
		unsigned int nbytes;
		const char *value;
		int nbits;
	} cases[] = {
		{{4, 4, 4}, {0, 0, 0, 0, 0, 0x81, 2, 3, 4, 5, 6, 7}, 12, "81020304050607", 56},
		{{1, 1, 10}, {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 12, "10203040506070809", 65},
		{{3, 3}, {0, 0, 0, 0, 0, 0}, 6, "0", 0},
		{{2, 9}, {0, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 0xaa}, 10, "ff0102030405060708", 72},
	};
	for (auto &c : cases) {
		SgList l(c.layout);
		l.fill(c.bytes);
		Mpi m(mpi_read_raw_from_sgl(l.sg.data(), c.nbytes));
		ASSERT_NE(m.m, nullptr);
		EXPECT_EQ(to_hex(m), c.value);
		EXPECT_EQ(m->nbits, c.nbits);
	}
	SgList short_list({3, 3});
	// The list holds 6 bytes, so asking for 7 fails.
	EXPECT_EQ(mpi_read_raw_from_sgl(short_list.sg.data(), 7), nullptr);

	SgList huge({1000, 1049});
	std::vector<u8> b(2049, 0x11);
	huge.fill(b);
	// 2049 significant bytes are over the limit; once the first is zero, the remaining 2048 fit in
	// 256 limbs.
	EXPECT_EQ(mpi_read_raw_from_sgl(huge.sg.data(), 2049), nullptr);
	b[0] = 0;
	huge.fill(b);
	Mpi ok(mpi_read_raw_from_sgl(huge.sg.data(), 2049));
	ASSERT_NE(ok.m, nullptr);
	EXPECT_EQ(ok->nlimbs, 256);
}

} // namespace
