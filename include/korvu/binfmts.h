/* Program execution. */
#pragma once

extern "C" {
/* Replaces the current task's program; 0 (the task continues in user
 * mode) or a negative error. */
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);
}
