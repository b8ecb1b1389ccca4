// Test seams of the platform layer.
//
// Each hook answers one question the node asks the system. Until a test
// registers its own, the default (the vx_default_* function) asks the system.
// Registering NULL restores the default. Setters and readers may run on any
// thread.
#pragma once

#include <cstdint>

// One network adapter as the adapter list reports it.
enum { VX_ADAPTER_DESCRIPTION_SIZE = 132, VX_ADAPTER_LIST_MAX = 12 };

typedef struct vx_adapter {
    char description[VX_ADAPTER_DESCRIPTION_SIZE];  // NUL-terminated
    uint8_t mac[6];
} vx_adapter;

// Bytes available to the caller on the volume of path (already normalised).
typedef int (*vx_free_space_fn)(const char *path, uint64_t *out);
// Fills up to capacity adapters; 0 or the system error.
typedef int (*vx_adapters_fn)(vx_adapter *list, uint32_t capacity, uint32_t *count);
// The serial number of the current folder's volume; 0 or the system error.
typedef int (*vx_volume_serial_fn)(uint32_t *serial);
// The address (network order) the system routes outgoing traffic from; 0 when none.
typedef uint32_t (*vx_local_ip_fn)(void);
// Up to capacity IPv4 addresses (network order) of name. Returns 0 or an
// EAI_* code of getaddrinfo (EAI_SYSTEM leaves the cause in errno).
typedef int (*vx_resolver_fn)(const char *name, uint32_t *addrs, uint32_t capacity,
                              uint32_t *count);

// Ends the process with status (the gateway's "end the node" command).
typedef void (*vx_process_exit_fn)(int32_t status);

void vx_hook_set_free_space(vx_free_space_fn fn);
void vx_hook_set_adapters(vx_adapters_fn fn);
void vx_hook_set_volume_serial(vx_volume_serial_fn fn);
void vx_hook_set_local_ip(vx_local_ip_fn fn);
void vx_hook_set_resolver(vx_resolver_fn fn);

vx_free_space_fn vx_hook_free_space(void);
vx_adapters_fn vx_hook_adapters(void);
vx_volume_serial_fn vx_hook_volume_serial(void);
vx_local_ip_fn vx_hook_local_ip(void);
vx_resolver_fn vx_hook_resolver(void);
void vx_hook_set_process_exit(vx_process_exit_fn fn);
vx_process_exit_fn vx_hook_process_exit(void);

// The defaults, for hooks that wrap them.
int vx_default_free_space(const char *path, uint64_t *out);
int vx_default_adapters(vx_adapter *list, uint32_t capacity, uint32_t *count);
int vx_default_volume_serial(uint32_t *serial);
uint32_t vx_default_local_ip(void);
int vx_default_resolver(const char *name, uint32_t *addrs, uint32_t capacity, uint32_t *count);
// Flushes stdio and _Exit()s: exit() would run the host's static destructors
// under the node's running threads.
void vx_default_process_exit(int32_t status);
