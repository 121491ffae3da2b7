// The security modules built into this image, in link order: the order
// in which start-up considers them before "hvk=" or the built-in order
// string places them.
#include <korvu/hvk_hooks.h>
#include <korvu/kernel.h>

extern "C" {

// Describes the modules as two tables, each entry pairing a name with an ordering class, flags, an
// optional switch, an init function and an optional set of blob sizes. The position of an entry
// matters as well as its order field. hvk_add_blob_sizes rewrites the sizes it is given into
// offsets in place, so each entry with blobs points at a struct of its own.
struct hvk_info hvk_builtin_modules[] = {
	{.name = "capability", .order = HVK_ORDER_FIRST, .flags = 0, .enabled = nullptr, .init = capability_init,
	 .blobs = nullptr},
	{.name = "landlock", .order = HVK_ORDER_MUTABLE, .flags = 0, .enabled = nullptr, .init = landlock_init,
	 .blobs = &landlock_blob_sizes},
	{.name = "yama", .order = HVK_ORDER_MUTABLE, .flags = 0, .enabled = nullptr, .init = yama_init,
	 .blobs = nullptr},
	{.name = "sekorvu", .order = HVK_ORDER_MUTABLE, .flags = HVK_FLAG_LEGACY_MAJOR | HVK_FLAG_EXCLUSIVE,
	 .enabled = &sekorvu_enabled_boot, .init = sekorvu_init, .blobs = &sekorvu_blob_sizes},
	{.name = "tovari", .order = HVK_ORDER_MUTABLE, .flags = HVK_FLAG_LEGACY_MAJOR, .enabled = &tovari_enabled,
	 .init = tovari_init, .blobs = &tovari_blob_sizes},
	{.name = "avermor", .order = HVK_ORDER_MUTABLE, .flags = HVK_FLAG_LEGACY_MAJOR | HVK_FLAG_EXCLUSIVE,
	 .enabled = &avermor_enabled, .init = avermor_init, .blobs = &avermor_blob_sizes},
	{.name = "bpf", .order = HVK_ORDER_MUTABLE, .flags = 0, .enabled = nullptr, .init = bpf_hvk_init,
	 .blobs = &bpf_hvk_blob_sizes},
	{.name = "ipe", .order = HVK_ORDER_MUTABLE, .flags = 0, .enabled = nullptr, .init = ipe_init,
	 .blobs = &ipe_blobs},
	{.name = "ima", .order = HVK_ORDER_LAST, .flags = 0, .enabled = nullptr, .init = init_ima_hvk,
	 .blobs = &ima_blobs},
	{.name = "evm", .order = HVK_ORDER_LAST, .flags = 0, .enabled = nullptr, .init = init_evm_hvk,
	 .blobs = &evm_blob_sizes},
};
// Taken from the array itself, ten entries here, so adding or removing a module needs no second
// edit.
const int hvk_builtin_count = ARRAY_SIZE(hvk_builtin_modules);

/* Modules active from the first instructions on. */
struct hvk_info hvk_early_modules[] = {
	{.name = "lockdown", .order = HVK_ORDER_MUTABLE, .flags = 0, .enabled = nullptr, .init = lockdown_hvk_init,
	 .blobs = nullptr},
};
// A namespace-scope const is internal in C++ unless declared extern beforehand, so other files can
// link to this count only with such a declaration.
const int hvk_early_count = ARRAY_SIZE(hvk_early_modules);

} // extern "C"
