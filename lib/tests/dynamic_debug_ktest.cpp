// Debug messages of the image switched through /proc/dynamic_debug/control:
// a query written there makes a call site print, and another silences it.
#include <korvu/compiler.h>
#include <korvu/dynamic_debug.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/kmsg_dump.h>
#include <korvu/ktest.h>
#include <korvu/dev_printk.h>
#include <korvu/mount.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#include "../../fs/proc/tests/proc_fixture.h"
#include "../../fs/tests/user_page.h"

namespace dynamic_debug_ktest {

/* Two call sites of this unit, in this order. */
static noinline void dyndbg_ktest_site(int n)
{
	dynamic_pr_debug("ktest site %d\n", n);
}

static noinline void dyndbg_ktest_other(int n)
{
	dynamic_pr_debug("ktest other %d\t.\n", n);
}

/* An ordinary debug message. */
static noinline void dyndbg_ktest_pr_debug(int n)
{
	pr_debug("ktest pr_debug %d\n", n);
}

/* A device's and a network device's debug messages. */
static noinline void dyndbg_ktest_dev(const struct device *dev, int n)
{
	dev_dbg(dev, "ktest dev %d\n", n);
}

static noinline void dyndbg_ktest_netdev(const struct net_device *dev, int n)
{
	netdev_dbg(dev, "ktest netdev %d\n", n);
}

/* Writes through the file's own write path: the text is copied to the user
 * page first, as a program's write would bring it. */
static char __user *user_buf;

static ssize_t write_control(struct vfsmount *mnt, const char *text, size_t len)
{
	if (copy_to_user(user_buf, text, len))
		return -EFAULT;
	struct file *f = proc_fixture::open(mnt, "dynamic_debug/control", O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = vfs_write(f, user_buf, len, &pos);
	fput(f);
	return n;
}

static ssize_t query(struct vfsmount *mnt, const char *text)
{
	return write_control(mnt, text, strlen(text));
}

KTEST(dynamic_debug, control_file_switches_a_message)
{
	run_with_user_page(t, [t](char __user *ubuf) {
	user_buf = ubuf;
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));

	dyndbg_ktest_site(1);
	KTEST_EXPECT(t, !ktest_log_has("ktest site 1"));

	KTEST_EXPECT_EQ(t, query(mnt, "func dyndbg_ktest_site +p"), (ssize_t)strlen("func dyndbg_ktest_site +p"));
	dyndbg_ktest_site(2);
	KTEST_EXPECT(t, ktest_log_has("ktest site 2"));
	dyndbg_ktest_other(2);
	KTEST_EXPECT(t, !ktest_log_has("ktest other 2"));

	/* The prefix the flags ask for: module (this unit's name) and function. */
	KTEST_EXPECT(t, query(mnt, "file dynamic_debug_ktest.cpp:dyndbg_ktest_site =pmf") > 0);
	dyndbg_ktest_site(3);
	KTEST_EXPECT(t, ktest_log_has("dynamic_debug_ktest:dyndbg_ktest_site: ktest site 3"));

	KTEST_EXPECT(t, query(mnt, "module dynamic_debug_ktest func dyndbg_ktest_site -p") > 0);
	dyndbg_ktest_site(4);
	KTEST_EXPECT(t, !ktest_log_has("ktest site 4"));

	/* A refused query is the write's error; an oversized write is refused
	 * whole. */
	KTEST_EXPECT_EQ(t, query(mnt, "func dyndbg_ktest_site +q"), (ssize_t)-EINVAL);
	char *big = (char *)kmalloc(4096, GFP_KERNEL);
	KTEST_ASSERT(t, big != nullptr);
	memset(big, ' ', 4096);
	KTEST_EXPECT_EQ(t, write_control(mnt, big, 4096), (ssize_t)-E2BIG);
	KTEST_EXPECT_EQ(t, write_control(mnt, big, 4095), (ssize_t)4095);
	kfree(big);

	query(mnt, "module dynamic_debug_ktest =_");
	kern_unmount(mnt);
	});
}

// Every pr_debug of the image is a call site: off at first, counted and
// switched by a query like any other.
KTEST(dynamic_debug, pr_debug_is_a_call_site)
{
	char q[64];

	dyndbg_ktest_pr_debug(1);
	KTEST_EXPECT(t, !ktest_log_has("ktest pr_debug 1"));
	strscpy(q, "func dyndbg_ktest_pr_debug +p", sizeof(q));
	KTEST_EXPECT_EQ(t, ddebug_exec_queries(q, nullptr), 1);
	dyndbg_ktest_pr_debug(2);
	KTEST_EXPECT(t, ktest_log_has("ktest pr_debug 2"));
	strscpy(q, "func dyndbg_ktest_pr_debug -p", sizeof(q));
	KTEST_EXPECT_EQ(t, ddebug_exec_queries(q, nullptr), 1);
	dyndbg_ktest_pr_debug(3);
	KTEST_EXPECT(t, !ktest_log_has("ktest pr_debug 3"));

	/* Device messages name what they are about, here nothing. */
	dyndbg_ktest_dev(nullptr, 1);
	dyndbg_ktest_netdev(nullptr, 1);
	KTEST_EXPECT(t, !ktest_log_has("ktest dev 1"));
	KTEST_EXPECT(t, !ktest_log_has("ktest netdev 1"));
	strscpy(q, "func dyndbg_ktest_*dev +p", sizeof(q));
	KTEST_EXPECT_EQ(t, ddebug_exec_queries(q, nullptr), 2);
	dyndbg_ktest_dev(nullptr, 2);
	dyndbg_ktest_netdev(nullptr, 2);
	KTEST_EXPECT(t, ktest_log_has("(NULL device *): ktest dev 2"));
	KTEST_EXPECT(t, ktest_log_has("(NULL net_device): ktest netdev 2"));
	strscpy(q, "func dyndbg_ktest_*dev -p", sizeof(q));
	KTEST_EXPECT_EQ(t, ddebug_exec_queries(q, nullptr), 2);

	/* The image's other debug messages are sites too ('+' changes
	 * nothing and counts them). */
	strscpy(q, "+", sizeof(q));
	KTEST_EXPECT_GT(t, ddebug_exec_queries(q, nullptr), 200);
}

KTEST(dynamic_debug, control_file_lists_sites_last_first)
{
	run_with_user_page(t, [t](char __user *ubuf) {
	user_buf = ubuf;
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	KTEST_ASSERT(t, query(mnt, "func dyndbg_ktest_other =pl") == (ssize_t)strlen("func dyndbg_ktest_other =pl"));

	const size_t size = 1 << 20;
	char *buf = (char *)kvmalloc(size, GFP_KERNEL);
	KTEST_ASSERT(t, buf != nullptr);
	struct file *f = proc_fixture::open(mnt, "dynamic_debug/control", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	/* The file is read through the user page, a page at a time. */
	ssize_t n = 0, got;
	loff_t pos = 0;
	while (n < (ssize_t)size - 1 &&
	       (got = vfs_read(f, user_buf, min_t(size_t, PAGE_SIZE, size - 1 - n), &pos)) > 0) {
		if (copy_from_user(buf + n, user_buf, got))
			break;
		n += got;
	}
	buf[n] = '\0';
	fput(f);
	KTEST_EXPECT(t, n > 0);
	KTEST_EXPECT(t, strncmp(buf, "# filename:lineno [module]function flags format\n", 48) == 0);

	const char *site = strstr(buf, "[dynamic_debug_ktest]dyndbg_ktest_site =_ \"ktest site %d\\n\"\n");
	const char *other = strstr(buf, "[dynamic_debug_ktest]dyndbg_ktest_other =pl \"ktest other %d\\t.\\n\"\n");
	KTEST_EXPECT(t, site != nullptr);
	KTEST_EXPECT(t, other != nullptr);
	/* The listing runs from the unit's last descriptor in the section to
	 * its first; which of the two the compiler put first is its choice. */
	const struct _ddebug *site_desc = nullptr, *other_desc = nullptr;
	for (const struct _ddebug *d = __start___dyndbg; d < __stop___dyndbg; d++) {
		if (!strcmp(d->function, "dyndbg_ktest_site"))
			site_desc = d;
		else if (!strcmp(d->function, "dyndbg_ktest_other"))
			other_desc = d;
	}
	KTEST_EXPECT(t, site_desc && other_desc);
	KTEST_EXPECT(t, other && site && (other < site) == (other_desc > site_desc));
	KTEST_EXPECT(t, strstr(buf, "\nlib/tests/dynamic_debug_ktest.cpp:") != nullptr);
	kvfree(buf);

	dyndbg_ktest_other(5);
	KTEST_EXPECT(t, ktest_log_has(": ktest other 5"));

	query(mnt, "module dynamic_debug_ktest =_");
	kern_unmount(mnt);
	});
}

} // namespace dynamic_debug_ktest
