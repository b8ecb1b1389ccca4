// Member access on cJSON objects with the node's result conventions.
#pragma once

#include <cJSON.h>

#include <cstdint>

// True with the member's integer value in *out when the member exists and is
// a number; otherwise false and *out untouched.
bool json_get_int(const cJSON *object, const char *name, int32_t *out);

// Add a member; 1624 for a missing argument, 1025 when cJSON cannot.
int json_add_number(cJSON *object, const char *name, int32_t value);
int json_add_string(cJSON *object, const char *name, const char *text);
