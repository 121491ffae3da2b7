/*
 * Builds a small policy model whose contents depend on the version and on MLS, and loads a written
 * image back into a policydb. Each section is added behind the version that has it, so a test can
 * change one field of an otherwise consistent policy and then write and load it. Loading and
 * destroying both run with slab_host_suspended set, because an object taken from one allocator has
 * to go back to the same one.
 */
#include <host/log_capture.h>

#include "policy_image.h"

/* The host platform's switch between its simulated slabs and the C library. */
extern "C" bool slab_host_suspended;

namespace te {

Policy sample(uint32_t v, bool mls)
{
	Policy p;
	p.version = v;
	p.config = mls ? 1 : 0;
	const bool bounds = v >= 24;
	const Level s0 = mls ? Level{1, {}} : Level{};
	const Level s0_all = mls ? Level{1, {0, 1, 2, 3}} : Level{};
	const Range low = {s0, s0};

	if (v >= 22)
		p.policycaps = {0, 8};
	if (v >= 23)
		p.permissive = {4};

	p.commons = {{"file_common", 1, 2, {{"read", 1}, {"write", 2}}}};
	Class process{"process", 1, "", 3, {{"transition", 1}, {"dyntransition", 2}, {"fork", 3}}};
	/* fork holds when user and role agree, in postfix. */
	process.constraints = {{4, {{4, 1, 1}, {4, 2, 1}, {2}}}};
	Class file{"file", 2, "file_common", 3, {{"execute", 3}}};
	if (v >= 19)
		file.validatetrans = {{0, {{5, 0x10 | 8, 1, {1}, {1}, {}, 0}}}};
	if (v >= 27) {
		file.default_user = 1;
		file.default_role = 2;
		file.default_range = 7;
	}
	if (v >= 28)
		file.default_type = 2;
	p.classes = {process, file};

	// Type sets in a role count from zero: r's {0, 1, 3} are the type values 1, 2 and 4. The {0}
	// of staff is a subset of that, so the bound it gets from version 24 on holds.
	p.roles = {{"object_r", 1}, {"r", 2, 0, {1}, {0, 1, 3}}, {"staff", 3, bounds ? 2u : 0u, {}, {0}}};
	p.types = {{"t1", 1}, {"t2", 2}, {"attr", 3, true, bounds}, {"t3", 4, true, false, bounds ? 1u : 0u},
		   {"t1_alias", 1, false}};
	p.users = {{"u", 1, 0, {0, 1, 2}, mls ? Range{s0, s0_all} : Range{}, s0}};
	if (v >= 16)
		p.bools = {{"b1", 1, 1}, {"b2", 2, 0}};
	if (mls) {
		p.sens = {{"s0", 0, s0_all}, {"s0_alias", 1, s0_all}};
		p.cats = {{"c0", 1}, {"c1", 2}, {"c2", 3}, {"c3", 4}, {"c0_alias", 1, 1}};
	}

	p.rules = {
		{1, 2, 1, 0x0001, 0x1},  /* allow t1 t2:process transition */
		{1, 2, 1, 0x0002, 0x1},  /* auditallow, same key */
		{1, 2, 2, 0x0004, ~0x4u}, /* dontaudit t1 t2:file execute */
		{1, 2, 1, 0x0010, 4},    /* type_transition t1 t2:process t3 */
		{3, 2, 2, 0x8001, 0x3},  /* allow attr t2:file { read write }, stored enabled */
	};
	if (v >= 30) {
		Rule x{1, 2, 2, 0x0100};
		x.xspecified = 1;
		x.driver = 0x54;
		x.xperms[0] = 0x5;
		p.rules.push_back(x);
	}
	if (v >= 16)
		p.conds = {{1, {{1, 1}, {1, 2}, {4, 0}}, {{1, 1, 2, 0x0001, 0x1}}, {{2, 2, 2, 0x0001, 0x2}}}};

	p.role_trans = {{2, 2, 3, 1}};
	p.role_allow = {{2, 3}};
	if (v >= 25)
		p.filename_trans = {{"passwd", 1, 2, 2, 4}, {"passwd", 2, 2, 2, 4}, {"shadow", 1, 2, 2, 1}};

	const Context subj{1, 2, 1, low}, obj{1, 1, 2, low};
	// Tests pick entries by position: index 3 is the port and index 6 the ext4 entry, and in
	// version 31 and later the last two are the 0x7fff entry and mlx4_0.
	p.ocons = {{0, 1, 0, 0, "", {}, 0, {subj}}, {0, 2, 0, 0, "", {}, 0, {obj}},
		   {1, 0, 0, 0, "ext2", {}, 0, {obj, obj}}, {2, 6, 80, 80, "", {}, 0, {obj}},
		   {3, 0, 0, 0, "eth0", {}, 0, {obj, obj}}, {4, 0, 0, 0, "", {0x0100007f, 0x000000ff}, 0, {obj}},
		   {5, 1, 0, 0, "ext4", {}, 0, {obj}}};
	if (v >= 17)
		p.ocons.push_back({6, 0, 0, 0, "", {0, 0, 0, 0x01000000, ~0u, ~0u, ~0u, ~0u}, 0, {obj}});
	if (v >= 31) {
		p.ocons.push_back({7, 1, 0x7fff, 0, "", {}, 0xfe80000000000000ull, {obj}});
		p.ocons.push_back({8, 1, 0, 0, "mlx4_0", {}, 0, {obj}});
	}
	p.genfs = {{"proc", {{"/", 0, obj}, {"/sys", 0, obj}, {"/sys/kernel", 2, obj}}}, {"cgroup", {{"/", 0, obj}}}};
	if (mls)
		p.range_trans = {{1, 2, 1, {s0, {1, {0}}}}};
	if (v >= 20)
		p.type_attr = {{0, {2}}, {1, {2}}};
	return p;
}

// Keeping the earlier value lets scopes nest: an inner one restores true, not false.
HeapObjects::HeapObjects() : saved_(slab_host_suspended)
{
	slab_host_suspended = true;
}

HeapObjects::~HeapObjects()
{
	slab_host_suspended = saved_;
}

Loaded::Loaded(Image &img)
{
	sekorvu_test_caches();
	HeapObjects heap;
	LogCapture capture;
	struct policy_file fp = img.bytes.file();
	rc = policydb_read(&db, &fp);
	log = capture.text();
	loaded = rc == 0;
}

Loaded::~Loaded()
{
	HeapObjects heap;
	// After a failed read nothing is destroyed here, so whatever policydb_read left allocated
	// shows up as a leak.
	if (loaded)
		policydb_destroy(&db);
}

} // namespace te
