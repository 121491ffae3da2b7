// Program segment descriptions: which ones the TLS slots and modify_ldt
// accept, the descriptor each becomes, and the way back.
#include <gtest/gtest.h>

#include <korvu/errno.h>

#include "../tls.h"

namespace ldt_test {

namespace {

struct Flags {
	unsigned seg_32bit, contents, read_exec_only, limit_in_pages, seg_not_present, useable, lm;
};

struct user_desc make(unsigned int base, unsigned int limit, Flags f)
{
	struct user_desc d = {};

	d.entry_number = 7;
	d.base_addr = base;
	d.limit = limit;
	d.seg_32bit = f.seg_32bit;
	d.contents = f.contents;
	d.read_exec_only = f.read_exec_only;
	d.limit_in_pages = f.limit_in_pages;
	d.seg_not_present = f.seg_not_present;
	d.useable = f.useable;
	d.lm = f.lm;
	return d;
}

u64 raw(const struct desc_struct &d)
{
	u64 v;
	memcpy(&v, &d, sizeof(v));
	return v;
}

struct Case {
	const char *what;
	unsigned int base, limit;
	Flags f;
	bool empty, zero, tls_ok;
	int new_mode, old_mode; // ldt_desc_from_user result in each mode
	bool clears_new, clears_old;
};

const Case cases[] = {
	{"all zero", 0, 0, {0, 0, 0, 0, 0, 0, 0}, false, true, true, -EINVAL, 0, false, true},
	{"zero with lm", 0, 0, {0, 0, 0, 0, 0, 0, 1}, false, true, true, -EINVAL, 0, false, true},
	{"empty", 0, 0, {0, 0, 1, 0, 1, 0, 0}, true, false, true, 0, 0, true, true},
	{"empty with lm", 0, 0, {0, 0, 1, 0, 1, 0, 1}, true, false, true, 0, 0, true, true},
	{"empty but a base", 0x1000, 0, {0, 0, 1, 0, 1, 0, 0}, false, false, false, -EINVAL, -EINVAL, false, false},
	{"32-bit data", 0x12345678, 0xfffff, {1, 0, 0, 1, 0, 1, 0}, false, false, true, 0, 0, false, false},
	{"32-bit stack", 0x1000, 0x10, {1, 1, 1, 0, 0, 0, 0}, false, false, true, 0, 0, false, false},
	{"32-bit code", 0x1000, 0x10, {1, 2, 0, 0, 0, 0, 0}, false, false, false, 0, 0, false, false},
	{"16-bit data", 0x1000, 0x10, {0, 0, 0, 0, 0, 0, 0}, false, false, false, -EINVAL, -EINVAL, false, false},
	{"not present data", 0x1000, 0x10, {1, 0, 0, 0, 1, 0, 0}, false, false, false, 0, 0, false, false},
	{"conforming code", 0x1000, 0x10, {1, 3, 0, 0, 0, 0, 0}, false, false, false, -EINVAL, -EINVAL, false, false},
	{"conforming, not present", 0x1000, 0x10, {1, 3, 0, 0, 1, 0, 0}, false, false, false, 0, -EINVAL, false,
	 false},
	{"long mode asked for", 0x1000, 0x10, {1, 2, 0, 0, 0, 0, 1}, false, false, false, 0, 0, false, false},
	// The old mode clears on base and limit alone.
	{"old-mode clear", 0, 0, {1, 2, 0, 1, 0, 1, 0}, false, false, false, 0, 0, false, true},
};

TEST(LdtDesc, TableOfDescriptions)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct user_desc info = make(c.base, c.limit, c.f);
		struct desc_struct d;

		EXPECT_EQ(LDT_empty(&info), c.empty);
		EXPECT_EQ(LDT_zero(&info), c.zero);
		EXPECT_EQ(tls_desc_check(&info), c.tls_ok);

		memset(&d, 0xaa, sizeof(d));
		EXPECT_EQ(ldt_desc_from_user(&d, &info, false), c.new_mode);
		if (c.new_mode == 0) {
			EXPECT_EQ(raw(d) == 0, c.clears_new);
			EXPECT_EQ(d.l, 0u) << "the long-mode bit never comes from a program";
		}
		memset(&d, 0xaa, sizeof(d));
		EXPECT_EQ(ldt_desc_from_user(&d, &info, true), c.old_mode);
		if (c.old_mode == 0) {
			EXPECT_EQ(raw(d) == 0, c.clears_old);
			EXPECT_EQ(d.avl, 0u) << "the old mode drops the useable bit";
			EXPECT_EQ(d.l, 0u);
		}
	}
}

TEST(LdtDesc, HardwareLayout)
{
	struct user_desc info = make(0x12345678, 0xabcde, {1, 0, 0, 1, 0, 0, 0});
	struct desc_struct d;

	ldt_desc_fill(&d, &info);
	// Limit 0xabcde, base 0x12345678, access 0xf3 (present, DPL 3, data,
	// writable, accessed), flags 0xc (4 KiB pages, 32-bit).
	EXPECT_EQ(raw(d), 0x12caf3345678bcdeULL);
}

// Every valid description survives the trip to a descriptor and back,
// except lm, which a descriptor never carries.
TEST(LdtDesc, RoundTrip)
{
	for (unsigned int bits = 0; bits < 128; bits++) {
		Flags f = {bits & 1, (bits >> 1) & 3, (bits >> 3) & 1, (bits >> 4) & 1, (bits >> 5) & 1,
			   (bits >> 6) & 1, 1};
		for (unsigned int base : {0u, 0x1u, 0xff00ff00u, 0xffffffffu}) {
			struct user_desc in = make(base, 0xfffff & (base ^ 0x5a5a5), f), out;
			struct desc_struct d;

			ldt_desc_fill(&d, &in);
			fill_user_desc(&out, 13, &d);
			EXPECT_EQ(out.entry_number, 13u);
			EXPECT_EQ(out.base_addr, in.base_addr);
			EXPECT_EQ(out.limit, in.limit);
			EXPECT_EQ(out.seg_32bit, in.seg_32bit);
			EXPECT_EQ(out.contents, in.contents);
			EXPECT_EQ(out.read_exec_only, in.read_exec_only);
			EXPECT_EQ(out.limit_in_pages, in.limit_in_pages);
			EXPECT_EQ(out.seg_not_present, in.seg_not_present);
			EXPECT_EQ(out.useable, in.useable);
			EXPECT_EQ(out.lm, 0u);
		}
	}
}

// An empty slot reads back with base and limit zero and its number set,
// in the form that clears a slot when written back.
TEST(LdtDesc, EmptySlotReadsAsZero)
{
	struct desc_struct d = {};
	struct user_desc out;

	memset(&out, 0xff, sizeof(out));
	fill_user_desc(&out, 12, &d);
	EXPECT_EQ(out.entry_number, 12u);
	EXPECT_TRUE(LDT_empty(&out));
	EXPECT_TRUE(tls_desc_check(&out));
	EXPECT_EQ(out.base_addr, 0u);
	EXPECT_EQ(out.limit, 0u);
}

} // namespace

} // namespace ldt_test
