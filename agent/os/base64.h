#pragma once

// Standard base64 (RFC 4648 alphabet with "+" and "/"), padded, without line breaks.

#include <string>

namespace zorv::base64 {

std::string encode(std::string const& bytes);
// Throws boost::archive::iterators::dataflow_exception for a character outside the alphabet
// (white space included) and for a length of one more than a multiple of four.
std::string decode(std::string const& text);

} // namespace zorv::base64
