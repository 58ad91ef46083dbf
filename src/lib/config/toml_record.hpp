// Records of config.toml declared once, as the JSON records are
// (lib/base/json_record.hpp): a record lists its keys in one table of
// fields bound to member pointers, and its strict reader comes from that
// table.
//
//   constexpr toml_schema::Field<ShortcutConfig> kShortcutFields[] = {
//       toml_schema::field<&ShortcutConfig::engine>("engine").required(),
//       toml_schema::field<&ShortcutConfig::profile>("profile"),
//   };
//   constexpr toml_schema::Record kShortcut("struct ShortcutConfig", kShortcutFields);
//
//   kShortcut.read(reader, node)   a ShortcutConfig from a table, or from an
//                                  array of its fields in table order
//
// The rules every record is read by: a table's keys are visited in the order
// they stand in the file (toml++ keeps its tables sorted by key, so they are
// sorted again by source position); a key the table does not list is
// refused ("unknown field `k`, expected ..."), a listed one read by its
// field's codec; after the last key a required field that did not occur is
// "missing field `k`". In the array form the elements give the fields in
// order; extra elements are ignored, and a required field without one is
// "invalid length n, expected <record> with N elements". A field left out
// keeps its member's initial value (a std::optional one none).
//
// A codec says how one value type is read, exactly by its TOML type:
//   static Result<T> read(Reader&, const toml::node&);
// toml_schema::Codec<T> covers text, u32, u64, and lists and maps of what a
// codec reads; PathCodec reads a path ("expected path string"),
// RecordCodec<kTable> a nested record, RecordMap<kTable> a map of names to
// records. The refusals are "invalid type: <found>, expected <what>" and
// "invalid value: integer `n`, expected u64".
//
// The first problem ends the read; Reader::report gives it with its
// position, the offending line and carets under the key or value
// (toml_report.hpp).
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/member_pointer.hpp"

namespace vorsa::toml_schema {

// The reading of one file: the key path of the value being read, and where
// the first failure was found.
class Reader {
 public:
  // A record's key: its name and whether the record requires it.
  struct Key {
    std::string_view name;
    bool required = false;
  };
  using Visit = std::function<Status(size_t index, const toml::node& value)>;
  using VisitEntry = std::function<Status(std::string_view key, const toml::node& value)>;

  explicit Reader(std::string_view text) : text_(text) {}

  // The report of the last failure: position, line, carets and message.
  Error report(const Error& e) const;

  // A record named `what` with `keys`, from a table or, when `array_form`,
  // from an array; each value present is passed to `visit` with its key's
  // index.
  Status read_record(const toml::node& n, std::string_view what, std::span<const Key> keys, bool array_form,
                     const Visit& visit);
  // A table's entries, in file order, each with its key on the path.
  Status read_entries(const toml::node& n, const VisitEntry& visit);
  // An array's elements, in order.
  Status read_elements(const toml::node& n, const std::function<Status(const toml::node& element)>& visit);
  Result<std::string> text(const toml::node& n, std::string_view expected);
  // An integer from 0 to `max`, refused as the type `name` ("u64").
  Result<uint64_t> unsigned_int(const toml::node& n, uint64_t max, std::string_view name);

 private:
  Error fail(const toml::source_region& at, std::string message);
  Error invalid_type(const toml::node& n, std::string_view expected);
  std::string describe(const toml::node& n) const;
  Status each_entry(const toml::table& t, const std::function<Status(const toml::key&, const toml::node&)>& f);

  std::string_view text_;
  std::vector<std::string> path_;  // key path of the value being read
  toml::source_region at_{};       // where the last failure was found
  std::string failed_path_;
};

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static Result<std::string> read(Reader& r, const toml::node& n) { return r.text(n, "a string"); }
};

template <class T>
requires(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed) struct UnsignedCodec {
  static Result<T> read(Reader& r, const toml::node& n) {
    constexpr std::string_view name = sizeof(T) == 4 ? "u32" : "u64";
    return static_cast<T>(TRY(r.unsigned_int(n, std::numeric_limits<T>::max(), name)));
  }
};
template <>
struct Codec<uint32_t> : UnsignedCodec<uint32_t> {};
template <>
struct Codec<uint64_t> : UnsignedCodec<uint64_t> {};

// A path: a string taken unchanged (no tilde or variable expansion).
struct PathCodec {
  static Result<std::string> read(Reader& r, const toml::node& n) { return r.text(n, "path string"); }
};

// The type codec C reads.
template <class C>
using ReadType = typename decltype(C::read(std::declval<Reader&>(), std::declval<const toml::node&>()))::value_type;

// An array whose elements each read with C.
template <class C>
struct SequenceCodec {
  static Result<std::vector<ReadType<C>>> read(Reader& r, const toml::node& n) {
    std::vector<ReadType<C>> out;
    TRY(r.read_elements(n, [&](const toml::node& e) -> Status {
      out.push_back(TRY(C::read(r, e)));
      return ok();
    }));
    return out;
  }
};
template <class T>
struct Codec<std::vector<T>> : SequenceCodec<Codec<T>> {};

// A table of names, its values each read with C.
template <class C>
struct MapCodec {
  static Result<std::map<std::string, ReadType<C>>> read(Reader& r, const toml::node& n) {
    std::map<std::string, ReadType<C>> out;
    TRY(r.read_entries(n, [&](std::string_view key, const toml::node& v) -> Status {
      out[std::string(key)] = TRY(C::read(r, v));
      return ok();
    }));
    return out;
  }
};
template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<Codec<T>> {};

// One key of a record R: its name, whether it is required, and how its
// value is read into the member (built by `field` below).
template <class R>
struct Field {
  std::string_view name;
  bool must = false;
  Status (*read)(Reader& reader, R& record, const toml::node& value) = nullptr;

  constexpr Field required() const {
    Field f = *this;
    f.must = true;
    return f;
  }
};

template <auto Member, class C = Codec<typename OptionalOf<MemberOf<Member>>::type>>
constexpr Field<RecordOf<Member>> field(std::string_view name) {
  using R = RecordOf<Member>;
  Field<R> f;
  f.name = name;
  f.read = [](Reader& reader, R& record, const toml::node& value) -> Status {
    record.*Member = TRY(C::read(reader, value));
    return ok();
  };
  return f;
}

// Whether a record may also be written as an array of its fields (every
// record but the root).
enum class Form { table, table_or_array };

// The table of a record R: N fields, in declaration order.
template <class R, size_t N>
class Record {
 public:
  using type = R;

  constexpr Record(std::string_view expected, const Field<R> (&fields)[N], Form form = Form::table_or_array)
      : Record(expected, std::to_array(fields), form) {}
  constexpr Record(std::string_view expected, const std::array<Field<R>, N>& fields, Form form = Form::table_or_array)
      : expected_(expected), form_(form), fields_(fields) {
    for (size_t k = 0; k < N; ++k) keys_[k] = {fields[k].name, fields[k].must};
  }

  Result<R> read(Reader& reader, const toml::node& n) const {
    R out{};
    TRY(reader.read_record(n, expected_, keys_, form_ == Form::table_or_array,
                           [&](size_t i, const toml::node& v) { return fields_[i].read(reader, out, v); }));
    return out;
  }

 private:
  std::string_view expected_;
  Form form_;
  std::array<Field<R>, N> fields_{};
  std::array<Reader::Key, N> keys_{};
};

// A record's table as the codec of members of that record type.
template <const auto& Table>
struct RecordCodec {
  static auto read(Reader& r, const toml::node& n) { return Table.read(r, n); }
};

// A table of names to records of one table.
template <const auto& Table>
using RecordMap = MapCodec<RecordCodec<Table>>;

}  // namespace vorsa::toml_schema
