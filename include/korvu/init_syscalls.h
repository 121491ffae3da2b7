/* File operations of start-up code, on the kernel's own view of the tree. */
#pragma once

struct file;

extern "C" {
/* 0 when the path exists and is executable, else a negative error. */
int init_eaccess(const char *filename);
/* Installs the file as the next free descriptor of the current task. */
int init_dup(struct file *file);
}
