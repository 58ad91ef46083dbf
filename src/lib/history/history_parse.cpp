// Decoding of marker and commit files.
#include <nlohmann/json.hpp>

#include "lib/history/history_format.hpp"

namespace vorsa {

namespace {
// Throws for a value that is not a string as well as for text that is no UUID; it must therefore
// be called inside the try block of a parse method, which turns the exception into a decode error.
HistoryUuid uuid_of(const nlohmann::json& j) {
  auto id = parse_uuid_text(j.get<std::string>());
  if (!id) throw std::runtime_error("invalid uuid");
  return *id;
}
}  // namespace

// A missing key or wrong type throws and ends in the catch below, so no partly filled marker is
// returned. Keys not looked up here are ignored.
Result<HistoryMarker> HistoryMarker::parse(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    HistoryMarker m;
    m.format_version = j.at("format_version").get<uint32_t>();
    m.store_id = uuid_of(j.at("store_id"));
    m.session_id = uuid_of(j.at("session_id"));
    m.metadata_sha256 = j.at("metadata_sha256").get<std::string>();
    return m;
  } catch (const std::exception& e) {
    return Error(e.what(), ErrorKind::decode);
  }
}

// Values are taken as read: a commit_generation of 0 parses here and is refused only by validate,
// which also checks the lengths and the checksum.
Result<HistoryCommit> HistoryCommit::parse(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    HistoryCommit c;
    c.format_version = j.at("format_version").get<uint32_t>();
    c.store_id = uuid_of(j.at("store_id"));
    c.session_id = uuid_of(j.at("session_id"));
    c.commit_generation = j.at("commit_generation").get<uint64_t>();
    c.bank_generation = j.at("bank_generation").get<uint64_t>();
    c.data_slot = j.at("data_slot").get<uint8_t>();
    c.capacity = j.at("capacity").get<uint64_t>();
    c.committed_len = j.at("committed_len").get<uint64_t>();
    c.stream_end = j.at("stream_end").get<uint64_t>();
    c.data_sha256 = j.at("data_sha256").get<std::string>();
    c.metadata_sha256 = j.at("metadata_sha256").get<std::string>();
    return c;
  } catch (const std::exception& e) {
    return Error(e.what(), ErrorKind::decode);
  }
}

}  // namespace vorsa
