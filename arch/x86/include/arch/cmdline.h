/* Searching the raw boot command line before parameters are parsed. */
#pragma once

extern "C" {
int cmdline_find_option_bool(const char *cmdline, const char *option);
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize);
unsigned long kaslr_get_random_long(const char *purpose);
}
