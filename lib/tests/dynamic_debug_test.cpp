/*
 * Runs query strings, parameter words and log calls through the dynamic debug code and compares
 * the outcome with made-up call sites. The site tables are copied into a Modules object, which
 * registers two modules when built and removes them when destroyed, so each one starts with clear
 * flags. Queries go in through exec() and results come back through flags(), in a fixed site
 * order. The class tests wrap Modules in ClassParam, whose kernel parameter switches the same
 * sites.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/dynamic_debug.h>
#include <korvu/errno.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/sched.h>

namespace dynamic_debug_test {

namespace {

constexpr unsigned int P = _DPRINTK_FLAGS_PRINT, M = _DPRINTK_FLAGS_INCL_MODNAME, F = _DPRINTK_FLAGS_INCL_FUNCNAME,
		       L = _DPRINTK_FLAGS_INCL_LINENO, T = _DPRINTK_FLAGS_INCL_TID;

struct Site {
	const char *function, *filename, *format;
	unsigned int lineno, class_id;
};

/* Two fake modules: foo (four classless sites and one of class FOO_CORE)
 * and bar (two sites). */
const Site foo_sites[] = {
	{ "foo_probe", "drivers/net/foo.c", "probing %d\n", 10, 63 },
	{ "foo_probe", "drivers/net/foo.c", "hello world\n", 150, 63 },
	{ "bar", "drivers/net/foo.c", "hello there\n", 300, 63 },
	{ "bar", "lib/foo.c", "tab\there\n", 20, 63 },
	{ "foo_core", "lib/foo.c", "core\n", 40, 0 },
};
const Site bar_sites[] = {
	{ "bar_init", "bar.c", "bar init\n", 5, 63 },
	{ "bar_exit", "bar.c", "goodbye\n", 6, 63 },
};
const char *foo_class_names[] = { "FOO_CORE", "FOO_IO" };

/* Registers the fake modules through the module notifier, as the loader
 * does, and takes them away again. */
class Modules {
public:
	// The caller's maps must outlive the object, because the module keeps a pointer into that
	// vector. Extra sites are appended to foo's, so they start at index 5 of flags().
	explicit Modules(std::vector<ddebug_class_map> *maps = nullptr, const Site *extra = nullptr,
			 size_t n_extra = 0)
	{
		// Each site stores the address of the name array, so the name itself can be written
		// afterwards. The sites must all be in place before descs is set below, since a later
		// push_back() could move the storage.
		fill(foo_, foo_sites, std::size(foo_sites), foo_mod_.name);
		fill(bar_, bar_sites, std::size(bar_sites), bar_mod_.name);
		if (extra)
			fill(foo_, extra, n_extra, foo_mod_.name);
		strcpy(foo_mod_.name, "foo");
		strcpy(bar_mod_.name, "bar");
		foo_mod_.dyndbg_info.descs = foo_.data();
		foo_mod_.dyndbg_info.num_descs = (unsigned int)foo_.size();
		if (maps) {
			foo_mod_.dyndbg_info.classes = maps->data();
			foo_mod_.dyndbg_info.num_classes = (unsigned int)maps->size();
		}
		bar_mod_.dyndbg_info.descs = bar_.data();
		bar_mod_.dyndbg_info.num_descs = (unsigned int)bar_.size();
		ddebug_module_notify(nullptr, MODULE_STATE_COMING, &foo_mod_);
		ddebug_module_notify(nullptr, MODULE_STATE_COMING, &bar_mod_);
	}
	~Modules()
	{
		ddebug_module_notify(nullptr, MODULE_STATE_GOING, &foo_mod_);
		ddebug_module_notify(nullptr, MODULE_STATE_GOING, &bar_mod_);
	}

	// Works on a copy because the parser takes a writable buffer and callers pass literals. The
	// result is the number of matching sites or a negative errno.
	int exec(const char *text, const char *modname = nullptr)
	{
		std::string copy = text;
		return ddebug_exec_queries(copy.data(), modname);
	}
	/* The flags of every site, foo's first. */
	std::vector<unsigned int> flags() const
	{
		std::vector<unsigned int> v;
		for (const auto &d : foo_)
			v.push_back(d.flags);
		for (const auto &d : bar_)
			v.push_back(d.flags);
		return v;
	}
	// A change that updated the flags but not the static keys would pass the flags() checks and
	// fail here.
	bool keys_follow_print_bit() const
	{
		for (const auto *t : { &foo_, &bar_ })
			for (const auto &d : *t)
				if (static_key_enabled(const_cast<static_key_false *>(&d.key.dd_key_false)) != !!(d.flags & P))
					return false;
		return true;
	}
	std::vector<_ddebug> &foo() { return foo_; }

private:
	static void fill(std::vector<_ddebug> &v, const Site *s, size_t n, const char *modname)
	{
		for (size_t i = 0; i < n; i++) {
			_ddebug d{};
			d.modname = modname;
			d.function = s[i].function;
			d.filename = s[i].filename;
			d.format = s[i].format;
			d.lineno = s[i].lineno;
			d.class_id = s[i].class_id;
			d.key.dd_key_false.key = STATIC_KEY_INIT_FALSE;
			v.push_back(d);
		}
	}
	std::vector<_ddebug> foo_, bar_;
	struct module foo_mod_ {}, bar_mod_ {};
};

// A class id is the base, 0, plus the index in the name list: FOO_CORE is 0, which the foo_core
// site carries, and FOO_IO is 1, which no site has.
std::vector<ddebug_class_map> foo_maps()
{
	return { ddebug_class_map{ {}, nullptr, "foo", foo_class_names, 2, 0, DD_CLASS_TYPE_DISJOINT_BITS } };
}

// The result counts matches, not changes: the query with three parts gives 4 + 2 + 0 = 6 although
// foo's flags were already clear. Its last part finds nothing because a site with a class is
// passed over unless the query names that class, which is also why the fifth flag stays 0 after a
// bare +p.
TEST(DynamicDebug, AcceptedQueriesAndTheirEffect)
{
	const unsigned int PMF = P | M | F;
	struct {
		const char *before; /* run first, from all flags clear */
		const char *query;
		const char *modname;
		int ret;
		std::vector<unsigned int> flags; /* foo's five sites, then bar's two */
	} cases[] = {
		{ nullptr, "module foo +p", nullptr, 4, { P, P, P, P, 0, 0, 0 } },
		{ nullptr, "func *_probe file drivers/* line 100-200 =pmf", nullptr, 1, { 0, PMF, 0, 0, 0, 0, 0 } },
		{ nullptr, "file foo.c:bar +p", nullptr, 2, { 0, 0, P, P, 0, 0, 0 } },
		{ nullptr, "file foo.c:10-20 +p", nullptr, 2, { P, 0, 0, P, 0, 0, 0 } },
		{ "+p", "file foo.c:10-20 -p", nullptr, 2, { 0, P, P, 0, 0, P, P } },
		{ nullptr, "format ^hello +p", nullptr, 2, { 0, P, P, 0, 0, 0, 0 } },
		{ nullptr, "format ^world +p", nullptr, 0, { 0, 0, 0, 0, 0, 0, 0 } },
		{ nullptr, "format world +p", nullptr, 1, { 0, P, 0, 0, 0, 0, 0 } },
		{ nullptr, "format 'hello there' +p", nullptr, 1, { 0, 0, P, 0, 0, 0, 0 } },
		{ nullptr, "format \"hello world\" +p", nullptr, 1, { 0, P, 0, 0, 0, 0, 0 } },
		{ nullptr, "format tab\\there +p", nullptr, 1, { 0, 0, 0, P, 0, 0, 0 } },
		{ nullptr, "+p", nullptr, 6, { P, P, P, P, 0, P, P } },
		{ "+pmf", "module foo =", nullptr, 4, { 0, 0, 0, 0, 0, PMF, PMF } },
		{ "+pmf", "module foo =_", nullptr, 4, { 0, 0, 0, 0, 0, PMF, PMF } },
		{ "+m", "module foo +", nullptr, 4, { M, M, M, M, 0, M, M } },
		{ "+pmf", "module bar -mf", nullptr, 2, { PMF, PMF, PMF, PMF, 0, P, P } },
		{ nullptr, "class FOO_CORE +p", nullptr, 1, { 0, 0, 0, 0, P, 0, 0 } },
		{ nullptr, "class FOO_IO +p", nullptr, 0, { 0, 0, 0, 0, 0, 0, 0 } },
		{ nullptr, "class NOPE +p", nullptr, 0, { 0, 0, 0, 0, 0, 0, 0 } },
		{ nullptr, "module b?r +p # the rest is a comment", nullptr, 2, { 0, 0, 0, 0, 0, P, P } },
		{ nullptr, "line 5 +p", nullptr, 1, { 0, 0, 0, 0, 0, P, 0 } },
		{ nullptr, "line -10 +p", nullptr, 3, { P, 0, 0, 0, 0, P, P } },
		{ nullptr, "line 300- +p", nullptr, 1, { 0, 0, P, 0, 0, 0, 0 } },
		{ nullptr, "line '' +p", nullptr, 6, { P, P, P, P, 0, P, P } },
		{ nullptr, "+p", "bar", 2, { 0, 0, 0, 0, 0, P, P } },
		{ nullptr, "module foo func bar +p", "bar", 2, { 0, 0, P, P, 0, 0, 0 } },
		{ nullptr, "  module foo -p; module bar +p\nfunc foo_core +p", nullptr, 6, { 0, 0, 0, 0, 0, P, P } },
		{ nullptr, "# all comment;; ;\n", nullptr, 0, { 0, 0, 0, 0, 0, 0, 0 } },
		{ nullptr, "func a file b module c format d +p", nullptr, 0, { 0, 0, 0, 0, 0, 0, 0 } },
		{ "+pt", "=t", nullptr, 6, { T, T, T, T, 0, T, T } },
	};
	auto maps = foo_maps();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.query);
		Modules mods(&maps);
		if (c.before)
			mods.exec(c.before);
		EXPECT_EQ(mods.exec(c.query, c.modname), c.ret);
		EXPECT_EQ(mods.flags(), c.flags);
		EXPECT_TRUE(mods.keys_follow_print_bit());
	}
}

TEST(DynamicDebug, RefusedQueriesAndTheirMessages)
{
	struct {
		const char *query;
		const char *message;
	} cases[] = {
		{ "line 5 line 6 +p", "dyndbg: match-spec: line used 2x\n" },
		{ "file foo.c:5 line 6 +p", "dyndbg: match-spec: line used 2x\n" },
		{ "func a func b +p", "dyndbg: match-spec:func val:a overridden by b\n" },
		{ "file x.c:f func b +p", "dyndbg: match-spec:func val:f overridden by b\n" },
		{ "a b c d e f g h i j", "dyndbg: too many words, legal max <=9\n" },
		{ "+x", "dyndbg: unknown flag 'x'\n" },
		{ "p", "dyndbg: bad flag-op p, at start of p\n" },
		{ "module +p", "dyndbg: expecting pairs of match-spec <value>\n" },
		{ "fun a +p", "dyndbg: unknown keyword \"fun\"\n" },
		{ "line 20-10 +p", "dyndbg: last-line:10 < 1st-line:20\n" },
		{ "line x +p", "dyndbg: bad line-number: x\n" },
		{ "line 3-y +p", "dyndbg: bad line-number: y\n" },
		{ "format 'abc +p", "dyndbg: unclosed quote: abc +p\n" },
	};
	auto maps = foo_maps();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.query);
		Modules mods(&maps);
		LogCapture log;
		EXPECT_EQ(mods.exec(c.query), -EINVAL);
		EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		EXPECT_EQ(mods.flags(), std::vector<unsigned int>(7, 0u));
	}
	/* A failing query leaves the others running; the text's result is the
	 * error. An empty query fails alone. */
	Modules mods;
	// The second query matches two sites, but the error of the first is returned instead of that
	// count.
	EXPECT_EQ(mods.exec("module foo -x; module bar +p"), -EINVAL);
	EXPECT_EQ(mods.flags(), (std::vector<unsigned int>{ 0, 0, 0, 0, 0, P, P }));
	// Goes to the single-query function directly, because ddebug_exec_queries() skips blank parts.
	char empty[] = "   ";
	LogCapture log;
	EXPECT_EQ(ddebug_exec_query(empty, nullptr), -EINVAL);
	EXPECT_NE(log.text().find("dyndbg: tokenize failed\n"), std::string::npos);
	EXPECT_EQ(ddebug_exec_queries(nullptr, nullptr), 0);
}

// Flags build up through this test: bar's sites stay on while two of foo's are added, until the
// last -p clears both modules. That word names no module and none is passed, so it reaches all
// sites.
TEST(DynamicDebug, ParametersSelectTheirModule)
{
	Modules mods;
	char plain[] = "dyndbg", foo_word[] = "foo.dyndbg", other[] = "foo.debug", quiet[] = "quiet";
	char query[] = "func bar +p";

	/* A module's own "dyndbg" word without a value enables all its sites. */
	EXPECT_EQ(ddebug_dyndbg_module_param_cb(plain, nullptr, "bar"), 0);
	EXPECT_EQ(mods.flags(), (std::vector<unsigned int>{ 0, 0, 0, 0, 0, P, P }));
	// The module callback answers -ENOENT to a word it does not handle, the boot callback 0. The
	// query is used again below, so this call must leave its text intact.
	EXPECT_EQ(ddebug_dyndbg_module_param_cb(other, query, "foo"), -ENOENT);
	EXPECT_STREQ(other, "foo.debug");
	EXPECT_EQ(ddebug_dyndbg_boot_param_cb(quiet, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(ddebug_dyndbg_boot_param_cb(foo_word, query, nullptr, nullptr), 0);
	EXPECT_EQ(mods.flags(), (std::vector<unsigned int>{ 0, 0, P, P, 0, P, P }));
	EXPECT_STREQ(foo_word, "foo.dyndbg");
	char clear[] = "-p";
	EXPECT_EQ(ddebug_dyndbg_boot_param_cb(plain, clear, nullptr, nullptr), 0);
	EXPECT_EQ(mods.flags(), std::vector<unsigned int>(7, 0u));
}

TEST(DynamicDebug, PrefixAndMessage)
{
	struct _ddebug d {};
	char buf[128];
	d.modname = "bar";
	d.function = "foo";
	d.filename = "drivers/bar/bar.c";
	d.format = "hello %d\n";
	d.lineno = 42;

	struct {
		unsigned int flags;
		std::string prefix;
	} cases[] = {
		{ P | M | F | L, "bar:foo:42: " },
		{ P | _DPRINTK_FLAGS_INCL_SOURCENAME, "drivers/bar/bar.c: " },
		{ P | T, "[" + std::to_string(task_pid_vnr(current)) + "] " },
		{ P | T | M, "[" + std::to_string(task_pid_vnr(current)) + "] bar: " },
	};
	for (const auto &c : cases) {
		d.flags = c.flags;
		EXPECT_EQ(std::string(__dynamic_emit_prefix(&d, buf)), c.prefix);
	}

	/* A prefix that does not fit is cut at the buffer's end. */
	std::string long_name(200, 'f');
	d.function = long_name.c_str();
	d.flags = P | F | L;
	// The 128-byte buffer holds 127 characters and the NUL; the function name alone has 200.
	EXPECT_EQ(strlen(__dynamic_emit_prefix(&d, buf)), 127u);
	d.function = "foo";

	LogCapture log;
	const int saved_level = console_loglevel;
	console_loglevel = 8; /* let debug messages through */
	d.flags = P | M | F | L;
	__dynamic_pr_debug(&d, "hello %d\n", 5);
	d.flags = P;
	__dynamic_pr_debug(&d, "plain\n");
	console_loglevel = saved_level;
	EXPECT_NE(log.text().find("bar:foo:42: hello 5\n"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("plain\n"), std::string::npos);
	EXPECT_EQ(log.text().find(": plain"), std::string::npos);
}

/* Class parameters: a map of three classes c0..c2 with one site each. */
const char *three_names[] = { "c0", "c1", "c2" };
const Site class_sites[] = {
	{ "f", "cls.c", "class 0\n", 1, 0 },
	{ "f", "cls.c", "class 1\n", 2, 1 },
	{ "f", "cls.c", "class 2\n", 3, 2 },
};

// kp.arg points to dcp, which points to maps[0] and to either bits or lvl, all inside this object,
// so it must stay where it was built. The disjoint map types keep a bitmask, the level types a
// single number.
struct ClassParam {
	explicit ClassParam(class_map_type type)
		: maps{ ddebug_class_map{ {}, nullptr, "foo", three_names, 3, 0, type } }, mods(&maps, class_sites, 3)
	{
		dcp.map = &maps[0];
		strcpy(dcp.flags, "p");
		if (type == DD_CLASS_TYPE_DISJOINT_BITS || type == DD_CLASS_TYPE_DISJOINT_NAMES)
			dcp.bits = &bits;
		else
			dcp.lvl = &lvl;
		kp.name = "foo.classes";
		kp.ops = &param_ops_dyndbg_classes;
		kp.arg = &dcp;
	}
	/* The print bit of the three class sites (after foo's five). */
	unsigned int on() { 
		unsigned int r = 0;
		// Sites 5, 6 and 7 become bits 0, 1 and 2, so 0x6 means c1 and c2 are on. This relies on P
		// being bit 0.
		for (int i = 0; i < 3; i++)
			r |= (mods.foo()[5 + i].flags & P) << i;
		return r;
	}
	int set(const char *v) { return param_set_dyndbg_classes(v, &kp); }
	std::string get()
	{
		char out[4096];
		int n = param_get_dyndbg_classes(out, &kp);
		return n < 0 ? "error" : std::string(out, n);
	}

	// Must be declared before mods: it is built first, and destroyed last, so the modules
	// unregister while their map still exists.
	std::vector<ddebug_class_map> maps;
	Modules mods;
	unsigned long bits = 0;
	unsigned int lvl = 0;
	ddebug_class_param dcp{};
	kernel_param kp{};
};

// 0x9 has a bit above the three classes, and masking with 0x7 leaves 0x1. A new value replaces the
// old mask, so +6 turns c0 off as well as c1 and c2 on. Input that is not a number changes
// nothing.
TEST(DynamicDebug, ClassBitsParameter)
{
	ClassParam cp(DD_CLASS_TYPE_DISJOINT_BITS);
	LogCapture log;
	EXPECT_EQ(cp.set("0x9"), 0);
	EXPECT_NE(log.text().find("dyndbg: foo.classes: input: 0x9 exceeds mask: 0x7, masking\n"), std::string::npos);
	EXPECT_EQ(cp.bits, 0x1u);
	EXPECT_EQ(cp.on(), 0x1u);
	EXPECT_EQ(cp.get(), "0x1\n");
	EXPECT_EQ(cp.set("+6"), 0);
	EXPECT_EQ(cp.on(), 0x6u);
	EXPECT_EQ(cp.set("zz"), -EINVAL);
	EXPECT_NE(log.text().find("dyndbg: expecting numeric input: zz > foo.classes\n"), std::string::npos);
	EXPECT_EQ(cp.bits, 0x6u);
	/* Only the class sites (after foo's five) change. */
	EXPECT_EQ(cp.mods.flags(), (std::vector<unsigned int>{ 0, 0, 0, 0, 0, 0, P, P, 0, 0 }));
}

// Level n stands for the classes below n, here 0 to 3. A write switches just the classes between
// the old level and the new one.
TEST(DynamicDebug, ClassLevelParameter)
{
	ClassParam cp(DD_CLASS_TYPE_LEVEL_NUM);
	// Written directly, so the stored level moves while the sites stay off.
	cp.lvl = 1;
	/* From level 1 to 3: "+" for classes 1 and 2 only, so class 0, which
	 * level 1 claims but nothing switched, stays off. */
	EXPECT_EQ(cp.set("3"), 0);
	EXPECT_EQ(cp.on(), 0x6u);
	EXPECT_EQ(cp.get(), "3\n");
	// A query switches the site without touching the stored level, which is still 3 when the next
	// write lowers it.
	cp.mods.exec("class c0 +p");
	EXPECT_EQ(cp.on(), 0x7u);
	EXPECT_EQ(cp.set("0"), 0);
	EXPECT_EQ(cp.on(), 0x0u);
	LogCapture log;
	EXPECT_EQ(cp.set("7"), 0);
	EXPECT_NE(log.text().find("dyndbg: foo.classes: level:7 exceeds max:3, clamping\n"), std::string::npos);
	EXPECT_EQ(cp.lvl, 3u);
	EXPECT_EQ(cp.on(), 0x7u);
}

// A name selects the level that includes it: c2 has index 2, so the level becomes 3. With a minus
// the level drops to the index itself, 2, which leaves c0 and c1 on (0x3).
TEST(DynamicDebug, ClassNameParameters)
{
	ClassParam levels(DD_CLASS_TYPE_LEVEL_NAMES);
	EXPECT_EQ(levels.set("c2\n"), 0);
	EXPECT_EQ(levels.lvl, 3u);
	EXPECT_EQ(levels.on(), 0x7u);
	EXPECT_EQ(levels.set("-c2"), 0);
	EXPECT_EQ(levels.lvl, 2u);
	EXPECT_EQ(levels.on(), 0x3u);
}

// Names are applied one by one, with + as the default sign. c0 and c2 give 0x1 | 0x4 = 0x5; then
// -c0 clears bit 0 and c2 is already set, leaving 0x4. Reading back gives the mask in hex, not
// names.
TEST(DynamicDebug, ClassNamesUnknownNameSkipped)
{
	ClassParam names(DD_CLASS_TYPE_DISJOINT_NAMES);
	LogCapture log;
	EXPECT_EQ(names.set("c0,bogus,+c2"), 0);
	EXPECT_NE(log.text().find("dyndbg: bogus unknown to foo.classes\n"), std::string::npos);
	EXPECT_EQ(names.bits, 0x5u);
	EXPECT_EQ(names.on(), 0x5u);
	EXPECT_EQ(names.set("-c0,c2"), 0);
	EXPECT_EQ(names.bits, 0x4u);
	EXPECT_EQ(names.on(), 0x4u);
	EXPECT_EQ(names.get(), "0x4\n");
}

} // namespace

} // namespace dynamic_debug_test
