// Result codes of the node runtime (allocation, containers, buffers, text).
// Every node function returns 0 for success or one of these.
#pragma once

enum {
    VX_OK = 0,
    VX_ERR_NO_MEMORY = 1025,
    VX_ERR_CALL_QUEUE_FULL = 1124,   // also: ring queue full
    VX_ERR_MAP_DUPLICATE = 1274,
    VX_ERR_MAP_NOT_FOUND = 1324,     // erase or pair look-up miss
    VX_ERR_MAP_FIND_MISS = 1325,
    VX_ERR_IS_HEAD = 1374,           // list head or map header given as a node
    VX_ERR_BUFFER_TOO_SMALL = 1424,
    VX_ERR_BAD_ARGUMENT = 1624,
    VX_ERR_NOT_AN_ADDRESS = 1924,
};
