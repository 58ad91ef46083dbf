/*
 * Pins down the on-disk form of the history store: sidecar names, the 104-byte bank header, the
 * JSON marker and commit records, and the checks on file type and owner. The sample builders give
 * valid values with matching checksums; a test then spoils one field or byte and compares the
 * message that comes back. A checksum covers the other fields, so it has to be recomputed after a
 * change when the check under test lies behind it. Records pass two separate steps, parse for the
 * text and validate for the meaning, and the history path supplies the expected session.
 */
#include "lib/history/history_format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "history_fixture.hpp"
#include "lib/base/sha256.hpp"

namespace vorsa {
namespace {

using test::StoreDir;
using ::testing::HasSubstr;

TEST(HistoryPaths, SidecarsLieBesideTheHistoryPath) {
  std::string p = "/s/sessions/67e55044-10b1-426f-9247-bb680e5fe0c8/history.bin";
  std::string d = "/s/sessions/67e55044-10b1-426f-9247-bb680e5fe0c8/";
  EXPECT_EQ(history_marker_path(p), d + "history.bin.v2.marker");
  EXPECT_EQ(history_sidecar_path(p, "commit", 0), d + "history.bin.v2.commit.0");
  EXPECT_EQ(history_sidecar_path(p, "commit", 1), d + "history.bin.v2.commit.1");
  EXPECT_EQ(history_sidecar_path(p, "data", 0), d + "history.bin.v2.data.0");
  EXPECT_EQ(history_sidecar_path(p, "data", 1), d + "history.bin.v2.data.1");
}

// The id is read from the name of the directory holding the history file, and upper-case hex gives
// the same id as lower-case. A name that is no UUID, bytes that are not UTF-8 and a path without a
// named parent give the nil id rather than an error, so a caller cannot tell these cases apart.
TEST(HistoryPaths, SessionIdComesFromTheDirectoryName) {
  struct Case {
    std::string path;
    std::string id;  // empty: nil
  };
  const Case cases[] = {
      {"/s/sessions/67e55044-10b1-426f-9247-bb680e5fe0c8/history.bin", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"/s/sessions/67E55044-10B1-426F-9247-BB680E5FE0C8/history.bin", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"/s/sessions/not-a-uuid/history.bin", ""},
      {"/s/sessions/\xff\xfe/history.bin", ""},
      {"history.bin", ""},
      {"/history.bin", ""},
  };
  for (const auto& c : cases) {
    Uuid id = history_session_id(c.path);
    EXPECT_EQ(c.id.empty() ? Uuid() : *Uuid::parse(c.id), id) << c.path;
  }
}

// ---- bank header ----

HistoryBankHeader sample_header() {
  HistoryBankHeader h;
  h.store_id = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  h.session_id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Eight different bytes, so a wrong byte order cannot pass unseen. The capacity helps in the
  // same way: 4096 is 0x1000 and must appear as 00 10 in the encoded header.
  h.bank_generation = 0x0102030405060708;
  h.data_slot = 1;
  h.capacity = 4096;
  return h;
}

// Rewrites the header checksum after a deliberate change to bytes 0..71.
std::string reseal(std::string header) {
  // Keeps the first 72 bytes and replaces the rest with their SHA-256: 72 + 32 = 104, the full
  // header. A change at byte 72 or later is lost here, so damage to the checksum itself must not
  // go through this function.
  std::string body = header.substr(0, 72);
  Sha256 h;
  h.update(body);
  auto d = h.digest();
  return body + std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

TEST(HistoryBankHeader, EncodesTheDocumentedLayout) {
  std::string b = sample_header().encode();
  ASSERT_EQ(b.size(), 104u);
  // The explicit length is needed because the literal holds NUL bytes and would otherwise end at
  // the first one. After eight bytes of magic come two little-endian 32-bit numbers: format
  // version 2 and header length 0x68, which is 104.
  std::string expected_prefix("VRSAH2D\0\x02\0\0\0\x68\0\0\0", 16);
  EXPECT_EQ(b.substr(0, 16), expected_prefix);
  EXPECT_EQ(b.substr(16, 16), std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
  EXPECT_EQ(b.substr(48, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(b[56], 1);
  EXPECT_EQ(b.substr(57, 7), std::string(7, '\0'));
  EXPECT_EQ(b.substr(64, 8), std::string("\x00\x10\0\0\0\0\0\0", 8));
  // Sealing the header again changes nothing, so its last 32 bytes are the SHA-256 of the 72
  // before them.
  EXPECT_EQ(b, reseal(b));

  auto back = HistoryBankHeader::decode(b);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->store_id, sample_header().store_id);
  EXPECT_EQ(back->session_id, sample_header().session_id);
  EXPECT_EQ(back->bank_generation, 0x0102030405060708u);
  EXPECT_EQ(back->data_slot, 1);
  EXPECT_EQ(back->capacity, 4096u);
}

TEST(HistoryBankHeader, DecodeRefusesDamageWithItsMessage) {
  std::string good = sample_header().encode();
  // Works on a copy, so one case cannot leak into the next. With seal set, the checksum matches
  // the changed byte and the decoder has to find the fault in the field itself.
  auto patched = [&](size_t at, char c, bool seal) {
    std::string b = good;
    b[at] = c;
    return seal ? reseal(b) : b;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Lengths 103 and 105 frame the one accepted size. The two reserved-byte cases make the same
  // change and differ in the seal alone, which fixes the order of those two checks.
  const Case cases[] = {
      {"short", good.substr(0, 103), "history bank header has the wrong length"},
      {"long", good + "x", "history bank header has the wrong length"},
      {"magic", patched(0, 'W', true), "history bank magic mismatch"},
      {"version", patched(8, 3, true), "unsupported history bank format 3"},
      {"header length", patched(12, 105, true), "history bank header length is invalid"},
      {"checksum", patched(80, good[80] ^ 1, false), "history bank header checksum mismatch"},
      {"field without reseal", patched(48, 9, false), "history bank header checksum mismatch"},
      {"reserved sealed", patched(60, 1, true), "history bank reserved header bytes are nonzero"},
      // The checksum test comes first.
      {"reserved unsealed", patched(60, 1, false), "history bank header checksum mismatch"},
  };
  for (const auto& c : cases) {
    auto r = HistoryBankHeader::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
  // A slot out of range decodes; comparing with the commit finds it.
  auto slot7 = HistoryBankHeader::decode(patched(56, 7, true));
  ASSERT_TRUE(slot7);
  EXPECT_EQ(slot7->data_slot, 7);
}

// ---- marker and commit records ----

const std::string kP = "/s/sessions/67e55044-10b1-426f-9247-bb680e5fe0c8/history.bin";

HistoryCommit sample_commit() {
  HistoryCommit c;
  c.store_id = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  c.session_id = history_session_id(kP);
  c.commit_generation = 3;
  c.bank_generation = 2;
  c.data_slot = 1;
  // A bank may hold up to twice its capacity, so 150 committed bytes are valid for a capacity of
  // 100. The stream end must be at least the committed length; 1000 means that the older 850 bytes
  // are no longer in the bank.
  c.capacity = 100;
  c.committed_len = 150;
  c.stream_end = 1000;
  c.data_sha256 = sha256_hex("payload");
  // Has to come last: the checksum covers the fields set above, and a later change to one of them
  // would make the commit invalid.
  c.metadata_sha256 = c.expected_metadata_sha256();
  return c;
}

HistoryMarker sample_marker() {
  HistoryMarker m;
  m.store_id = sample_commit().store_id;
  m.session_id = history_session_id(kP);
  m.metadata_sha256 = m.expected_metadata_sha256();
  return m;
}

TEST(HistoryRecords, MetadataChecksumCoversTheCanonicalCompactForm) {
  HistoryMarker m = sample_marker();
  std::string canonical =
      "{\"format_version\":2,\"store_id\":\"00112233-4455-6677-8899-aabbccddeeff\","
      "\"session_id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"metadata_sha256\":\"\"}";
  // The checksum field takes part in its own hash as an empty string. Field order and the lack of
  // blanks are part of the format, since another spelling of the same values would hash
  // differently.
  EXPECT_EQ(m.metadata_sha256, sha256_hex(canonical));

  HistoryCommit c = sample_commit();
  HistoryCommit blank = c;
  // canonical_json prints the checksum field as it stands, so it is emptied first to obtain the
  // text that was hashed.
  blank.metadata_sha256.clear();
  EXPECT_EQ(blank.canonical_json(),
            "{\"format_version\":2,\"store_id\":\"00112233-4455-6677-8899-aabbccddeeff\","
            "\"session_id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"commit_generation\":3,"
            "\"bank_generation\":2,\"data_slot\":1,\"capacity\":100,\"committed_len\":150,\"stream_end\":1000,"
            "\"data_sha256\":\"" +
                c.data_sha256 + "\",\"metadata_sha256\":\"\"}");
  EXPECT_EQ(c.metadata_sha256, sha256_hex(blank.canonical_json()));
}

TEST(HistoryRecords, FileFormRoundTripsWhateverTheLayout) {
  HistoryCommit c = sample_commit();
  std::string pretty = c.to_json().dump(2) + "\n";
  // Sorted keys in the file form.
  EXPECT_LT(pretty.find("bank_generation"), pretty.find("capacity"));
  // This is the comparison that tells sorted keys from canonical order, where metadata_sha256
  // comes last. bank_generation precedes capacity in both.
  EXPECT_LT(pretty.find("metadata_sha256"), pretty.find("session_id"));
  nlohmann::ordered_json reordered;
  reordered["stream_end"] = c.stream_end;
  // Held in a named variable because items() refers to the object it is called on, which must
  // outlive the loop. The ordered copy keeps insertion order, so stream_end now leads the record.
  nlohmann::json sorted = c.to_json();
  for (auto& [k, v] : sorted.items())
    if (k != "stream_end") reordered[k] = v;
  // Indented, compact and reordered text must give equal commits that still validate: the checksum
  // depends on the values, not on how the file spells them.
  for (const std::string& text : {pretty, c.to_json().dump(), reordered.dump(7)}) {
    auto back = HistoryCommit::parse(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c);
    EXPECT_TRUE(back->validate(1, kP));
  }
  auto m = HistoryMarker::parse(sample_marker().to_json().dump(4));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->validate(kP));
}

TEST(HistoryRecords, DecodeErrorsUseTheReaderMessages) {
  std::string store = "\"00112233-4455-6677-8899-aabbccddeeff\"";
  std::string session = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
  struct Case {
    std::string text;
    std::string message;
  };
  // Both integer and shape limits are hit by the smallest step: 4294967296 is one more than a u32
  // can hold.
  const Case cases[] = {
      {"\"x\"", "invalid type: string \"x\", expected struct HistoryMarker"},
      {"{\"format_version\":2,\"store_id\":" + store + ",\"session_id\":" + session +
           ",\"metadata_sha256\":\"\",\"extra\":1}",
       "unknown field `extra`, expected one of `format_version`, `store_id`, `session_id`, `metadata_sha256`"},
      {"{\"format_version\":2,\"format_version\":2}", "duplicate field `format_version`"},
      {"{\"format_version\":2,\"store_id\":" + store + ",\"metadata_sha256\":\"\"}", "missing field `session_id`"},
      {"{\"format_version\":4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {"[2," + store + "]", "invalid length 2, expected struct HistoryMarker with 4 elements"},
  };
  for (const auto& c : cases) {
    auto r = HistoryMarker::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().to_string(), HasSubstr(c.message)) << c.text;
  }
  // The positional form is read too.
  HistoryMarker m = sample_marker();
  // An array is matched by position in declared order: version, store, session, checksum. Too few
  // elements give a length error, but a fifth one is reported as trailing characters, because
  // reading stops after the fourth.
  auto positional = HistoryMarker::parse("[2," + store + "," + session + ",\"" + m.metadata_sha256 + "\"]");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_TRUE(positional->validate(kP));
  auto five = HistoryMarker::parse("[2," + store + "," + session + ",\"\",1]");
  ASSERT_FALSE(five);
  EXPECT_THAT(five.error().to_string(), HasSubstr("trailing characters"));

  // 256 is one past the largest u8. The range error comes out although the other ten fields are
  // absent, so a bad value is reported before missing fields.
  auto slot = HistoryCommit::parse(R"({"data_slot":256})");
  ASSERT_FALSE(slot);
  EXPECT_THAT(slot.error().to_string(), HasSubstr("invalid value: integer `256`, expected u8"));
  auto short_commit = HistoryCommit::parse("[2]");
  ASSERT_FALSE(short_commit);
  EXPECT_THAT(short_commit.error().to_string(),
              HasSubstr("invalid length 1, expected struct HistoryCommit with 11 elements"));
}

// The cases leave the metadata checksum stale, so an earlier message also proves that its check
// runs before the checksum comparison. A new check placed after that comparison would need a
// recomputed checksum to be reached.
TEST(HistoryRecords, CommitValidationStopsAtTheFirstFailure) {
  struct Case {
    std::string name;
    std::function<void(HistoryCommit&)> change;
    uint8_t slot;
    std::string message;
  };
  // The slot follows the parity of the commit generation: 3 belongs in slot 1, and 0 must be
  // offered to slot 0 or it would stop at the wrong-slot check. The limits are passed by one:
  // 16777217 against 16 MiB, 201 against twice the capacity of 100, and 149 against 150 committed
  // bytes.
  const Case cases[] = {
      {"version", [](HistoryCommit& c) { c.format_version = 3; }, 1, "unsupported history format 3"},
      {"data slot", [](HistoryCommit& c) { c.data_slot = 2; }, 1, "history commit names invalid data slot 2"},
      {"wrong slot", [](HistoryCommit&) {}, 0, "history commit is stored in the wrong metadata slot"},
      {"session", [](HistoryCommit& c) { c.session_id = Uuid::new_v4(); }, 1,
       "history commit belongs to a different session"},
      {"bank generation", [](HistoryCommit& c) { c.bank_generation = 0; }, 1,
       "history generation counters must be positive"},
      {"commit generation", [](HistoryCommit& c) { c.commit_generation = 0; }, 0,
       "history generation counters must be positive"},
      {"capacity", [](HistoryCommit& c) { c.capacity = 16777217; }, 1,
       "history_bytes 16777217 exceeds the maximum of 16777216 bytes (16 MiB)"},
      {"committed length", [](HistoryCommit& c) { c.committed_len = 201; }, 1,
       "history committed length exceeds its bounded bank size"},
      {"stream end", [](HistoryCommit& c) { c.stream_end = 149; }, 1,
       "history committed length exceeds its logical stream position"},
      {"data checksum case",
       [](HistoryCommit& c) {
         // The data checksum must be lower-case hex. The cast keeps toupper within its defined
         // range, and digits pass through unchanged.
         for (char& ch : c.data_sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       1, "history commit has an invalid data checksum"},
      {"data checksum length", [](HistoryCommit& c) { c.data_sha256.pop_back(); }, 1,
       "history commit has an invalid data checksum"},
      {"metadata", [](HistoryCommit& c) { c.stream_end += 1; }, 1, "history commit metadata checksum mismatch"},
      {"metadata case",
       [](HistoryCommit& c) {
         // Changes the first letter and stops, so a single character in the wrong case is enough
         // to fail the exact comparison.
         for (char& ch : c.metadata_sha256)
           if (ch >= 'a' && ch <= 'f') {
             ch = static_cast<char>(ch - 'a' + 'A');
             break;
           }
       },
       1, "history commit metadata checksum mismatch"},
  };
  for (const auto& c : cases) {
    HistoryCommit commit = sample_commit();
    c.change(commit);
    Status st = commit.validate(c.slot, kP);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().to_string(), c.message) << c.name;
  }
  EXPECT_TRUE(sample_commit().validate(1, kP));
}

TEST(HistoryRecords, MarkerValidation) {
  struct Case {
    std::function<void(HistoryMarker&)> change;
    std::string message;
  };
  // The first three cases keep the old checksum and still get their own message, so version, store
  // and session are checked ahead of it.
  const Case cases[] = {
      {[](HistoryMarker& m) { m.format_version = 1; }, "unsupported history marker format 1"},
      {[](HistoryMarker& m) { m.store_id = Uuid(); }, "history marker has a nil store id"},
      {[](HistoryMarker& m) { m.session_id = Uuid(); }, "history marker belongs to a different session"},
      {[](HistoryMarker& m) { m.metadata_sha256 = std::string(64, '0'); }, "history marker metadata checksum mismatch"},
  };
  for (const auto& c : cases) {
    HistoryMarker m = sample_marker();
    c.change(m);
    Status st = m.validate(kP);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(), c.message);
  }
  // A directory not named by a UUID gives the nil session on both sides.
  HistoryMarker nil_session = sample_marker();
  nil_session.session_id = Uuid();
  // The session id is part of the hashed text, so the checksum has to be renewed before the nil
  // session can be accepted.
  nil_session.metadata_sha256 = nil_session.expected_metadata_sha256();
  EXPECT_TRUE(nil_session.validate("/s/other/history.bin"));
}

// ---- trust checks ----

TEST(HistoryTrust, NodeCheckAndOpenRefuseUntrustedNodes) {
  // Giving a file to another user needs privilege, so without it this test stops at the chown
  // assertion.
  StoreDir s;
  std::string file = s.dir + "/f", link = s.dir + "/l", dir = s.dir + "/d", foreign = s.dir + "/o";
  test::write_file(file, "x");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  test::write_file(foreign, "x");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);

  EXPECT_EQ(validate_optional_history_node(file, "history marker").value(), true);
  EXPECT_EQ(validate_optional_history_node(s.dir + "/none", "history marker").value(), false);
  // The link points to a regular file that passes on its own, so the refusal shows that the check
  // looks at the link and does not follow it.
  for (const auto& p : {link, dir}) {
    auto r = validate_optional_history_node(p, "history marker");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "history marker " + p + " is not a regular file");
  }

  auto opened = open_optional_history_file(file, "history commit", true);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->has_value());
  auto none = open_optional_history_file(s.dir + "/none", "history commit", false);
  // Absence is a success with an empty optional, apart from an error, and the open must not create
  // the file.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(test::exists(s.dir + "/none"));

  auto via_link = open_optional_history_file(link, "history commit", false);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().chain().front(), "open history commit " + link);
  // The link is neither broken nor circular, so ELOOP comes from an open that refuses to follow
  // links, not from a check made beforehand.
  EXPECT_EQ(via_link.error().os_errno(), ELOOP);
  for (const auto& p : {foreign, dir}) {
    auto r = open_optional_history_file(p, "history commit", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "history commit " + p + " is not a trusted regular file");
  }
}

}  // namespace
}  // namespace vorsa
