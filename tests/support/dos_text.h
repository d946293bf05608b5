#pragma once
// Expected console texts: the programs print code page 866, and the console turns every line
// feed into carriage return and line feed.

#include <string>

namespace test_support {

std::string cp866(const std::string &utf8);     // the bytes as stored in the program
std::string dos_text(const std::string &utf8);  // the bytes as the console gets them

}  // namespace test_support
