// What went wrong, in a word a page can act on: the kind the API sends in
// X-Velkar-Error beside a failure's unchanged text.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velkar::api {

// "unreachable"        the sync server could not be reached
// "server_error"       it answered with a 5xx (or another failure status)
// "not_found"          it has no such series (or file): 404
// "refused_signature"  its content was refused by the signature check
// "disk_full"          no space left where the files go
// "file_in_use"        a file is held by another program (the game)
// "access_denied"      a file or folder could not be written
// "transfer_cut"       a transfer ended early; what arrived is kept
// "cancelled"          the run was stopped
// "stale"              a cache served an older publish; nothing changed
// ""                   none of these
std::string failureKind(const util::Error& e);

}  // namespace velkar::api
