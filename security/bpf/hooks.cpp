// The "bpf" module: every hook once, each giving the hook's default
// result, so that programs of the security-hook type have a place in every
// hook list to attach to; and the release of the BPF storage that inodes
// and tasks may carry. The hooks no program may attach to are left out of
// the lists: a stub there could only answer its default, and on the hooks
// one module answers alone (the process attributes) that default would
// hide the module that labels tasks.
#include <korvu/bpf.h>
#include <korvu/errno.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>

extern "C" {

bool bpf_hvk_initialized;

/* The inode's slot: the pointer to its BPF local storage. */
struct hvk_blob_sizes bpf_hvk_blob_sizes = {
	.lbs_inode = sizeof(void *),
};

} // extern "C"

#define HVK_HOOK(RET, DEFAULT, NAME, ...) \
	static RET bpf_hvk_##NAME(__VA_ARGS__) { return (RET)(DEFAULT); }
#include <korvu/hvk_hook_defs.h>
#undef HVK_HOOK

static const struct hvk_id bpf_hvkid = {.name = "bpf", .id = HVK_ID_BPF};

static struct security_hook_list bpf_hvk_hooks[] = {
#define HVK_HOOK(RET, DEFAULT, NAME, ...) HVK_HOOK_INIT(NAME, bpf_hvk_##NAME),
#include <korvu/hvk_hook_defs.h>
#undef HVK_HOOK
	HVK_HOOK_INIT(inode_free_security, bpf_inode_storage_free),
	HVK_HOOK_INIT(task_free, bpf_task_storage_free),
};

/* The hooks programs may not attach to; see bpf_hvk_verify_prog. */
static bool bpf_hvk_disabled(const struct security_hook_list *h)
{
	const struct hvk_static_call *const disabled[] = {
		static_calls_table.vm_enough_memory,   static_calls_table.inode_need_killpriv,
		static_calls_table.inode_getsecurity,  static_calls_table.inode_listsecurity,
		static_calls_table.inode_copy_up_xattr, static_calls_table.getselfattr,
		static_calls_table.getprocattr,	       static_calls_table.setprocattr,
		static_calls_table.ismaclabel,	       static_calls_table.xfrm_decode_session,
		static_calls_table.key_getsecurity,    static_calls_table.audit_rule_match,
	};
	for (const struct hvk_static_call *d : disabled)
		if (h->scalls == d)
			return true;
	return false;
}

extern "C" int bpf_hvk_init(void)
{
	int count = 0;
	for (const struct security_hook_list &h : bpf_hvk_hooks)
		if (!bpf_hvk_disabled(&h))
			bpf_hvk_hooks[count++] = h;
	security_add_hooks(bpf_hvk_hooks, count, &bpf_hvkid);
	bpf_hvk_initialized = true;
	pr_info("HVK support for eBPF active\n");
	return 0;
}
