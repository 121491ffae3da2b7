// The module loader's trace records: the layout each class's fill writes
// (fields at their offsets, the name's text through its location word, the
// length in 4-byte granules), the text each prints, and a record too large
// for the space given, which is measured but not written (under
// AddressSanitizer the space is a buffer of exactly that size).
#include "../internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace module_trace_test {

std::unique_ptr<struct module> make_module(const char *name, unsigned long taints, int refcnt)
{
	auto mod = std::make_unique<struct module>();

	memset(mod.get(), 0, sizeof(*mod));
	strscpy(mod->name, name, sizeof(mod->name));
	mod->taints = taints;
	atomic_set(&mod->refcnt, refcnt);
	return mod;
}

std::string name_at(const void *e, u32 loc, size_t *len)
{
	*len = loc >> 16;
	return std::string(static_cast<const char *>(e) + (loc & 0xffff));
}

template <typename R, typename Print> std::string text_of(const R *e, Print print)
{
	char buf[160];
	int n = print(e, buf, sizeof(buf));

	EXPECT_EQ((size_t)n, strlen(buf));
	return buf;
}

std::string call_site(unsigned long ip)
{
	char buf[64];

	snprintf(buf, sizeof(buf), "%ps", (void *)ip);
	return buf;
}

TEST(ModuleTrace, LoadRecordsTheLowTaintsAndPrintsTheModuleLetters)
{
	struct {
		unsigned long taints;
		const char *letters;
	} cases[] = {
		{0, ""},
		{1UL << TAINT_UNSIGNED_MODULE | 1UL << TAINT_OOT_MODULE, "OE"},
		{1UL << TAINT_CRAP | 1UL << TAINT_FORCED_MODULE | 1UL << TAINT_OOT_MODULE | 1UL << TAINT_UNSIGNED_MODULE,
		 "OFCE"},
		/* Taints without a module letter (P, K) print nothing. */
		{1UL << TAINT_PROPRIETARY_MODULE | 1UL << TAINT_LIVEPATCH | 1UL << TAINT_CRAP, "C"},
	};

	for (auto &c : cases) {
		auto mod = make_module("modtest_a", c.taints | 1UL << 40, 1);
		std::vector<u8> rec(64, 0xcc);
		auto *e = reinterpret_cast<trace_event_raw_module_load *>(rec.data());
		size_t len = module_load_fill(e, rec.size(), mod.get()), name_len;

		/* 16 bytes of header and fields, "modtest_a" and its NUL: 26, in granules 28. */
		EXPECT_EQ(len, 28u);
		EXPECT_EQ(e->taints, (u32)c.taints);
		EXPECT_EQ(e->__data_loc_name & 0xffff, 16u);
		EXPECT_EQ(name_at(e, e->__data_loc_name, &name_len), "modtest_a");
		EXPECT_EQ(name_len, 10u);
		EXPECT_EQ(text_of(e, module_load_print), std::string("modtest_a ") + c.letters + "\n");
	}
}

TEST(ModuleTrace, FreeRecordsTheName)
{
	auto mod = make_module("m", 0, 0);
	u8 rec[16];
	auto *e = reinterpret_cast<trace_event_raw_module_free *>(rec);
	size_t name_len;

	EXPECT_EQ(module_free_fill(e, sizeof(rec), mod.get()), 16u);
	EXPECT_EQ(e->__data_loc_name, (2u << 16) | 12u);
	EXPECT_EQ(name_at(e, e->__data_loc_name, &name_len), "m");
	EXPECT_EQ(text_of(e, module_free_print), "m\n");
}

TEST(ModuleTrace, GetAndPutRecordTheRawCounterAndTheCallSite)
{
	/* The counter carries the bias of 1: two references read 3. */
	auto mod = make_module("modtest_b", 0, 3);
	unsigned long ip = 0xffffffffa0001234UL;
	u8 rec[40];
	auto *e = reinterpret_cast<trace_event_raw_module_refcnt *>(rec);
	size_t name_len;

	EXPECT_EQ(module_refcnt_fill(e, sizeof(rec), mod.get(), ip), 36u);
	EXPECT_EQ(e->ip, ip);
	EXPECT_EQ(e->refcnt, 3);
	EXPECT_EQ(e->__data_loc_name & 0xffff, 24u);
	EXPECT_EQ(name_at(e, e->__data_loc_name, &name_len), "modtest_b");
	EXPECT_EQ(text_of(e, module_refcnt_print), "modtest_b call_site=" + call_site(ip) + " refcnt=3\n");
}

TEST(ModuleTrace, RequestRecordsANullNameAsTextAndBoundsALongOne)
{
	unsigned long ip = 0xffffffff81000010UL;
	std::string long_name(200, 'x');
	struct {
		const char *name;
		bool wait;
		std::string recorded;
	} cases[] = {
		{"char-major-10-200", true, "char-major-10-200"},
		{nullptr, false, "(null)"},
		{long_name.c_str(), true, std::string(MODULE_NAME_LEN - 1, 'x')},
	};

	for (auto &c : cases) {
		std::vector<u8> rec(24 + MODULE_NAME_LEN);
		auto *e = reinterpret_cast<trace_event_raw_module_request *>(rec.data());
		size_t len = module_request_fill(e, rec.size(), c.name, c.wait, ip), name_len;

		EXPECT_EQ(len, (24 + c.recorded.size() + 1 + 3) & ~3UL);
		EXPECT_EQ(e->ip, ip);
		EXPECT_EQ(e->wait, c.wait);
		EXPECT_EQ(name_at(e, e->__data_loc_name, &name_len), c.recorded);
		EXPECT_EQ(name_len, c.recorded.size() + 1);
		EXPECT_EQ(text_of(e, module_request_print),
			  c.recorded + " wait=" + (c.wait ? "1" : "0") + " call_site=" + call_site(ip) + "\n");
	}
}

/* Each class measures a record that does not fit and writes nothing of
 * it: a write would land past the exact-size buffer. */
TEST(ModuleTrace, ARecordTooLargeIsMeasuredNotWritten)
{
	auto mod = make_module("a_module_with_a_long_name", 0, 1);
	const size_t small = 20;
	auto buf = std::make_unique<u8[]>(small);

	memset(buf.get(), 0xcc, small);
	EXPECT_EQ(module_load_fill(reinterpret_cast<trace_event_raw_module_load *>(buf.get()), small, mod.get()), 44u);
	EXPECT_EQ(module_free_fill(reinterpret_cast<trace_event_raw_module_free *>(buf.get()), small, mod.get()), 40u);
	EXPECT_EQ(module_refcnt_fill(reinterpret_cast<trace_event_raw_module_refcnt *>(buf.get()), small, mod.get(), 0),
		  52u);
	EXPECT_EQ(module_request_fill(reinterpret_cast<trace_event_raw_module_request *>(buf.get()), small, mod->name,
				      true, 0),
		  52u);
	for (size_t i = 0; i < small; i++)
		EXPECT_EQ(buf[i], 0xcc) << i;
}

} // namespace module_trace_test
