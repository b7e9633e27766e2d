// The one check of a request body's media type: every JSON route of the service asks this.
#pragma once

#include <string_view>

namespace http {

// application/json in any case, with at most a charset parameter of utf-8 (or utf8, quoted or
// not); any other parameter or charset is not JSON as the service reads it.
bool is_json_media_type(std::string_view value);

}  // namespace http
