// Result codes of the peer command codec.
#pragma once

enum {
    P2P_ERR_UNKNOWN_TYPE = 2058,
    P2P_ERR_MALFORMED = 11276,   // a read past the end, a bad length or count
    P2P_ERR_WRONG_TYPE = 11277,  // record and serializer disagree, or no allocator
};
