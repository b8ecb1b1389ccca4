/*
 * Unit tests for the peer id building blocks, each fed hand-made input. A stored record is written
 * as a dictionary, scrambled byte by byte with a state and a counter, and hex-encoded. The tests
 * check that path in both directions and how damaged text reads back. Other tests pin the
 * three-character hash text, the final character chosen from a number, and the serial decoders for
 * each disk answer layout. The last tests cover the adapter filter, which picks a MAC from only
 * the first sixteen adapters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/hex.h"
#include "peerid/adapter_filter.h"
#include "peerid/disk_identify.h"
#include "peerid/id_text.h"
#include "peerid/scrambler.h"
#include "peerid/serial_text.h"
#include "peerid/store_record.h"

namespace kq {
namespace {

// The scrambler keeps its position in state and counter, so both are reset to their starting
// values before the inverse runs from that same point.
TEST(PeeridScrambler, CheckValueAndInverse) {
    const std::string plain = "d4:hash3:A1B3:mac12:0011223344556:serial2:S1e";
    std::string bytes = plain;
    uint32_t state = peerid_store_initial_state, counter = 0;
    peerid_store_scramble(reinterpret_cast<uint8_t *>(bytes.data()), bytes.size(), &state,
                          &counter);
    // Only the first 16 scrambled bytes (32 hex digits) are pinned. The record test below expects
    // the same prefix, since its text is the hex of this same scrambled dictionary.
    EXPECT_EQ(hex_encode(bytes).substr(0, 32), "EB85116F750D3AB9D5BE09C0E0A1E5FA");
    // The counter advances by one per byte, so after one pass it equals the text's length.
    EXPECT_EQ(counter, plain.size());
    state = peerid_store_initial_state;
    counter = 0;
    peerid_store_unscramble(reinterpret_cast<uint8_t *>(bytes.data()), bytes.size(), &state,
                            &counter);
    EXPECT_EQ(bytes, plain);
}

TEST(PeeridRecord, TextRoundTripAndDamage) {
    // The fields are in the order serial, mac, hash, as the checks below show.
    peerid_record in{"S1", "001122334455", "A1B"}, out;
    const std::string text = peerid_record_to_text(in);
    EXPECT_EQ(text.substr(0, 32), "EB85116F750D3AB9D5BE09C0E0A1E5FA");
    ASSERT_TRUE(peerid_record_from_text(text, out));
    EXPECT_EQ(out.serial, "S1");
    EXPECT_EQ(out.mac, "001122334455");
    EXPECT_EQ(out.hash, "A1B");
    // Lower case and an odd last digit still read.
    std::string lower = text;
    for (char &c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Lower-case hex digits are accepted. The extra trailing "7" gives an odd digit count, and the
    // lone last digit is dropped rather than failing the read.
    ASSERT_TRUE(peerid_record_from_text(lower + "7", out));
    EXPECT_EQ(out.mac, "001122334455");
    // Damage gives empty entries, never a crash.
    EXPECT_FALSE(peerid_record_from_text("zz" + text, out));
    EXPECT_FALSE(peerid_record_from_text("", out));
    // Twenty hex digits are only ten bytes. The read still succeeds but yields empty fields, so a
    // true return does not mean the fields are filled.
    ASSERT_TRUE(peerid_record_from_text(text.substr(0, 20), out));
    EXPECT_EQ(out.mac, "");
    EXPECT_EQ(out.serial, "");
}

// Hash text digits run least significant first: "2S0" is 2 + 28*36 = 1010, and 35 gives "Z00".
// Case in the serial is ignored, and an empty serial still yields 1, not 0.
TEST(PeeridText, SerialHashAndBase36) {
    EXPECT_EQ(peerid_serial_hash("S1"), "2S0");
    EXPECT_EQ(peerid_serial_hash("s1"), "2S0");
    EXPECT_EQ(peerid_serial_hash(""), "100");
    EXPECT_EQ(peerid_serial_hash("-"), "E00");  // 13 + 1
    EXPECT_EQ(peerid_base36_text(0), "000");
    EXPECT_EQ(peerid_base36_text(35), "Z00");
    // 46654 = 34 + 35*36 + 35*1296, which reads Y, Z, Z. 46655 wraps to "000", so values are taken
    // modulo 46655.
    EXPECT_EQ(peerid_base36_text(46654), "YZZ");  // so "ZZZ" is never drawn
    EXPECT_EQ(peerid_base36_text(46655), "000");
}

// Only these points are pinned. 2 and 3 share '3', and 0x80000000 and 0xFFFFFFFF share 'Y', so the
// character follows the number's magnitude rather than its exact value.
TEST(PeeridText, FinalCharacterByBitLength) {
    const std::pair<uint32_t, char> rows[] = {
        {0, '1'},  {1, '2'},        {2, '3'},          {3, '3'},          {32, '8'},
        {64, '9'}, {0x800000, 'Q'}, {0xFFFFFFFF, 'Y'}, {0x80000000, 'Y'},
    };
    for (const auto &[n, c] : rows) {
        EXPECT_EQ(peerid_final_char(n), c) << n;
    }
}

// A stored MAC must be exactly twelve upper-case hex digits. A stored hash must be exactly three
// characters from 0-9 and upper-case A-Z, and an embedded zero byte is rejected.
TEST(PeeridText, StoredFieldChecks) {
    EXPECT_TRUE(is_valid_mac_text("0123456789AF"));
    EXPECT_FALSE(is_valid_mac_text("0123456789Af"));
    EXPECT_FALSE(is_valid_mac_text("0123456789AG"));
    EXPECT_FALSE(is_valid_mac_text("0123456789A"));
    EXPECT_TRUE(is_valid_hash_text("0ZA"));
    EXPECT_FALSE(is_valid_hash_text("0z1"));
    EXPECT_FALSE(is_valid_hash_text(std::string("A\0B", 3)));
    EXPECT_FALSE(is_valid_hash_text("ABCD"));
}

// Hex text is decoded two digits per byte, and each pair of bytes is swapped when swap is set.
// Text that is not hex is used as characters, swapped the same way. Blanks at either end of the
// result are trimmed.
TEST(SerialTextDecoder, Table) {
    struct row {
        std::string text;
        bool swap;
        std::string expected;
    };
    const row rows[] = {
        {"5758", false, "WX"},
        {"3132333435", true, "2143"},  // odd count: the last drops out
        {"31323334", true, "2143"},
        {"2020574435", false, "WD5"},  // blanks around removed
        {"  57", false, ""},           // blanks read as 0, and a zero byte ends the text
        {"2 57", false, "W"},
        {"4a4B", false, "JK"},
        {"57580059", false, "WX"},  // a zero byte ends the text
        {"5701", false, "5701"},    // unprintable byte: copied as is
        {"WD-ABC", true, "DWA-CB"},
        {"WD-AB", true, "DWA-"},
        {"  S1 ", false, "S1"},
        {"bad\x01", false, ""},  // unprintable character
        {"", true, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(decode_serial_text(r.text, r.swap), r.expected);
    }
}

// Builds an identify block whose serial words hold the 20 characters. Each byte pair is swapped (i
// ^ 1) so the high byte comes first.
std::vector<uint8_t> identify_with_serial(const std::string &serial20) {
    std::vector<uint8_t> block(ata_identify_size, 0);
    for (size_t i = 0; i < 20; ++i) {
        // words 10..19, high byte first
        block[20 + (i ^ 1)] = static_cast<uint8_t>(serial20[i]);
    }
    // Byte 54 lies in the model words. The SCSI check below clears it and then gets no serial, so
    // it must be non-zero here.
    block[54] = 'M';
    return block;
}

TEST(DiskIdentify, CannedOutputsPerMethod) {
    // Both the blanks around the serial and the one inside it are removed.
    const std::vector<uint8_t> id = identify_with_serial("  WD-123 456        ");
    EXPECT_EQ(ata_identify_serial(id.data()), "WD-123456");

    // The SMART answer is smart_output_header bytes followed by the identify block. An answer one
    // byte short of that total gives an empty serial.
    std::vector<uint8_t> smart(smart_output_header + ata_identify_size, 0);
    std::memcpy(smart.data() + smart_output_header, id.data(), id.size());
    EXPECT_EQ(smart_output_serial(smart.data(), smart.size()), "WD-123456");
    EXPECT_EQ(smart_output_serial(smart.data(), smart.size() - 1), "");

    std::vector<uint8_t> scsi(557, 0);
    std::memcpy(scsi.data() + scsi_identify_offset, id.data(), id.size());
    EXPECT_EQ(scsi_output_serial(scsi.data(), scsi.size()), "WD-123456");
    // Once byte 54 of the embedded block is cleared, the answer yields no serial.
    scsi[scsi_identify_offset + 54] = 0;
    EXPECT_EQ(scsi_output_serial(scsi.data(), scsi.size()), "");
}

// The 16-bit little-endian value at bytes 24 and 25 gives the serial's offset. The offset must be
// non-zero and inside the answer, and the text must end in a zero byte before the answer does.
TEST(DiskIdentify, StorageDescriptorOffsetIsChecked) {
    std::vector<uint8_t> out(64, 0);
    // Pairs 39 57 and 44 31 swap to "W9" and "1D", and the unpaired 32 drops, hence "W91D".
    const char serial[] = "3957443132";  // hex of "9WD12", pairs swapped later
    // sizeof serial copies the terminator too, so the text ends inside the answer.
    std::memcpy(out.data() + 40, serial, sizeof serial);
    out[24] = 40;
    EXPECT_EQ(storage_descriptor_serial(out.data(), out.size()), "W91D");
    // An offset equal to the answer's size points past its last byte.
    out[24] = 64;  // at the end
    EXPECT_EQ(storage_descriptor_serial(out.data(), out.size()), "");
    out[24] = 0xFF;
    out[25] = 0xFF;  // far outside
    EXPECT_EQ(storage_descriptor_serial(out.data(), out.size()), "");
    out[24] = 0;
    out[25] = 0;  // no serial
    EXPECT_EQ(storage_descriptor_serial(out.data(), out.size()), "");
    // No terminator before the end of the answer.
    std::vector<uint8_t> open(50, 'A');
    std::memset(open.data(), 0, 28);
    open[24] = 40;
    EXPECT_EQ(storage_descriptor_serial(open.data(), open.size()), "");
    // Cut to 27 bytes, the same answer no longer reaches offset 40.
    EXPECT_EQ(storage_descriptor_serial(out.data(), 27), "");
    // Neither the first nor the twentieth character is a letter or digit.
    std::memcpy(out.data() + 40, "--  --", 7);
    out[24] = 40;
    EXPECT_EQ(storage_descriptor_serial(out.data(), out.size()), "");
}

// Drive flags sit at byte 4 + drive, and each controller byte covers two drives (drive / 2). So
// drive 3 needs byte 1, drive 5 byte 2 and drive 6 byte 3. Identify blocks start at byte 12, one
// per drive.
TEST(DiskIdentify, LegacyRecordTakesTheLastFlaggedDrive) {
    std::vector<uint8_t> record(legacy_record_size, 0);
    auto put = [&](int drive, const std::string &s20) {
        std::vector<uint8_t> id = identify_with_serial(s20);
        std::memcpy(record.data() + 12 + ata_identify_size * drive, id.data(), id.size());
    };
    put(0, "FIRST               ");
    put(3, "SECOND              ");
    put(5, "THIRD               ");
    std::string serial;
    // With no drive flagged, the call fails.
    EXPECT_FALSE(legacy_record_serial(record.data(), record.size(), serial));
    record[4 + 0] = 1;
    record[4 + 3] = 1;
    record[0] = 1;
    record[1] = 1;
    // Drives 0 and 3 both qualify, and the later one, 3, is taken.
    EXPECT_TRUE(legacy_record_serial(record.data(), record.size(), serial));
    EXPECT_EQ(serial, "SECOND");
    record[4 + 5] = 1;  // its controller (byte 2) is off
    EXPECT_TRUE(legacy_record_serial(record.data(), record.size(), serial));
    EXPECT_EQ(serial, "SECOND");
    record[4 + 6] = 1;  // flagged, controller 3 on, but no serial: the last one still wins
    record[3] = 1;
    EXPECT_TRUE(legacy_record_serial(record.data(), record.size(), serial));
    // The last qualifying drive is chosen before its serial is read. Its empty serial still
    // replaces drive 3's, and the call succeeds.
    EXPECT_EQ(serial, "");
    // A record one byte short of legacy_record_size is rejected outright.
    EXPECT_FALSE(legacy_record_serial(record.data(), record.size() - 1, serial));
}

// Fills the address from hex text; every test address is twelve digits, that is six bytes.
adapter_entry adapter(const std::string &description, const std::string &hex) {
    adapter_entry a{description, {}};
    std::string bytes = hex_decode(hex);
    std::memcpy(a.address, bytes.data(), bytes.size());
    return a;
}

// An adapter is rejected by a word in its description or by a pattern in its address. Words match
// as exact, case-sensitive substrings, so "Virtual" rejects but "virtual" does not.
TEST(AdapterFilter, DescriptionsAndPatterns) {
    struct row {
        std::string description, mac;
        bool chosen;
    };
    const row rows[] = {
        {"Intel PRO/1000", "001122334455", true},
        {"WAN Miniport (PPP)", "001122334455", false},
        {"VMare adapter", "001122334455", false},
        {"VMware Network Adapter VMnet8", "001122334455", true},  // none of the five words
        {"Hyper-V Virtual Ethernet", "001122334455", false},
        {"virtual lower case", "001122334455", true},
        {"SLIP line", "001122334455", false},
        {"P.P.P link", "001122334455", false},
        {"Card", "005056C0ABCD", false},
        {"Card", "12FFFFFF3456", false},
        {"Card", "0800AB00000C", false},
        {"Card", "000000000012", false},
        {"Card", "000000000000", false},
        {"Card", "FF075D0C0000", false},
        {"Card", "FF075D0C0001", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.description + " " + r.mac);
        std::vector<adapter_entry> list = {adapter(r.description, r.mac)};
        EXPECT_EQ(choose_adapter_mac(list), r.chosen ? r.mac : "");
    }
}

// Only the first sixteen entries are examined, and the first one that passes wins.
TEST(AdapterFilter, FirstAcceptedWinsWithinSixteen) {
    std::vector<adapter_entry> list;
    for (int i = 0; i < 16; ++i) {
        list.push_back(
            adapter("Virtual " + std::to_string(i), "00112233445" + std::to_string(i % 10)));
    }
    list.push_back(adapter("Real", "AABBCCDDEEFF"));
    EXPECT_EQ(choose_adapter_mac(list), "");  // the seventeenth is never looked at
    // Entry 3 now passes, and its address ends in 3 because of i % 10.
    list[3].description = "Real";
    EXPECT_EQ(choose_adapter_mac(list), "001122334453");
}

// Presence ignores descriptions, so the "Virtual" adapter counts as present. An address caught by
// a pattern does not.
TEST(AdapterFilter, PresenceAppliesPatternsOnly) {
    std::vector<adapter_entry> list = {adapter("Hyper-V Virtual", "001122334455"),
                                       adapter("Card", "005056C0ABCD")};
    EXPECT_TRUE(is_adapter_present("001122334455", list));
    EXPECT_FALSE(is_adapter_present("005056C0ABCD", list));
    EXPECT_FALSE(is_adapter_present("AABBCCDDEEFF", list));
}

}  // namespace
}  // namespace kq
