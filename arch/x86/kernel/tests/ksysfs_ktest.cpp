// In-kernel tests of the setup_data files' handlers over a chain made
// here (the emulated firmware hands over none): a plain record, an
// indirect one pointing at a buffer of its own, and an indirect one that
// points at another indirect descriptor. Each record is read through a
// kobject named with its index, as its directory is.
#include <arch/bootparam.h>
#include <arch/e820_types.h>
#include <arch/page.h>
#include <arch/setup.h>
#include <korvu/errno.h>
#include <korvu/kobject.h>
#include <korvu/ktest.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace {

struct chain {
	struct setup_data *plain, *indirect, *nested;
	char *target;
};

struct setup_data *record(u32 type, u32 len)
{
	auto *d = (struct setup_data *)kzalloc(sizeof(struct setup_data) + len, GFP_KERNEL);
	if (d) {
		d->type = type;
		d->len = len;
	}
	return d;
}

bool make_chain(struct chain *c)
{
	c->plain = record(SETUP_RNG_SEED, 5);
	c->indirect = record(SETUP_INDIRECT, sizeof(struct setup_indirect));
	c->nested = record(SETUP_INDIRECT, sizeof(struct setup_indirect));
	c->target = (char *)kzalloc(300, GFP_KERNEL);
	if (!c->plain || !c->indirect || !c->nested || !c->target)
		return false;
	memcpy(c->plain->data, "seed!", 5);
	for (int i = 0; i < 300; i++)
		c->target[i] = (char)('a' + i % 26);
	auto *ind = (struct setup_indirect *)c->indirect->data;
	ind->type = SETUP_IMA;
	ind->len = 300;
	ind->addr = __pa(c->target);
	auto *nest = (struct setup_indirect *)c->nested->data;
	nest->type = SETUP_INDIRECT;
	nest->len = 8;
	nest->addr = __pa(c->target);
	c->plain->next = __pa(c->indirect);
	c->indirect->next = __pa(c->nested);
	boot_params.hdr.setup_data = __pa(c->plain);
	return true;
}

void free_chain(struct chain *c)
{
	boot_params.hdr.setup_data = 0;
	kfree(c->plain);
	kfree(c->indirect);
	kfree(c->nested);
	kfree(c->target);
}

} // namespace

KTEST(boot_params_sysfs, setup_data_records_read_through_their_index)
{
	struct chain c = {};
	struct kobject *k[4] = {};
	static char buf[4096] __attribute__((aligned(4096))); /* as sysfs hands out */
	const char *names[4] = {"0", "1", "2", "3"};

	KTEST_ASSERT_EQ(t, boot_params.hdr.setup_data, 0ULL);
	if (!make_chain(&c)) {
		free_chain(&c);
		KTEST_ASSERT(t, false);
	}
	for (int i = 0; i < 4; i++)
		k[i] = kobject_create_and_add(names[i], nullptr);
	for (int i = 0; i < 4; i++)
		if (!k[i])
			goto out;

	KTEST_EXPECT_EQ(t, type_show(k[0], nullptr, buf), 4L);
	KTEST_EXPECT_STREQ(t, buf, "0x9\n");
	/* An indirect record shows the type it points at. */
	KTEST_EXPECT_EQ(t, type_show(k[1], nullptr, buf), 4L);
	KTEST_EXPECT_STREQ(t, buf, "0x8\n");
	KTEST_EXPECT_EQ(t, type_show(k[3], nullptr, buf), (ssize_t)-EINVAL);

	/* The plain payload; a read past its end, one cut short, none. */
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, setup_data_data_read(nullptr, k[0], nullptr, buf, 0, 100), 5L);
	KTEST_EXPECT_STREQ(t, buf, "seed!");
	KTEST_EXPECT_EQ(t, setup_data_data_read(nullptr, k[0], nullptr, buf, 6, 1), (ssize_t)-EINVAL);
	KTEST_EXPECT_EQ(t, setup_data_data_read(nullptr, k[0], nullptr, buf, 5, 1), 0L);
	KTEST_EXPECT_EQ(t, setup_data_data_read(nullptr, k[0], nullptr, buf, 3, 0), 0L);

	/* An indirect record's data is its target, 300 bytes, not the
	 * 24-byte descriptor. */
	KTEST_EXPECT_EQ(t, setup_data_data_read(nullptr, k[1], nullptr, buf, 0, 4096), 300L);
	KTEST_EXPECT_EQ(t, memcmp(buf, c.target, 300), 0);
	KTEST_EXPECT_EQ(t, setup_data_data_read(nullptr, k[1], nullptr, buf, 290, 64), 10L);
	KTEST_EXPECT_EQ(t, buf[0], c.target[290]);

	/* An indirect descriptor of an indirect one is shown as it is. */
	KTEST_EXPECT_EQ(t, setup_data_data_read(nullptr, k[2], nullptr, buf, 0, 4096),
			(ssize_t)sizeof(struct setup_indirect));
	KTEST_EXPECT_EQ(t, setup_data_data_read(nullptr, k[3], nullptr, buf, 0, 16), (ssize_t)-EINVAL);
out:
	for (int i = 0; i < 4; i++)
		if (k[i])
			kobject_put(k[i]);
	free_chain(&c);
}
