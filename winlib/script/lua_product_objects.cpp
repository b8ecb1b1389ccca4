// kq.product.marvane.peerid and kq.product.marvane.quillon_url.
#include <string>

#include "fs/peer_id.h"
#include "fs/quillon_url.h"
#include "script/lua_classes.h"
#include "script/lua_values.h"
#include "util/lua_text.h"

namespace kq::script {

namespace {

int acquire_peerid(lua_State *L) {
    return guarded(L, [&](results &out) {
        out.bytes(kq::acquire_peerid(to_u32(L, 2), kq::lua_to_wstring(L, 3)));
    });
}

int is_quillon_url(lua_State *L) {
    return guarded(L, [&](results &out) {
        out.boolean(kq::is_quillon_url(kq::lua_to_string_or_empty(L, 2)));
    });
}

template <std::string (*Op)(std::string_view)>
int convert(lua_State *L) {
    return guarded(L, [&](results &out) { out.bytes(Op(kq::lua_to_string_or_empty(L, 2))); });
}

}  // namespace

const KQLRT_METHOD peerid_methods[] = {{"acquire_peerid", acquire_peerid, nullptr},
                                       {nullptr, nullptr, nullptr}};
const KQLRT_METHOD quillon_url_methods[] = {{"is_quillon_url", is_quillon_url, nullptr},
                                            {"encode", convert<kq::quillon_url_encode>, nullptr},
                                            {"decode", convert<kq::quillon_url_decode>, nullptr},
                                            {nullptr, nullptr, nullptr}};

}  // namespace kq::script
