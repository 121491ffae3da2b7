// Building uevent environments: the fixed keys and their order, the
// sequence number, the environment's limits, the kset's filter and name,
// synthetic events written to a "uevent" file, and the device keys.
//
// Objects here are initialised and named but never added, so no sysfs is
// involved: an event needs only names, parents and a kset. The netlink
// broadcast is replaced by a recorder of what would be sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/kobject.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace kobject_uevent_test {

// A copy of one broadcast, with the keys in envp order. Owning the strings lets a test compare
// them after the call, whatever became of the sender's environment.
struct SentEvent {
	std::string action;
	std::string devpath;
	std::vector<std::string> keys;
};

// Broadcasts in the order they were made, shared by the tests here. SetUp clears it; a test that
// sends again in a loop, or runs without the fixture, must clear it itself.
std::vector<SentEvent> sent;

} // namespace kobject_uevent_test

using kobject_uevent_test::sent;

// C linkage lets this definition take the place of the real broadcast at link time. It runs inside
// the kobject_uevent calls, so an event is recorded by the time they return, and its 0 reports a
// successful send.
extern "C" int kobject_uevent_net_broadcast(struct kobject *, struct kobj_uevent_env *env,
					    const char *action_string, const char *devpath)
{
	kobject_uevent_test::SentEvent e{action_string, devpath, {}};
	// Sums each key with its terminator: "ACTION=add" is 10 characters and counts 11 bytes.
	int used = 0;
	for (int i = 0; i < env->envp_idx; i++) {
		e.keys.emplace_back(env->envp[i]);
		used += (int)strlen(env->envp[i]) + 1;
	}
	// The keys lie packed in buf: the used length is exactly theirs.
	EXPECT_EQ(used, env->buflen);
	sent.push_back(e);
	return 0;
}

namespace kobject_uevent_test {

namespace {

// The objects are fixture members or locals, so a release must not free them.
void noop_release(struct kobject *) {}

const struct kobj_type plain_ktype = {.release = noop_release};

using Keys = std::vector<std::string>;

// What the test kset's callbacks do; set per test.
struct KsetBehaviour {
	// Returned by filter; false drops the event without an error.
	bool accept = true;
	// Returned by name and sent as SUBSYSTEM; null drops the event without an error.
	const char *subsystem = "testbus";
	// Keys that uevent appends, in this order, after those passed by the caller.
	Keys extra;
	// Returned by uevent once its keys are in; a negative value fails the event.
	int result = 0;
	int calls = 0;
} behaviour;

int filter(const struct kobject *) { return behaviour.accept; }
const char *name(const struct kobject *) { return behaviour.subsystem; }
// Adds the extra keys through "%s", so a percent sign in a key is not read as a format. When a key
// does not fit it stops with -ENOMEM and leaves the earlier ones in place.
int uevent(const struct kobject *, struct kobj_uevent_env *env)
{
	behaviour.calls++;
	for (const std::string &k : behaviour.extra)
		if (add_uevent_var(env, "%s", k.c_str()))
			return -ENOMEM;
	return behaviour.result;
}

const struct kset_uevent_ops test_uevent_ops = {.filter = filter, .name = name, .uevent = uevent};

// /devices/platform/leaf with "devices" as the kset of the middle object.
class UeventTest : public ::testing::Test {
public:
	// Builds the three objects from zero. DroppedEventsSendNothingAndConsumeNoNumber also calls it
	// between cases, always after TearDown, because the zeroing below overwrites the name pointers
	// that TearDown frees.
	void SetUp() override
	{
		sent.clear();
		behaviour = KsetBehaviour{};
		set = {};
		mid = {};
		leaf = {};
		kset_init(&set);
		set.kobj.ktype = &plain_ktype;
		ASSERT_EQ(kobject_set_name(&set.kobj, "devices"), 0);
		set.uevent_ops = &test_uevent_ops;

		init(&mid, "platform", &set.kobj);
		// The leaf itself gets no kset, so an event for it has to find this one by walking up the
		// parents. Clearing this field is what makes the "no kset anywhere" case fail with
		// -EINVAL.
		mid.kset = &set;
		init(&leaf, "leaf", &mid);
	}

	void TearDown() override
	{
		// No test drops a reference on these objects, so no release path frees their names; it is
		// done by hand here.
		for (struct kobject *k : {&leaf, &mid, &set.kobj})
			kfree_const(k->name);
	}

	// Sets the parent by plain assignment, without taking a reference on it, so there is none to
	// put back afterwards.
	static void init(struct kobject *k, const char *nm, struct kobject *parent)
	{
		kobject_init(k, &plain_ktype);
		ASSERT_EQ(kobject_set_name(k, "%s", nm), 0);
		k->parent = parent;
	}

	// The counter is global and runs on from test to test, so tests compare it with a value read
	// beforehand instead of a fixed number.
	u64 seqnum() { return (u64)atomic64_read(&uevent_seqnum); }

	struct kset set = {};
	struct kobject mid = {};
	struct kobject leaf = {};
};

TEST_F(UeventTest, FixedKeysComeFirstAndTheSequenceNumberLast)
{
	char ext1[] = "FIRMWARE=x.bin";
	char ext2[] = "EMPTY=";
	char *envp[] = {ext1, ext2, nullptr};
	behaviour.extra = {"MODALIAS=test:leaf"};

	u64 before = seqnum();
	ASSERT_EQ(kobject_uevent_env(&leaf, KOBJ_CHANGE, envp), 0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].action, "change");
	EXPECT_EQ(sent[0].devpath, "/devices/platform/leaf");
	// The caller's envp keys follow the three fixed ones, then come the kset callback's. A key
	// with an empty value, such as EMPTY=, is kept.
	Keys want = {"ACTION=change",
		     "DEVPATH=/devices/platform/leaf",
		     "SUBSYSTEM=testbus",
		     "FIRMWARE=x.bin",
		     "EMPTY=",
		     "MODALIAS=test:leaf",
		     "SEQNUM=" + std::to_string(before + 1)};
	EXPECT_EQ(sent[0].keys, want);
	EXPECT_EQ(seqnum(), before + 1);
}

TEST_F(UeventTest, EveryActionHasItsWordAndEachEventTheNextNumber)
{
	const struct {
		enum kobject_action action;
		const char *word;
	} cases[] = {
		{KOBJ_ADD, "add"},	   {KOBJ_REMOVE, "remove"}, {KOBJ_CHANGE, "change"},
		{KOBJ_MOVE, "move"},	   {KOBJ_ONLINE, "online"}, {KOBJ_OFFLINE, "offline"},
		{KOBJ_BIND, "bind"},	   {KOBJ_UNBIND, "unbind"},
	};
	// Event i must carry first + i: with the counter at 40, first is 41 and the eight events take
	// 41 to 48.
	u64 first = seqnum() + 1;
	for (const auto &c : cases)
		ASSERT_EQ(kobject_uevent(&leaf, c.action), 0) << c.word;
	ASSERT_EQ(sent.size(), std::size(cases));
	for (size_t i = 0; i < std::size(cases); i++) {
		EXPECT_EQ(sent[i].action, cases[i].word);
		EXPECT_EQ(sent[i].keys.front(), std::string("ACTION=") + cases[i].word);
		EXPECT_EQ(sent[i].keys.back(), "SEQNUM=" + std::to_string(first + i));
	}
	// Only a sent add makes deletion owe a remove; any remove settles it.
	EXPECT_TRUE(leaf.state_add_uevent_sent);
	EXPECT_TRUE(leaf.state_remove_uevent_sent);
}

TEST_F(UeventTest, DroppedEventsSendNothingAndConsumeNoNumber)
{
	struct {
		const char *why;
		// A plain function pointer, so the lambdas cannot capture and get the fixture as an
		// argument.
		void (*arrange)(UeventTest *t);
		// 0 stands for a deliberate drop, a negative value for a failure.
		int want;
	} cases[] = {
		{"filter refuses", [](UeventTest *) { behaviour.accept = false; }, 0},
		{"no subsystem name", [](UeventTest *) { behaviour.subsystem = nullptr; }, 0},
		{"suppressed", [](UeventTest *t) { t->leaf.uevent_suppress = 1; }, 0},
		{"no kset anywhere", [](UeventTest *t) { t->mid.kset = nullptr; }, -EINVAL},
		{"kset callback fails", [](UeventTest *) { behaviour.result = -EIO; }, -EIO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		// Frees the names before SetUp zeroes the objects, and gives each case an unmarked leaf
		// and default behaviour.
		TearDown();
		SetUp();
		c.arrange(this);
		u64 before = seqnum();
		EXPECT_EQ(kobject_uevent(&leaf, KOBJ_ADD), c.want);
		EXPECT_TRUE(sent.empty());
		EXPECT_EQ(seqnum(), before);
		EXPECT_FALSE(leaf.state_add_uevent_sent);
	}
	// A remove marks the object even when the event is dropped.
	behaviour.accept = false;
	// behaviour.result is still -EIO from the last case, so the 0 also shows that the filter ends
	// the event before the callback's result counts.
	EXPECT_EQ(kobject_uevent(&leaf, KOBJ_REMOVE), 0);
	EXPECT_TRUE(leaf.state_remove_uevent_sent);
}

TEST_F(UeventTest, UnbindEventsLoseTheirModaliasKeys)
{
	// MODALIAS keys stand first, last and side by side, so a removal that skips the key moving
	// into the freed slot would be caught. The recorder's length check also covers the buffer
	// after the removals.
	behaviour.extra = {"MODALIAS=a", "DRIVER=x", "MODALIAS=b", "MODALIAS=c", "LAST=1",
			   "MODALIAS=d"};
	ASSERT_EQ(kobject_uevent(&leaf, KOBJ_UNBIND), 0);
	ASSERT_EQ(kobject_uevent(&leaf, KOBJ_BIND), 0);
	ASSERT_EQ(sent.size(), 2u);

	// Skips ACTION, DEVPATH and SUBSYSTEM at the front and SEQNUM at the back, leaving what the
	// callback added.
	Keys unbind(sent[0].keys.begin() + 3, sent[0].keys.end() - 1);
	EXPECT_EQ(unbind, (Keys{"DRIVER=x", "LAST=1"}));
	EXPECT_EQ(sent[0].keys.back().rfind("SEQNUM=", 0), 0u);
	Keys bind(sent[1].keys.begin() + 3, sent[1].keys.end() - 1);
	EXPECT_EQ(bind, behaviour.extra);
}

TEST(AddUeventVar, KeyCountLimit)
{
	// Zeroed memory is an empty environment: envp_idx and buflen both start at 0.
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	ASSERT_NE(env, nullptr);
	for (int i = 0; i < UEVENT_NUM_ENVP; i++)
		ASSERT_EQ(add_uevent_var(env, "K%d=%d", i, i), 0) << i;
	int buflen = env->buflen;
	LogCapture log;
	EXPECT_EQ(add_uevent_var(env, "ONE=more"), -ENOMEM);
	EXPECT_NE(log.text().find("add_uevent_var: too many keys"), std::string::npos);
	EXPECT_EQ(env->envp_idx, UEVENT_NUM_ENVP);
	EXPECT_EQ(env->buflen, buflen);
	// The last slot still holds the last accepted key; the refused one did not overwrite it.
	EXPECT_STREQ(env->envp[63], "K63=63");
	kfree(env);
}

TEST(AddUeventVar, BufferLimitCountsEveryTerminator)
{
	// After one key of 1000 characters (1001 bytes) the room left is
	// 1047 bytes: a key of 1046 characters fills the buffer exactly.
	struct {
		int second_len;
		int want;
	} cases[] = {{1045, 0}, {1046, 0}, {1047, -ENOMEM}, {3000, -ENOMEM}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.second_len);
		auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
		ASSERT_NE(env, nullptr);
		std::string first(1000, 'a'), second(c.second_len, 'b');
		ASSERT_EQ(add_uevent_var(env, "%s", first.c_str()), 0);
		LogCapture log;
		EXPECT_EQ(add_uevent_var(env, "%s", second.c_str()), c.want);
		if (c.want == 0) {
			EXPECT_EQ(env->envp_idx, 2);
			// For 1046 characters this is 1001 + 1046 + 1 = 2048. With 1047 the key needs 1048
			// bytes, one more than the room left.
			EXPECT_EQ(env->buflen, 1001 + c.second_len + 1);
			EXPECT_EQ(second, env->envp[1]);
		} else {
			EXPECT_NE(log.text().find("add_uevent_var: buffer size too small"),
				  std::string::npos);
			// A refused key leaves both the count and the used length as they were after the first
			// key.
			EXPECT_EQ(env->envp_idx, 1);
			EXPECT_EQ(env->buflen, 1001);
		}
		kfree(env);
	}
}

TEST_F(UeventTest, AFullEnvironmentLeavesNoRoomForTheSequenceNumber)
{
	// Three fixed keys and the kset's: 63 leave room for SEQNUM, 64 not.
	for (int n : {60, 61}) {
		SCOPED_TRACE(n);
		sent.clear();
		behaviour.extra.clear();
		for (int i = 0; i < n; i++)
			behaviour.extra.push_back("K" + std::to_string(i) + "=v");
		LogCapture log;
		// A failed append leaves a gap in the numbering: from 10, the refused event uses up 11 and
		// the next one sent is 12. Events dropped earlier, by the filter or a failing callback,
		// leave none.
		u64 before = seqnum();
		int r = kobject_uevent(&leaf, KOBJ_CHANGE);
		if (n == 60) {
			EXPECT_EQ(r, 0);
			ASSERT_EQ(sent.size(), 1u);
			EXPECT_EQ(sent[0].keys.size(), 64u);
		} else {
			EXPECT_EQ(r, -ENOMEM);
			EXPECT_TRUE(sent.empty());
			// The number was taken before the append failed.
			EXPECT_EQ(seqnum(), before + 1);
		}
	}
}

// A request is an action word, then optionally a UUID, then KEY=value pairs, each part after a
// single space. Without a UUID the event says SYNTH_UUID=0, and A=1 becomes SYNTH_ARG_A=1. The
// action must match in full, so both "ad" and "adds" are refused, and an underscore in a key or
// value is refused too.
TEST_F(UeventTest, SyntheticRequests)
{
	const char *uuid = "12345678-9abc-def0-1234-56789abcdef0";
	const std::string u(uuid);
	struct {
		// Passed with its length, so it may hold a zero byte: the 7 bytes of "remove" and its
		// terminator are accepted just like a trailing newline.
		std::string request;
		int want;
		const char *action;
		Keys extra;	       // keys between SUBSYSTEM and SEQNUM
		const char *reason; // message on failure
	} cases[] = {
		{"add\n", 0, "add", {"SYNTH_UUID=0"}, nullptr},
		{std::string("remove\0", 7), 0, "remove", {"SYNTH_UUID=0"}, nullptr},
		{"change " + u + " A=1 B=2\n", 0, "change",
		 {"SYNTH_UUID=" + u, "SYNTH_ARG_A=1", "SYNTH_ARG_B=2"}, nullptr},
		{"online " + u, 0, "online", {"SYNTH_UUID=" + u}, nullptr},
		{"adds", -EINVAL, nullptr, {}, "unknown uevent action string"},
		{"ad", -EINVAL, nullptr, {}, "unknown uevent action string"},
		{"", -EINVAL, nullptr, {}, "unknown uevent action string"},
		{"\n", -EINVAL, nullptr, {}, "unknown uevent action string"},
		{"change x", -EINVAL, nullptr, {}, "incorrect uevent action arguments"},
		{"change ", -EINVAL, nullptr, {}, "incorrect uevent action arguments"},
		{"change " + u + " A_B=1", -EINVAL, nullptr, {}, "incorrect uevent action arguments"},
		{"change " + u + " A=1_", -EINVAL, nullptr, {}, "incorrect uevent action arguments"},
		{"change " + u + " A=", -EINVAL, nullptr, {}, "incorrect uevent action arguments"},
		{"change " + u + " =1", -EINVAL, nullptr, {}, "incorrect uevent action arguments"},
		{"change " + u + "  A=1", -EINVAL, nullptr, {}, "incorrect uevent action arguments"},
		{"change " + u + "A=1", -EINVAL, nullptr, {}, "incorrect uevent action arguments"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.request);
		sent.clear();
		LogCapture log;
		EXPECT_EQ(kobject_synth_uevent(&leaf, c.request.data(), c.request.size()), c.want);
		if (c.want) {
			EXPECT_TRUE(sent.empty());
			EXPECT_NE(log.text().find(std::string("synth uevent: /devices/platform/leaf: ") +
						  c.reason),
				  std::string::npos)
				<< log.text();
			// Failing cases have a null action and no recorded event, so the checks below must not
			// run for them.
			continue;
		}
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(sent[0].action, c.action);
		Keys extra(sent[0].keys.begin() + 3, sent[0].keys.end() - 1);
		EXPECT_EQ(extra, c.extra);
	}
}

// Device keys: the number, the node name and mode, the type.
char *snd_devnode(const struct device *, umode_t *mode)
{
	// The mode pointer is optional. Setting it is what adds DEVMODE=0660 in the controlC0 case;
	// the classes without a devnode callback yield no DEVMODE key.
	if (mode)
		*mode = 0660;
	return kstrdup("snd/controlC0", GFP_KERNEL);
}

TEST(DeviceUevent, NumberNodeAndTypeKeys)
{
	static const struct class_ tty_class = {.name = "tty"};
	static const struct class_ sound_class = {.name = "sound", .devnode = snd_devnode};
	static const struct device_type part = {.name = "partition"};
	struct {
		const char *name;
		const struct class_ *cls;
		const struct device_type *type;
		// 0 means no device number, and then MAJOR, MINOR and DEVNAME are all left out, as for
		// "nonum". A name with '!' gives a DEVNAME with '/', so input!event3 becomes input/event3.
		dev_t devt;
		Keys want;
	} cases[] = {
		{"ttyS0", &tty_class, nullptr, MKDEV(4, 64),
		 {"MAJOR=4", "MINOR=64", "DEVNAME=ttyS0"}},
		{"input!event3", &tty_class, nullptr, MKDEV(13, 67),
		 {"MAJOR=13", "MINOR=67", "DEVNAME=input/event3"}},
		{"controlC0", &sound_class, nullptr, MKDEV(116, 1048575),
		 {"MAJOR=116", "MINOR=1048575", "DEVNAME=snd/controlC0", "DEVMODE=0660"}},
		{"sda1", &tty_class, &part, MKDEV(8, 1),
		 {"MAJOR=8", "MINOR=1", "DEVNAME=sda1", "DEVTYPE=partition"}},
		{"nonum", &tty_class, &part, 0, {"DEVTYPE=partition"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct device dev = {};
		device_initialize(&dev);
		ASSERT_EQ(dev_set_name(&dev, "%s", c.name), 0);
		dev.class_ = c.cls;
		dev.type = c.type;
		dev.devt = c.devt;

		auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
		ASSERT_NE(env, nullptr);
		// Called directly, not through kobject_uevent, so the environment holds the device keys
		// alone, without ACTION or SEQNUM, and can be compared whole.
		EXPECT_EQ(dev_uevent(&dev.kobj, env), 0);
		EXPECT_EQ(Keys(env->envp, env->envp + env->envp_idx), c.want);
		kfree(env);
		kfree_const(dev.kobj.name);
	}
}

TEST(DeviceUevent, OnlyDevicesWithABusOrClassSendEvents)
{
	static const struct class_ net_class = {.name = "net"};
	struct kset devices = {};
	kset_init(&devices);
	devices.kobj.ktype = &plain_ktype;
	ASSERT_EQ(kobject_set_name(&devices.kobj, "devices"), 0);
	// Uses the real device callbacks in place of the test kset's, so the filter and the subsystem
	// name come from the code under test.
	devices.uevent_ops = &device_uevent_ops;

	struct device plain = {}, member = {};
	for (struct device *d : {&plain, &member}) {
		device_initialize(d);
		d->kobj.kset = &devices;
		// Linked by hand since the devices are never added; this gives the path /devices/eth0.
		d->kobj.parent = &devices.kobj;
	}
	ASSERT_EQ(dev_set_name(&plain, "plain"), 0);
	ASSERT_EQ(dev_set_name(&member, "eth0"), 0);
	member.class_ = &net_class;

	// This test has no fixture, so events recorded by earlier tests may still be here.
	sent.clear();
	EXPECT_EQ(kobject_uevent(&plain.kobj, KOBJ_ADD), 0);
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(kobject_uevent(&member.kobj, KOBJ_ADD), 0);
	ASSERT_EQ(sent.size(), 1u);
	// Leaves out SEQNUM, whose value depends on the events sent before. SUBSYSTEM is the class
	// name, and with no device number there is no MAJOR or MINOR.
	EXPECT_EQ(Keys(sent[0].keys.begin(), sent[0].keys.end() - 1),
		  (Keys{"ACTION=add", "DEVPATH=/devices/eth0", "SUBSYSTEM=net"}));

	for (struct kobject *k : {&plain.kobj, &member.kobj, &devices.kobj})
		kfree_const(k->name);
}

} // namespace

} // namespace kobject_uevent_test
