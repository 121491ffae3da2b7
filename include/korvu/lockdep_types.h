/* The class key a lock's initialiser takes: one per initialisation site.
 * No dependency tracking exists, so it carries nothing. */
#pragma once

struct lock_class_key {};
