// The words of the generator's text files (entry lists, the fingerprint) and
// of its messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The words of a line up to a '#' comment.
std::vector<std::string> rg_tokens(const std::string& line);

// Up to eight hex digits.
bool rg_parseHex(const std::string& s, uint32_t& v);

// "80:8000", "$80:8000" or "808000": two digits of bank and four of address
// (a digit too few, as in "80:800", is a slip, not $80:0800).
bool rg_parseAdr(std::string s, uint32_t& adr);

// printf into a string (up to 511 characters).
std::string rg_fmt(const char* f, ...);

// "$bb:aaaa".
std::string rg_adrText(uint32_t adr);
