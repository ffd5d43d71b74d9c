// Secure value files: key derivation, the stored layout, the crypto failures and the read
// procedure with its legacy migration, on real files.
#include <gtest/gtest.h>

#include <array>

#include "tests/unit/secure_support.hpp"
#include "utils/encryption.hpp"

using namespace corvanta;
using namespace corvanta::encryption;
using namespace corvanta::testing_support;

namespace {

// These tests create machine-id files and value files in temporary directories and run the
// encryption functions on them. A stored value is a 12-byte nonce, the ciphertext and a 16-byte
// tag, sealed with a key derived from the machine id or, in older files, with the legacy key.
// Reading combines decryption with an acceptance test given by the caller, and the outcome decides
// whether the file is kept, rewritten, deleted or moved aside. The tests therefore check the
// directory contents and file modes as well as the returned value.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// A machine with its own id. Only the primary file is written; the fallback is a path to nothing,
// so the key must come from the primary. dir has to stay declared before ids, whose paths are
// built from it.
struct Machine {
    TempDir dir;
    MachineIdFiles ids{dir / "machine-id", dir / "dbus-machine-id"};
    explicit Machine(const std::string& id = std::string(kId) + "\n") { write_file(ids.primary, id); }
};

// A view without a copy, so the string must outlive it. Passing a temporary directly in a call, as
// in as_bytes(read_file(aside)), works because it lives until the end of the full expression.
std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// With this test the outcome of a read depends only on the file and the key.
const Acceptance kAcceptAll = [](std::string_view) { return true; };

// Sorted because directory_iterator gives no fixed order. Comparing the full list also reveals
// temporary files left behind by a write.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(SecureEncryption, KnownAnswerPinsKeyDerivationAndLayout) {
    // Computed independently: SHA-256 of the salt and the id, AES-256-GCM with nonce 00..0b.
    Key key = machine_key_for_id(kId);
    EXPECT_EQ(to_hex(std::vector<uint8_t>(key.bytes().begin(), key.bytes().end())),
              "8702bc84fca0d4e0e3afd8cd0f37340174db86226599f9e9ef3892fed1c3c1d4");
    std::array<uint8_t, 12> nonce{};
    // The counting nonce is easy to find in the expected text: its 12 bytes are the first 24 hex
    // digits.
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i);
    auto sealed = seal(key, nonce, "grk_secret ✓");
    ASSERT_TRUE(sealed) << sealed.error();
    // The text has 14 bytes, as the check mark takes three, so the result is 12 + 14 + 16 = 42
    // bytes or 84 hex digits. Files already on disk depend on this layout, so a change here would
    // make them unreadable.
    EXPECT_EQ(to_hex(*sealed), "000102030405060708090a0b59ddcf36565b4a7625627a210bcfff5ed44619f4f8d07f13f193fd524e69");
    auto empty = seal(key, nonce, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_hex(*empty), "000102030405060708090a0ba894ad401fd18b0a1a419d62a0126ca6");

    Machine m;
    // The id file ends in a line feed while the key above came from the bare id. Opening the value
    // shows that both ways lead to the same key.
    auto opened = decrypt_value(*sealed, m.ids);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "grk_secret ✓");
    // The empty id also yields a key: SHA-256 of the salt alone.
    Key bare = machine_key_for_id("");
    EXPECT_EQ(to_hex(std::vector<uint8_t>(bare.bytes().begin(), bare.bytes().end())),
              "19338b699175a197ff52dacf404c3ba1cc2edadc45ccd230b061c9ee791e13ed");
}

TEST(SecureEncryption, MachineIdIsTrimmedAndFallsBackToTheSecondFile) {
    Key expected = machine_key_for_id(kId);
    struct Case {
        const char* what;
        std::optional<std::string> primary;  // nullopt: absent
        std::optional<std::string> fallback;
        bool primary_is_directory = false;
    };
    const std::string id = kId;
    const Case cases[] = {
        {"trailing line feed", id + "\n", std::nullopt},
        {"no line feed", id, std::nullopt},
        {"Unicode spaces both ends", "\u3000\u00a0\t " + id + "\u2029\u205f\r\n", std::nullopt},
        {"missing first file", std::nullopt, id + "\n"},
        {"first file not UTF-8", std::string("\xff\xfe") + id, id},
        {"first file a directory", std::nullopt, id + "\n", true},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so that no file of an earlier case can serve as a
        // fallback.
        TempDir dir;
        MachineIdFiles ids{dir / "machine-id", dir / "dbus-machine-id"};
        if (c.primary) write_file(ids.primary, *c.primary);
        // The path exists but cannot be read as a file, which must lead to the second file just as
        // a missing one does.
        if (c.primary_is_directory) fs::create_directories(ids.primary);
        if (c.fallback) write_file(ids.fallback, *c.fallback);
        auto key = derive_machine_key(ids);
        ASSERT_TRUE(key) << c.what << ": " << key.error();
        EXPECT_TRUE(*key == expected) << c.what;
    }
    // An inner space is part of the id.
    EXPECT_FALSE(machine_key_for_id("0123 4567") == machine_key_for_id("01234567"));

    TempDir dir;
    MachineIdFiles none{dir / "a", dir / "b"};
    auto key = derive_machine_key(none);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "Failed to read machine-id: No such file or directory (os error 2)");
    // The second file's error is the one reported.
    write_file(none.fallback, "\xff");
    // The first file is still missing, yet the message is about the bad UTF-8 in the second.
    // encrypt_value passes the same text on unchanged.
    EXPECT_EQ(derive_machine_key(none).error(), "Failed to read machine-id: stream did not contain valid UTF-8");
    EXPECT_EQ(encrypt_value("x", none).error(), "Failed to read machine-id: stream did not contain valid UTF-8");
}

TEST(SecureEncryption, RoundTripFreshNonceAndTamperDetection) {
    Machine m;
    // The two trailing spaces are part of the value and must come back: values are not trimmed,
    // unlike the machine id.
    auto a = encrypt_value("grk_abc  ", m.ids);
    auto b = encrypt_value("grk_abc  ", m.ids);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 9u + kOverhead);
    // The text and the key are the same, so only a fresh nonce can make the results differ.
    // Reusing a nonce under one key would break AES-GCM.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*decrypt_value(*a, m.ids), "grk_abc  ");
    EXPECT_EQ(*decrypt_value(*b, m.ids), "grk_abc  ");

    auto empty = encrypt_value("", m.ids);
    ASSERT_TRUE(empty);
    // Nothing but the overhead: a 12-byte nonce and a 16-byte tag.
    EXPECT_EQ(empty->size(), 28u);
    EXPECT_EQ(*decrypt_value(*empty, m.ids), "");

    for (size_t i = 0; i < a->size(); ++i) {
        // A new copy each round, so exactly one bit is wrong. The 37 bytes are the nonce at 0 to
        // 11, the ciphertext at 12 to 20 and the tag at 21 to 36, and a change in any of them
        // gives the same error.
        Bytes flipped = *a;
        flipped[i] ^= 0x01;
        auto r = decrypt_value(flipped, m.ids);
        ASSERT_FALSE(r) << "byte " << i;
        EXPECT_EQ(r.error(), "Decryption failed: aead error");
        EXPECT_FALSE(decrypt_legacy_value(flipped));
    }
    Machine other("another-machine\n");
    EXPECT_EQ(decrypt_value(*a, other.ids).error(), "Decryption failed: aead error");

    // One byte less than the 28 of an empty value, the shortest valid input.
    Bytes short_data(27, 0);
    EXPECT_EQ(decrypt_value(short_data, m.ids).error(), "Ciphertext too short");
    EXPECT_FALSE(decrypt_legacy_value(short_data));
    // The key comes first: without a machine id the length is never looked at.
    TempDir dir;
    MachineIdFiles none{dir / "a", dir / "b"};
    EXPECT_EQ(decrypt_value(short_data, none).error(),
              "Failed to read machine-id: No such file or directory (os error 2)");

    // A plaintext that is not UTF-8 names the offset of the first bad byte.
    auto key = derive_machine_key(m.ids);
    std::array<uint8_t, 12> nonce{};
    // The literal is split because c and d are hex digits and would join the \x escape. The bad
    // byte follows "ab", hence index 2.
    auto bad = seal(*key, nonce, "ab\xff" "cd");
    EXPECT_EQ(decrypt_value(*bad, m.ids).error(),
              "Invalid UTF-8 in decrypted data: invalid utf-8 sequence of 1 bytes from index 2");
    // E2 82 begins a three-byte character that the text ends without finishing. This is reported
    // as incomplete, with the index where the character starts.
    auto cut = seal(*key, nonce, "abc\xe2\x82");
    EXPECT_EQ(decrypt_value(*cut, m.ids).error(),
              "Invalid UTF-8 in decrypted data: incomplete utf-8 byte sequence from index 3");
    // NUL is valid UTF-8.
    auto nul = seal(*key, nonce, std::string("a\0b", 3));
    EXPECT_EQ(*decrypt_value(*nul, m.ids), std::string("a\0b", 3));
}

TEST(SecureEncryption, Utf8ErrorTexts) {
    // An error is incomplete only when the text ends inside a character that could still be valid.
    // Otherwise the count is the length of the usable beginning: F0 9D 84 followed by x gives 3,
    // while F4 90 gives 1 because 90 may not follow F4.
    struct Case {
        std::string bytes;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"plain ✓ 𝄞", std::nullopt},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},            // overlong
        {"x\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},        // surrogate
        {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf0\x9d\x84", "incomplete utf-8 byte sequence from index 0"},
        {"\xf0\x9d\x84x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error) << to_hex(c.bytes);
}

// The steps share one directory and build on each other: each leaves the file in the state that
// the next one expects, so their order matters.
TEST(SecureEncryption, ReadSecureValueOutcomes) {
    Machine m;
    TempDir data;
    fs::path file = data / "value.enc";

    // Missing: nothing stored, nothing created.
    auto missing = read_secure_value(file, kAcceptAll, m.ids);
    EXPECT_EQ(missing.kind, ReadOutcome::Kind::NothingStored);
    EXPECT_TRUE(names_in(data.path()).empty());
    EXPECT_EQ(read_secure_value(data / "no-dir" / "value.enc", kAcceptAll, m.ids).kind,
              ReadOutcome::Kind::NothingStored);
    EXPECT_FALSE(fs::exists(data / "no-dir"));

    // Current and accepted: returned, file untouched.
    auto sealed = encrypt_value("grk_1", m.ids);
    ASSERT_TRUE(write_file_atomically(file, *sealed));
    // Kept for two comparisons, here and after the failed key derivation further down.
    auto before = read_file(file);
    auto current = read_secure_value(file, kAcceptAll, m.ids);
    EXPECT_EQ(current.kind, ReadOutcome::Kind::Value);
    EXPECT_EQ(current.text, "grk_1");
    EXPECT_EQ(read_file(file), before);

    // Current but refused: deleted.
    auto refused = read_secure_value(file, [](std::string_view) { return false; }, m.ids);
    // The value decrypts but the caller's test refuses it. It is then deleted, not moved aside as
    // an undecryptable file is.
    EXPECT_EQ(refused.kind, ReadOutcome::Kind::NothingStored);
    EXPECT_FALSE(fs::exists(file));

    // Written on another machine and not legacy: nothing stored, and the file is moved aside
    // (private) so that the value is not lost should the machine id come back.
    fs::path aside = data / "value.enc.unreadable";
    Machine other("other\n");
    auto foreign = encrypt_value("grk_2", other.ids);
    ASSERT_TRUE(write_file_atomically(file, *foreign));
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(read_secure_value(file, kAcceptAll, m.ids).kind, ReadOutcome::Kind::NothingStored);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(aside), std::string(foreign->begin(), foreign->end()));
    // The file had mode 0644 before the read, so the move also has to tighten the mode.
    EXPECT_EQ(file_mode(aside), 0600u);
    // The copy holds the original bytes and still opens with the id it was written under.
    EXPECT_EQ(*decrypt_value(as_bytes(read_file(aside)), other.ids), "grk_2");

    // Garbage shorter than a valid file: moved aside too; its copy replaces the older one.
    write_file(file, "short");
    EXPECT_EQ(read_secure_value(file, kAcceptAll, m.ids).kind, ReadOutcome::Kind::NothingStored);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(aside), "short");
    // A single name in the directory: the second file moved aside took the place of the first
    // instead of getting another name.
    EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"value.enc.unreadable"});
    fs::remove(aside);

    // Machine key unavailable: a failure, and the file stays as it was.
    ASSERT_TRUE(write_file_atomically(file, *sealed));
    TempDir empty;
    MachineIdFiles none{empty / "a", empty / "b"};
    auto no_key = read_secure_value(file, kAcceptAll, none);
    // Failure is distinct from NothingStored: the value may still be good once the machine id can
    // be read, so a caller must not take it for absent.
    EXPECT_EQ(no_key.kind, ReadOutcome::Kind::Failure);
    EXPECT_EQ(no_key.text, "Failed to read machine-id: No such file or directory (os error 2)");
    EXPECT_EQ(read_file(file), before);

    // Unreadable as a file: a read failure carrying the I/O error.
    fs::remove(file);
    fs::create_directories(file);
    auto dir_in_the_way = read_secure_value(file, kAcceptAll, m.ids);
    EXPECT_EQ(dir_in_the_way.kind, ReadOutcome::Kind::ReadFailure);
    EXPECT_EQ(dir_in_the_way.text, "Is a directory (os error 21)");
}

TEST(SecureEncryption, LegacyFileIsMigratedWhenAccepted) {
    Machine m;
    TempDir data;
    fs::path file = data / "grok-key.enc";
    std::array<uint8_t, 12> nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    // Sealed directly because encrypt_value uses the machine key and cannot produce a legacy file.
    // The nonce may be any value, as it is stored with the data.
    auto legacy = seal(legacy_key(), nonce, "grk_legacy");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(*decrypt_legacy_value(*legacy), "grk_legacy");
    EXPECT_FALSE(decrypt_value(*legacy, m.ids));

    write_file(file, std::string(legacy->begin(), legacy->end()));
    ::chmod(file.c_str(), 0644);
    // substr from position 0 does not throw on a shorter value; it gives what there is, and the
    // comparison fails.
    auto accept_prefix = [](std::string_view v) { return v.substr(0, 4) == "grk_"; };
    auto first = read_secure_value(file, accept_prefix, m.ids);
    EXPECT_EQ(first.kind, ReadOutcome::Kind::Value);
    EXPECT_EQ(first.text, "grk_legacy");
    // Rewritten under the machine key, private, and no temporary file left behind.
    auto rewritten = read_file(file);
    // 10 + 28 bytes, the same size as the legacy file. Only decrypting with the machine key shows
    // that the file was really rewritten.
    EXPECT_EQ(rewritten.size(), 10u + kOverhead);
    EXPECT_EQ(*decrypt_value(as_bytes(rewritten), m.ids), "grk_legacy");
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"grok-key.enc"});
    auto second = read_secure_value(file, accept_prefix, m.ids);
    EXPECT_EQ(second.text, "grk_legacy");
    // The second read finds the current form and leaves it alone. Another rewrite would bring a
    // new nonce and so different bytes.
    EXPECT_EQ(read_file(file), rewritten);

    // A legacy value the test refuses: deleted.
    auto refused = seal(legacy_key(), nonce, "nope");
    write_file(file, std::string(refused->begin(), refused->end()));
    // The acceptance test applies to legacy values too, and a refused one is deleted without being
    // migrated first.
    EXPECT_EQ(read_secure_value(file, accept_prefix, m.ids).kind, ReadOutcome::Kind::NothingStored);
    EXPECT_FALSE(fs::exists(file));
}

TEST(SecureEncryption, LegacyKeyIsASettingWithAnEnvironmentOverride) {
    // Taken while the variable is expected to be unset. The later calls must read the environment
    // again, so a key cached at the first call would fail this test.
    Key built_in = legacy_key();
    ::setenv("CORVANTA_LEGACY_KEY", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 1);
    Key overridden = legacy_key();
    ::setenv("CORVANTA_LEGACY_KEY", "not hex", 1);
    // A value that is not hex is ignored without an error, and the built-in key is used.
    Key ignored = legacy_key();
    ::unsetenv("CORVANTA_LEGACY_KEY");
    EXPECT_FALSE(built_in == overridden);
    // The 64 hex digits give 32 bytes, the run 00 to ff twice over. Checking both ends of each
    // half shows that all of them are decoded in order.
    EXPECT_EQ(overridden.bytes()[0], 0x00);
    EXPECT_EQ(overridden.bytes()[15], 0xff);
    EXPECT_EQ(overridden.bytes()[16], 0x00);
    EXPECT_EQ(overridden.bytes()[31], 0xff);
    EXPECT_TRUE(ignored == built_in);
}

TEST(SecureEncryption, AtomicWriteIsPrivateAndReplacesWhole) {
    TempDir data;
    fs::path file = data / "v.enc";
    // Much longer than the new contents, so writing over it in place without truncating would
    // leave a tail of x behind. The open mode given below must not carry over either.
    write_file(file, std::string(1000, 'x'));
    ::chmod(file.c_str(), 0666);
    std::string payload = "abc";
    ASSERT_TRUE(write_file_atomically(file, as_bytes(payload)));
    EXPECT_EQ(read_file(file), "abc");
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"v.enc"});
    // The parent directory is not created. The error comes back in the result, with the text of
    // the system error.
    auto failed = write_file_atomically(data / "missing" / "v.enc", as_bytes(payload));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}
