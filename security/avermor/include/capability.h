/* Capability and resource-limit mediation of the path-profile module. */
#pragma once

struct aa_label;
struct cred;
struct rlimit;
struct task_struct;

extern "C" {
int aa_capable(const struct cred *subj_cred, struct aa_label *label, int cap, unsigned int opts);
int aa_task_setrlimit(const struct cred *subj_cred, struct aa_label *label, struct task_struct *task,
		      unsigned int resource, struct rlimit *new_rlim);
void __aa_transition_rlimits(struct aa_label *old, struct aa_label *new_label);
/* The system's resource number of a policy resource number (0..15). */
int aa_map_resource(int resource);
}
