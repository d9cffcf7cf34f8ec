// What every HTTP client checks and shows the same way, whichever library sends the request.
#pragma once

#include <string>
#include <string_view>

namespace tallowmere {

// The address as it goes into a one-line description: no user or password, control characters
// percent-encoded.
std::string display_url(std::string_view url);

// An RFC 9110 token: the only characters a header name may have.
bool valid_header_name(std::string_view name);

// Visible characters, blanks, tabs and bytes above 0x7F; never a line break that would let the
// value start a header of its own.
bool valid_header_value(std::string_view value);

}  // namespace tallowmere
