// The installer program as tests run it. Variant::kInstallerFile is the
// installer file the setup target builds (dist/KQVelmoraSetup.exe, the real
// programs inside): the end-to-end tests install with it. The other variants
// are the bootstrap's own cases, which need payloads the installer file does
// not have: a copy of the built KQVelmoraSetup with the engine payload
// (INSTALLUI 202) and a product payload (INSTALL7Z 203) appended by kqres,
// both 7z archives 7zz makes from the built libraries, recording stand-ins
// and skins, or with a payload left out, spoilt, doubled or oversized; two
// spoil the installer file's own payloads. Each variant is packed once per
// test process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "archive_fixture.h"
#include "kqwin32/testing.h"
#include "kqwin32/testing_programs.h"

namespace setup_package {

enum class Variant {
    kShipped,           // 202 and 203
    kNoEnginePayload,   // 203 only
    kEngineNotAn7z,     // 202 holds a text
    kNoEngineInside,    // 202 without KQVelmoraSetupUI.dll
    kNoProduct,         // 202 only: the engine waits for a payload that never comes
    kCorruptProduct,    // 203 damaged inside its solid stream
    kExtraProduct,      // 203 and a second INSTALL7Z id
    kStringNamedFirst,  // an INSTALL7Z named by a string before 203
    kInstallerFile,     // dist/KQVelmoraSetup.exe as the setup target built it
    kTruncatedEngine,   // the installer file's payloads, 202 cut to half
    kFlippedProduct,    // the installer file's payloads, one byte of 203 flipped
    kHugeProduct        // 203 unpacks to more than the 1 GiB a process holds
};

inline const char *variant_name(Variant v) {
    static const char *names[] = {"shipped",       "no-202",           "202-not-7z",
                                  "no-engine",     "no-203",           "corrupt-203",
                                  "extra-id",      "string-name",      "installer-file",
                                  "202-truncated", "203-byte-flipped", "huge-203"};
    return names[static_cast<int>(v)];
}

// The product payload's version, as the client stand-in carries it.
inline constexpr char kProductVersion[] = "1.0.0.12";

namespace detail {

inline std::string pack_dir() {
    static const std::string dir = [] {
        std::string d = std::string(KQ_PACK_DIR) + "/pack-" + std::to_string(getpid());
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(
                std::string(KQ_PACK_DIR) + "/pack-" + std::to_string(getpid()), ignored);
        });
        return d;
    }();
    return dir;
}

inline void copy(const std::string &from, const std::string &to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

inline void kqres(const std::vector<std::string> &args) {
    std::vector<std::string> all = {KQ_KQRES};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_EQ(archive_test::run_tool(pack_dir(), all), 0) << "kqres " << args[0];
}

inline const std::vector<std::string> &ui_engine_libraries() {
    static const std::vector<std::string> names = {"DIDI.dll", "ZUVudUzavaru.dll", "ROZivodid.dll",
                                                   "DARAVI.dll"};
    return names;
}

// The engine payload's tree: the engine, the sixteen files the copy rows
// take (the UI engine's libraries and the unzip wrapper built, the firewall
// program a recording stub, empty placeholders for the rest), the skins.
inline void stage_engine(const std::string &stage, bool with_engine) {
    const std::string program = stage + "/Program/";
    if (with_engine) {
        copy(KQ_SETUP_ENGINE_DLL, program + "KQVelmoraSetupUI.dll");
    }
    for (const std::string &name :
         {std::string("atl90.dll"), std::string("libexpat.dll"), std::string("libpng13.dll"),
          std::string("Microsoft.VC90.ATL.manifest"), std::string("Microsoft.VC90.CRT.manifest"),
          std::string("minizip.dll"), std::string("msvcp90.dll"), std::string("msvcr90.dll"),
          std::string("RADE.dll"), std::string("zlib1.dll")}) {
        archive_test::stage_file(stage, "Program/" + name, "");
    }
    for (const std::string &name : ui_engine_libraries()) {
        copy(std::string(KQ_UI_ENGINE_DIR) + "/" + name, program + name);
    }
    copy(KQ_MINI_UNZIP_DLL, program + "mini_unzip_dll.dll");
    copy(compat::testing::stub_program(), program + "QuillonFW.exe");
    for (const char *skin : {"BasicControls.skp", "KQVelmoraSetup.skp"}) {
        copy(std::string(KQ_PROJECT_SKINS) + "/" + skin, stage + "/Skp/" + skin);
    }
}

// The product payload's tree: the uninstaller, updater and client as
// recording stand-ins (the client with the product's version), the UI
// engine's libraries, the unzip wrapper and the skins. The real programs
// travel in the installer file (Variant::kInstallerFile).
inline void stage_product(const std::string &stage) {
    const std::string stub = compat::testing::stub_program();
    copy(stub, stage + "/uninstall.exe");
    copy(stub, stage + "/Program/KQUpdate.exe");
    copy(stub, stage + "/Program/KQVelmora.exe");
    kqres({"version", stage + "/Program/KQVelmora.exe", kProductVersion});
    for (const std::string &name : ui_engine_libraries()) {
        copy(std::string(KQ_UI_ENGINE_DIR) + "/" + name, stage + "/Program/" + name);
    }
    copy(KQ_MINI_UNZIP_DLL, stage + "/Program/mini_unzip_dll.dll");
    for (const char *skin : {"BasicControls.skp", "KQVelmoraSetup.skp"}) {
        copy(std::string(KQ_PROJECT_SKINS) + "/" + skin, stage + "/SKP/" + skin);
    }
}

// An archive of a staged tree (made once), as a file path.
inline std::string archive(const std::string &name, void (*stage)(const std::string &)) {
    const std::string folder = pack_dir() + "/" + name;
    const std::string path = folder + ".7z";
    if (!std::filesystem::exists(path)) {
        stage(folder);
        archive_test::make_7z(folder, {"-m0=LZMA2", "-mx=1", "-ms=on"});
    }
    return path;
}

inline std::string engine_7z() {
    return archive("engine", [](const std::string &s) { stage_engine(s, true); });
}

}  // namespace detail

// The host path of a packed installer program of that variant.
inline std::string packed_setup(Variant variant = Variant::kShipped) {
    static std::mutex lock;
    static std::map<Variant, std::string> made;
    std::lock_guard<std::mutex> guard(lock);
    auto found = made.find(variant);
    if (found != made.end()) {
        return found->second;
    }
    using namespace detail;
    const std::string out = pack_dir() + "/KQVelmoraSetup-" + variant_name(variant);
    if (variant == Variant::kInstallerFile) {
        copy(KQ_SETUP_FILE, out);
        made[variant] = out;
        return out;
    }
    copy(KQ_SETUP_PROGRAM, out);
    if (variant == Variant::kTruncatedEngine || variant == Variant::kFlippedProduct) {
        archive_test::Bytes engine = archive_test::read_bytes(KQ_SETUP_ENGINE_7Z);
        archive_test::Bytes product = archive_test::read_bytes(KQ_SETUP_PRODUCT_7Z);
        if (variant == Variant::kTruncatedEngine) {
            engine.resize(engine.size() / 2);
        } else {
            // A byte in the middle of the packed streams.
            product.at((32 + archive_test::read_u64(product, 12)) / 2) ^= 0x01;
        }
        const std::string engine_file = pack_dir() + "/" + variant_name(variant) + "-202.7z";
        const std::string product_file = pack_dir() + "/" + variant_name(variant) + "-203.7z";
        compat::testing::write_file(engine_file, std::string(engine.begin(), engine.end()));
        compat::testing::write_file(product_file, std::string(product.begin(), product.end()));
        kqres({"add", out, "INSTALLUI", "202", engine_file, "2052"});
        kqres({"add", out, "INSTALL7Z", "203", product_file, "2052"});
        made[variant] = out;
        return out;
    }
    const std::string product = archive("product", stage_product);
    switch (variant) {
        case Variant::kNoEnginePayload:
            break;
        case Variant::kEngineNotAn7z: {
            const std::string text = pack_dir() + "/not-7z.txt";
            compat::testing::write_file(text, "this is no archive");
            kqres({"add", out, "INSTALLUI", "202", text, "2052"});
            break;
        }
        case Variant::kNoEngineInside:
            kqres({"add", out, "INSTALLUI", "202",
                   archive("no-engine", [](const std::string &s) { stage_engine(s, false); }),
                   "2052"});
            break;
        default:
            kqres({"add", out, "INSTALLUI", "202", engine_7z(), "2052"});
            break;
    }
    switch (variant) {
        case Variant::kNoProduct:
            break;
        case Variant::kCorruptProduct: {
            archive_test::Bytes bytes = archive_test::read_bytes(product);
            const size_t packed_end = 32 + archive_test::read_u64(bytes, 12);
            for (size_t at = packed_end / 2; at < packed_end / 2 + 64; ++at) {
                bytes[at] ^= 0x5A;
            }
            const std::string corrupt = pack_dir() + "/product-corrupt.7z";
            compat::testing::write_file(corrupt, std::string(bytes.begin(), bytes.end()));
            kqres({"add", out, "INSTALL7Z", "203", corrupt, "2052"});
            break;
        }
        case Variant::kStringNamedFirst:
            kqres({"add", out, "INSTALL7Z", "EXTRA", product, "2052"});
            kqres({"add", out, "INSTALL7Z", "203", product, "2052"});
            break;
        case Variant::kExtraProduct:
            kqres({"add", out, "INSTALL7Z", "203", product, "2052"});
            kqres({"add", out, "INSTALL7Z", "204", engine_7z(), "2052"});
            break;
        case Variant::kHugeProduct:
            // The product and 1.1 GiB of zeros (a sparse file; a few hundred
            // KiB packed).
            kqres({"add", out, "INSTALL7Z", "203",
                   archive("product-huge",
                           [](const std::string &s) {
                               stage_product(s);
                               const std::string zeros = s + "/Program/zeros.bin";
                               compat::testing::write_file(zeros, "");
                               std::filesystem::resize_file(zeros, (uint64_t{11} << 30) / 10);
                           }),
                   "2052"});
            break;
        default:
            kqres({"add", out, "INSTALL7Z", "203", product, "2052"});
            break;
    }
    made[variant] = out;
    return out;
}

}  // namespace setup_package
