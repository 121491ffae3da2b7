/*
 * Checks the numbering of the kernel's classes and permissions, its translation to and from a
 * policy's own numbering, and the decisions computed from a policy. Tests that need a policy build
 * it as plain data, write it to an image and load that image. The mapping tests then make a map
 * from secclass_map and run decisions through it, while the decision tests call the evaluator with
 * hand-made contexts and values in the policy's numbering. Conditional rules have to be evaluated
 * after the load and before the decisions that depend on them.
 */
#include <gtest/gtest.h>

#include <host/log_capture.h>
#include <korvu/slab.h>

#include "../ss/services.h"
#include "policy_image.h"

namespace {

using namespace te;

// Counts up to the first null name, so the array needs a slot past its last permission even for a
// class that uses all 32 bits.
size_t perm_count(const struct security_class_mapping &m)
{
	size_t n = 0;
	while (m.perms[n])
		n++;
	return n;
}

TEST(Classmap, KernelClassesAndInitialSids)
{
	size_t n = 0;
	while (secclass_map[n].name)
		n++;
	EXPECT_EQ(n, 97u);
	const struct {
		u16 value;
		const char *name;
		size_t perms;
		const char *first, *last;
	} cases[] = {
		{1, "security", 13, "compute_av", "validate_trans"},
		{2, "process", 31, "fork", "getrlimit"},
		{5, "capability", 32, "chown", "setfcap"},
		{7, "file", 27, "ioctl", "entrypoint"},
		{8, "dir", 30, "ioctl", "rmdir"},
		{16, "tcp_socket", 23, "ioctl", "name_connect"},
		{24, "unix_stream_socket", 22, "ioctl", "connectto"},
		{28, "msgq", 10, "create", "enqueue"},
		{37, "netlink_audit_socket", 26, "ioctl", "nlmsg_tty_audit"},
		{54, "capability2", 9, "mac_override", "checkpoint_restore"},
		{60, "sctp_socket", 24, "ioctl", "association"},
		{88, "smc_socket", 21, "ioctl", "name_bind"},
		{95, "anon_inode", 25, "ioctl", "watch_reads"},
		{97, "user_namespace", 1, "create", "create"},
	};
	for (auto &c : cases) {
		const struct security_class_mapping &m = secclass_map[c.value - 1];
		EXPECT_STREQ(m.name, c.name);
		EXPECT_EQ(perm_count(m), c.perms) << c.name;
		EXPECT_STREQ(m.perms[0], c.first);
		EXPECT_STREQ(m.perms[c.perms - 1], c.last);
	}
	// Entry 1 is process. A permission moved inside the list would pass the checks of the count
	// and of both ends, but would shift these bits.
	EXPECT_STREQ(secclass_map[1].perms[1], "transition");
	EXPECT_STREQ(secclass_map[1].perms[23], "dyntransition");

	/* The socket set. */
	std::vector<u16> sockets;
	// Starts at the unused value 0 and runs two past the last class, 97, so values outside the
	// table have to answer no as well.
	for (u16 v = 0; v <= 99; v++)
		if (security_is_socket_class(v))
			sockets.push_back(v);
	std::vector<u16> want = {15, 16, 17, 18, 21, 22, 23, 24, 25};
	for (u16 v = 31; v <= 41; v++)
		want.push_back(v);
	for (u16 v = 43; v <= 48; v++)
		want.push_back(v);
	want.push_back(51);
	want.push_back(56);
	for (u16 v = 60; v <= 88; v++)
		want.push_back(v);
	want.push_back(92);
	want.push_back(93);
	EXPECT_EQ(sockets, want);

	const struct {
		u32 sid;
		const char *name;
	} sids[] = {{0, nullptr}, {1, "kernel"}, {3, "unlabeled"}, {4, nullptr}, {7, "init"}, {12, "node"},
		    {13, nullptr}, {26, nullptr}, {27, "devnull"}, {28, nullptr}, {1000, nullptr}};
	for (auto &s : sids) {
		const char *got = security_get_initial_sid_context(s.sid);
		if (s.name)
			EXPECT_STREQ(got, s.name) << s.sid;
		else
			EXPECT_EQ(got, nullptr) << s.sid;
	}
}

/* The sample policy with the kernel's classes, each permission numbered
 * from the end of its class's list so that the two numberings differ; one
 * class, or one permission of a class, may be left out. */
Policy kernel_classes(const std::string &without_class = "", const std::string &without_perm_of = "",
		      const std::string &without_perm = "")
{
	Policy p = sample(33, false);
	p.classes.clear();
	uint32_t value = 1;
	for (const struct security_class_mapping *m = secclass_map; m->name; m++) {
		if (m->name == without_class)
			continue;
		// Values are handed out without gaps, so leaving out a class moves the later ones down:
		// without io_uring, user_namespace is 96 here and 97 in the kernel.
		Class c{m->name, value++, "", 0, {}};
		// Walks from the last permission to the first, testing k before the decrement because it
		// is unsigned. In a full list of n, kernel bit k gets value n - k; a permission left out
		// uses up no value.
		for (size_t k = perm_count(*m); k-- > 0;)
			if (!(m->name == without_perm_of && m->perms[k] == without_perm))
				c.perms.push_back({m->perms[k], ++c.nprim});
		p.classes.push_back(c);
	}
	return p;
}

struct Mapped {
	Loaded l;
	// Starts zeroed, so if a failed mapping stores nothing the destructor passes null to kfree,
	// which accepts it.
	struct sekorvu_map map {};
	int rc;
	std::string log;
	explicit Mapped(Image &img) : l(img)
	{
		EXPECT_EQ(l.rc, 0) << l.log;
		LogCapture capture;
		HeapObjects heap;
		rc = sekorvu_set_mapping(&l.db, secclass_map, &map);
		log = capture.text();
	}
	~Mapped()
	{
		HeapObjects heap;
		kfree(map.mapping);
	}
};

TEST(Classmap, APolicyWithEveryKernelClassMapsSilently)
{
	Image img = write(kernel_classes());
	Mapped m(img);
	ASSERT_EQ(m.rc, 0);
	EXPECT_EQ(m.log.find("not defined"), std::string::npos) << m.log;
	// 97 classes and an empty slot 0, so that a kernel class value is an index as it stands.
	EXPECT_EQ(m.map.size, 98);
	EXPECT_EQ(m.map.mapping[0].value, 0);
	EXPECT_EQ(m.map.mapping[0].num_perms, 0);
	/* process: 31 permissions, transition (bit 1) is the policy's value 30. */
	EXPECT_EQ(m.map.mapping[2].value, string_to_security_class(&m.l.db, "process"));
	EXPECT_EQ(m.map.mapping[2].num_perms, 31);
	EXPECT_EQ(m.map.mapping[2].perms[1], 1u << 29);
	// The classes were added in table order, so both numberings agree on them. unmap_class hands
	// back a value past the map, 200, while map_class gives 0 for a policy value no kernel class
	// has, 99.
	EXPECT_EQ(unmap_class(&m.map, 2), 2);
	EXPECT_EQ(unmap_class(&m.map, 200), 200);
	EXPECT_EQ(map_class(&m.map, 2), 2);
	EXPECT_EQ(map_class(&m.map, 99), 0);

	/* Policy bits back to kernel bits: policy value 30 is kernel bit 1. */
	struct av_decision avd = {1u << 29, 1u << 30, ~(1u << 29), 0, 0};
	// fork, kernel bit 0 of 31, has policy value 31, so the auditallow bit 30 comes back as bit 0.
	map_decision(&m.map, 2, &avd, 0);
	EXPECT_EQ(avd.allowed, 1u << 1);
	EXPECT_EQ(avd.auditallow, 1u << 0);
	EXPECT_EQ(avd.auditdeny, ~(1u << 1));
	/* A bit past the class's permissions is denied and audited. */
	struct av_decision tcp = {~0u, 0, 0, 0, 0};
	// The last argument is the allow-unknown flag. Even when set it adds none of the bits from 23
	// up, since tcp_socket has 23 permissions and those bits belong to none of them.
	map_decision(&m.map, 16, &tcp, 1);
	EXPECT_EQ(tcp.allowed, (1u << 23) - 1);
	EXPECT_EQ(tcp.auditdeny, ~((1u << 23) - 1));
	struct av_decision smc = {0, 0, 0, 0, 0};
	map_decision(&m.map, 88, &smc, 0);
	EXPECT_NE(smc.auditdeny & (1u << 31), 0u);
	EXPECT_EQ(smc.auditdeny & ((1u << 21) - 1), 0u);
	/* A class value past the map changes nothing. */
	struct av_decision past = {5, 6, 7, 0, 0};
	map_decision(&m.map, 98, &past, 0);
	EXPECT_EQ(past.allowed, 5u);
	EXPECT_EQ(past.auditdeny, 7u);
}

TEST(Classmap, UnknownClassesFollowThePolicyFlags)
{
	const struct {
		const char *what;
		uint32_t config;
		int rc;
		const char *closing;
	} cases[] = {
		{"allowed", 4, 0, "SEKorvu: the above unknown classes and permissions will be allowed\n"},
		{"denied", 0, 0, "SEKorvu: the above unknown classes and permissions will be denied\n"},
		{"rejected", 2, -EINVAL, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Policy p = kernel_classes("io_uring");
		p.config = c.config;
		Image img = write(p);
		Mapped m(img);
		EXPECT_EQ(m.rc, c.rc);
		EXPECT_NE(m.log.find("SEKorvu:  Class io_uring not defined in policy.\n"), std::string::npos) << m.log;
		if (c.closing) {
			EXPECT_NE(m.log.find(c.closing), std::string::npos) << m.log;
			EXPECT_EQ(m.map.mapping[96].value, 0);
			EXPECT_EQ(m.map.mapping[96].num_perms, 0);
			EXPECT_EQ(unmap_class(&m.map, 96), 0);
			struct av_decision avd = {~0u, ~0u, 0, 0, 0};
			// Allowing unknown permissions works through the bits of a class's permissions; this
			// entry has num_perms 0, so nothing is granted even with the flag set.
			map_decision(&m.map, 96, &avd, c.config & 4);
			EXPECT_EQ(avd.allowed, 0u);
			EXPECT_EQ(avd.auditallow, 0u);
			EXPECT_EQ(avd.auditdeny, ~0u);
		} else {
			EXPECT_EQ(m.map.mapping, nullptr);
			EXPECT_EQ(m.log.find("will be"), std::string::npos);
		}
	}
}

TEST(Classmap, AMissingPermissionIsAlwaysAllowedOrAlwaysDenied)
{
	for (bool allow : {true, false}) {
		SCOPED_TRACE(allow ? "allow unknown" : "deny unknown");
		Policy p = kernel_classes("", "file", "open"); /* kernel bit 18 */
		p.config = allow ? 4 : 0;
		Image img = write(p);
		Mapped m(img);
		ASSERT_EQ(m.rc, 0);
		EXPECT_NE(m.log.find("SEKorvu:  Permission open in class file not defined in policy.\n"),
			  std::string::npos)
			<< m.log;
		// An absent permission keeps its place with a 0, so the later ones hold their kernel bits
		// and num_perms stays 27.
		EXPECT_EQ(m.map.mapping[7].perms[18], 0u);
		EXPECT_EQ(m.map.mapping[7].num_perms, 27);
		// Taken from the map because the gap moved it: kernel bit 1 has policy value 25 here,
		// which is bit 24, where the full list would give 26.
		u32 read = m.map.mapping[7].perms[1];
		ASSERT_NE(read, 0u);
		struct av_decision none = {0, 0, 0, 0, 0};
		map_decision(&m.map, 7, &none, allow);
		EXPECT_EQ(none.allowed, allow ? 1u << 18 : 0u);
		EXPECT_EQ((none.auditdeny >> 18) & 1, allow ? 0u : 1u);
		// Every policy bit is granted, yet none of them stands for open, so its bit still follows
		// the flag.
		struct av_decision all = {~0u, 0, ~0u, 0, 0};
		map_decision(&m.map, 7, &all, allow);
		EXPECT_EQ((all.allowed >> 18) & 1, allow ? 1u : 0u);
		EXPECT_EQ((all.allowed >> 1) & 1, 1u);
		struct av_decision readonly = {read, 0, 0, 0, 0};
		map_decision(&m.map, 7, &readonly, allow);
		EXPECT_EQ(readonly.allowed & ~(1u << 18), 1u << 1);
	}
}

} // namespace

namespace {

/* The sample MLS policy with rules for each way a permission is decided. */
Policy decisions()
{
	Policy p = sample(33, true);
	p.rules[0].data = 0x1 | 0x4;             /* t1 t2:process { transition fork } */
	p.rules.push_back({3, 1, 2, 0x0001, 0x1}); /* attr t1:file read */
	p.rules.push_back({1, 2, 2, 0x0001, 0x1}); /* t1 t2:file read */
	p.rules.push_back({4, 2, 2, 0x0001, 0x7}); /* t3 (bounded by t1) t2:file */
	/* write to a file needs the subject's low level to dominate the
	 * object's. */
	p.classes[1].constraints = {{0x2, {{4, 32, 3}}}};
	return p;
}

// Both levels have sensitivity 1, and lowcats go into the low level only, so a test that needs
// categories in the high level must add them itself. The destructor frees the categories, so an
// object must not be copied.
struct Ctx2 {
	struct context c;
	Ctx2(u32 role, u32 type, std::vector<u32> lowcats = {})
	{
		context_init(&c);
		c.user = 1;
		c.role = role;
		c.type = type;
		c.range.level[0].sens = c.range.level[1].sens = 1;
		for (u32 b : lowcats)
			EXPECT_EQ(ebitmap_set_bit(&c.range.level[0].cat, b, 1), 0);
	}
	~Ctx2() { context_destroy(&c); }
};

TEST(Decisions, EachWayAPermissionIsDecided)
{
	Image img = write(decisions());
	Loaded l(img);
	ASSERT_EQ(l.rc, 0) << l.log;
	HeapObjects heap;
	evaluate_cond_nodes(&l.db); /* b1 && b2 is false: the false list holds */
	const u32 process = 1, file = 2;
	// For process, 0x1 is transition and 0x4 is fork. The rule gives t1 both, 0x5, on t2; role 2
	// to 3 is allowed but not equal, so fork drops out and 0x1 stays. For file, t3 is granted 0x7
	// but t1, its bound, has only 0x1, so 0x1 is left.
	const struct {
		const char *what;
		u32 srole, stype, trole, ttype;
		std::vector<u32> tcats;
		u32 tclass, allowed, auditallow, auditdeny;
	} cases[] = {
		{"fork needs equal roles, transition a role-allow rule", 2, 1, 1, 2, {}, process, 0, 0x1, ~0u},
		{"same role: both", 2, 1, 2, 2, {}, process, 0x5, 0x1, ~0u},
		{"role allowed: transition only", 2, 1, 3, 2, {}, process, 0x1, 0x1, ~0u},
		{"direct rule, dontaudit", 2, 1, 1, 2, {}, file, 0x1, 0, ~0x4u},
		{"through the source's attribute", 2, 2, 1, 1, {}, file, 0x1, 0, ~0u},
		{"enabled conditional rule", 2, 2, 1, 2, {}, file, 0x2, 0, ~0u},
		{"constrained by MLS dominance", 2, 2, 1, 2, {0}, file, 0, 0, ~0u},
		{"masked by the bounding type", 2, 4, 1, 2, {}, file, 0x1, 0, ~0u},
		{"no rule", 2, 2, 1, 4, {}, file, 0, 0, ~0u},
		{"class 0", 2, 1, 1, 2, {}, 0, 0, 0, ~0u},
		{"class past the policy's", 2, 1, 1, 2, {}, 3, 0, 0, ~0u},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Ctx2 s(c.srole, c.stype), t(c.trole, c.ttype, c.tcats);
		struct av_decision avd = {};
		struct extended_perms xp = {};
		LogCapture log;
		context_struct_compute_av(&l.db, &s.c, &t.c, c.tclass, &avd, &xp);
		EXPECT_EQ(avd.allowed, c.allowed);
		EXPECT_EQ(avd.auditallow, c.auditallow);
		EXPECT_EQ(avd.auditdeny, c.auditdeny);
		if (!c.tclass || c.tclass > 2)
			EXPECT_NE(log.text().find("SEKorvu:  Invalid class " + std::to_string(c.tclass) + "\n"),
				  std::string::npos);
		/* The ioctl rule t1 t2:file names driver 0x54. */
		EXPECT_EQ(xp.len, c.stype == 1 && c.ttype == 2 && c.tclass == file ? 1 : 0);
	}
	/* The rule stored with its enabled bit in the unconditional table
	 * (attr t2:file { read write }) counted for none of the cases above. */
	Ctx2 s(2, 1), t(1, 2);
	struct extended_perms xp = {};
	struct av_decision avd = {};
	context_struct_compute_av(&l.db, &s.c, &t.c, file, &avd, &xp);
	EXPECT_TRUE(security_xperm_test(xp.drivers.p, 0x54));
}

/* Constraint expressions one node kind at a time, over source
 * u:r:t1:s0-s0:c0.c1 and target u:staff:t2:s0:c0-s0:c0.c1. */
TEST(Decisions, ConstraintExpressions)
{
	Image img = write(decisions());
	Loaded l(img);
	ASSERT_EQ(l.rc, 0) << l.log;
	HeapObjects heap;
	Ctx2 s(2, 1), t(3, 2, {0});
	for (struct context *c : {&s.c, &t.c})
		for (u32 b : {0, 1})
			ASSERT_EQ(ebitmap_set_bit(&c->range.level[1].cat, b, 1), 0);
	const struct {
		const char *what;
		// A list is postfix: type 4 compares two attributes, 5 looks one up in names, and 1, 2 and
		// 3 are NOT, AND and OR on earlier results. Bit 0 of names stands for value 1, so source
		// type 1 is in {0} and target type 2 is not. Over a true and a false comparison OR gives 1
		// and AND gives 0.
		std::vector<ConstraintExpr> exprs;
		int result;
	} cases[] = {
		{"user equal", {{4, 1, 1}}, 1},
		{"type equal", {{4, 4, 1}}, 0},
		{"type not equal", {{4, 4, 2}}, 1},
		{"role r dominates staff", {{4, 2, 3}}, 0},
		{"roles incomparable", {{4, 2, 5}}, 1},
		{"low levels: source dominates", {{4, 32, 3}}, 0},
		{"low levels: dominated by", {{4, 32, 4}}, 1},
		{"high levels equal", {{4, 256, 1}}, 1},
		{"source low vs high incomparable", {{4, 512, 5}}, 0},
		{"target low dominated by its high", {{4, 1024, 4}}, 1},
		{"source type in names", {{5, 4, 1, {0}}}, 1},
		{"target type in names", {{5, 4 | 8, 1, {0}}}, 0},
		{"target role not in names", {{5, 2 | 8, 2, {0}}}, 1},
		{"third context missing", {{5, 4 | 16, 1, {0}}}, 0},
		{"NOT", {{4, 1, 1}, {1}}, 0},
		{"AND", {{4, 1, 1}, {4, 4, 1}, {2}}, 0},
		{"OR", {{4, 1, 1}, {4, 4, 1}, {3}}, 1},
		{"unknown op", {{4, 1, 9}}, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		/* Expressions in memory, as the reader builds them. */
		std::vector<struct constraint_expr> nodes(c.exprs.size());
		// The vector has its full size before the links are made, as growth would move the nodes
		// and leave next dangling.
		for (size_t i = 0; i < c.exprs.size(); i++) {
			nodes[i] = {};
			nodes[i].expr_type = c.exprs[i].type;
			nodes[i].attr = c.exprs[i].attr;
			nodes[i].op = c.exprs[i].op;
			for (u32 b : c.exprs[i].names)
				ASSERT_EQ(ebitmap_set_bit(&nodes[i].names, b, 1), 0);
			nodes[i].next = i + 1 < c.exprs.size() ? &nodes[i + 1] : nullptr;
		}
		EXPECT_EQ(constraint_expr_eval(&l.db, &s.c, &t.c, nullptr, nodes.data()), c.result);
		for (auto &n : nodes)
			ebitmap_destroy(&n.names);
	}
}

} // namespace
