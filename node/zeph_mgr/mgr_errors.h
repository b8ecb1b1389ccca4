// Result codes of the manager: frame decoding (8-bit codes) and the
// connection to the gateway.
#pragma once

enum {
    // Decoding of a received frame, first failure wins.
    MGR_ERR_SHORT_FRAME = 252,  // fewer than 12 bytes
    MGR_ERR_TRUNCATED = 253,    // fewer body bytes than the header announces
    MGR_ERR_BAD_MAGIC = 251,
    MGR_ERR_CHECKSUM = 250,  // encrypted frames only
    MGR_ERR_CIPHER = 255,    // no key, bad length or bad padding
    MGR_ERR_DECODE = 254,    // header or body malformed

    DMGR_ERR_NAMING_FAILED = 14337,
    DMGR_ERR_NO_LOGIN_KEY = 14338,
    DMGR_ERR_NOT_STARTED = 14339,
    DMGR_ERR_SILENCE = 14340,
    DMGR_ERR_BAD_STORAGE_KEY = 14341,
    DMGR_ERR_FRAME_TOO_LARGE = 14342,
};

// Largest body a gateway frame may announce; 12 + this never wraps a u32.
enum { MGR_MAX_BODY_LENGTH = 16u * 1024u * 1024u };
