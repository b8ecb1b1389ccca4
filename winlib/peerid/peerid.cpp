/*
 * Works out the machine's peer id once per process and hands it to native callers. peerid_generate
 * reads the stored record and keeps its adapter text and hash when they are well formed and still
 * fit this machine. It then rewrites the store and returns adapter text + hash + "1".
 * peerid_cached keeps that result in a function-local optional until peerid_reset_cache empties
 * it, and get_local_peerid copies the cached id and overwrites its last character on each call.
 */
#include "peerid/peerid.h"

#include <cstring>
#include <exception>
#include <optional>

#include "peerid/adapters.h"
#include "peerid/id_text.h"
#include "peerid/machine_serial.h"
#include "peerid/store.h"
#include "peerid/store_record.h"

namespace kq {

namespace {

constexpr size_t id_length = 16;

// A function-local static, so the optional is set up on the first call, whichever translation unit
// makes it.
std::optional<std::string> &cache() {
    static std::optional<std::string> id;
    return id;
}

// The chosen adapter's text, else the volume serial text, else twelve F.
std::string adapter_text_or_fallback() {
    std::string mac = choose_adapter_mac();
    if (mac.empty()) {
        mac = volume_serial_text();
    }
    return mac.empty() ? std::string("FFFFFFFFFFFF") : mac;
}

std::string written_id(const std::string &serial, const std::string &mac, const std::string &hash) {
    peerid_store_write(serial, mac, hash);
    return mac + hash + "1";
}

}  // namespace

std::string peerid_generate() {
    const std::string serial = get_machine_serial();
    peerid_record stored;
    std::string hash;
    if (peerid_record_from_text(peerid_store_read_computer(), stored)) {
        // A damaged store must not put arbitrary bytes into the id.
        std::string mac = is_valid_mac_text(stored.mac) ? stored.mac : adapter_text_or_fallback();
        hash = is_valid_hash_text(stored.hash) ? stored.hash : peerid_store_read(serial);
        // The same non-empty serial means the record is this machine's, so it is written back as
        // it was, apart from any repaired mac or hash.
        if (stored.serial == serial && !stored.serial.empty()) {
            return written_id(stored.serial, mac, hash);
        }
        // The serial changed but the stored adapter is still in this machine, so the record is
        // kept and moved to the current serial.
        if (is_adapter_present(mac)) {
            return written_id(serial, mac, hash);
        }
        // Another machine's record, or its adapter is gone: a new adapter
        // text, the hash kept.
    }
    if (hash.empty()) {
        hash = peerid_store_read(serial);
    }
    return written_id(serial, adapter_text_or_fallback(), hash);
}

const std::string &peerid_cached() {
    std::optional<std::string> &id = cache();
    if (!id) {
        id = peerid_generate();
    }
    return *id;
}

void peerid_reset_cache() {
    cache().reset();
}

int32_t get_local_peerid(char *buffer, uint32_t *length, uint32_t n) {
    if (buffer == nullptr || length == nullptr) {
        return -11;
    }
    if (*length < id_length) {
        return -4;
    }
    try {
        const std::string &id = peerid_cached();
        // Copies 16 characters and then replaces the last one, so each n gives its own final
        // character while the cached id keeps its "1".
        std::memcpy(buffer, id.data(), id_length);
        buffer[id_length - 1] = peerid_final_char(n);
        *length = static_cast<uint32_t>(id_length);
        return 0;
    } catch (const std::exception &) {
        return -20;
    }
}

}  // namespace kq
