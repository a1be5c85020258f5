// Unicode properties and full case mappings used by note text rules (ICU tables). Pure.
#pragma once

#include <string>
#include <string_view>

namespace talvorin::domain {

std::string to_lower(std::string_view text);
// The full mapping of one character (one character may become several).
std::string lower_char(char32_t c);
std::string upper_char(char32_t c);
bool is_alphabetic(char32_t c);
// General categories Nd, Nl, No.
bool is_numeric(char32_t c);
bool is_uppercase(char32_t c);
void append_utf8(std::string& out, char32_t c);

}  // namespace talvorin::domain

namespace talvorin::domain {

bool valid_utf8(std::string_view text);

}  // namespace talvorin::domain
