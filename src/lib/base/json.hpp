// JSON, all of it: the one header that includes the whole of nlohmann's.
//
//   json_reader.hpp  the strict reader: the Value tree with positions
//   json_decode.hpp  the decoders' readers and messages, StructReader
//   json_record.hpp  records declared once, in field tables
//   json_write.hpp   pretty and compact text
//
// Headers include those (they need only <nlohmann/json_fwd.hpp>); a source
// file that builds or inspects nlohmann values includes this one.
#pragma once

#include <nlohmann/json.hpp>

#include "lib/base/json_decode.hpp"
#include "lib/base/json_reader.hpp"
#include "lib/base/json_record.hpp"
#include "lib/base/json_write.hpp"
