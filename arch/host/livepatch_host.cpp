// Live patching on the host: no patch exists, so no task ever has a
// transition to make.
struct task_struct;

extern "C" {

void klp_update_patch_state(struct task_struct *task) {}

} // extern "C"
