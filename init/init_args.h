/* What the start-up spine and its command-line handling share: the init
 * program's vectors and the option handlers. */
#pragma once

#include <korvu/init.h>

#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

extern "C" {
/* Each vector has 32 + 2 = 34 slots, so the limit macros are two below the real array bounds. */
extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
/* These are bare pointers, not copies: the string behind each must stay alive for as long as it
   may be read. */
extern const char *execute_command;
extern const char *ramdisk_execute_command;
extern const char *panic_later, *panic_param;
extern char *static_command_line;
extern bool randomize_kstack_offset;

void repair_env_string(char *param, char *val);
/* This handler, set_init_arg and ignore_unknown_bootoption have the same signature, so one
   callback type fits all three. */
int unknown_bootoption(char *param, char *val, const char *unused, void *arg);
int set_init_arg(char *param, char *val, const char *unused, void *arg);
int ignore_unknown_bootoption(char *param, char *val, const char *doing, void *arg);
void print_unknown_bootoptions(void);
void setup_command_line(char *command_line);
void setup_boot_config(void);
int init_setup(char *str);
int rdinit_setup(char *str);
int initcall_blacklist(char *str);
bool initcall_blacklisted(initcall_t fn);
int initcall_debug_enable(void);
}
