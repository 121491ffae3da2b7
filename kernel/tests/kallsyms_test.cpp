// Symbol lookup against a table built by the generator of the image's
// build, installed in place of the image's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kallsyms_tables.h"

#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/kallsyms.h>
#include <korvu/sprintf.h>

#include "../kallsyms_internal.h"

namespace kallsyms_test {

using korvu_tools::KernelSymbol;


// The test image spans 0x3000 bytes: text in the first 0x1000, init text in the 0x400 bytes from
// 0x2000, and two stretches that belong to neither but still lie inside the image.
constexpr unsigned long kText = 0xffffffff81000000UL;
constexpr unsigned long kEtext = kText + 0x1000;
constexpr unsigned long kInit = kText + 0x2000;
constexpr unsigned long kEinit = kInit + 0x400;
constexpr unsigned long kEnd = kText + 0x3000;

// Each test gets a freshly built table and reads it through the global kallsyms variables. The
// globals only borrow the arrays, so t_ has to outlive every lookup.
class Kallsyms : public ::testing::Test {
protected:
	void install(std::vector<KernelSymbol> syms)
	{
		std::string err;
		ASSERT_TRUE(korvu_tools::build_tables(std::move(syms), kText, &t_, &err)) << err;
		// Building again may move the vectors' storage, so every pointer is set anew on each call,
		// along with the count and the base that go with them.
		kallsyms_offsets = t_.offsets.data();
		kallsyms_names = t_.names.data();
		kallsyms_markers = t_.markers.data();
		kallsyms_token_table = (const char *)t_.token_table.data();
		kallsyms_token_index = t_.token_index.data();
		kallsyms_seqs_of_names = t_.seqs_of_names.data();
		kallsyms_num_syms = t_.num_syms;
		kallsyms_relative_base = t_.relative_base;
		kallsyms_host_image = {kText, kEtext, kInit, kEinit, kEnd};
	}

	void SetUp() override
	{
		// Two names share kText and "dup" occurs twice, to exercise aliases and repeated names.
		// _etext at 0x1000 closes the second "dup": 0x1000 - 0x800 gives it size 0x800.
		install({
			{"_stext", kText, 'T', 5},
			{"startup_64", kText, 'T', 0},
			{"do_something", kText + 0x100, 'T', 0},
			{"helper", kText + 0x180, 't', 2},
			{"dup", kText + 0x200, 't', 2},
			{"after_gap", kText + 0x400, 'T', 0},
			{"dup", kText + 0x800, 't', 2},
			{"_etext", kEtext, 'T', 5},
			{"start_kernel", kInit, 'T', 0},
			{"init_last", kInit + 0x100, 't', 2},
		});
	}

	// Runs before t_ is destroyed, so the global count no longer covers arrays that are about to
	// be freed.
	void TearDown() override { kallsyms_num_syms = 0; }

	// Returns a std::string because buf ends with the call, and checks on the way that the
	// printer's return value is the length of its text.
	static std::string sym(int (*fn)(char *, unsigned long), unsigned long addr)
	{
		char buf[KSYM_SYMBOL_LEN];
		int len = fn(buf, addr);
		EXPECT_EQ(len, (int)strlen(buf));
		return buf;
	}

	korvu_tools::KallsymsTables t_;
};


TEST_F(Kallsyms, AddressesPrintAsSymbolOffsetAndSize)
{
	// A size is the distance to the next higher address, not the next entry: startup_64 gets 0x100
	// although _stext shares its address. For init_last at 0x2100 the bound depends on the address
	// asked for: 0x2400 - 0x2100 = 0x300 inside the init text, 0x3000 - 0x2100 = 0xf00 after it.
	struct {
		unsigned long addr;
		const char *want;
	} cases[] = {
		{kText + 0x100, "do_something+0x0/0x80"},      // exactly at a symbol
		{kText + 0x11f, "do_something+0x1f/0x80"},     // inside
		{kText + 0x3ff, "dup+0x1ff/0x200"},	       // past its code, before the next: still its own
		{kText, "startup_64+0x0/0x100"},	       // aliases: the first in table order
		{kText + 0xfff, "dup+0x7ff/0x800"},	       // the last text symbol ends at the next
		{kInit + 0x120, "init_last+0x20/0x300"},       // the last symbol ends at the init text's end
		{kText - 1, "0xffffffff80ffffff"},	       // below the image
		{kEnd, "0xffffffff81003000"},		       // past its end
		{kEinit + 0x10, "init_last+0x310/0xf00"},      // after the init text, inside the image: _end bounds it
	};
	for (const auto &c : cases)
		EXPECT_EQ(sym(sprint_symbol, c.addr), c.want) << std::hex << c.addr;

	EXPECT_EQ(sym(sprint_symbol_no_offset, kText + 0x11f), "do_something");
	EXPECT_EQ(sym(sprint_symbol_build_id, kText + 0x11f), "do_something+0x1f/0x80");
}

// A return address just past a call at the end of a function names that
// function, with the offset of the address itself.
TEST_F(Kallsyms, BacktraceAddressesNameTheCallingFunction)
{
	// The same address gives two answers: as a return address it belongs to the function ending
	// there, as a plain address to the one starting there.
	EXPECT_EQ(sym(sprint_backtrace, kText + 0x180), "do_something+0x80/0x80");
	EXPECT_EQ(sym(sprint_symbol, kText + 0x180), "helper+0x0/0x80");
	EXPECT_EQ(sym(sprint_backtrace_build_id, kText + 0x181), "helper+0x1/0x80");
	// The byte before kText is outside the image, so no function can be named and the address
	// itself is printed.
	EXPECT_EQ(sym(sprint_backtrace, kText), "0xffffffff81000000");
}

TEST_F(Kallsyms, LookupsGiveSizeOffsetAndName)
{
	unsigned long size = 0, offset = 0;
	// Starts out non-null so that the nullptr check below proves the lookup wrote it.
	const char *modname = "x";
	char name[KSYM_NAME_LEN];

	EXPECT_EQ(kallsyms_lookup_size_offset(kText + 0x190, &size, &offset), 1);
	EXPECT_EQ(size, 0x80UL);
	EXPECT_EQ(offset, 0x10UL);
	EXPECT_EQ(kallsyms_lookup_size_offset(kEnd + 8, &size, &offset), 0);

	EXPECT_STREQ(kallsyms_lookup(kText + 0x190, &size, &offset, &modname, name), "helper");
	EXPECT_EQ(modname, nullptr);
	// name still holds "helper" here, so the empty string afterwards shows that a failed lookup
	// clears the buffer.
	EXPECT_EQ(kallsyms_lookup(kText - 8, &size, &offset, &modname, name), nullptr);
	EXPECT_STREQ(name, "");

	EXPECT_EQ(lookup_symbol_name(kInit + 4, name), 0);
	EXPECT_STREQ(name, "start_kernel");
	EXPECT_EQ(lookup_symbol_name(kEnd + 4, name), -ERANGE);
	EXPECT_STREQ(name, "");
}

int collect_addr(void *data, unsigned long addr)
{
	static_cast<std::vector<unsigned long> *>(data)->push_back(addr);
	return 0;
}

struct Walk {
	std::vector<std::string> names;
	// 0 means never stop, since the count compared with it is at least 1 by then.
	size_t stop_after;
};

int collect_name(void *data, const char *name, unsigned long addr)
{
	Walk *w = static_cast<Walk *>(data);
	w->names.push_back(name);
	// Any non-zero value ends the walk; 42 is distinctive enough to recognise when the walk hands
	// it back.
	return w->names.size() == w->stop_after ? 42 : 0;
}

TEST_F(Kallsyms, NamesResolveToAddresses)
{
	unsigned int first, last;
	std::vector<unsigned long> addrs;

	EXPECT_EQ(kallsyms_lookup_name("after_gap"), kText + 0x400);
	EXPECT_EQ(kallsyms_lookup_name("start_kernel"), kInit);
	// Several local symbols of one name: the first in name order.
	EXPECT_EQ(kallsyms_lookup_name("dup"), kText + 0x200);
	EXPECT_EQ(kallsyms_lookup_name("missing"), 0UL);
	EXPECT_EQ(kallsyms_lookup_name(""), 0UL);

	ASSERT_EQ(kallsyms_lookup_names("dup", &first, &last), 0);
	// Both ends are inclusive, so two matches differ by 1.
	EXPECT_EQ(last - first, 1u);
	EXPECT_EQ(kallsyms_lookup_names("dupe", &first, &last), -ESRCH);

	EXPECT_EQ(kallsyms_on_each_match_symbol(collect_addr, "dup", &addrs), 0);
	EXPECT_EQ(addrs, (std::vector<unsigned long>{kText + 0x200, kText + 0x800}));

	Walk all{{}, 0};
	EXPECT_EQ(kallsyms_on_each_symbol(collect_name, &all), 0);
	EXPECT_EQ(all.names, (std::vector<std::string>{"startup_64", "_stext", "do_something", "helper", "dup",
							"after_gap", "dup", "_etext", "start_kernel", "init_last"}));
	Walk three{{}, 3};
	EXPECT_EQ(kallsyms_on_each_symbol(collect_name, &three), 42);
	EXPECT_EQ(three.names.size(), 3u);
}

TEST_F(Kallsyms, LongNamesAreCutAndFindTheirEntriesPastMarkers)
{
	std::vector<KernelSymbol> syms;
	// 600 symbols 0x10 apart run past kEtext and through the init text. The long name lands at
	// 0x2580, still below kEnd.
	for (int i = 0; i < 600; i++)
		syms.push_back({"sym" + std::to_string(i), kText + 0x10 * i, 'T', 0});
	// The longest name that fits a KSYM_NAME_LEN buffer with its terminator.
	std::string longname(KSYM_NAME_LEN - 1, 'q');
	syms.push_back({longname, kText + 0x10 * 600, 'T', 0});
	install(syms);

	char name[KSYM_NAME_LEN];
	EXPECT_STREQ(kallsyms_lookup(kText + 0x10 * 513 + 3, nullptr, nullptr, nullptr, name), "sym513");
	EXPECT_STREQ(kallsyms_lookup(kText + 0x10 * 600, nullptr, nullptr, nullptr, name), longname.c_str());

	char small[8];
	// Index 600 is the long name, as the table is in address order. Eight bytes hold seven
	// characters and the terminator.
	kallsyms_expand_symbol(get_symbol_offset(600), small, sizeof(small));
	EXPECT_STREQ(small, "qqqqqqq");
}

TEST_F(Kallsyms, ProcKallsymsLines)
{
	struct kallsym_iter iter = {};
	char line[KSYM_NAME_LEN + 64];
	std::vector<std::string> lines;

	iter.show_value = 1;
	// update_iter returns 0 at the first position past the table, which ends the loop.
	for (loff_t pos = 0; update_iter(&iter, pos); pos++) {
		kallsyms_format_line(&iter, line, sizeof(line));
		lines.push_back(line);
	}
	ASSERT_EQ(lines.size(), 10u);
	EXPECT_EQ(lines[0], "ffffffff81000000 T startup_64\n");
	EXPECT_EQ(lines[3], "ffffffff81000180 t helper\n");
	EXPECT_EQ(lines[9], "ffffffff81002100 t init_last\n");

	// Random access, and an opener who may not see addresses.
	iter.show_value = 0;
	ASSERT_EQ(update_iter(&iter, 5), 1);
	kallsyms_format_line(&iter, line, sizeof(line));
	EXPECT_STREQ(line, "0000000000000000 T after_gap\n");
	// The failed step leaves after_gap in the iterator, and the module lines below are formatted
	// from it.
	EXPECT_EQ(update_iter(&iter, 10), 0);

	// Module symbols: exported ones upper case, with the module name.
	strcpy(iter.module_name, "dummy");
	iter.exported = 1;
	kallsyms_format_line(&iter, line, sizeof(line));
	EXPECT_STREQ(line, "0000000000000000 T after_gap\t[dummy]\n");
	// Once a module name is set, exported alone picks the case: the letter drops to lower case
	// although after_gap was entered as 'T'.
	iter.exported = 0;
	kallsyms_format_line(&iter, line, sizeof(line));
	EXPECT_STREQ(line, "0000000000000000 t after_gap\t[dummy]\n");
}

// Addresses are for holders of the syslog capability, and for nobody with
// "kptr_restrict" 2.
TEST(KallsymsShowValue, FollowsKptrRestrictAndTheSyslogCapability)
{
	struct cred privileged = {};
	struct cred plain = {};
	int saved = kptr_restrict;

	privileged.cap_effective.val = 1ULL << CAP_SYSLOG;
	// Every capability except syslog, so no other one can be what grants access.
	plain.cap_effective.val = ~(1ULL << CAP_SYSLOG);
	for (int restrict_level : {0, 1}) {
		kptr_restrict = restrict_level;
		EXPECT_TRUE(kallsyms_show_value(&privileged));
		EXPECT_FALSE(kallsyms_show_value(&plain));
	}
	kptr_restrict = 2;
	EXPECT_FALSE(kallsyms_show_value(&privileged));
	// kptr_restrict is global; the checks above are EXPECTs, so a failure still reaches this
	// restore.
	kptr_restrict = saved;
}

} // namespace kallsyms_test
