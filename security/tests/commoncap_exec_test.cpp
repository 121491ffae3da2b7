// The capability arithmetic of program execution, as a table over the
// combinations its rules tell apart.
#include <gtest/gtest.h>

#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/user_namespace.h>

#include <string.h>

#include "../commoncap_exec.h"

namespace commoncap_exec_test {

namespace {

// Two different single bits, so that a row can show which set a capability came from or which one
// was lost.
constexpr u64 RAW = 1ULL << CAP_NET_RAW;
constexpr u64 BIND = 1ULL << CAP_NET_BIND_SERVICE;
constexpr u64 ALL = CAP_VALID_MASK;
// A marker of this table alone: the test turns it into a null record pointer and never passes it
// on as a magic value.
constexpr u32 NONE = 0xffffffff; // no file capabilities
constexpr u32 REV2 = VFS_CAP_REVISION_2;
// The flag decides whether the gained set is also effective: a file granting RAW gives permitted
// and effective RAW with it, but permitted RAW and effective 0 without it.
constexpr u32 REV2_EFF = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
constexpr unsigned NOROOT = 1U << 0;
// Must be gone from securebits after every successful execution, whatever the row started with.
constexpr unsigned KEEP = 1U << 4;

// Answers the two questions that cap_exec_creds asks of its surroundings from the row's columns,
// and counts the first, so that the test can tell when the tracer was not consulted at all.
struct Env {
	bool tracer, setuid;
	int tracer_asked = 0;
	bool tracer_capable()
	{
		tracer_asked++;
		return tracer;
	}
	bool may_setuid() { return setuid; }
};

// The rows fill this by position, so a new field must be added to each row at the same place.
struct Case {
	const char *name;
	unsigned uid, new_euid; // the caller's real uid; the effective uid after set-uid
	u64 perm, inh, amb, bset;
	unsigned securebits;
	u32 fmagic; // NONE: the file has no capability record
	u64 fperm, finh;
	int unsafe;
	bool tracer, may_setuid;
	// Expected.
	int rc;
	// Not compared when rc is an error, nor are euid, secureexec and clash, so those columns mean
	// nothing in the -EPERM rows.
	u64 new_perm, new_eff, new_amb;
	unsigned euid;
	bool secureexec, clash;
};

constexpr int SHARE = CAP_EXEC_UNSAFE_SHARE, TRACED = CAP_EXEC_UNSAFE_PTRACE, NNP = CAP_EXEC_UNSAFE_NO_NEW_PRIVS;

// New permitted is the file's permitted within bset, plus the file's inheritable within the
// caller's inheritable, plus the ambient set that survives. Root counts as a file granting
// everything: with bset BIND and inheritable RAW it gets BIND | RAW. An unsafe execution cuts the
// result to what the caller already had, so a weakly traced caller holding RAW gets ALL & RAW =
// RAW. It also puts the euid back, unless the caller may set uids and no_new_privs is off.
const Case cases[] = {
	// name                      uid   euid  perm  inh  amb  bset  sb      fmagic    fperm finh unsafe tr  su     rc      perm  eff   amb  euid  sec    clash
	{"plain user",               1000, 1000, 0,    0,   0,   ALL,  0,      NONE,     0,    0,   0,     true, false, 0,     0,    0,    0,   1000, false, false},
	{"root",                     0,    0,    0,    0,   0,   ALL,  0,      NONE,     0,    0,   0,     true, false, 0,     ALL,  ALL,  0,   0,    false, false},
	{"root with small bset",     0,    0,    0,    RAW, 0,   BIND, 0,      NONE,     0,    0,   0,     true, false, 0,     BIND | RAW, BIND | RAW, 0, 0, false, false},
	{"set-uid root",             1000, 0,    0,    0,   0,   ALL,  0,      NONE,     0,    0,   0,     true, false, 0,     ALL,  ALL,  0,   0,    true,  false},
	{"set-uid root, nnp",        1000, 0,    0,    0,   0,   ALL,  0,      NONE,     0,    0,   NNP,   true, true,  0,     0,    0,    0,   1000, true,  false},
	{"set-uid root, shared fs",  1000, 0,    0,    0,   0,   ALL,  0,      NONE,     0,    0,   SHARE, true, true,  0,     0,    0,    0,   0,    true,  false},
	{"set-uid root, noroot",     1000, 0,    0,    0,   0,   ALL,  NOROOT, NONE,     0,    0,   0,     true, false, 0,     0,    0,    0,   0,    true,  false},
	{"root, noroot",             0,    0,    0,    0,   0,   ALL,  NOROOT, NONE,     0,    0,   0,     true, false, 0,     0,    0,    0,   0,    false, false},
	{"traced, weak tracer",      1000, 0,    0,    0,   0,   ALL,  0,      NONE,     0,    0,   TRACED, false, false, 0,    0,    0,    0,   1000, true,  false},
	{"traced, weak tracer, setuid-capable caller",
	                             1000, 0,    RAW,  0,   0,   ALL,  0,      NONE,     0,    0,   TRACED, false, true, 0,     RAW,  RAW,  0,   0,    true,  false},
	{"traced, capable tracer",   1000, 0,    0,    0,   0,   ALL,  0,      NONE,     0,    0,   TRACED, true, false, 0,     ALL,  ALL,  0,   0,    true,  false},
	{"fcap effective",           1000, 1000, 0,    0,   0,   ALL,  0,      REV2_EFF, RAW,  0,   0,     true, false, 0,     RAW,  RAW,  0,   1000, true,  false},
	{"fcap not effective",       1000, 1000, 0,    0,   0,   ALL,  0,      REV2,     RAW,  0,   0,     true, false, 0,     RAW,  0,    0,   1000, true,  false},
	{"fcap effective, nnp",      1000, 1000, 0,    0,   0,   ALL,  0,      REV2_EFF, RAW,  0,   NNP,   true, false, 0,     0,    0,    0,   1000, true,  false},
	{"fcap effective, bset lacks it",
	                             1000, 1000, 0,    0,   0,   BIND, 0,      REV2_EFF, RAW,  0,   0,     true, false, -EPERM, 0,   0,    0,   1000, false, false},
	{"fcap not effective, bset lacks it",
	                             1000, 1000, 0,    0,   0,   BIND, 0,      REV2,     RAW,  0,   0,     true, false, 0,     0,    0,    0,   1000, false, false},
	{"fcap inheritable",         1000, 1000, 0,    RAW, 0,   ALL,  0,      REV2,     0,    RAW, 0,     true, false, 0,     RAW,  0,    0,   1000, true,  false},
	{"fcap inheritable not held", 1000, 1000, 0,   BIND, 0,  ALL,  0,      REV2,     0,    RAW, 0,     true, false, 0,     0,    0,    0,   1000, false, false},
	{"ambient kept",             1000, 1000, RAW,  RAW, RAW, ALL,  0,      NONE,     0,    0,   0,     true, false, 0,     RAW,  RAW,  RAW, 1000, false, false},
	{"ambient cleared by fcap",  1000, 1000, RAW,  RAW, RAW, ALL,  0,      REV2,     BIND, 0,   0,     true, false, 0,     BIND, 0,    0,   1000, true,  false},
	{"ambient cleared by set-uid", 1000, 2000, RAW, RAW, RAW, ALL, 0,      NONE,     0,    0,   0,     true, false, 0,     0,    0,    0,   2000, true,  false},
	{"set-uid root and fcap",    1000, 0,    0,    0,   0,   ALL,  0,      REV2_EFF, RAW,  0,   0,     true, false, 0,     RAW,  RAW,  0,   0,    true,  true},
	{"ambient outside permitted", 1000, 1000, 0,   RAW, RAW, ALL,  0,      NONE,     0,    0,   0,     true, false, -EPERM, 0,   0,    RAW, 1000, false, false},
	{"keep-caps dropped",        1000, 1000, 0,    0,   0,   ALL,  KEEP,   NONE,     0,    0,   0,     true, false, 0,     0,    0,    0,   1000, false, false},
};

TEST(CapExecTest, Table)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct cred old = {}, nc = {};
		old.user_ns = nc.user_ns = &init_user_ns;
		// suid and fsuid stay 0 here, which the checks on them below rely on.
		old.uid = old.euid = KUIDT_INIT(c.uid);
		old.gid = old.egid = KGIDT_INIT(c.uid);
		old.cap_permitted.val = c.perm;
		old.cap_inheritable.val = c.inh;
		old.cap_ambient.val = c.amb;
		old.cap_bset.val = c.bset;
		old.securebits = c.securebits;
		// Starts the new credentials as a copy and changes only the effective uid, as a set-uid
		// file would. The gids never differ, so set-gid is not covered by this table.
		nc = old;
		nc.euid = KUIDT_INIT(c.new_euid);

		struct cpu_vfs_cap_data fcaps = {};
		fcaps.magic_etc = c.fmagic;
		fcaps.permitted.val = c.fperm;
		fcaps.inheritable.val = c.finh;
		Env env{c.tracer, c.may_setuid};
		struct cap_exec_result res;

		// A null record says that the file has no capabilities, which is not the same as a record
		// whose sets are empty.
		int rc = cap_exec_creds(&old, &nc, c.fmagic == NONE ? nullptr : &fcaps, c.unsafe, env, &res);
		EXPECT_EQ(rc, c.rc);
		// Tells the two kinds of -EPERM apart. Ambient bits outside permitted, in a row without a
		// file record, mean the caller's own sets are inconsistent. A file whose effective
		// capability is missing from bset is refused too, but is no inconsistency. The field is
		// read before rc is looked at, so it has to be set on failure as well.
		EXPECT_EQ(res.inconsistent, c.rc == -EPERM && c.fmagic == NONE);
		if (rc)
			continue;
		EXPECT_EQ(nc.cap_permitted.val, c.new_perm);
		EXPECT_EQ(nc.cap_effective.val, c.new_eff);
		EXPECT_EQ(nc.cap_ambient.val, c.new_amb);
		EXPECT_EQ(__kuid_val(nc.euid), c.euid);
		// The old suid and fsuid are 0, so for a user such as 1000 these two hold only if
		// cap_exec_creds copied the final euid into them.
		EXPECT_EQ(__kuid_val(nc.suid), c.euid);
		EXPECT_EQ(__kuid_val(nc.fsuid), c.euid);
		EXPECT_EQ(res.secureexec, c.secureexec);
		EXPECT_EQ(res.setuid_fcap_clash, c.clash);
		// A gain of capabilities clears the personality bits that weaken
		// the new image, even when the gain is then held back.
		if (!strcmp(c.name, "set-uid root") || !strcmp(c.name, "set-uid root, nnp")) {
			// Picked by row name, so renaming a row silently drops its check.
			EXPECT_EQ(res.per_clear, CAP_EXEC_PER_CLEAR);
		}
		if (!strcmp(c.name, "plain user") || !strcmp(c.name, "ambient kept")) {
			EXPECT_EQ(res.per_clear, 0u);
		}
		EXPECT_FALSE(nc.securebits & KEEP);
		// The tracer is asked only about an execution that changes ids or gains.
		if (c.uid == c.new_euid && c.fmagic == NONE && c.uid != 0) {
			// Root is left out of the condition because uid 0 gains capabilities without any
			// change of id. That leaves the plain user, the kept ambient set and the dropped
			// keep-caps rows.
			EXPECT_EQ(env.tracer_asked, 0);
		}
	}
}

} // namespace

} // namespace commoncap_exec_test
